#pragma once
// Chunked raw DEFLATE (RFC 1951, no zlib or gzip wrapper) with a running CRC-32.
//
// Input is pulled from a provider and output pushed to a consumer, one chunk
// per turn, so neither side is ever held in memory whole.

#include <cstdint>
#include <functional>
#include <string>

#include "platform/files/Data.hpp"

namespace zip {

enum class CompressionError {
  invalidStream,   // the compression layer refused to set up a stream
  corruptedData,   // the compression layer reported an error while processing
};

// Given the number of bytes it has delivered so far and the length wanted,
// returns exactly that many bytes while input remains (fewer only for the last
// chunk) and an empty buffer once it is exhausted. May throw errors of its own.
using Provider = std::function<platform::Data(std::int64_t position, std::int64_t length)>;

// Receives each output chunk. The view is valid only until the consumer
// returns. May throw errors of its own.
using Consumer = std::function<void(platform::DataView chunk)>;

enum class Operation : int { encode = 0, decode = 1 };

// Compresses `size` input bytes in chunks of `bufferSize`; returns the CRC-32
// of the input. Throws CompressionError or what the callbacks throw.
std::uint32_t compress(std::int64_t size, std::int64_t bufferSize, const Provider& provider,
                       const Consumer& consumer);

// Decompresses `size` compressed bytes; returns the CRC-32 of the output, or 0
// with `skipCRC32`. Throws CompressionError or what the callbacks throw.
std::uint32_t decompress(std::int64_t size, std::int64_t bufferSize, bool skipCRC32, const Provider& provider,
                         const Consumer& consumer);

// The stream shared by both directions. A `bufferSize` below 1 (or beyond
// what the compression layer can address) is refused as invalidStream.
std::uint32_t runCompressionStream(Operation operation, std::int64_t size, std::int64_t bufferSize,
                                   bool skipCRC32, const Provider& provider, const Consumer& consumer);

std::string localizedDescription(const CompressionError& error);
const char* caseName(CompressionError error);

}  // namespace zip

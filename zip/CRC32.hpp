#pragma once
// CRC-32 of byte buffers: the standard checksum of the ZIP format (reflected
// polynomial 0xEDB88320), chainable chunk by chunk.

#include <array>
#include <cstdint>

#include "platform/files/Data.hpp"

namespace zip {

// The 256-entry table of the reflected polynomial, built once on first use.
const std::array<std::uint32_t, 256>& crcTable();

// The CRC-32 of `data` continued from `checksum` (0 for a fresh one). The
// checksum of A followed by B is crc32(B, crc32(A, 0)); an empty buffer
// returns the seed unchanged.
std::uint32_t crc32(platform::DataView data, std::uint32_t checksum = 0);

}  // namespace zip

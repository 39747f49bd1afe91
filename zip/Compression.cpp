/*
 * Wraps zlib's raw DEFLATE in one loop that pulls input from a provider and pushes output to a
 * consumer, a buffer at a time. Stream owns the zlib state for one run and frees it on every exit,
 * including exceptions thrown by the callbacks. runCompressionStream drives the loop, and compress
 * and decompress only fix its direction. The CRC-32 is taken over the uncompressed side: the input
 * when encoding, the output when decoding.
 */
#include "zip/Compression.hpp"

#include <zlib.h>

#include <algorithm>
#include <limits>
#include <memory>
#include <string>

#include "zip/CRC32.hpp"

namespace zip {

namespace {

// Owns the zlib stream of one run and tears it down on every way out.
class Stream {
 public:
  // Negative window bits select raw DEFLATE with no zlib header or trailer, which is the form ZIP
  // stores. The encoder uses the default level, memory level 8 and the default strategy.
  explicit Stream(Operation operation) : operation_(operation) {
    int status = operation == Operation::encode
                     ? deflateInit2(&z_, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY)
                     : inflateInit2(&z_, -MAX_WBITS);
    // Remembers whether setup succeeded, so the destructor ends only a stream that was set up.
    // Callers must check ready() before they use z().
    ready_ = status == Z_OK;
  }
  ~Stream() {
    if (!ready_) return;
    if (operation_ == Operation::encode) deflateEnd(&z_);
    else inflateEnd(&z_);
  }
  // Copying is deleted because two owners would end the same zlib stream twice.
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  bool ready() const { return ready_; }
  z_stream& z() { return z_; }

  // One process call. Answers 0 (more to do), 1 (end of stream) or -1 (error).
  int process(bool end) {
    int status;
    if (operation_ == Operation::encode) {
      status = deflate(&z_, end ? Z_FINISH : Z_NO_FLUSH);
    } else {
      // inflate takes the end of its input from the data itself; asking it to
      // finish would turn a full output buffer into an error.
      status = inflate(&z_, Z_NO_FLUSH);
    }
    if (status == Z_OK) return 0;
    if (status == Z_STREAM_END) return 1;
    return -1;
  }

 private:
  Operation operation_;
  z_stream z_{};
  bool ready_ = false;
};

}  // namespace

std::uint32_t runCompressionStream(Operation operation, std::int64_t size, std::int64_t bufferSize,
                                   bool skipCRC32, const Provider& provider, const Consumer& consumer) {
  // avail_out is a uInt, so the buffer size must fit in one.
  if (bufferSize < 1 || bufferSize > std::numeric_limits<uInt>::max()) throw CompressionError::invalidStream;
  // The buffer is left uninitialised, and only the bytes zlib has written are ever handed on.
  auto output = std::make_unique_for_overwrite<std::uint8_t[]>(static_cast<std::size_t>(bufferSize));
  Stream stream(operation);
  if (!stream.ready()) throw CompressionError::invalidStream;

  z_stream& z = stream.z();
  z.next_out = output.get();
  z.avail_out = static_cast<uInt>(bufferSize);
  z.next_in = nullptr;
  z.avail_in = 0;
  std::int64_t position = 0;
  std::uint32_t checksum = 0;
  // next_in points into this buffer, so it lives outside the loop and is replaced only once zlib
  // has taken all of it.
  platform::Data chunk;
  for (;;) {
    bool fetched = false;
    if (z.avail_in == 0) {
      // Asks for what is left, capped at bufferSize and never below 0. With size 10 and bufferSize
      // 4 the requests are 4, 4, 2 and then 0 on every later turn.
      std::int64_t length = std::max<std::int64_t>(0, std::min(size - position, bufferSize));
      chunk = provider(position, length);
      position += static_cast<std::int64_t>(chunk.size());
      z.next_in = chunk.data();
      z.avail_in = static_cast<uInt>(std::min<std::size_t>(chunk.size(), std::numeric_limits<uInt>::max()));
      fetched = true;
    }
    // A chunk shorter than bufferSize counts as the last one and makes deflate finish. In the
    // example above, the chunk of 2 triggers this; when size is an exact multiple, the empty chunk
    // that follows does.
    const bool end = static_cast<std::int64_t>(chunk.size()) < bufferSize;
    int status = stream.process(end);
    // The checksum is updated only on turns that fetched new input, so a chunk that takes several
    // turns to consume is counted once.
    if (operation == Operation::encode && !skipCRC32 && fetched) checksum = crc32(chunk, checksum);
    if (status < 0) throw CompressionError::corruptedData;
    // This is what zlib wrote during this turn, and it may be empty. The buffer is reused on the
    // next turn, so a consumer that needs the bytes later must copy them.
    platform::DataView produced(output.get(), static_cast<std::size_t>(bufferSize) - z.avail_out);
    consumer(produced);
    if (operation == Operation::decode && !skipCRC32) checksum = crc32(produced, checksum);
    z.next_out = output.get();
    z.avail_out = static_cast<uInt>(bufferSize);
    // The function returns only after the consumer has received the final output.
    if (status == 1) return checksum;
  }
}

std::uint32_t compress(std::int64_t size, std::int64_t bufferSize, const Provider& provider,
                       const Consumer& consumer) {
  return runCompressionStream(Operation::encode, size, bufferSize, false, provider, consumer);
}

std::uint32_t decompress(std::int64_t size, std::int64_t bufferSize, bool skipCRC32, const Provider& provider,
                         const Consumer& consumer) {
  return runCompressionStream(Operation::decode, size, bufferSize, skipCRC32, provider, consumer);
}

// Every value other than invalidStream is named corruptedData.
const char* caseName(CompressionError error) {
  return error == CompressionError::invalidStream ? "invalidStream" : "corruptedData";
}

std::string localizedDescription(const CompressionError& error) {
  // The number is the enum's integer value: 0 for invalidStream and 1 for corruptedData.
  return "The operation couldn\xE2\x80\x99t be completed. (zip.Data.CompressionError error " +
         std::to_string(static_cast<int>(error)) + ".)";
}

}  // namespace zip

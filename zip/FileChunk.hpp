#pragma once
// Reading and writing chunks of bytes at a C stream's current position. The
// stream is opened, positioned and closed by the caller.

#include <cstdint>
#include <cstdio>
#include <string>

#include "platform/files/Data.hpp"

namespace zip {

enum class DataError {
  unreadableFile,  // the stream's error indicator was set after a read
  unwritableFile,  // the stream's error indicator was set after a write
};

// Up to `size` bytes from the stream; fewer at the end of the file. Throws
// DataError::unreadableFile when the stream's error indicator is set (also
// when an earlier operation set it).
platform::Data readFileChunk(std::int64_t size, std::FILE* file);

// Reads into `buffer` (resized to what was read) instead of a new buffer, so
// that a caller reading many chunks can reuse one allocation.
void readFileChunk(std::int64_t size, std::FILE* file, platform::Data& buffer);

// Writes all of `data`; returns the count the stream accepted. Throws
// DataError::unwritableFile when the stream's error indicator is set.
std::int64_t writeFileChunk(platform::DataView data, std::FILE* file);

// A byte buffer standing in for a file, with a position.
class MemoryFile {
 public:
  platform::Data data;
  std::int64_t offset = 0;
};

std::string localizedDescription(const DataError& error);
const char* caseName(DataError error);

}  // namespace zip

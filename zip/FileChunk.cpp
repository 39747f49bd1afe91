#include "zip/FileChunk.hpp"

#include <algorithm>

namespace zip {

namespace {
// A count read from an archive may be far larger than the file; beyond this,
// memory grows with what is actually read instead of with what was asked for.
constexpr std::size_t kDirectReadLimit = 1 << 20;
}  // namespace

void readFileChunk(std::int64_t size, std::FILE* file, platform::Data& buffer) {
  const std::size_t wanted = static_cast<std::size_t>(size > 0 ? size : 0);
  std::size_t read = 0;
  if (wanted <= kDirectReadLimit) {
    buffer.resize(wanted);
    read = wanted == 0 ? 0 : std::fread(buffer.data(), 1, wanted, file);
  } else {
    buffer.clear();
    while (read < wanted) {
      std::size_t step = std::min(kDirectReadLimit, wanted - read);
      buffer.resize(read + step);
      std::size_t got = std::fread(buffer.data() + read, 1, step, file);
      read += got;
      if (got < step) break;
    }
  }
  if (std::ferror(file)) {
    buffer.clear();
    throw DataError::unreadableFile;
  }
  buffer.resize(read);
}

platform::Data readFileChunk(std::int64_t size, std::FILE* file) {
  platform::Data buffer;
  readFileChunk(size, file, buffer);
  return buffer;
}

std::int64_t writeFileChunk(platform::DataView data, std::FILE* file) {
  std::size_t written = data.empty() ? 0 : std::fwrite(data.data(), 1, data.size(), file);
  if (std::ferror(file)) throw DataError::unwritableFile;
  return static_cast<std::int64_t>(written);
}

const char* caseName(DataError error) {
  return error == DataError::unreadableFile ? "unreadableFile" : "unwritableFile";
}

std::string localizedDescription(const DataError& error) {
  return "The operation couldn\xE2\x80\x99t be completed. (zip.Data.DataError error " +
         std::to_string(static_cast<int>(error)) + ".)";
}

}  // namespace zip

/*
 * Reads or writes a whole file with POSIX calls. Each failure is turned into a `CocoaError` that
 * carries the path and the errno.
 */
#include "platform/files/Data.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/files/CocoaError.hpp"
#include "platform/files/URL.hpp"

namespace platform {

Data readData(const URL& url) {
  const std::string path = url.path();
  // `c_str()` would end at an embedded NUL and name a shorter path, so such paths are refused
  // first.
  if (path.find('\0') != std::string::npos)
    throw CocoaError::withPath(CocoaError::Code::fileReadInvalidFileName, path, EINVAL);
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw fileReadError(errno, path);
  Data data;
  struct stat st;
  // The size only sizes the reservation; reading continues to end of file, so files whose `stat`
  // size is 0 are still read in full.
  if (::fstat(fd, &st) == 0 && st.st_size > 0) data.reserve(static_cast<std::size_t>(st.st_size));
  std::uint8_t buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      // A read interrupted by a signal is retried, not reported.
      if (errno == EINTR) continue;
      int error = errno;
      ::close(fd);
      throw fileReadError(error, path);
    }
    if (n == 0) break;
    data.insert(data.end(), buffer, buffer + n);
  }
  ::close(fd);
  return data;
}

void writeData(DataView data, const URL& url, bool withoutOverwriting) {
  const std::string path = url.path();
  if (path.find('\0') != std::string::npos)
    throw CocoaError::withPath(CocoaError::Code::fileWriteInvalidFileName, path, EINVAL);
  // With O_EXCL an existing item makes `open` fail with EEXIST, reported as fileWriteFileExists;
  // without it the file is truncated.
  int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (withoutOverwriting ? O_EXCL : O_TRUNC);
  int fd = ::open(path.c_str(), flags, 0666);
  if (fd < 0) throw fileWriteError(errno, path);
  std::size_t written = 0;
  // `write` may accept fewer bytes than asked, so the loop continues from `written` until every
  // byte is out.
  while (written < data.size()) {
    ssize_t n = ::write(fd, data.data() + written, data.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      int error = errno;
      ::close(fd);
      throw fileWriteError(error, path);
    }
    written += static_cast<std::size_t>(n);
  }
  // A failing `close` is reported too, so errors that surface only at close still throw.
  if (::close(fd) != 0) throw fileWriteError(errno, path);
}

}  // namespace platform

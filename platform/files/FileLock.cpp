/*
 * Takes an exclusive `flock` on a file opened anew for each lock and keeps the descriptor in a
 * move-only handle whose destructor closes it.
 */
#include "platform/files/FileLock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace platform {

std::optional<FileLock> FileLock::acquire(const URL& url) {
  const std::string path = url.path();
  if (path.find('\0') != std::string::npos) return std::nullopt;
  int descriptor;
  // Both `open` and the blocking `flock` are retried when a signal interrupts them.
  do {
    descriptor = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  } while (descriptor < 0 && errno == EINTR);
  if (descriptor < 0) return std::nullopt;
  int locked;
  do {
    locked = ::flock(descriptor, LOCK_EX);
  } while (locked != 0 && errno == EINTR);
  if (locked != 0) {
    ::close(descriptor);
    return std::nullopt;
  }
  return FileLock(descriptor);
}

// The moved-from handle is left at -1, so its destructor closes nothing.
FileLock::FileLock(FileLock&& other) noexcept : descriptor_(std::exchange(other.descriptor_, -1)) {}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    // The held descriptor is closed first, releasing its lock before this handle takes the
    // other's.
    if (descriptor_ >= 0) ::close(descriptor_);
    descriptor_ = std::exchange(other.descriptor_, -1);
  }
  return *this;
}

// Closing the only descriptor of the open file releases its lock.
FileLock::~FileLock() {
  if (descriptor_ >= 0) ::close(descriptor_);
}

}  // namespace platform

#pragma once
// An advisory lock on a file, taken with flock: every process that locks the
// same file waits for the one that holds it. Each lock opens the file anew, so
// two locks of one process on the same file wait for each other as well.

#include <optional>

#include "platform/files/URL.hpp"

namespace platform {

class FileLock {
 public:
  // Waits until the lock on the file at `url` is held, creating the file when
  // missing (its folder must exist). None when the file cannot be opened or
  // locked.
  static std::optional<FileLock> acquire(const URL& url);

  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  // Releases the lock.
  ~FileLock();

 private:
  explicit FileLock(int descriptor) : descriptor_(descriptor) {}
  int descriptor_ = -1;
};

}  // namespace platform

#include "platform/files/FileManager.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "platform/files/CocoaError.hpp"

namespace platform {

namespace {

bool holdsNul(const std::string& path) { return path.find('\0') != std::string::npos; }

void refuseNulForWrite(const std::string& path) {
  if (holdsNul(path)) throw CocoaError::withPath(CocoaError::Code::fileWriteInvalidFileName, path, EINVAL);
}
void refuseNulForRead(const std::string& path) {
  if (holdsNul(path)) throw CocoaError::withPath(CocoaError::Code::fileReadInvalidFileName, path, EINVAL);
}

bool isDirectoryFollowingLinks(const char* path) {
  struct stat st;
  return ::stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

// A path whose prefixes are examined and created one after the other, cut in
// place: a path of many components never costs a copy per ancestor.
class PathPrefixes {
 public:
  explicit PathPrefixes(std::string path) : path_(std::move(path)) {}
  std::size_t size() const { return path_.size(); }
  // The parent's length: the position of the last "/" before `length` (1 for the root).
  std::size_t parentLength(std::size_t length) const {
    auto slash = path_.rfind('/', length - 1);
    return slash == 0 || slash == std::string::npos ? 1 : slash;
  }
  bool endsWithSlash(std::size_t length) const { return path_[length - 1] == '/'; }
  template <class F>
  auto with(std::size_t length, F&& f) {
    char saved = path_[length];
    path_[length] = '\0';
    struct Restore {
      std::string& path;
      std::size_t at;
      char saved;
      ~Restore() { path[at] = saved; }
    } restore{path_, length, saved};
    return f(path_.c_str());
  }

 private:
  std::string path_;
};

// mkdir, treating an existing directory as success when `existingIsFine`.
void makeOneDirectory(const char* path, mode_t mode, bool existingIsFine) {
  if (::mkdir(path, mode) == 0) return;
  int error = errno;
  if (error == EEXIST && existingIsFine && isDirectoryFollowingLinks(path)) return;
  throw fileWriteError(error, path);
}

// Removes the item at `path`, and a directory with everything below it. A
// link is removed and never followed: each directory is examined and opened
// as the item itself. With `makeFoldersWritable`, a directory whose owner may
// not read, write or search it is given those rights before it is emptied; a
// failure to do so leaves the removal to say what went wrong.
void removeTree(const std::string& path, bool makeFoldersWritable) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) throw fileWriteError(errno, path);
  if (!S_ISDIR(st.st_mode)) {
    if (::unlink(path.c_str()) != 0) throw fileWriteError(errno, path);
    return;
  }
  const mode_t ownerAll = S_IRWXU;
  bool unlocked = !makeFoldersWritable || (st.st_mode & ownerAll) == ownerAll;
  if (!unlocked) {
    // Before opening: a folder its owner may not read cannot be opened.
    unlocked = ::fchmodat(AT_FDCWD, path.c_str(), (st.st_mode & 07777) | ownerAll, AT_SYMLINK_NOFOLLOW) == 0;
  }
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) throw fileWriteError(errno, path);
  // Without /proc the C library cannot change a mode without following a
  // link; the open folder can be changed all the same.
  if (!unlocked && ::fstat(fd, &st) == 0) ::fchmod(fd, (st.st_mode & 07777) | ownerAll);
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    int error = errno;
    ::close(fd);
    throw fileWriteError(error, path);
  }
  std::vector<std::string> names;
  while (dirent* e = ::readdir(dir)) {
    std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(dir);
  // Closed before going down: a deep tree holds no descriptor per level.
  for (const auto& name : names) removeTree(path + "/" + name, makeFoldersWritable);
  if (::rmdir(path.c_str()) != 0) throw fileWriteError(errno, path);
}

}  // namespace

FileManager& FileManager::defaultManager() {
  static FileManager manager;
  return manager;
}

bool FileManager::fileExists(const std::string& path) const {
  bool isDirectory = false;
  return fileExists(path, isDirectory);
}

bool FileManager::fileExists(const std::string& path, bool& isDirectory) const {
  if (holdsNul(path)) return false;
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return false;
  isDirectory = S_ISDIR(st.st_mode);
  return true;
}

bool FileManager::isReachable(const URL& url) const { return fileExists(url.path()); }

void FileManager::createDirectory(const URL& url, bool withIntermediateDirectories,
                                  const std::optional<FileAttributes>& attributes) const {
  const std::string path = url.path();
  refuseNulForWrite(path);
  if (!withIntermediateDirectories) {
    makeOneDirectory(path.c_str(), 0777, false);
  } else if (!isDirectoryFollowingLinks(path.c_str())) {
    // Create from the deepest existing ancestor downwards.
    PathPrefixes prefixes(path);
    std::vector<std::size_t> missing;  // lengths of the missing prefixes, deepest first
    std::size_t length = prefixes.size();
    while (length > 1 && !prefixes.with(length, isDirectoryFollowingLinks)) {
      missing.push_back(length);
      length = prefixes.parentLength(length);
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
      if (prefixes.endsWithSlash(*it)) continue;  // "a//b": the empty step is no directory
      prefixes.with(*it, [](const char* prefix) { makeOneDirectory(prefix, 0777, true); });
    }
  }
  if (attributes) setAttributes(*attributes, path);
}

void FileManager::createSymbolicLink(const URL& url, const std::string& destinationPath) const {
  const std::string path = url.path();
  refuseNulForWrite(path);
  refuseNulForWrite(destinationPath);
  if (::symlink(destinationPath.c_str(), path.c_str()) != 0) throw fileWriteError(errno, path);
}

std::string FileManager::destinationOfSymbolicLink(const std::string& path) const {
  refuseNulForRead(path);
  std::string buffer(256, '\0');
  for (;;) {
    ssize_t n = ::readlink(path.c_str(), buffer.data(), buffer.size());
    if (n < 0) throw fileReadError(errno, path);
    if (static_cast<std::size_t>(n) < buffer.size()) {
      buffer.resize(static_cast<std::size_t>(n));
      return buffer;
    }
    buffer.resize(buffer.size() * 2);
  }
}

void FileManager::removeItem(const URL& url) const {
  const std::string path = url.path();
  refuseNulForWrite(path);
  removeTree(path, false);
}

void FileManager::removeItemMakingFoldersWritable(const URL& url) const {
  const std::string path = url.path();
  refuseNulForWrite(path);
  removeTree(path, true);
}

namespace {
FileType fileType(mode_t mode) {
  if (S_ISREG(mode)) return FileType::regular;
  if (S_ISDIR(mode)) return FileType::directory;
  if (S_ISLNK(mode)) return FileType::symbolicLink;
  return FileType::other;
}
}  // namespace

std::optional<FileType> FileManager::itemType(const std::string& path) const {
  struct stat st;
  if (holdsNul(path) || ::lstat(path.c_str(), &st) != 0) return std::nullopt;
  return fileType(st.st_mode);
}

std::optional<std::string> FileManager::resolvingSymlinks(const std::string& path) const {
  if (holdsNul(path)) return std::nullopt;
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return std::nullopt;
  std::string result(resolved);
  std::free(resolved);
  return result;
}

FileAttributes FileManager::attributesOfItem(const std::string& path) const {
  refuseNulForRead(path);
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) throw fileReadError(errno, path);
  FileAttributes attributes;
  attributes.posixPermissions = static_cast<std::uint16_t>(st.st_mode & 07777);
  attributes.modificationDate =
      Date::fromTimeIntervalSince1970(static_cast<double>(st.st_mtim.tv_sec) + st.st_mtim.tv_nsec / 1e9);
  attributes.size = static_cast<std::uint64_t>(st.st_size);
  attributes.type = fileType(st.st_mode);
  return attributes;
}

namespace {
void modificationTimes(const Date& date, struct timespec (&times)[2]) {
  double seconds = date.timeIntervalSince1970();
  double whole = std::floor(seconds);
  times[0].tv_sec = 0;
  times[0].tv_nsec = UTIME_OMIT;
  times[1].tv_sec = static_cast<time_t>(whole);
  times[1].tv_nsec = static_cast<long>((seconds - whole) * 1e9);
}
}  // namespace

void FileManager::setAttributes(const FileAttributes& attributes, const std::string& path) const {
  refuseNulForWrite(path);
  // Both calls act on the item itself, never on what a link there points
  // to, and leave no gap between looking at the item and changing it. The
  // date goes first: a new mode may forbid reaching the item by a path that
  // passes through it ("dir/.").
  if (attributes.modificationDate) {
    struct timespec times[2];
    modificationTimes(*attributes.modificationDate, times);
    if (::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) throw fileWriteError(errno, path);
  }
  if (!attributes.posixPermissions) return;
  const mode_t mode = *attributes.posixPermissions & 07777;
  if (::fchmodat(AT_FDCWD, path.c_str(), mode, AT_SYMLINK_NOFOLLOW) == 0) return;
  int error = errno;
  if (error != EOPNOTSUPP && error != ENOTSUP) throw fileWriteError(error, path);
  // The system keeps no permissions for links: a link keeps none.
  if (itemType(path) == FileType::symbolicLink) return;
  // The C library changes a mode without following links through /proc,
  // which a chroot or a small container may lack: open the item itself
  // (never through a link) and change it through its descriptor.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) throw fileWriteError(errno, path);
  error = ::fchmod(fd, mode) == 0 ? 0 : errno;
  ::close(fd);
  if (error != 0) throw fileWriteError(error, path);
}

void FileManager::setAttributes(const FileAttributes& attributes, int fileDescriptor, const std::string& path) const {
  if (attributes.posixPermissions && ::fchmod(fileDescriptor, *attributes.posixPermissions & 07777) != 0) {
    throw fileWriteError(errno, path);
  }
  if (attributes.modificationDate) {
    struct timespec times[2];
    modificationTimes(*attributes.modificationDate, times);
    if (::futimens(fileDescriptor, times) != 0) throw fileWriteError(errno, path);
  }
}

std::vector<std::string> FileManager::contentsOfDirectory(const std::string& path) const {
  refuseNulForRead(path);
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) throw fileReadError(errno, path);
  std::vector<std::string> names;
  while (dirent* e = ::readdir(dir)) {
    std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(dir);
  std::sort(names.begin(), names.end());
  return names;
}

URL FileManager::temporaryDirectory() const {
  const char* tmp = std::getenv("TMPDIR");
  return URL::fileURL(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp", true);
}

URL FileManager::applicationSupportDirectory(bool create) const {
  std::string base;
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg != nullptr && *xdg == '/') {
    base = xdg;
  } else if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
    base = std::string(home) + "/.local/share";
  } else {
    base = temporaryDirectory().path();
  }
  URL url = URL::fileURL(base, true);
  if (create) createDirectory(url, true);
  return url;
}

URL FileManager::currentDirectory() const { return URL::fileURL(".", true).standardized(); }

}  // namespace platform

#include "Files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <mutex>
#include <random>
#include <system_error>

#include "Interruption.hpp"

namespace hazeon_cli {

namespace fs = std::filesystem;

namespace {

std::string describe(int error) { return std::generic_category().message(error); }

// The file a write lands in: an existing output is followed through its links,
// so that replacing it keeps the links pointing at it.
fs::path resolved(const std::string& output) {
  std::error_code ec;
  fs::path target = fs::canonical(output, ec);
  return ec ? fs::path(output) : target;
}

fs::path folderOf(const fs::path& file) { return file.has_parent_path() ? file.parent_path() : fs::path("."); }

// Where the links from `path` end, for a line that names it when no path of a
// file does: a descriptor's link such as /dev/stdout may lead to a pipe
// ("pipe:[5678]").
std::string whereLinksEnd(fs::path path) {
  std::error_code ec;
  for (int hop = 0; hop < 40 && fs::is_symlink(fs::symlink_status(path, ec)); ++hop) {
    fs::path next = fs::read_symlink(path, ec);
    if (ec) break;
    if (next.is_relative()) {
      if (!fs::exists(fs::symlink_status(folderOf(path) / next, ec))) return next.string();
      next = folderOf(path) / next;
    }
    path = next;
  }
  return path.string();
}

// Why the folder of `target` cannot take its name, or none. Only the rename
// that ends the work would find a name too long: the file written beside the
// target has a short name of its own.
std::optional<std::string> nameProblem(const fs::path& target) {
  const long limit = ::pathconf(folderOf(target).c_str(), _PC_NAME_MAX);
  const size_t length = target.filename().string().size();
  if (limit < 0 || length <= size_t(limit)) return std::nullopt;
  return "the name is " + std::to_string(length) + " bytes long, more than the " + std::to_string(limit) +
         " that its folder takes";
}

// The permissions a new file gets, read while the process has one thread:
// reading the umask means setting it.
const mode_t newFileMode = [] {
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return mode_t(0666 & ~mask);
}();

// The file being written beside an output, for a stopped run to remove. The
// lock is held while one is made, renamed or removed, so that a stop neither
// misses it nor takes a name that has become the target; a stop takes it for
// good.
std::mutex unfinishedLock;
fs::path unfinished;

// The lock, unless the run is being stopped: then the calling thread waits
// for the stop to end the process, so that nothing is put in place after it.
std::unique_lock<std::mutex> lockUnlessStopping() {
  std::unique_lock lock(unfinishedLock);
  if (stopHasBegun()) {
    lock.unlock();
    waitForTheStop();
  }
  return lock;
}

// A new, empty file beside `target`, open for writing and readable by its
// owner alone: the new contents of a private target are never open to others
// on their way, whatever the umask; finish() gives it its final mode. Its path
// in `path`. -1 with errno on failure.
// Its name is short and of fixed length whatever the target's: a target's
// name may already take all the room a folder gives a name.
int createBeside(const fs::path& target, fs::path& path) {
  std::random_device random;
  for (int attempt = 0; attempt < 100; ++attempt) {
    char name[32];
    std::snprintf(name, sizeof name, ".hazeon-%08x.part", unsigned(random()));
    path = folderOf(target) / name;
    const auto lock = lockUnlessStopping();
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) unfinished = path;
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  return -1;
}

// The mode a finished output takes: the one of the file it replaces, else the
// one a new file gets.
mode_t finalMode(const fs::path& target) {
  struct stat existing {};
  return ::stat(target.c_str(), &existing) == 0 ? existing.st_mode & 0777 : newFileMode;
}

// Ends a write begun with createBeside: complete, it takes its final mode, is
// put on its disk, then renamed over the target. `error` is the errno of a
// failed write so far, or 0. On failure the temporary file is removed.
std::optional<std::string> finish(int fd, int error, const fs::path& temporary, const fs::path& target) {
  // Where the file system takes no modes, the output stays its owner's.
  if (!error) ::fchmod(fd, finalMode(target));
  if (!error && ::fsync(fd) != 0) error = errno;
  if (::close(fd) != 0 && !error) error = errno;
  const auto lock = lockUnlessStopping();
  unfinished.clear();
  if (!error && ::rename(temporary.c_str(), target.c_str()) != 0) error = errno;
  if (!error) return std::nullopt;
  ::unlink(temporary.c_str());
  return describe(error);
}

std::optional<std::string> copyReplacing(const fs::path& from, const fs::path& target) {
  const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return describe(errno);
  fs::path temporary;
  const int out = createBeside(target, temporary);
  if (out < 0) {
    const int error = errno;
    ::close(in);
    return describe(error);
  }
  std::vector<std::uint8_t> buffer(1 << 20);
  int error = 0;
  for (;;) {
    const ssize_t n = ::read(in, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) error = errno;
    if (n <= 0) break;
    if (!writeAll(out, buffer.data(), size_t(n))) {
      error = errno;
      break;
    }
  }
  ::close(in);
  return finish(out, error, temporary, target);
}

}  // namespace

void removeUnfinishedOutput() {
  unfinishedLock.lock();  // held until the process ends
  if (!unfinished.empty()) ::unlink(unfinished.c_str());
}

bool writeAll(int fd, const std::uint8_t* data, size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) errno = EIO;
    if (n <= 0) return false;
    data += n;
    size -= size_t(n);
  }
  return true;
}

std::string lowercaseExtension(const std::string& path) {
  std::string extension = fs::path(path).extension().string();
  std::transform(extension.begin(), extension.end(), extension.begin(), [](unsigned char c) { return std::tolower(c); });
  return extension;
}

std::optional<std::string> inputProblem(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return errno == ENOENT ? "no such file" : describe(errno);
  if (S_ISDIR(st.st_mode)) return "it is a directory";
  if (!S_ISREG(st.st_mode)) return "not a regular file";
  if (::access(path.c_str(), R_OK) != 0) return describe(errno);
  return std::nullopt;
}

std::optional<std::string> folderProblem(const fs::path& folder) {
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0) {
    return "the folder '" + folder.string() + "' " + (errno == ENOENT ? "does not exist" : describe(errno));
  }
  if (!S_ISDIR(st.st_mode)) return std::string("'") + folder.string() + "' is not a folder";
  if (::access(folder.c_str(), W_OK | X_OK) != 0) {
    return "the folder '" + folder.string() + "' is not writable (" + describe(errno) + ")";
  }
  return std::nullopt;
}

std::optional<std::string> outputProblem(const std::string& input, const std::string& output,
                                         const std::vector<std::string>& extensions, fs::path& target) {
  const std::string extension = lowercaseExtension(output);
  if (std::find(extensions.begin(), extensions.end(), extension) == extensions.end()) {
    std::string names;
    for (size_t i = 0; i < extensions.size(); ++i) {
      names += (i == 0 ? "" : i + 1 == extensions.size() ? " or " : ", ") + extensions[i];
    }
    return "the name must end in " + names;
  }
  target = resolved(output);
  if (auto problem = folderProblem(folderOf(target))) return problem;
  if (auto problem = nameProblem(target)) return problem;
  struct stat out {}, in {};
  if (::stat(target.c_str(), &out) == 0) {
    if (S_ISDIR(out.st_mode)) return "it is a directory";
    // Renamed over, a device, pipe or socket would be replaced by a regular file.
    if (!S_ISREG(out.st_mode)) {
      struct stat named {};
      const bool link = ::lstat(output.c_str(), &named) == 0 && S_ISLNK(named.st_mode);
      if (!link) return "it is not a regular file";
      return "it leads to '" + (target != output ? target.string() : whereLinksEnd(output)) +
             "', which is not a regular file";
    }
    if (::stat(input.c_str(), &in) == 0 && in.st_dev == out.st_dev && in.st_ino == out.st_ino) {
      return "it is the input file '" + input + "'";
    }
  }
  return std::nullopt;
}

std::optional<std::string> writeReplacing(const fs::path& target, const std::vector<std::uint8_t>& bytes) {
  fs::path temporary;
  const int fd = createBeside(target, temporary);
  if (fd < 0) return describe(errno);
  return finish(fd, writeAll(fd, bytes.data(), bytes.size()) ? 0 : errno, temporary, target);
}

std::optional<std::string> moveReplacing(const std::string& from, const fs::path& target) {
  std::optional<std::string> problem;
  // A rename is already all or nothing; across file systems, copy beside the
  // target. The finished file may have been made for its maker's eyes only;
  // renamed, it takes its final mode just before.
  int error = 0;
  {
    const auto lock = lockUnlessStopping();
    ::chmod(from.c_str(), finalMode(target));
    if (::rename(from.c_str(), target.c_str()) != 0) error = errno;
  }
  if (error) problem = error == EXDEV ? copyReplacing(from, target) : describe(error);
  ::unlink(from.c_str());
  return problem;
}

}  // namespace hazeon_cli

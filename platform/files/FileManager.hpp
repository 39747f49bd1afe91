#pragma once
// File manager operations over POSIX.
//
// Failures are thrown as CocoaError with the path of the item under
// NSFilePathErrorKey and the errno behind it. Paths holding a NUL byte name no
// item and are refused (fileReadInvalidFileName / fileWriteInvalidFileName).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/core/Date.hpp"
#include "platform/files/URL.hpp"

namespace platform {

enum class FileType { regular, directory, symbolicLink, other };

// Attributes of an item. Reading fills every field; when setting, absent
// fields are left as they are.
struct FileAttributes {
  std::optional<std::uint16_t> posixPermissions;  // the 0o7777 bits of the mode
  std::optional<Date> modificationDate;
  std::optional<FileType> type;                   // read only
  std::optional<std::uint64_t> size;              // read only
};

class FileManager {
 public:
  static FileManager& defaultManager();

  // Whether an item exists at `path`, following symbolic links (a dangling
  // link is no item).
  bool fileExists(const std::string& path) const;
  bool fileExists(const std::string& path, bool& isDirectory) const;

  // Whether the item a file URL names can be reached, following symbolic
  // links. Never throws: an item that cannot be examined is not reachable.
  bool isReachable(const URL& url) const;

  // Creates a directory. With `withIntermediateDirectories` every missing
  // directory above it is created too, and a directory that exists already is
  // no error (a symbolic link to a directory counts as one).
  void createDirectory(const URL& url, bool withIntermediateDirectories,
                       const std::optional<FileAttributes>& attributes = std::nullopt) const;

  // Creates a symbolic link at `url` whose target is `destinationPath`, as given.
  // Fails with fileWriteFileExists when anything (a dangling link included) is there.
  void createSymbolicLink(const URL& url, const std::string& destinationPath) const;
  std::string destinationOfSymbolicLink(const std::string& path) const;

  // Removes the item, and a directory with everything below it. Symbolic links
  // are removed, never followed.
  void removeItem(const URL& url) const;
  // As removeItem, for a tree of this process's own making that may hold
  // folders without write rights, such as an unpacked archive: each folder in
  // it, the item itself included, is given its owner's rights to read, write
  // and search it before it is emptied. A user's read-only folder elsewhere is
  // a choice that removeItem respects. Links are removed, never followed, so no
  // mode outside the item is changed.
  void removeItemMakingFoldersWritable(const URL& url) const;

  // The kind of the item itself (a symbolic link, dangling or not, is one);
  // none when nothing is there or it cannot be examined.
  std::optional<FileType> itemType(const std::string& path) const;

  // The absolute path with every symbolic link resolved and no "." or ".."
  // left; none when some part does not exist or links loop.
  std::optional<std::string> resolvingSymlinks(const std::string& path) const;

  // Attributes of the item itself (a symbolic link is not followed).
  FileAttributes attributesOfItem(const std::string& path) const;

  // Sets permissions and modification date of the item itself. A symbolic link
  // is never followed: its own modification date is set, and its permissions
  // are left alone (the system keeps none for links).
  void setAttributes(const FileAttributes& attributes, const std::string& path) const;
  // The same for the open item `fileDescriptor`; `path` names it in errors.
  void setAttributes(const FileAttributes& attributes, int fileDescriptor, const std::string& path) const;

  // The names in a directory, without "." and "..", sorted.
  std::vector<std::string> contentsOfDirectory(const std::string& path) const;

  URL temporaryDirectory() const;
  // The per-user application support directory ($XDG_DATA_HOME, else
  // ~/.local/share), created when `create` is set.
  URL applicationSupportDirectory(bool create = true) const;
  URL currentDirectory() const;
};

}  // namespace platform

/*
 * Turns errno values from failed file reads and writes into `CocoaError` kinds, names each kind,
 * and builds a one-sentence description. `fileReadError` and `fileWriteError` map the errno and
 * attach the path through `withPath`. `localizedDescription` reads that path back through
 * `filePath`.
 */
#include "platform/files/CocoaError.hpp"

#include <cerrno>
#include <cstring>

namespace platform {

// The path is stored even when empty; a `posixError` of 0 means there is no underlying error.
CocoaError CocoaError::withPath(Code code, const std::string& path, int posixError) {
  CocoaError error;
  error.code = code;
  error.userInfo[NSFilePathErrorKey] = path;
  error.underlyingPOSIXError = posixError;
  return error;
}

// Empty only when the map lacks the key, never because the stored path is empty.
std::optional<std::string> CocoaError::filePath() const {
  auto it = userInfo.find(NSFilePathErrorKey);
  if (it == userInfo.end()) return std::nullopt;
  return it->second;
}

// The fallback covers values cast in from outside the enumerators.
const char* kindName(CocoaError::Code code) {
  using C = CocoaError::Code;
  switch (code) {
    case C::fileNoSuchFile: return "fileNoSuchFile";
    case C::fileLocking: return "fileLocking";
    case C::fileReadUnknown: return "fileReadUnknown";
    case C::fileReadNoPermission: return "fileReadNoPermission";
    case C::fileReadInvalidFileName: return "fileReadInvalidFileName";
    case C::fileReadCorruptFile: return "fileReadCorruptFile";
    case C::fileReadNoSuchFile: return "fileReadNoSuchFile";
    case C::fileReadTooLarge: return "fileReadTooLarge";
    case C::fileWriteUnknown: return "fileWriteUnknown";
    case C::fileWriteNoPermission: return "fileWriteNoPermission";
    case C::fileWriteInvalidFileName: return "fileWriteInvalidFileName";
    case C::fileWriteFileExists: return "fileWriteFileExists";
    case C::fileWriteOutOfSpace: return "fileWriteOutOfSpace";
    case C::fileWriteVolumeReadOnly: return "fileWriteVolumeReadOnly";
  }
  return "unknown";
}

// Only the part after the last slash is quoted. Example: "/tmp/a/notes.txt" gives "notes.txt", a
// path with no slash is used whole, and "dir/" gives an empty name. With no path the sentence
// starts with plain "The file".
std::string localizedDescription(const CocoaError& error) {
  using C = CocoaError::Code;
  std::string name = "The file";
  if (auto path = error.filePath()) {
    auto slash = path->find_last_of('/');
    name += " \xE2\x80\x9C" + (slash == std::string::npos ? *path : path->substr(slash + 1)) + "\xE2\x80\x9D";
  }
  std::string text;
  // No default case: a code outside the enumerators leaves `text` empty, apart from the errno
  // suffix below.
  switch (error.code) {
    case C::fileNoSuchFile:
    case C::fileReadNoSuchFile: text = name + " doesn\xE2\x80\x99t exist."; break;
    case C::fileReadNoPermission: text = name + " couldn\xE2\x80\x99t be opened because you don\xE2\x80\x99t have permission to view it."; break;
    case C::fileReadInvalidFileName: text = name + " couldn\xE2\x80\x99t be opened because the file name is invalid."; break;
    case C::fileReadCorruptFile: text = name + " couldn\xE2\x80\x99t be opened because it isn\xE2\x80\x99t in the correct format."; break;
    case C::fileReadTooLarge: text = name + " couldn\xE2\x80\x99t be opened because it is too large."; break;
    case C::fileWriteFileExists: text = name + " couldn\xE2\x80\x99t be saved because a file with the same name already exists."; break;
    case C::fileWriteNoPermission: text = name + " couldn\xE2\x80\x99t be saved because you don\xE2\x80\x99t have permission."; break;
    case C::fileWriteInvalidFileName: text = name + " couldn\xE2\x80\x99t be saved because the file name is invalid."; break;
    case C::fileWriteOutOfSpace: text = name + " couldn\xE2\x80\x99t be saved because there isn\xE2\x80\x99t enough space."; break;
    case C::fileWriteVolumeReadOnly: text = name + " couldn\xE2\x80\x99t be saved because the volume is read only."; break;
    case C::fileLocking: text = name + " couldn\xE2\x80\x99t be locked."; break;
    case C::fileReadUnknown: text = name + " couldn\xE2\x80\x99t be opened."; break;
    case C::fileWriteUnknown: text = name + " couldn\xE2\x80\x99t be saved."; break;
  }
  // The system's message for the errno is appended in parentheses only when one was recorded.
  if (error.underlyingPOSIXError != 0) text += std::string(" (") + std::strerror(error.underlyingPOSIXError) + ")";
  return text;
}

CocoaError fileReadError(int posixError, const std::string& path) {
  using C = CocoaError::Code;
  C code = C::fileReadUnknown;
  // Example: ENOENT gives fileReadNoSuchFile, and an unlisted errno such as EISDIR stays
  // fileReadUnknown. The errno is kept either way.
  switch (posixError) {
    case ENOENT: code = C::fileReadNoSuchFile; break;
    case EACCES:
    case EPERM: code = C::fileReadNoPermission; break;
    case ENAMETOOLONG:
    case EINVAL: code = C::fileReadInvalidFileName; break;
    case EFBIG: code = C::fileReadTooLarge; break;
    default: break;
  }
  return CocoaError::withPath(code, path, posixError);
}

CocoaError fileWriteError(int posixError, const std::string& path) {
  using C = CocoaError::Code;
  C code = C::fileWriteUnknown;
  // ENOENT maps to the general fileNoSuchFile rather than a write kind, and ENOSPC, EDQUOT and
  // EFBIG all report lack of space.
  switch (posixError) {
    case ENOENT: code = C::fileNoSuchFile; break;
    case EEXIST: code = C::fileWriteFileExists; break;
    case EACCES:
    case EPERM: code = C::fileWriteNoPermission; break;
    case ENAMETOOLONG:
    case EINVAL: code = C::fileWriteInvalidFileName; break;
    case ENOSPC:
    case EDQUOT:
    case EFBIG: code = C::fileWriteOutOfSpace; break;
    case EROFS: code = C::fileWriteVolumeReadOnly; break;
    default: break;
  }
  return CocoaError::withPath(code, path, posixError);
}

}  // namespace platform

#pragma once
// The platform's file errors: a kind with its fixed numeric code and the user
// information the platform attaches, the path of the item under
// `NSFilePathErrorKey`. Thrown by value.

#include <map>
#include <optional>
#include <string>

namespace platform {

inline constexpr const char* NSFilePathErrorKey = "NSFilePathErrorKey";

struct CocoaError {
  enum class Code : int {
    fileNoSuchFile = 4,
    fileLocking = 255,
    fileReadUnknown = 256,
    fileReadNoPermission = 257,
    fileReadInvalidFileName = 258,
    fileReadCorruptFile = 259,
    fileReadNoSuchFile = 260,
    fileReadTooLarge = 263,
    fileWriteUnknown = 512,
    fileWriteNoPermission = 513,
    fileWriteInvalidFileName = 514,
    fileWriteFileExists = 516,
    fileWriteOutOfSpace = 640,
    fileWriteVolumeReadOnly = 642,
  };
  // Short names, to compare with `error.code`.
  static constexpr Code fileNoSuchFile = Code::fileNoSuchFile;
  static constexpr Code fileReadInvalidFileName = Code::fileReadInvalidFileName;
  static constexpr Code fileReadNoSuchFile = Code::fileReadNoSuchFile;
  static constexpr Code fileWriteFileExists = Code::fileWriteFileExists;

  Code code = Code::fileReadUnknown;
  std::map<std::string, std::string> userInfo;
  // The POSIX error behind it (errno), 0 when there is none.
  int underlyingPOSIXError = 0;

  // An error of the given kind, with the path under NSFilePathErrorKey.
  static CocoaError withPath(Code code, const std::string& path, int posixError = 0);

  // The path under NSFilePathErrorKey, if any.
  std::optional<std::string> filePath() const;
  int rawValue() const { return static_cast<int>(code); }

  friend bool operator==(const CocoaError& a, const CocoaError& b) {
    return a.code == b.code && a.userInfo == b.userInfo;
  }
};

// The kind's name, e.g. "fileWriteFileExists".
const char* kindName(CocoaError::Code code);

std::string localizedDescription(const CocoaError& error);

// The file error the platform reports for a failed read or write of `path` with errno `posixError`.
CocoaError fileReadError(int posixError, const std::string& path);
CocoaError fileWriteError(int posixError, const std::string& path);

}  // namespace platform

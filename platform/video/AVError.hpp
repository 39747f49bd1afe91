#pragma once
// Errors of the media reader and writer under the asset and export layers.

#include <string>

namespace platform {

struct AVError {
  enum class Code {
    fileFormatNotRecognized,  // not readable as media, or not found
    fileAlreadyExists,        // an export's output file is already there
    noSuchOutputDirectory,    // an export's output directory is missing
    decodeFailed,
    encodeFailed,
    fileWriteFailed,
    videoCompositionFailed,   // the composition gave no frame
  };

  Code code;
  // What failed and where, with the library's own words.
  std::string detail;

  // `library` is the media library's error number, or 0; its text is appended to the detail.
  static AVError make(Code code, std::string detail, int library = 0);
};

std::string localizedDescription(const AVError& error);

}  // namespace platform

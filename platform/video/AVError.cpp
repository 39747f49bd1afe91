/*
 * Builds media errors and turns them into readable text: make appends the media library's message
 * for a nonzero error number to the detail, and localizedDescription puts a fixed summary for each
 * code before that detail.
 */
#include "platform/video/AVError.hpp"

extern "C" {
#include <libavutil/error.h>
}

namespace platform {

AVError AVError::make(Code code, std::string detail, int library) {
  if (library != 0) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(library, text, sizeof text);
    detail += ": ";
    detail += text;
  }
  return AVError{code, std::move(detail)};
}

std::string localizedDescription(const AVError& error) {
  const char* summary = "";
  switch (error.code) {
    case AVError::Code::fileFormatNotRecognized: summary = "The file is not a readable media file"; break;
    case AVError::Code::fileAlreadyExists: summary = "The output file already exists"; break;
    case AVError::Code::noSuchOutputDirectory: summary = "The output directory does not exist"; break;
    case AVError::Code::decodeFailed: summary = "The media could not be decoded"; break;
    case AVError::Code::encodeFailed: summary = "The media could not be encoded"; break;
    case AVError::Code::fileWriteFailed: summary = "The output file could not be written"; break;
    case AVError::Code::videoCompositionFailed: summary = "The video composition could not produce a frame"; break;
  }
  // An empty detail gives the summary alone; otherwise the detail follows in parentheses, as in
  // "The media could not be decoded (video: ...)".
  return error.detail.empty() ? std::string(summary) : std::string(summary) + " (" + error.detail + ")";
}

}  // namespace platform

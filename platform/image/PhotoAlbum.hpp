#pragma once
// The user's photo album: a folder that saved images are written to as PNG
// files. Saving happens on a background queue; it never blocks or fails the
// caller, and a save that cannot be done is dropped silently.

#include <filesystem>

#include "platform/image/UIImage.hpp"

namespace platform {

class PhotoAlbum {
 public:
  // The folder in use: the one set by the host, else $XDG_PICTURES_DIR (from
  // the environment or the user's user-dirs.dirs) or ~/Pictures, followed by
  // "Hazeon".
  static std::filesystem::path directory();
  // Sets the folder; an empty path switches saving off.
  static void setDirectory(const std::filesystem::path& directory);
  // Back to the default folder.
  static void resetDirectory();

  // Saves the upright picture as a new file in the folder (created when missing).
  static void save(const UIImage& image);
  // Blocks until every save started so far has finished (hosts about to exit, tests).
  static void waitForPendingSaves();
};

// The phone platform's name for `PhotoAlbum::save`.
inline void UIImageWriteToSavedPhotosAlbum(const UIImage& image) { PhotoAlbum::save(image); }

}  // namespace platform

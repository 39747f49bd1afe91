#pragma once
// One decoded or composed video frame: 8-bit RGBA pixels, rows top to bottom,
// no padding between rows.

#include <cstdint>
#include <optional>
#include <vector>

namespace platform {

struct VideoFrame {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> rgba;  // width * height * 4 bytes

  VideoFrame() = default;
  VideoFrame(int width, int height) : width(width), height(height), rgba(static_cast<size_t>(width) * height * 4, 0) {}

  // A composed frame that is the source frame of a track, unchanged: it
  // carries no pixels, and an export writes that track's decoded frame as it
  // is, which spares two pixel conversions and their rounding.
  static VideoFrame passthrough(int32_t trackID) {
    VideoFrame frame;
    frame.passthroughTrackID = trackID;
    return frame;
  }
  std::optional<int32_t> passthroughTrackID;

  bool isEmpty() const { return width <= 0 || height <= 0; }
  uint8_t* pixel(int x, int y) { return rgba.data() + (static_cast<size_t>(y) * width + x) * 4; }
  const uint8_t* pixel(int x, int y) const { return rgba.data() + (static_cast<size_t>(y) * width + x) * 4; }
};

}  // namespace platform

#pragma once
// The processing context of the image-processing facility: it turns image
// descriptions into pixels that the rest of the program can use.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "platform/gpu/GPUImage.hpp"

namespace platform {

// A rendered image: straight (not premultiplied) RGBA, 8 bits per channel,
// 4 * width bytes a row, rows top to bottom.
struct RGBA8Bitmap {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> pixels;
};

class GPUContext {
 public:
  GPUContext();

  // How many threads the facility may use for one image's work, for every
  // context of the process; 0 or less restores the default (one per core).
  static void setThreadCount(int count);

  // The image's pixels, or none when they cannot be had.
  std::optional<RGBA8Bitmap> render(const GPUImage& image) const;

  // Writes the image's pixels into caller-owned memory of the image's size
  // (`bytesPerRow` at least 4 * width). False when nothing could be written.
  bool render(const GPUImage& image, uint8_t* destination, std::size_t bytesPerRow,
              PixelOrder order = PixelOrder::rgba, AlphaStorage alpha = AlphaStorage::straight) const;
};

}  // namespace platform

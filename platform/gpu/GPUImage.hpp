#pragma once
// Images of the image-processing facility that stands in for the phone's GPU
// image pipeline, computed on the CPU.
//
// Pixels are RGBA, 8 bits per channel, with the colour premultiplied by alpha,
// rows top to bottom, origin at the top left. Premultiplied storage lets
// filtering, resampling and blending treat transparent pixels correctly.
//
// An image is an immutable description: the operations that produce one
// (crop, blur, rounded corners, compositing) record their input and settings
// at the moment the output is taken, and the pixels are computed once, the
// first time something needs them. Copies share the same pixels. Images may
// be read from several threads.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace platform {

// Order of the four bytes of a pixel in memory handed to or taken from the facility.
enum class PixelOrder { rgba, bgra };

// Whether the colour bytes of such memory are multiplied by alpha.
enum class AlphaStorage { straight, premultiplied };

class GPUImage {
 public:
  // The largest width or height, and the largest number of pixels, of an
  // image of the facility (an 8K frame fits).
  static constexpr int maximumSide = 16384;
  static constexpr int64_t maximumPixelCount = int64_t{1} << 26;

  // Whether an image of that size can be made.
  static bool isValidSize(double width, double height);

  // An image of a copy of `pixels` (4 bytes a pixel, `bytesPerRow` bytes a row).
  // None when the size is not valid or `pixels` is null.
  static std::optional<GPUImage> fromPixels(int width, int height, const uint8_t* pixels,
                                            std::size_t bytesPerRow, PixelOrder order = PixelOrder::rgba,
                                            AlphaStorage alpha = AlphaStorage::straight);

  // An image that takes over `rgba` (RGBA, 4 * width bytes a row) without
  // copying it; straight colour is premultiplied in place. None when the size
  // is not valid or `rgba` is too short.
  static std::optional<GPUImage> fromPixels(int width, int height, std::vector<uint8_t>&& rgba,
                                            AlphaStorage alpha = AlphaStorage::straight);

  // An image of the given size whose four channels are 0 everywhere. A size
  // that is not valid is clamped to one that is.
  static GPUImage transparent(int width = 1, int height = 1);

  int width() const;
  int height() const;

  // Facility internals: how an image is computed and stored.
  struct Impl;
  explicit GPUImage(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  const Impl& impl() const { return *impl_; }

 private:
  std::shared_ptr<const Impl> impl_;
};

}  // namespace platform

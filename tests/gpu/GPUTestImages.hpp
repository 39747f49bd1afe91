/*
 * makeImage fills a tightly packed straight-RGBA buffer from a per-pixel callback and passes it to
 * GPUImage::fromPixels with no channel order given. solidImage supplies a constant callback, and
 * Rendered renders an image through a fresh GPUContext and reads its bitmap back. Failures are
 * recorded without stopping the test.
 */
#pragma once
// Building test images pixel by pixel and reading them back.

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <functional>
#include <vector>

#include "platform/gpu/GPUContext.hpp"
#include "platform/gpu/GPUImage.hpp"

namespace gpu_test {

using Pixel = std::array<uint8_t, 4>;  // straight RGBA

inline platform::GPUImage makeImage(int width, int height, const std::function<Pixel(int x, int y)>& pixel) {
  // Sizes are widened to size_t before multiplying, so width × height × 4 is never computed in
  // int.
  std::vector<uint8_t> bytes(static_cast<size_t>(width) * height * 4);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const Pixel p = pixel(x, y);
      // This is the row-major offset, so pixel (2, 1) of a 7-wide image starts at byte (1 × 7 + 2)
      // × 4 = 36.
      std::copy(p.begin(), p.end(), bytes.begin() + (static_cast<size_t>(y) * width + x) * 4);
    }
  }
  auto image = platform::GPUImage::fromPixels(width, height, bytes.data(), static_cast<size_t>(width) * 4);
  EXPECT_TRUE(image);
  return *image;
}

inline platform::GPUImage solidImage(int width, int height, Pixel colour) {
  return makeImage(width, height, [colour](int, int) { return colour; });
}

// A rendered image with pixel access.
struct Rendered {
  explicit Rendered(const platform::GPUImage& image) {
    auto rendered = platform::GPUContext().render(image);
    EXPECT_TRUE(rendered);
    if (rendered) bitmap = std::move(*rendered);
  }
  Pixel at(int x, int y) const {
    const size_t i = (static_cast<size_t>(y) * bitmap.width + x) * 4;
    return {bitmap.pixels[i], bitmap.pixels[i + 1], bitmap.pixels[i + 2], bitmap.pixels[i + 3]};
  }
  uint8_t alpha(int x, int y) const { return at(x, y)[3]; }
  platform::RGBA8Bitmap bitmap;
};

}  // namespace gpu_test

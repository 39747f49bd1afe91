/*
 * Checks that GPUImage takes caller pixel memory, either borrowed with a row stride and channel
 * order or moved in as a vector, and that GPUContext::render returns it as straight RGBA bytes,
 * within rounding where half alpha is premultiplied. Bad sizes, strides and pointers must give an
 * empty result.
 */
#include "platform/gpu/GPUContext.hpp"
#include "platform/gpu/GPUImage.hpp"

#include <gtest/gtest.h>

#include <vector>

using namespace platform;

TEST(GPUImage, PixelsRoundTripThroughTheContext) {
  // Opaque, half-transparent and fully transparent pixels, handed over as BGRA.
  const std::vector<uint8_t> bgra = {10, 20, 30, 255, 200, 100, 50, 128, 0, 0, 0, 0};
  // The fourth argument is bytes per row: 3 pixels × 4 = 12.
  auto image = GPUImage::fromPixels(3, 1, bgra.data(), 12, PixelOrder::bgra);
  ASSERT_TRUE(image);
  EXPECT_EQ(image->width(), 3);
  EXPECT_EQ(image->height(), 1);

  auto bitmap = GPUContext().render(*image);
  ASSERT_TRUE(bitmap);
  ASSERT_EQ(bitmap->pixels.size(), 12u);
  // Blue and red swap places, so BGRA 10, 20, 30 comes back as RGBA 30, 20, 10.
  const std::vector<uint8_t> rgba = {30, 20, 10, 255, 50, 100, 200, 128, 0, 0, 0, 0};
  for (size_t i = 0; i < rgba.size(); ++i) {
    // Premultiplied storage costs at most one step at half alpha.
    EXPECT_NEAR(bitmap->pixels[i], rgba[i], 1) << "byte " << i;
  }
}

TEST(GPUImage, TakesOverABufferWithoutCopying) {
  std::vector<uint8_t> rgba = {200, 100, 50, 128, 1, 2, 3, 255};
  const uint8_t* data = rgba.data();
  auto image = GPUImage::fromPixels(2, 1, std::move(rgba));
  ASSERT_TRUE(image);
  EXPECT_EQ(image->width(), 2);
  // Premultiplied where it lies: half alpha halves the colour.
  EXPECT_NEAR(data[0], 100, 1);
  // Unpremultiplying 100 gives 100 × 255 / 128 ≈ 199, hence the tolerance of 2.
  const auto bitmap = GPUContext().render(*image);
  ASSERT_TRUE(bitmap);
  EXPECT_NEAR(bitmap->pixels[0], 200, 2);
  EXPECT_EQ(bitmap->pixels[6], 3);
  // 2 × 2 pixels need 16 bytes, so a buffer of 8 is refused.
  EXPECT_FALSE(GPUImage::fromPixels(2, 2, std::vector<uint8_t>(8)));
}

TEST(GPUImage, RefusesUnusableMemory) {
  const std::vector<uint8_t> pixels(64, 255);
  EXPECT_FALSE(GPUImage::fromPixels(0, 1, pixels.data(), 4));
  EXPECT_FALSE(GPUImage::fromPixels(2, -1, pixels.data(), 8));
  EXPECT_FALSE(GPUImage::fromPixels(4, 1, pixels.data(), 8));  // row shorter than 4 pixels
  EXPECT_FALSE(GPUImage::fromPixels(2, 2, nullptr, 8));
  // Only 64 bytes lie behind these large strides, so the refusal must come from the sizes alone.
  EXPECT_FALSE(GPUImage::fromPixels(GPUImage::maximumSide + 1, 1, pixels.data(), 1 << 20));
  EXPECT_FALSE(GPUImage::fromPixels(GPUImage::maximumSide, GPUImage::maximumSide, pixels.data(), 1 << 20));
}

TEST(GPUImage, TransparentImageIsZeroInAllChannels) {
  auto bitmap = GPUContext().render(GPUImage::transparent(5, 3));
  ASSERT_TRUE(bitmap);
  EXPECT_EQ(bitmap->width, 5);
  EXPECT_EQ(bitmap->height, 3);
  EXPECT_EQ(std::vector<uint8_t>(60, 0), bitmap->pixels);
}

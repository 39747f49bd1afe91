/*
 * Checks GPULayerCompositingFilter, which is expected to draw each GPULayer's content onto the
 * input background in list order with normal blending, stretched over the layer's rectangle in
 * background pixels. Each test builds straight-RGBA images with the shared helpers, composites
 * them through composite() and reads pixels back through Rendered. The cases cover an empty list,
 * stretching and fractional edges, stacking and translucency, and rectangles that are off canvas,
 * non-finite, empty, huge or fully faded.
 */
#include "platform/gpu/GPULayer.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "GPUTestImages.hpp"

using namespace platform;
using gpu_test::makeImage;
using gpu_test::Pixel;
using gpu_test::Rendered;
using gpu_test::solidImage;

namespace {

const Pixel grey{100, 100, 100, 255};
const Pixel red{255, 0, 0, 255};
const Pixel blue{0, 0, 255, 255};

// Background and layers are set as fields before outputImage is asked for, and a missing output is
// recorded as a failure.
GPUImage composite(const GPUImage& background, std::vector<GPULayer> layers) {
  GPULayerCompositingFilter filter;
  filter.inputBackgroundImage = background;
  filter.layers = std::move(layers);
  auto out = filter.outputImage();
  EXPECT_TRUE(out);
  return *out;
}

}  // namespace

TEST(GPULayerCompositing, NoLayersLeavesTheBackground) {
  const GPUImage background = makeImage(7, 5, [](int x, int y) { return Pixel{uint8_t(x * 30), uint8_t(y * 40), 9, 255}; });
  const GPUImage out = composite(background, {});
  EXPECT_EQ(Rendered(out).bitmap.pixels, Rendered(background).bitmap.pixels);
  // Without a background image the filter gives no output.
  EXPECT_FALSE(GPULayerCompositingFilter().outputImage());
}

TEST(GPULayerCompositing, StretchesContentOverTheLayerRectangle) {
  // Two columns, red then blue, stretched over 4 x 2 pixels from (2, 1).
  const GPUImage content = makeImage(2, 1, [](int x, int) { return x == 0 ? red : blue; });
  // The layer covers columns 2 to 5 and rows 1 and 2, so (1, 1), (6, 2) and (3, 3) lie just
  // outside it.
  const Rendered r(composite(solidImage(10, 6, grey), {GPULayer(content, {2, 1, 4, 2})}));
  EXPECT_EQ(r.at(1, 1), grey);
  EXPECT_EQ(r.at(2, 1), red);
  EXPECT_EQ(r.at(5, 2), blue);
  EXPECT_EQ(r.at(6, 2), grey);
  EXPECT_EQ(r.at(3, 3), grey);
  // Between the two content pixels the colours mix.
  EXPECT_GT(r.at(3, 1)[0], r.at(4, 1)[0]);
  EXPECT_LT(r.at(3, 1)[2], r.at(4, 1)[2]);

  // A 10 x 11 content on a 10.4 x 10.6 rectangle: pixels whose centre lies inside.
  const Rendered fractional(composite(solidImage(20, 20, grey), {GPULayer(solidImage(10, 11, red), {0.2, 0.2, 10.4, 10.6})}));
  // Pixel centres decide coverage. For x from 0.2 to 10.6, centres 0.5 through 10.5 are inside but
  // 11.5 is not, and for y from 0.2 to 10.8 coverage likewise stops before row 11.
  EXPECT_EQ(fractional.at(0, 0), red);
  EXPECT_EQ(fractional.at(10, 10), red);
  EXPECT_EQ(fractional.at(11, 5), grey);
  EXPECT_EQ(fractional.at(5, 11), grey);
}

TEST(GPULayerCompositing, NormalBlendingInOrder) {
  const GPUImage halfRed = solidImage(2, 2, {255, 0, 0, 128});
  const GPUImage clear = solidImage(2, 2, {0, 255, 0, 0});
  const Rendered r(composite(solidImage(8, 8, blue), {GPULayer(solidImage(4, 4, red), {0, 0, 4, 4}),
                                                      GPULayer(solidImage(4, 4, grey), {2, 2, 4, 4}),
                                                      GPULayer(halfRed, {6, 6, 2, 2}),
                                                      GPULayer(clear, {0, 6, 2, 2})}));
  EXPECT_EQ(r.at(1, 1), red);
  EXPECT_EQ(r.at(3, 3), grey);  // the later layer lies over the earlier one
  EXPECT_EQ(r.at(5, 5), grey);
  // Half red over blue: red 255 × 128 / 255 = 128 and blue 255 × 127 / 255 = 127, with an opaque
  // result.
  const Pixel mixed = r.at(7, 7);
  EXPECT_NEAR(mixed[0], 128, 1);
  EXPECT_NEAR(mixed[2], 127, 1);
  EXPECT_EQ(mixed[3], 255);
  EXPECT_EQ(r.at(0, 7), blue);  // fully transparent content shows the background
}

TEST(GPULayerCompositing, LayersOutsideOrBrokenAreNotDrawn) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const GPUImage background = solidImage(10, 10, grey);
  const GPUImage content = solidImage(3, 3, red);
  // The first rectangle spans x 8 to 14 and y −2 to 2, so only columns 8 and 9 of rows 0 and 1
  // land on the canvas. The others are far off, not a number, infinite or empty, and (0, 0)
  // staying grey shows that none of them drew.
  const Rendered r(composite(background, {GPULayer(content, {8, -2, 6, 4}),  // over the top right corner
                                          GPULayer(content, {1e12, 1e12, 5, 5}),
                                          GPULayer(content, {-1e12, 0, 5, 5}),
                                          GPULayer(content, {nan, 0, 5, 5}),
                                          GPULayer(content, {0, 0, inf, 5}),
                                          GPULayer(content, {0, 0, 0, 5})}));
  EXPECT_EQ(r.bitmap.width, 10);
  EXPECT_EQ(r.at(9, 0), red);
  EXPECT_EQ(r.at(9, 1), red);
  EXPECT_EQ(r.at(8, 1), red);
  EXPECT_EQ(r.at(7, 0), grey);
  EXPECT_EQ(r.at(9, 2), grey);
  EXPECT_EQ(r.at(0, 0), grey);
  // A rectangle spanning ±1e300 still covers every canvas pixel.
  const Rendered huge(composite(background, {GPULayer(content, {-1e300, -1e300, 2e300, 2e300})}));
  EXPECT_EQ(huge.at(0, 0), red);
  EXPECT_EQ(huge.at(9, 9), red);
  GPULayer faded(content, {0, 0, 10, 10});
  faded.opacity = 0;
  EXPECT_EQ(Rendered(composite(background, {faded})).at(5, 5), grey);
}

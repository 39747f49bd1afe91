#include "platform/gpu/GPUFilters.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "GPUTestImages.hpp"

using namespace platform;
using gpu_test::makeImage;
using gpu_test::Pixel;
using gpu_test::Rendered;
using gpu_test::solidImage;

namespace {

constexpr double notANumber = std::numeric_limits<double>::quiet_NaN();
constexpr double infinity = std::numeric_limits<double>::infinity();

// Red rising by 10 per column, green by 10 per row, opaque.
GPUImage gradient(int width, int height) {
  return makeImage(width, height, [](int x, int y) {
    return Pixel{static_cast<uint8_t>(10 * x), static_cast<uint8_t>(10 * y), 0, 255};
  });
}

std::optional<GPUImage> crop(const GPUImage& input, CGRect region) {
  GPUCropFilter filter;
  filter.region = region;
  filter.inputImage = input;
  return filter.outputImage();
}

using OpaqueMiddle = GPUGaussianBlurFilter::OpaqueMiddle;

std::optional<GPUImage> blur(const GPUImage& input, float radius, std::optional<OpaqueMiddle> middle = std::nullopt) {
  GPUGaussianBlurFilter filter;
  filter.radius = radius;
  filter.opaqueMiddle = std::move(middle);
  filter.inputImage = input;
  return filter.outputImage();
}

// Standard deviation of a blurred step from 0 to 255 along a row: the
// derivative of the profile is the blur's kernel, whose second moment is σ².
double measuredDeviation(const Rendered& r, int row, int channel) {
  double total = 0;
  double first = 0;
  double second = 0;
  for (int x = 1; x < r.bitmap.width; ++x) {
    const double rise = double(r.at(x, row)[channel]) - r.at(x - 1, row)[channel];
    total += rise;
    first += rise * x;
    second += rise * x * x;
  }
  const double mean = first / total;
  return std::sqrt(second / total - mean * mean);
}

}  // namespace

TEST(GPUCropFilter, SizeIsTheRegionRoundedHalfAwayFromZero) {
  const GPUImage input = gradient(20, 20);
  const std::tuple<CGRect, int, int> cases[] = {
      {{2, 3, 10.4, 10.6}, 10, 11}, {{0, 0, 10.5, 2.5}, 11, 3}, {{0, 0, 0.5, 1}, 1, 1}, {{-5, -5, 40, 3}, 40, 3}};
  for (const auto& [region, width, height] : cases) {
    auto out = crop(input, region);
    ASSERT_TRUE(out) << region.size.width;
    EXPECT_EQ(out->width(), width);
    EXPECT_EQ(out->height(), height);
  }
}

TEST(GPUCropFilter, NoImageForEmptyOrBrokenRegions) {
  const GPUImage input = gradient(20, 20);
  const CGRect regions[] = {{0, 0, 0, 10},        {0, 0, 10, -3},       {0, 0, 0.4, 10},
                            {notANumber, 0, 5, 5}, {0, 0, infinity, 5}, {0, 0, 1e12, 5},
                            {0, 0, 20000, 20000}};
  for (const CGRect& region : regions) EXPECT_FALSE(crop(input, region)) << region.size.width;
  GPUCropFilter noInput;
  noInput.region = {0, 0, 5, 5};
  EXPECT_FALSE(noInput.outputImage());
}

TEST(GPUCropFilter, ReadsBilinearlyAndTransparentOutside) {
  const GPUImage input = gradient(20, 20);
  // Whole pixels are copied as they are.
  Rendered exact(*crop(input, {3, 4, 5, 5}));
  EXPECT_EQ(exact.at(0, 0), (Pixel{30, 40, 0, 255}));
  EXPECT_EQ(exact.at(4, 2), (Pixel{70, 60, 0, 255}));
  // Half a pixel over, values fall between the neighbours.
  Rendered half(*crop(input, {3.5, 4, 3, 3}));
  EXPECT_NEAR(half.at(0, 0)[0], 35, 1);
  EXPECT_NEAR(half.at(1, 0)[0], 45, 1);

  // Reaching past the right edge: columns beyond it are transparent.
  Rendered edge(*crop(input, {15, 0, 10, 4}));
  EXPECT_EQ(edge.at(4, 1), (Pixel{190, 10, 0, 255}));
  for (int x = 6; x < 10; ++x) EXPECT_EQ(edge.at(x, 1), (Pixel{0, 0, 0, 0})) << x;

  // Far away: all transparent, no work on the input's size.
  Rendered far(*crop(input, {1e9, -1e9, 8, 8}));
  for (uint8_t byte : far.bitmap.pixels) ASSERT_EQ(byte, 0);
}

// Beyond the input the crop can read copies of the nearest edge pixel
// instead: every pixel of the region is the input's pixel at the position
// clamped into it, however far the region lies.
TEST(GPUCropFilter, BeyondTheInputCopiesOfTheNearestEdgePixelOnRequest) {
  const GPUImage input = gradient(20, 20);
  const Rendered source(input);
  const CGRect regions[] = {{15, 3, 10, 4},  {-6, 5, 8, 3},    {4, -5, 3, 8},   {2, 17, 5, 9},
                            {-3, -4, 6, 7},  {17, 18, 8, 6},   {-10, -10, 40, 40}, {1e9, 2, 4, 5},
                            {3, -1e9, 5, 4}, {-1e15, 1e15, 3, 3}, {-25, 8, 4, 4}};
  for (const CGRect& region : regions) {
    SCOPED_TRACE(testing::Message() << region.origin.x << "," << region.origin.y);
    GPUCropFilter filter;
    filter.region = region;
    filter.beyondInput = GPUCropFilter::BeyondInput::edgeCopies;
    filter.inputImage = input;
    const auto out = filter.outputImage();
    ASSERT_TRUE(out);
    const Rendered r(*out);
    ASSERT_EQ(r.bitmap.width, static_cast<int>(region.size.width));
    for (int y = 0; y < r.bitmap.height; ++y) {
      for (int x = 0; x < r.bitmap.width; ++x) {
        const int sx = static_cast<int>(std::clamp(region.origin.x + x, 0.0, 19.0));
        const int sy = static_cast<int>(std::clamp(region.origin.y + y, 0.0, 19.0));
        ASSERT_EQ(r.at(x, y), source.at(sx, sy)) << x << "," << y;
      }
    }
  }
  // A read straddling the edge takes the edge pixel for its outer half too.
  GPUCropFilter straddling;
  straddling.region = {-2.5, 0, 4, 1};
  straddling.beyondInput = GPUCropFilter::BeyondInput::edgeCopies;
  straddling.inputImage = input;
  const Rendered r(*straddling.outputImage());
  for (int x = 0; x < 3; ++x) EXPECT_EQ(r.at(x, 0), (Pixel{0, 0, 0, 255})) << x;
  EXPECT_NEAR(r.at(3, 0)[0], 5, 1);
  EXPECT_EQ(r.alpha(3, 0), 255);
}

// Where a region's bilinear reads stay inside the input, both settings give
// the same pixels, to the byte.
TEST(GPUCropFilter, InsideTheInputBothSettingsReadAlike) {
  const GPUImage input = makeImage(40, 30, [](int x, int y) {
    return Pixel{static_cast<uint8_t>(x * 37 + y * 11), static_cast<uint8_t>(x * y), static_cast<uint8_t>(5 * y),
                 static_cast<uint8_t>(100 + 3 * x)};
  });
  const CGRect regions[] = {{0, 0, 40, 30},       {0, 0, 10, 10},    {30, 20, 10, 10},  {3.5, 4.25, 10.4, 12.6},
                            {0, 5, 12.3, 8},      {27.7, 0, 12.3, 30}, {1.3, 2.9, 35.1, 24.8}, {10, 10, 0.6, 1.4},
                            {0.5, 0.5, 39, 29}};
  for (const CGRect& region : regions) {
    SCOPED_TRACE(testing::Message() << region.origin.x << "," << region.origin.y << " " << region.size.width);
    GPUCropFilter filter;
    filter.region = region;
    filter.inputImage = input;
    const Rendered transparent(*filter.outputImage());
    filter.beyondInput = GPUCropFilter::BeyondInput::edgeCopies;
    const Rendered copies(*filter.outputImage());
    EXPECT_EQ(copies.bitmap.pixels, transparent.bitmap.pixels);
  }
}

// A window onto a larger crop, told where that crop lies, gets the same
// pixels as the same part of it, for any pixel size and on either side of
// the input's edges.
TEST(GPUCropFilter, AWindowReadsAsTheSamePartOfTheWhole) {
  const GPUImage input = makeImage(60, 50, [](int x, int y) {
    const uint8_t v = (x + y) % 2 ? 250 : 5;
    return Pixel{v, static_cast<uint8_t>(x * 4), static_cast<uint8_t>(y * 5), 255};
  });
  const struct {
    CGRect whole;
    int x, y, width, height;  // the window, in pixels of the whole's output
  } cases[] = {
      {{-60.5, 20.25, 80.4, 30.6}, 29, 0, 51, 31},  {{3.3, 2.7, 50.9, 40.2}, 7, 11, 30, 20},
      {{-20.2, -15.7, 99.9, 80.3}, 13, 9, 60, 50},  {{10, 10, 45.25, 33.75}, 1, 2, 40, 30},
      {{-7.77, 5.5, 70.15, 12.3}, 40, 3, 30, 9},    {{35.1, -30.4, 40.6, 90.8}, 5, 37, 21, 40}};
  for (const auto& c : cases) {
    for (auto beyond : {GPUCropFilter::BeyondInput::transparent, GPUCropFilter::BeyondInput::edgeCopies}) {
      SCOPED_TRACE(testing::Message() << c.whole.origin.x << "," << c.whole.origin.y << " beyond " << int(beyond));
      GPUCropFilter filter;
      filter.region = c.whole;
      filter.beyondInput = beyond;
      filter.inputImage = input;
      const Rendered whole(*filter.outputImage());
      const double pitchX = c.whole.size.width / std::round(c.whole.size.width);
      const double pitchY = c.whole.size.height / std::round(c.whole.size.height);
      filter.region = CGRect(c.whole.origin.x + c.x * pitchX, c.whole.origin.y + c.y * pitchY, c.width * pitchX,
                             c.height * pitchY);
      filter.wholeRect =
          CGRect(-c.x, -c.y, std::round(c.whole.size.width), std::round(c.whole.size.height));
      const Rendered window(*filter.outputImage());
      ASSERT_EQ(window.bitmap.width, c.width);
      ASSERT_EQ(window.bitmap.height, c.height);
      int differing = 0;
      for (int y = 0; y < c.height; ++y)
        for (int x = 0; x < c.width; ++x) differing += window.at(x, y) != whole.at(c.x + x, c.y + y);
      EXPECT_EQ(differing, 0);
    }
  }
}

TEST(GPUGaussianBlurFilter, DeviationIsTheRadiusRoundedUp) {
  // A step from transparent black to opaque white, in all four channels.
  const GPUImage step = makeImage(400, 3, [](int x, int) {
    return x < 200 ? Pixel{0, 0, 0, 0} : Pixel{255, 255, 255, 255};
  });
  const std::pair<float, int> cases[] = {{1.2f, 2}, {3, 3}, {4, 4}, {10.5f, 11}, {17.3f, 18}, {18, 18}};
  for (const auto& [radius, deviation] : cases) {
    auto out = blur(step, radius);
    ASSERT_TRUE(out);
    EXPECT_EQ(out->width(), 400);
    EXPECT_EQ(out->height(), 3);
    const Rendered r(*out);
    // Premultiplied storage blurs colour and alpha alike: the straight colour
    // stays white wherever anything shows.
    EXPECT_NEAR(measuredDeviation(r, 1, 3), deviation, 0.2) << radius;
    EXPECT_EQ(r.at(200 - deviation, 1)[0], 255) << radius;
  }
}

TEST(GPUGaussianBlurFilter, EdgesRepeatAndNothingToBlurGivesTheInput) {
  // A uniform image stays uniform up to its edges when edge pixels repeat.
  const Rendered uniform(*blur(solidImage(30, 20, {40, 80, 120, 200}), 9));
  for (int y : {0, 10, 19}) {
    for (int x : {0, 15, 29}) {
      const Pixel p = uniform.at(x, y);
      EXPECT_NEAR(p[0], 40, 1);
      EXPECT_NEAR(p[3], 200, 0);
    }
  }
  const GPUImage input = gradient(8, 8);
  for (float radius : {0.0f, -3.0f, std::numeric_limits<float>::quiet_NaN()}) {
    auto out = blur(input, radius);
    ASSERT_TRUE(out);
    EXPECT_EQ(Rendered(*out).bitmap.pixels, Rendered(input).bitmap.pixels) << radius;
  }
  // Tiny radii still blur: 0.1 rounds up to 1.
  EXPECT_NE(Rendered(*blur(input, 0.1f)).bitmap.pixels, Rendered(input).bitmap.pixels);
  EXPECT_FALSE(GPUGaussianBlurFilter().outputImage());
  // Absurd radii are bounded, not hung on.
  EXPECT_TRUE(blur(input, std::numeric_limits<float>::infinity()));
  EXPECT_EQ(Rendered(*blur(input, 1e30f)).bitmap.width, 8);
}

TEST(GPUFilters, OutputKeepsTheSettingsOfItsMoment) {
  const GPUImage first = gradient(20, 20);
  GPUGaussianBlurFilter blurFilter;
  blurFilter.radius = 2;
  blurFilter.inputImage = first;
  const GPUImage early = *blurFilter.outputImage();
  blurFilter.radius = 9;
  blurFilter.inputImage = solidImage(5, 5, {1, 2, 3, 255});
  const GPUImage late = *blurFilter.outputImage();

  GPUGaussianBlurFilter reference;
  reference.radius = 2;
  reference.inputImage = first;
  // Pixels are computed only now, after the filter changed.
  EXPECT_EQ(Rendered(early).bitmap.pixels, Rendered(*reference.outputImage()).bitmap.pixels);
  EXPECT_EQ(late.width(), 5);

  GPUCropFilter cropFilter;
  cropFilter.inputImage = first;
  cropFilter.region = {0, 0, 4, 4};
  const GPUImage cropped = *cropFilter.outputImage();
  cropFilter.region = {10, 10, 6, 6};
  EXPECT_EQ(Rendered(cropped).at(3, 3), (Pixel{30, 30, 0, 255}));
}

namespace {

std::optional<GPUImage> rounded(const GPUImage& input, float radius, CornerCurve curve) {
  GPURoundCornerFilter filter;
  filter.cornerRadius = CornerRadius(radius);
  filter.cornerCurve = curve;
  filter.inputImage = input;
  return filter.outputImage();
}

}  // namespace

TEST(GPURoundCornerFilter, MasksAlphaOnlyWithSmoothCorners) {
  const GPUImage input = solidImage(100, 60, {200, 100, 50, 255});
  for (CornerCurve curve : {CornerCurve::circular, CornerCurve::continuous}) {
    const Rendered r(*rounded(input, 20, curve));
    EXPECT_EQ(r.alpha(0, 0), 0);
    EXPECT_EQ(r.alpha(99, 59), 0);
    EXPECT_EQ(r.alpha(50, 30), 255);
    EXPECT_EQ(r.alpha(50, 0), 255);  // middle of an edge
    EXPECT_EQ(r.alpha(0, 30), 255);
    // Along the diagonal into the corner the alpha falls, with values in
    // between on the way (anti-aliased).
    for (int i = 1; i < 20; ++i) EXPECT_LE(r.alpha(i - 1, i - 1), r.alpha(i, i));
    int partial = 0;
    for (int y = 0; y < 20; ++y) {
      for (int x = 0; x < 20; ++x) {
        const uint8_t a = r.alpha(x, y);
        if (a == 0 || a == 255) continue;
        ++partial;
        // Colour stays where enough is left to show it.
        if (a > 64) {
          EXPECT_NEAR(r.at(x, y)[0], 200, 4);
        }
      }
    }
    EXPECT_GT(partial, 10);
    // Symmetric corners.
    EXPECT_EQ(r.alpha(3, 5), r.alpha(96, 54));
  }

  // The continuous curve starts bending farther from the corner than a circle.
  const Rendered circular(*rounded(input, 20, CornerCurve::circular));
  const Rendered continuous(*rounded(input, 20, CornerCurve::continuous));
  EXPECT_EQ(circular.alpha(22, 0), 255);
  EXPECT_LT(continuous.alpha(22, 0), 255);
}

TEST(GPURoundCornerFilter, OverlappingCornersAndNoRadius) {
  // A radius of half the side on a square: corner regions overlap, the image
  // keeps a solid middle and loses its corners, symmetrically.
  const Rendered r(*rounded(solidImage(40, 40, {255, 255, 255, 255}), 20, CornerCurve::continuous));
  EXPECT_EQ(r.alpha(20, 20), 255);
  EXPECT_EQ(r.alpha(0, 0), 0);
  EXPECT_EQ(r.alpha(39, 0), 0);
  EXPECT_EQ(r.alpha(5, 20), r.alpha(34, 20));
  EXPECT_EQ(r.alpha(20, 5), r.alpha(20, 34));

  const GPUImage input = gradient(10, 10);
  auto same = rounded(input, 0, CornerCurve::continuous);
  ASSERT_TRUE(same);
  EXPECT_EQ(Rendered(*same).bitmap.pixels, Rendered(input).bitmap.pixels);
  GPURoundCornerFilter oneCorner;
  oneCorner.cornerRadius = CornerRadius(0, 0, 0, 5);
  oneCorner.inputImage = input;
  const Rendered corner(*oneCorner.outputImage());
  EXPECT_EQ(corner.alpha(0, 0), 255);
  EXPECT_EQ(corner.alpha(9, 9), 0);
  EXPECT_FALSE(GPURoundCornerFilter().outputImage());
}

// A window onto a larger image is rounded as that image would be: with
// `maskRect` saying where the whole lies, the window gets the same pixels as
// the same part of the whole, also when the whole lies far out.
TEST(GPURoundCornerFilter, AWindowIsRoundedAsTheSamePartOfTheWhole) {
  const GPUImage whole = solidImage(120, 80, {255, 255, 255, 255});
  const Rendered wholeRounded(*rounded(whole, 30, CornerCurve::continuous));
  const struct {
    int x, y, width, height;
  } windows[] = {{0, 0, 40, 30}, {70, 50, 50, 30}, {30, 10, 60, 60}, {100, 0, 20, 80}};
  for (const auto& w : windows) {
    SCOPED_TRACE(testing::Message() << w.x << "," << w.y);
    GPURoundCornerFilter filter;
    filter.cornerRadius = CornerRadius(30);
    filter.cornerCurve = CornerCurve::continuous;
    filter.maskRect = CGRect(-w.x, -w.y, 120, 80);
    filter.inputImage = solidImage(w.width, w.height, {255, 255, 255, 255});
    const Rendered window(*filter.outputImage());
    for (int y = 0; y < w.height; ++y)
      for (int x = 0; x < w.width; ++x) ASSERT_EQ(window.at(x, y), wholeRounded.at(w.x + x, w.y + y)) << x << "," << y;
  }
  // Outside the rectangle nothing is left; within a whole far larger than
  // the window, away from its corners, everything is.
  GPURoundCornerFilter far;
  far.cornerRadius = CornerRadius(1e30f);
  far.maskRect = CGRect(-1e300, 10, 2e300, 1e300);
  far.inputImage = solidImage(20, 20, {255, 255, 255, 255});
  const Rendered farWindow(*far.outputImage());
  EXPECT_EQ(farWindow.alpha(5, 5), 0);
  EXPECT_EQ(farWindow.alpha(5, 15), 255);
}

TEST(GPUGaussianBlurFilter, ReachBoundsWhatAPixelDrawsFrom) {
  // A bright dot blurred: nothing of it arrives beyond the reach.
  for (float radius : {1.0f, 3.0f, 4.0f, 12.0f, 43.0f}) {
    SCOPED_TRACE(radius);
    const int reach = GPUGaussianBlurFilter::reach(radius);
    const int size = 2 * reach + 41;
    const GPUImage dot = makeImage(size, 1, [size](int x, int) {
      return x == size / 2 ? Pixel{255, 255, 255, 255} : Pixel{0, 0, 0, 0};
    });
    const Rendered r(*blur(dot, radius));
    EXPECT_EQ(r.alpha(size / 2 + reach + 1, 0), 0);
    EXPECT_EQ(r.alpha(size / 2 - reach - 1, 0), 0);
  }
  EXPECT_EQ(GPUGaussianBlurFilter::reach(0), 0);
  EXPECT_EQ(GPUGaussianBlurFilter::reach(std::numeric_limits<float>::quiet_NaN()), 0);
  EXPECT_EQ(GPUGaussianBlurFilter::reach(1e30f), GPUGaussianBlurFilter::reach(GPUGaussianBlurFilter::maximumDeviation));
}

namespace {

// An opaque square of `colour` with `side` pixels in the middle of a
// transparent image.
GPUImage squareOnTransparency(int size, int side, Pixel colour) {
  const int from = (size - side) / 2;
  return makeImage(size, size, [=](int x, int y) {
    const bool inside = x >= from && x < from + side && y >= from && y < from + side;
    return inside ? colour : Pixel{0, 0, 0, 0};
  });
}

}  // namespace

// A patch small beside its blur comes out faint all over; its middle is
// made fully opaque, its colour kept to the level, and its soft edge keeps
// its shape: every pixel short of opaque is stretched by the same factor.
TEST(GPUGaussianBlurFilter, AThinnedMiddleIsMadeOpaqueWithItsColourAndSoftEdge) {
  const Pixel colour{200, 121, 37, 255};
  const GPUImage patch = squareOnTransparency(16, 6, colour);
  const Rendered plain(*blur(patch, 8));
  ASSERT_LT(plain.alpha(8, 8), 80) << "the blur alone leaves the patch faint";
  const Rendered made(*blur(patch, 8, OpaqueMiddle{{7, 7, 2, 2}, {5, 5, 6, 6}}));
  ASSERT_EQ(made.bitmap.width, 16);
  ASSERT_EQ(made.bitmap.height, 16);
  // The plain blur's own levels are coarse this faint: the factor holds to
  // a few of them.
  const double factor = 255.0 / plain.alpha(5, 5);
  for (int y = 0; y < 16; ++y) {
    for (int x = 0; x < 16; ++x) {
      SCOPED_TRACE(testing::Message() << x << "," << y);
      const Pixel p = made.at(x, y);
      if (x >= 5 && x < 11 && y >= 5 && y < 11) {
        EXPECT_EQ(p[3], 255);
      } else {
        EXPECT_GT(p[3], plain.alpha(x, y));
        EXPECT_NEAR(p[3], std::min(255.0, plain.alpha(x, y) * factor), 0.1 * plain.alpha(x, y) * factor + 1);
      }
      for (int c = 0; c < 3; ++c) EXPECT_NEAR(p[c], colour[c], 1);
    }
  }
  // Softer towards the edge, as before.
  for (int x = 9; x < 16; ++x) EXPECT_LE(made.alpha(x, 8), made.alpha(x - 1, 8)) << x;
  EXPECT_LT(made.alpha(15, 8), 240);
}

TEST(GPUGaussianBlurFilter, AMiddleTheBlurLeavesOpaqueOrAnEmptyOneComesOutAsThePlainBlur) {
  const GPUImage large = squareOnTransparency(40, 30, {90, 160, 20, 255});
  const GPUImage small = squareOnTransparency(40, 10, {90, 160, 20, 255});
  const GPUImage clear = GPUImage::transparent(40, 40);
  const struct {
    const char* name;
    GPUImage input;
    OpaqueMiddle middle;
  } cases[] = {
      // The part reaches far into the soft edge: only the core decides.
      {"opaque core", large, {{16, 16, 8, 8}, {0, 0, 40, 40}}},
      {"transparent part", small, {{19, 19, 2, 2}, {0, 0, 40, 40}}},
      {"nothing to stretch", clear, {{16, 16, 8, 8}, {12, 12, 16, 16}}},
      {"core beyond the image", small, {{50, 50, 4, 4}, {12, 12, 16, 16}}},
      {"part beyond the image", small, {{19, 19, 2, 2}, {-9, 0, 4, 4}}},
      {"broken core", small, {{notANumber, 19, 2, 2}, {12, 12, 16, 16}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Rendered(*blur(c.input, 3, c.middle)).bitmap.pixels,
              Rendered(*blur(c.input, 3)).bitmap.pixels);
  }
}

// A window onto a larger image finds its middle in that image: its pixels
// come out as the same part of the whole blurred with its own middle.
TEST(GPUGaussianBlurFilter, AWindowFindsTheOpaqueMiddleInTheWholeItBelongsTo) {
  const GPUImage whole = makeImage(90, 9, [](int x, int y) {
    const bool inside = x >= 40 && x < 50 && y >= 3 && y < 6;
    return inside ? Pixel{static_cast<uint8_t>(100 + 10 * (x - 40)), 50, 200, 255} : Pixel{0, 0, 0, 0};
  });
  const float radius = 5;
  const int reach = GPUGaussianBlurFilter::reach(radius);
  const Rendered wholeMade(*blur(whole, radius, OpaqueMiddle{{44, 4, 2, 1}, {42, 3, 6, 3}}));
  ASSERT_EQ(wholeMade.alpha(42, 3), 255);

  // A window that holds neither the core nor the part.
  const int from = 48;
  const GPUImage window = *crop(whole, {double(from), 0, 90.0 - from, 9});
  const Rendered windowMade(*blur(window, radius, OpaqueMiddle{{44, 4, 2, 1}, {42, 3, 6, 3}, whole, whole}));
  for (int y = 0; y < 9; ++y) {
    for (int x = from + reach + 1; x < 90; ++x) EXPECT_EQ(windowMade.at(x - from, y), wholeMade.at(x, y)) << x << "," << y;
  }
}

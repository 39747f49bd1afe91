/*
 * Checks the rectangle helpers used in tracking. intersectionOverUnion is run over a table of
 * overlaps in both argument orders. interpolate blends standardized rectangles and stops on
 * out-of-range weights. frameDisplacement gives the per-frame motion between the last two elements
 * of a sequence.
 */
#include "Hazeon_SDK/CGRectExtension.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "TrackingFixtures.hpp"

using namespace hazeon;
using platform::CGRect;
using tracking_test::element;

namespace {
// Non-finite coordinates and sizes must give an overlap of exactly 0, because EXPECT_EQ can never
// match a NaN result.
constexpr double infinity = std::numeric_limits<double>::infinity();
constexpr double notANumber = std::numeric_limits<double>::quiet_NaN();
}  // namespace

TEST(IntersectionOverUnion, TableOfOverlaps) {
  struct Case {
    const char* what;
    CGRect a, b;
    float expected;
  };
  // For "half shifted" the intersection is 5 by 10, which is 50, and the union is 100 + 100 - 50 =
  // 150, so the result is 1/3. Rectangles that share only an edge or a corner count as no overlap.
  const Case cases[] = {
      {"identical", {3, 4, 20, 10}, {3, 4, 20, 10}, 1.0f},
      {"half shifted", {0, 0, 10, 10}, {5, 0, 10, 10}, 1.0f / 3.0f},
      {"disjoint", {0, 0, 10, 10}, {30, 30, 5, 5}, 0},
      {"touching edge", {0, 0, 10, 10}, {10, 0, 10, 10}, 0},
      {"touching corner", {0, 0, 10, 10}, {10, 10, 10, 10}, 0},
      {"zero width against other", {0, 0, 0, 10}, {0, 0, 10, 10}, 0},
      {"zero height against itself", {0, 0, 10, 0}, {0, 0, 10, 0}, 0},
      {"negative width is standardized", {10, 0, -10, 10}, {0, 0, 10, 10}, 1.0f},
      {"contained quarter", {0, 0, 10, 10}, {0, 0, 5, 5}, 0.25f},
      {"not a number", {notANumber, 0, 10, 10}, {0, 0, 10, 10}, 0},
      {"not a number size", {0, 0, notANumber, 10}, {0, 0, 10, 10}, 0},
      {"infinite against finite", {0, 0, infinity, 10}, {0, 0, 10, 10}, 0},
      {"infinite against itself", {0, 0, infinity, 10}, {0, 0, infinity, 10}, 0},
      {"infinite origin", {-infinity, 0, 10, 10}, {0, 0, 10, 10}, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(intersectionOverUnion(c.a, c.b), c.expected) << c.what;
    EXPECT_EQ(intersectionOverUnion(c.b, c.a), c.expected) << c.what << " (swapped)";
  }
}

TEST(Interpolate, BlendsStandardizedRectangles) {
  const CGRect a{10, 0, -10, 10};  // standardized: (0, 0, 10, 10)
  const CGRect b{40, 80, 30, 10};
  EXPECT_EQ(interpolate(a, b, 0), CGRect(0, 0, 10, 10));
  EXPECT_EQ(interpolate(a, b, 1), b);
  // A weight of 0.25 moves each field a quarter of the way from (0, 0, 10, 10) to b: x is 0 + 40/4
  // = 10, y is 0 + 80/4 = 20 and width is 10 + 20/4 = 15.
  EXPECT_EQ(interpolate(a, b, 0.25), CGRect(10, 20, 15, 10));
  EXPECT_EQ(interpolate(a, b, 0.5), CGRect(20, 40, 20, 10));
}

TEST(InterpolateDeathTest, WeightOutsideZeroToOneStops) {
  const CGRect a{0, 0, 10, 10};
  // NaN fails the weight check just as values outside [0, 1] do.
  for (double weight : {-0.1, 1.5, notANumber, -infinity}) {
    EXPECT_DEATH(interpolate(a, a, weight), "Invalid weight for inter rect computation") << weight;
  }
}

TEST(FrameDisplacement, MotionPerFrameOfTheLastTwo) {
  EXPECT_EQ(frameDisplacement({}), (Displacement{0, 0}));
  EXPECT_EQ(frameDisplacement({element(10, 20, 4)}), (Displacement{0, 0}));
  // Between frames 4 and 6, x changed by 6 and y by -6, so each frame moved (3, -3).
  EXPECT_EQ(frameDisplacement({element(10, 20, 4), element(16, 14, 6)}), (Displacement{3, -3}));
  // Only the last two count.
  EXPECT_EQ(frameDisplacement({element(-500, 900, 1), element(10, 20, 4), element(16, 14, 6)}),
            (Displacement{3, -3}));
  // Without a frame index the whole change is one frame's.
  EXPECT_EQ(frameDisplacement({element(10, 20, std::nullopt), element(16, 14, 6)}), (Displacement{6, -6}));
  EXPECT_EQ(frameDisplacement({element(10, 20, 4), element(16, 14, std::nullopt)}), (Displacement{6, -6}));
}

/*
 * Pins down elementBlurRadius, which gives a radius for a rectangle's width times height. The
 * radius is smallest near an area of 1000 and grows for both smaller and larger areas. It also
 * pins down isBlurrable, which accepts only rectangles with a finite origin, a finite size and
 * positive sides. The radii are compared as exact floats.
 */
#include "Hazeon_SDK/ElementBlurRadius.hpp"

#include <gtest/gtest.h>

#include <cmath>

using hazeon::elementBlurRadius;
using platform::CGRect;

TEST(ElementBlurRadius, WeakestNearOneThousandStrongerBothWays) {
  struct Case {
    CGRect rect;
    float radius;
  };
  const Case cases[] = {
      {{0, 0, 40, 25}, 4},      // 1000
      {{0, 0, 10, 10}, 11},     // 100
      {{0, 0, 100, 100}, 11},   // 10000
      {{5, 5, 300, 100}, 14},   // 30000
      {{0, 0, 2, 5}, 18},       // 10
      {{0, 0, 1000, 100}, 18},  // 100000
      {{0, 0, 1000, 1000}, 25}, // 1000000
  };
  for (const auto& c : cases) {
    EXPECT_EQ(elementBlurRadius(c.rect), c.radius) << c.rect.size.width << " x " << c.rect.size.height;
  }
}

// A zero area gives an infinite radius and a negative area gives NaN; in both cases the call
// returns instead of aborting.
TEST(ElementBlurRadius, DegenerateAreasGiveNonFiniteRadiiWithoutStopping) {
  EXPECT_TRUE(std::isinf(elementBlurRadius({0, 0, 0, 10})));
  EXPECT_TRUE(std::isnan(elementBlurRadius({0, 0, -10, 10})));
  // Both sides negative: the stored values multiply to a positive area.
  EXPECT_EQ(elementBlurRadius({0, 0, -40, -25}), 4);
  EXPECT_TRUE(std::isnan(elementBlurRadius({0, 0, NAN, 10})));
}

TEST(ElementBlurRadius, OnlyFiniteRectanglesWithPositiveSidesAreBlurred) {
  const double inf = INFINITY;
  struct Case {
    CGRect rect;
    bool blurrable;
  };
  // Sides as small as 1e-3 and an origin of 1e300 are still accepted. Any zero, negative, NaN or
  // infinite field is rejected.
  const Case cases[] = {
      {{0, 0, 40, 25}, true},    {{-30, -20, 1e-3, 1e-3}, true}, {{1e300, 0, 1e300, 5}, true},
      {{0, 0, 0, 25}, false},    {{0, 0, 40, 0}, false},         {{0, 0, -40, 25}, false},
      {{0, 0, 40, -25}, false},  {{0, 0, -40, -25}, false},      {{NAN, 0, 40, 25}, false},
      {{0, NAN, 40, 25}, false}, {{0, 0, NAN, 25}, false},       {{0, 0, 40, NAN}, false},
      {{inf, 0, 40, 25}, false}, {{0, -inf, 40, 25}, false},     {{0, 0, inf, 25}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hazeon::isBlurrable(c.rect), c.blurrable)
        << c.rect.origin.x << ", " << c.rect.origin.y << ", " << c.rect.size.width << ", " << c.rect.size.height;
    // Whatever is blurred has a radius to blur with.
    if (c.blurrable) {
      // Blurrable rectangles only have to yield a radius that is not NaN.
      EXPECT_FALSE(std::isnan(elementBlurRadius(c.rect)));
    }
  }
}

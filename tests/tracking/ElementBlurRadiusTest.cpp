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

TEST(ElementBlurRadius, DegenerateAreasGiveNonFiniteRadiiWithoutStopping) {
  EXPECT_TRUE(std::isinf(elementBlurRadius({0, 0, 0, 10})));
  EXPECT_TRUE(std::isnan(elementBlurRadius({0, 0, -10, 10})));
  // Both sides negative: the stored values multiply to a positive area.
  EXPECT_EQ(elementBlurRadius({0, 0, -40, -25}), 4);
  EXPECT_TRUE(std::isnan(elementBlurRadius({0, 0, NAN, 10})));
}

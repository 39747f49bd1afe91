/*
 * Checks GraphicsContext. make sizes the surface, fill, fillEllipse, fillRoundedRect and draw
 * paint into it with the current fill colour or an image, and makeImage snapshots the result as a
 * UIImage whose pixels px reads as four bytes. Tests start from an opaque black canvas, paint
 * white and measure coverage through the red channel. They cover size checks, antialiased edges,
 * radius limits, far and non-finite rectangles, source-over blending, image orientation and
 * scaling, and snapshot independence.
 */
#include "platform/image/GraphicsContext.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <numbers>

#include "ImageFixtures.hpp"
#include "tests/platform_image/FarRectangles.hpp"

using namespace platform;

namespace {

const std::uint8_t* px(const UIImage& image, int x, int y) { return image.cgImage()->pixel(x, y); }

// The second argument asks for an opaque context, which starts black with alpha 255 rather than
// transparent.
GraphicsContext opaqueBlack(double width, double height) {
  auto context = GraphicsContext::make({width, height}, true);
  EXPECT_TRUE(context);
  return std::move(*context);
}

// Sum of the red channel over the image, in whole pixels (255 = one pixel).
double paintedArea(const UIImage& image) {
  double sum = 0;
  for (int y = 0; y < image.cgImage()->height(); ++y)
    for (int x = 0; x < image.cgImage()->width(); ++x) sum += px(image, x, y)[0];
  return sum / 255;
}

}  // namespace

TEST(GraphicsContext, RefusesImpossibleSizesAndRoundsUpFractionalOnes) {
  const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
  // Zero, negative, NaN, infinite and million-by-million sizes are each refused.
  for (CGSize bad : {CGSize{0, 10}, CGSize{10, -1}, CGSize{nan, 5}, CGSize{5, inf}, CGSize{1e6, 1e6}})
    EXPECT_FALSE(GraphicsContext::make(bad)) << bad.width << " x " << bad.height;
  auto context = GraphicsContext::make({10.2, 3.5});
  ASSERT_TRUE(context);
  // Fractional sides round up, so 10.2 becomes 11 and 3.5 becomes 4.
  EXPECT_EQ(context->width(), 11);
  EXPECT_EQ(context->height(), 4);
  UIImage clear = context->makeImage();
  EXPECT_EQ(clear.size(), (CGSize{11, 4}));
  EXPECT_EQ(clear.scale(), 1);
  EXPECT_EQ(px(clear, 3, 2)[3], 0) << "a context that is not opaque starts transparent";
  EXPECT_EQ(px(opaqueBlack(2, 2).makeImage(), 1, 1)[3], 255);
}

TEST(GraphicsContext, FillRectCoversThePixelAreaItOverlaps) {
  struct Case {
    CGRect rect;
    std::vector<std::pair<int, int>> fullyCovered;  // (x, y) of pixels expected at 255
    std::vector<std::tuple<int, int, int>> partial; // (x, y, value)
    int paintedPixels;                              // in whole-pixel area
  };
  // Worked cases on a 20 × 10 canvas. (2, 3, 5, 4) covers columns 2–6 and rows 3–6, 20 pixels. x
  // from 2.5 to 4.5 half-covers columns 2 and 4 (128 each) and fully covers column 3, area 2. (−5,
  // −5, 7, 7) keeps only columns and rows 0 and 1, area 4.
  const Case cases[] = {
      {CGRect(2, 3, 5, 4), {{2, 3}, {6, 6}}, {{1, 3, 0}, {7, 3, 0}, {2, 2, 0}, {2, 7, 0}}, 20},
      {CGRect(7, 3, -5, 4), {{2, 3}, {6, 6}}, {{1, 3, 0}, {7, 3, 0}}, 20},     // negative width
      {CGRect(2.5, 3, 2, 1), {{3, 3}}, {{2, 3, 128}, {4, 3, 128}, {5, 3, 0}}, 2},
      {CGRect(-5, -5, 7, 7), {{0, 0}, {1, 1}}, {{2, 0, 0}, {0, 2, 0}}, 4},     // cut at the edges
      {CGRect(30, 3, 5, 5), {}, {{19, 3, 0}}, 0},                              // wholly outside
      {CGRect(3, 3, 0, 5), {}, {{3, 3, 0}}, 0},                                // empty
      {CGRect(std::numeric_limits<double>::quiet_NaN(), 0, 5, 5), {}, {{0, 0, 0}}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.rect.origin.x << "," << c.rect.origin.y << " " << c.rect.size.width
                                      << "x" << c.rect.size.height);
    auto context = opaqueBlack(20, 10);
    context.setFillColor(UIColor::white());
    context.fill(c.rect);
    UIImage image = context.makeImage();
    for (auto [x, y] : c.fullyCovered) EXPECT_EQ(px(image, x, y)[0], 255) << x << "," << y;
    for (auto [x, y, v] : c.partial) EXPECT_NEAR(px(image, x, y)[0], v, 1) << x << "," << y;
    // Allows 0.02 pixel of rounding over the whole image.
    EXPECT_NEAR(paintedArea(image), c.paintedPixels, 0.02);
  }
}

TEST(GraphicsContext, FillEllipseCoversTheInscribedOval) {
  auto context = opaqueBlack(100, 80);
  context.setFillColor(UIColor::white());
  const CGRect rect(10, 20, 60, 40);
  context.fillEllipse(rect);
  UIImage image = context.makeImage();
  // These are the centre and semi-axes of the 60 × 40 rectangle placed at (10, 20).
  const double cx = 40, cy = 40, a = 30, b = 20;
  for (int y = 0; y < 80; ++y)
    for (int x = 0; x < 100; ++x) {
      double dx = (x + 0.5 - cx) / a, dy = (y + 0.5 - cy) / b;
      double d = std::sqrt(dx * dx + dy * dy);
      int v = px(image, x, y)[0];
      // d is the pixel centre's distance in ellipse units; the band from 0.95 to 1.05 holds the
      // antialiased edge and is left unchecked.
      if (d < 0.95) {
        ASSERT_EQ(v, 255) << x << "," << y;
      } else if (d > 1.05) {
        ASSERT_EQ(v, 0) << x << "," << y;
      }
      // Left-right and top-bottom symmetric.
      if (x < 80) {
        // The oval is centred on 40, so column x mirrors to 79 − x, and only x below 80 has a
        // mirror on the canvas.
        ASSERT_NEAR(v, px(image, 79 - x, y)[0], 1);
      }
      ASSERT_NEAR(v, px(image, x, 79 - y)[0], 1);
    }
  // π × 30 × 20 ≈ 1885 pixels, allowed to vary by 0.3 %, about 5.7.
  EXPECT_NEAR(paintedArea(image), std::numbers::pi * a * b, std::numbers::pi * a * b * 0.003);
}

TEST(GraphicsContext, RoundedRectCornerRadiusIsLimitedToHalfTheShorterSide) {
  auto capsule = [](double radius) {
    auto context = opaqueBlack(240, 80);
    context.setFillColor(UIColor::white());
    context.fillRoundedRect(CGRect(20, 15, 200, 50), radius);
    return context.makeImage();
  };
  UIImage half = capsule(25);
  // A capsule: straight sides, half-circle ends of radius 25.
  const double area = 200 * 50 - (4 - std::numbers::pi) * 25 * 25;
  // 200 × 50 − (4 − π) × 625 ≈ 9463.5, the rectangle less its four corner squares minus their
  // quarter circles.
  EXPECT_NEAR(paintedArea(half), area, area * 0.002);
  EXPECT_EQ(px(half, 20, 15)[0], 0) << "corner cut away";
  EXPECT_EQ(px(half, 120, 15)[0], 255) << "top edge straight";
  EXPECT_EQ(px(half, 45, 40)[0], 255);
  // Column 20 is the rectangle's left edge and row 40 its middle, where the end circle touches the
  // side.
  EXPECT_GE(px(half, 20, 40)[0], 250) << "the end reaches the rectangle's side at mid-height";
  for (double larger : {26.0, 100.0, 1e9}) {
    // Radii of 26, 100 and 1e9 must give the same bytes as 25, showing the radius is limited to
    // half of 50.
    UIImage limited = capsule(larger);
    EXPECT_EQ(std::memcmp(limited.cgImage()->data(), half.cgImage()->data(), 240 * 80 * 4), 0) << larger;
  }
  // No radius: the plain rectangle.
  auto plain = opaqueBlack(240, 80);
  plain.setFillColor(UIColor::white());
  plain.fill(CGRect(20, 15, 200, 50));
  // Zero, negative and NaN radii must match the plain rectangle byte for byte.
  for (double none : {0.0, -5.0, std::numeric_limits<double>::quiet_NaN()}) {
    EXPECT_EQ(std::memcmp(capsule(none).cgImage()->data(), plain.makeImage().cgImage()->data(), 240 * 80 * 4), 0)
        << none;
  }
}

// Every fill and draw, given a rectangle at 2^31 or beyond (or with such a
// side) and then an ordinary one: the far one paints only what lies on the
// canvas, and the ordinary one is painted as if it were alone.
TEST(GraphicsContext, FarAndHugeShapesPaintOnlyWhatLiesOnTheCanvas) {
  using far_rectangles::Reach;
  // Centred at (140, 65), the pixel every run checks for white.
  const CGRect ordinary(120, 50, 40, 30);
  const UIImage whiteImage(CGImage::filled(4, 4, 255, 255, 255, 255));
  struct Painter {
    const char* name;
    std::function<void(GraphicsContext&, const CGRect&)> paint;
  };
  // Each painter uses the rectangle as given; the capsule takes half its height as radius, and the
  // image is a 4 × 4 white bitmap stretched over it.
  const Painter painters[] = {
      {"rectangle", [](GraphicsContext& c, const CGRect& r) { c.fill(r); }},
      {"oval", [](GraphicsContext& c, const CGRect& r) { c.fillEllipse(r); }},
      {"capsule", [](GraphicsContext& c, const CGRect& r) { c.fillRoundedRect(r, r.height() * 0.5); }},
      {"image", [&](GraphicsContext& c, const CGRect& r) { c.draw(whiteImage, r); }},
  };
  auto paintWhite = [](const Painter& painter, const std::vector<CGRect>& rects) {
    auto context = opaqueBlack(200, 120);
    context.setFillColor(UIColor::white());
    for (const CGRect& r : rects) painter.paint(context, r);
    return context.makeImage();
  };
  for (const Painter& painter : painters) {
    // The reference is the ordinary shape painted on its own.
    const UIImage alone = paintWhite(painter, {ordinary});
    for (const auto& row : far_rectangles::table()) {
      SCOPED_TRACE(std::string(painter.name) + " " + far_rectangles::describe(row.rect));
      const UIImage image = paintWhite(painter, {row.rect, ordinary});
      EXPECT_EQ(px(image, 140, 65)[0], 255) << "the ordinary shape";
      switch (row.reach) {
        case Reach::offCanvas:
          // Off-canvas rows must leave every byte as the ordinary shape alone left it.
          EXPECT_EQ(std::memcmp(image.cgImage()->data(), alone.cgImage()->data(), 200 * 120 * 4), 0);
          break;
        case Reach::coversCanvas: {
          int unpainted = 0;
          for (int y = 0; y < 120; ++y)
            for (int x = 0; x < 200; ++x) unpainted += px(image, x, y)[0] != 255;
          EXPECT_EQ(unpainted, 0);
          break;
        }
        // What shows of a band depends on the shape, so only the ordinary shape is checked.
        case Reach::reachesIn:
          break;
      }
    }
  }
}

TEST(GraphicsContext, TranslucentFillsCompositeSourceOver) {
  auto onBlack = opaqueBlack(4, 4);
  // White at half alpha over black gives 255 × 0.5 ≈ 128, still opaque.
  onBlack.setFillColor({1, 1, 1, 0.5});
  onBlack.fill(CGRect(0, 0, 4, 4));
  const std::uint8_t* grey = px(onBlack.makeImage(), 2, 2);
  EXPECT_NEAR(grey[0], 128, 1);
  EXPECT_EQ(grey[3], 255);

  auto clear = GraphicsContext::make({4, 4});
  clear->setFillColor({1, 0, 0, 0.5});
  clear->fill(CGRect(0, 0, 4, 4));
  const std::uint8_t* once = px(clear->makeImage(), 1, 1);
  EXPECT_EQ(once[0], 255) << "colour is stored without premultiplication";
  EXPECT_NEAR(once[3], 128, 1);
  clear->fill(CGRect(0, 0, 4, 4));
  // A second half fill adds half of what is left: 0.5 + 0.5 × 0.5 = 0.75, about 191.
  EXPECT_NEAR(px(clear->makeImage(), 1, 1)[3], 191, 1);
}

TEST(GraphicsContext, DrawsImagesUprightScaledAndCut) {
  const CGImagePtr gradient = fixtures::gradient(9, 5);
  // Compares the canvas at an offset against a bitmap, skipping pixels that fall off the canvas.
  auto sameBitmap = [](const UIImage& canvas, int x0, int y0, const CGImagePtr& bitmap) {
    for (int y = 0; y < bitmap->height(); ++y)
      for (int x = 0; x < bitmap->width(); ++x) {
        int cx = x0 + x, cy = y0 + y;
        if (cx < 0 || cy < 0 || cx >= canvas.cgImage()->width() || cy >= canvas.cgImage()->height()) continue;
        if (std::memcmp(px(canvas, cx, cy), bitmap->pixel(x, y), 4) != 0) return false;
      }
    return true;
  };
  {  // unscaled, then the parts beyond the canvas cut away
    auto context = opaqueBlack(20, 10);
    context.draw(UIImage(gradient), CGRect(3, 2, 9, 5));
    // Starts at x −3 and reaches row 11 of a 10-row canvas, so its left and bottom parts are cut.
    context.draw(UIImage(gradient), CGRect(-3, 7, 9, 5));
    UIImage canvas = context.makeImage();
    EXPECT_TRUE(sameBitmap(canvas, 3, 2, gradient));
    EXPECT_TRUE(sameBitmap(canvas, -3, 7, gradient));
    EXPECT_EQ(px(canvas, 15, 3)[0], 0);
    EXPECT_EQ(px(canvas, 12, 2)[1], 0) << "just right of the drawn image";
  }
  {  // an image turned by its orientation is drawn as seen upright
    UIImage turned(gradient, 1, UIImage::Orientation::left);
    auto context = opaqueBlack(12, 12);
    // A 5 × 9 rectangle, which is the 9 × 5 gradient with its sides swapped by the orientation.
    context.draw(turned, CGRect(1, 1, 5, 9));
    EXPECT_TRUE(sameBitmap(context.makeImage(), 1, 1, turned.uprightCGImage()));
  }
  {  // shrinking averages; flat areas keep their colour exactly
    auto context = opaqueBlack(8, 8);
    context.draw(UIImage(fixtures::quadrants(16, 16)), CGRect(0, 0, 8, 8));
    UIImage canvas = context.makeImage();
    for (int q = 0; q < 4; ++q) {
      // Samples (1, 2), (5, 2), (1, 6) and (5, 6) (q = 3 gives (5, 6)), each well inside its 4 × 4
      // quadrant and away from the borders between quadrants.
      const std::uint8_t* p = px(canvas, (q % 2) * 4 + 1, (q / 2) * 4 + 2);
      EXPECT_EQ(p[0], fixtures::kQuadrantColours[q].r);
      EXPECT_EQ(p[1], fixtures::kQuadrantColours[q].g);
      EXPECT_EQ(p[2], fixtures::kQuadrantColours[q].b);
    }
  }
  {  // enlarging, also into a rectangle far larger than the canvas
    auto context = opaqueBlack(20, 20);
    context.draw(UIImage(fixtures::quadrants(2, 2)), CGRect(0, 0, 20, 20));
    EXPECT_EQ(px(context.makeImage(), 0, 0)[0], 255);
    EXPECT_EQ(px(context.makeImage(), 19, 19)[1], 255);
    // At 1e7 each quadrant spans 5e6 pixels, so the whole canvas lies in the top-left one and (19,
    // 19) must equal (0, 0).
    context.draw(UIImage(fixtures::quadrants(2, 2)), CGRect(0, 0, 1e7, 1e7));
    EXPECT_EQ(std::memcmp(px(context.makeImage(), 19, 19), px(context.makeImage(), 0, 0), 4), 0);
  }
  {  // a translucent image lies over what is there
    auto context = GraphicsContext::make({3, 3}, true);
    context->setFillColor(UIColor::white());
    context->fill(CGRect(0, 0, 3, 3));
    // Red at alpha 128 over white: green falls to 255 × 127 / 255 = 127, and red stays 255.
    context->draw(UIImage(CGImage::filled(3, 3, 255, 0, 0, 128)), CGRect(0, 0, 3, 3));
    const std::uint8_t* p = px(context->makeImage(), 1, 1);
    EXPECT_EQ(p[0], 255);
    EXPECT_NEAR(p[1], 127, 1);
    EXPECT_EQ(p[3], 255);
  }
}

TEST(GraphicsContext, ImagesTakenEarlierDoNotSeeLaterDrawing) {
  auto context = opaqueBlack(4, 4);
  // Taken before the fill, so it must keep showing black.
  UIImage before = context.makeImage();
  context.setFillColor(UIColor::white());
  context.fill(CGRect(0, 0, 4, 4));
  EXPECT_EQ(px(before, 2, 2)[0], 0);
  EXPECT_EQ(px(context.makeImage(), 2, 2)[0], 255);
}

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "GPUTestImages.hpp"
#include "Hazeon_SDK/ElementBlurRadius.hpp"
#include "Hazeon_SDK/VideoHazeonAlgorithm.hpp"
#include "tests/platform_image/FarRectangles.hpp"

using namespace hazeon;
using gpu_test::makeImage;
using gpu_test::Pixel;
using gpu_test::Rendered;
using platform::CGRect;
using platform::GPUImage;
using Type = DetectedElement::DetectionType;
using Beyond = platform::GPUCropFilter::BeyondInput;

namespace {

// A fine black and white checkerboard: blurring turns it grey.
GPUImage checkerboard(int width, int height) {
  return makeImage(width, height, [](int x, int y) {
    const uint8_t v = (x + y) % 2 ? 255 : 0;
    return Pixel{v, v, v, 255};
  });
}

DetectedElement element(CGRect rect, Type type = Type::face) { return DetectedElement(rect, type, 0.9f, 0); }

class BlurLayers : public ::testing::Test {
 protected:
  VideoHazeonAlgorithm algorithm{{}, HazeonConfiguration{}};
  GPUImage frame = checkerboard(200, 120);

  GPUImage composite(const std::vector<platform::GPULayer>& layers) {
    platform::GPULayerCompositingFilter filter;
    filter.inputBackgroundImage = frame;
    filter.layers = layers;
    return *filter.outputImage();
  }
};

// How many pixels of [x0, x1) x [y0, y1) differ between two images.
int changedPixels(const Rendered& a, const Rendered& b, int x0, int y0, int x1, int y1) {
  int changed = 0;
  for (int y = y0; y < y1; ++y)
    for (int x = x0; x < x1; ++x) changed += a.at(x, y) != b.at(x, y);
  return changed;
}

// Fine texture in a band of an image: the mean absolute difference of
// neighbouring pixels, over the colour channels.
double texture(const Rendered& image, const CGRect& band) {
  double total = 0;
  int count = 0;
  const int x0 = static_cast<int>(band.minX()), x1 = static_cast<int>(band.maxX());
  const int y0 = static_cast<int>(band.minY()), y1 = static_cast<int>(band.maxY());
  const auto add = [&](const Pixel& a, const Pixel& b) {
    for (int c = 0; c < 3; ++c) total += std::abs(int(a[c]) - int(b[c]));
    count += 3;
  };
  for (int y = y0; y < y1; ++y) {
    for (int x = x0; x < x1; ++x) {
      if (x + 1 < x1) add(image.at(x, y), image.at(x + 1, y));
      if (y + 1 < y1) add(image.at(x, y), image.at(x, y + 1));
    }
  }
  return count ? total / count : 0;
}

using OpaqueMiddle = platform::GPUGaussianBlurFilter::OpaqueMiddle;

// The middle that the blur layers make opaque in an element's patch where
// its blur thins it, as they give it for the same element lying wholly in a
// frame (whose pixels are never read).
OpaqueMiddle middleOfWhole(const VideoHazeonAlgorithm& algorithm, DetectedElement element) {
  element.rect.origin = {100, 100};
  platform::GPUGaussianBlurFilter blur;
  platform::GPUCropFilter crop;
  algorithm.makeBlurLayer(element, blur, crop, GPUImage::transparent(16384, 4096));
  EXPECT_TRUE(blur.opaqueMiddle && !blur.opaqueMiddle->coreImage && !blur.opaqueMiddle->partImage);
  return blur.opaqueMiddle.value_or(OpaqueMiddle{});
}

// An element's layer made from the whole of its rectangle: crop (reading
// `beyond` outside the frame), round, blur (with `middle` made opaque when
// given), round again, placed at the rectangle.
platform::GPULayer wholeElementLayer(const GPUImage& frame, const DetectedElement& element, Beyond beyond,
                                     std::optional<OpaqueMiddle> middle = std::nullopt) {
  const CGRect rect = element.rect;
  platform::GPUCropFilter crop;
  crop.region = rect;
  crop.beyondInput = beyond;
  crop.inputImage = frame;
  platform::GPURoundCornerFilter round;
  round.cornerRadius = platform::CornerRadius(static_cast<float>(rect.size.width / (element.objectType == Type::face ? 2 : 4)));
  round.cornerCurve = platform::CornerCurve::continuous;
  round.inputImage = crop.outputImage();
  platform::GPUGaussianBlurFilter blur;
  blur.radius = elementBlurRadius(rect);
  blur.opaqueMiddle = middle;
  blur.inputImage = round.outputImage();
  round.inputImage = blur.outputImage();
  return platform::GPULayer(*round.outputImage(), rect);
}

}  // namespace

TEST_F(BlurLayers, NoElementsLeaveTheFrameAsItIs) {
  const auto layers = algorithm.makeBlurLayers({}, frame);
  EXPECT_TRUE(layers.empty());
  EXPECT_EQ(Rendered(composite(layers)).bitmap.pixels, Rendered(frame).bitmap.pixels);
}

TEST_F(BlurLayers, OneLayerPerElementWithAreaInOrder) {
  const std::vector<DetectedElement> elements = {element({10, 10, 0, 30}), element({20, 30, 40, 40}),
                                                 element({100, 20, 60, 30}, Type::plate),
                                                 element({50, 50, 30, -5}), element({5, 60, 10.4, 10.6})};
  const auto layers = algorithm.makeBlurLayers(elements, frame);
  ASSERT_EQ(layers.size(), 3u);
  const CGRect expected[] = {{20, 30, 40, 40}, {100, 20, 60, 30}, {5, 60, 10.4, 10.6}};
  for (size_t i = 0; i < layers.size(); ++i) {
    EXPECT_EQ(layers[i].frame, expected[i]) << i;
    EXPECT_EQ(layers[i].blendMode, platform::BlendMode::normal);
    EXPECT_EQ(layers[i].opacity, 1.0f);
  }
  EXPECT_EQ(layers[0].content.width(), 40);
  EXPECT_EQ(layers[2].content.width(), 10);
  EXPECT_EQ(layers[2].content.height(), 11);

  // The middle of each element is blurred to grey; away from them the frame is untouched.
  const Rendered r(composite(layers));
  EXPECT_NEAR(r.at(40, 50)[0], 128, 12);
  EXPECT_NEAR(r.at(130, 35)[0], 128, 12);
  EXPECT_EQ(r.at(180, 100), Rendered(frame).at(180, 100));
}

TEST_F(BlurLayers, BlurRadiusFollowsTheElementsArea) {
  const std::pair<CGRect, float> cases[] = {{{0, 0, 40, 25}, 4}, {{0, 0, 500, 200}, 18}, {{0, 0, 0, 25}, INFINITY}};
  for (const auto& [rect, radius] : cases) {
    platform::GPUGaussianBlurFilter blur;
    platform::GPUCropFilter crop;
    algorithm.makeBlurLayer(element(rect), blur, crop, frame);
    EXPECT_EQ(blur.radius, radius) << rect.size.width;  // set even when no layer comes of it
  }
}

TEST_F(BlurLayers, FacesAreRoundedMoreThanPlates) {
  // Same 100 x 100 rectangle: corner radius 50 for a face, 25 for a plate.
  const GPUImage white = makeImage(200, 200, [](int, int) { return Pixel{255, 255, 255, 255}; });
  const auto face = algorithm.makeBlurLayers({element({50, 50, 100, 100}, Type::face)}, white);
  const auto plate = algorithm.makeBlurLayers({element({50, 50, 100, 100}, Type::plate)}, white);
  const Rendered faceContent(face.at(0).content);
  const Rendered plateContent(plate.at(0).content);
  EXPECT_EQ(faceContent.alpha(50, 50), 255);
  EXPECT_EQ(faceContent.alpha(0, 0), 0);
  EXPECT_EQ(plateContent.alpha(0, 0), 0);
  EXPECT_LT(faceContent.alpha(12, 12), plateContent.alpha(12, 12));
  EXPECT_LT(faceContent.alpha(25, 2), plateContent.alpha(25, 2));
}

TEST_F(BlurLayers, LaterElementLiesOverEarlierOne) {
  // A black frame with a small white patch: the large element's blur is dark
  // there, the small element's, cut from the patch alone, bright.
  frame = makeImage(200, 120, [](int x, int y) {
    const uint8_t v = x >= 110 && x < 130 && y >= 50 && y < 70 ? 255 : 0;
    return Pixel{v, v, v, 255};
  });
  const DetectedElement large = element({20, 20, 120, 80});
  const DetectedElement small = element({110, 50, 20, 20});
  const Rendered order(composite(algorithm.makeBlurLayers({large, small}, frame)));
  const Rendered reversed(composite(algorithm.makeBlurLayers({small, large}, frame)));
  EXPECT_GT(order.at(120, 60)[0], reversed.at(120, 60)[0] + 50);
}

// Faces walking into the picture: an element cut by the frame's edge hides
// the frame's fine texture up to that edge as well as it does inside, while
// the part of its layer beyond the frame is not drawn.
TEST_F(BlurLayers, ElementsCutByTheFrameEdgeAreBlurredUpToIt) {
  frame = checkerboard(320, 240);
  const Rendered before(frame);
  struct Case {
    const char* name;
    DetectedElement element;
    CGRect edgeBand;  // a few pixels deep along the frame's edge, within the element
    // The element, or the same element moved into the frame, and a band of
    // the same shape well inside it.
    DetectedElement inner;
    CGRect innerBand;
  };
  const Case cases[] = {
      {"face cut in half by the left edge", element({-30, 90, 60, 60}), {0, 110, 4, 20},
       element({130, 90, 60, 60}), {158, 110, 4, 20}},
      {"small face cut in half by the left edge", element({-12, 20, 24, 24}), {0, 28, 3, 8},
       element({100, 20, 24, 24}), {110, 28, 3, 8}},
      {"face past the right edge", element({296, 40, 48, 48}), {316, 56, 4, 16},
       element({100, 40, 48, 48}), {122, 56, 4, 16}},
      {"plate past the right edge", element({290, 40, 60, 40}, Type::plate), {316, 50, 4, 20},
       element({100, 40, 60, 40}, Type::plate), {128, 50, 4, 20}},
      {"plate cut by the top edge", element({100, -18, 120, 36}, Type::plate), {140, 0, 40, 4},
       element({100, 100, 120, 36}, Type::plate), {140, 116, 40, 4}},
      {"face cut by the bottom edge", element({200, 190, 100, 100}), {233, 236, 34, 4},
       element({100, 70, 100, 100}), {133, 118, 34, 4}},
      {"large plate mostly past the right edge", element({220, 120, 300, 90}, Type::plate), {316, 150, 4, 30},
       element({10, 75, 300, 90}, Type::plate), {158, 105, 4, 30}},
      {"face cut by the top left corner", element({-40, -40, 80, 80}), {0, 0, 6, 6},
       element({100, 100, 80, 80}), {137, 137, 6, 6}},
      {"face larger than the frame, at its left edge", element({-1840, -1880, 4000, 4000}), {0, 100, 4, 40},
       element({-1840, -1880, 4000, 4000}), {158, 100, 4, 40}},
      {"face larger than the frame, at its bottom right corner", element({-1840, -1880, 4000, 4000}),
       {314, 234, 6, 6}, element({-1840, -1880, 4000, 4000}), {157, 117, 6, 6}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto layers = algorithm.makeBlurLayers({c.element}, frame);
    ASSERT_EQ(layers.size(), 1u);
    const Rendered cut(composite(layers));
    ASSERT_EQ(cut.bitmap.width, 320);
    ASSERT_EQ(cut.bitmap.height, 240);
    const Rendered inner(composite(algorithm.makeBlurLayers({c.inner}, frame)));
    const double kept = texture(cut, c.edgeBand) / texture(before, c.edgeBand);
    const double keptInside = texture(inner, c.innerBand) / texture(before, c.innerBand);
    EXPECT_LE(kept, keptInside + 0.02) << "share of the texture kept at the edge; inside " << keptInside;
  }
}

// Elements within the frame are cut out, rounded and blurred from their own
// pixels alone, whatever the crop would read beyond the frame.
TEST_F(BlurLayers, ElementsWithinTheFrameAreBlurredFromTheirOwnPixels) {
  const DetectedElement elements[] = {
      element({20, 30, 40, 40}),           element({100, 20, 60, 30}, Type::plate), element({0, 0, 50, 50}),
      element({150, 70, 50, 50}),          element({0, 80, 200, 40}, Type::plate),  element({5, 60, 10.4, 10.6}),
      element({33.7, 12.2, 80.5, 60.25}),  element({0, 0, 200, 120}),               element({120.5, 0.5, 79, 119}),
      element({190, 110, 10, 10}, Type::plate)};
  for (const DetectedElement& e : elements) {
    SCOPED_TRACE(far_rectangles::describe(e.rect));
    const Rendered whole(
        composite({wholeElementLayer(frame, e, Beyond::transparent, middleOfWhole(algorithm, e))}));
    const Rendered made(composite(algorithm.makeBlurLayers({e}, frame)));
    EXPECT_EQ(changedPixels(made, whole, 0, 0, 200, 120), 0);
  }
}

TEST_F(BlurLayers, BrokenOrFarElementsAreHarmless) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const std::vector<DetectedElement> elements = {
      element({nan, 10, 20, 20}),         element({10, 10, inf, 20}),       element({-inf, 0, 20, 20}),
      element({1e9, 1e9, 50, 50}),        element({-1e15, 3, 40, 40}),      element({0, 0, 1e12, 1e12}),
      element({1e300, 0, 1e300, 5}),      element({0, 0, 1e-9, 1e-9}),      element({3, 3, 0.3, 40}),
      element({60, 10, -20, 20}),         element({10, 60, 20, -20}),       element({60, 60, -20, -20}),
      element({150, 100, 400, 300}, Type::plate)};
  const auto layers = algorithm.makeBlurLayers(elements, frame);
  // Only the finite ones that round to a pixel or more yield layers, however
  // far or large.
  EXPECT_EQ(layers.size(), 5u);
  const Rendered r(composite(layers));
  EXPECT_EQ(r.bitmap.width, 200);
  EXPECT_EQ(r.bitmap.height, 120);
}

// The crop and layer placement given coordinates or sides of 2^31 and beyond,
// beside an ordinary element: the ordinary element is blurred, a far one
// leaves the rest of the frame as it is, and one that covers it blurs it all.
TEST_F(BlurLayers, FarOrHugeElementsLeaveTheOtherElementsBlurred) {
  const DetectedElement ordinary = element({20, 30, 40, 40});
  const Rendered before(frame);
  for (const auto& row : far_rectangles::table()) {
    for (Type type : {Type::face, Type::plate}) {
      SCOPED_TRACE(far_rectangles::describe(row.rect) + (type == Type::face ? " face" : " plate"));
      const Rendered r(composite(algorithm.makeBlurLayers({element(row.rect, type), ordinary}, frame)));
      ASSERT_EQ(r.bitmap.width, 200);
      ASSERT_EQ(r.bitmap.height, 120);
      EXPECT_NEAR(r.at(40, 50)[0], 128, 12) << "the ordinary element";
      const int changed = changedPixels(r, before, 100, 0, 200, 120);
      if (row.reach == far_rectangles::Reach::offCanvas) {
        EXPECT_EQ(changed, 0);
      }
      if (row.reach == far_rectangles::Reach::coversCanvas) {
        EXPECT_EQ(changed, 100 * 120);
      }
    }
  }
}

// An element reaching well past the frame is worked on only where it can
// reach the frame; what the frame shows is the same as from its whole
// rectangle.
TEST_F(BlurLayers, ElementsPastTheFrameShowAsFromTheirWholeRectangle) {
  const DetectedElement elements[] = {
      element({-250, -100, 300, 300}),                  element({150, -300, 400, 500}, Type::plate),
      element({-200.3, 50.2, 600.7, 40.5}, Type::plate), element({-60.5, 20.25, 80.4, 90.6}),
      element({-400, 10, 300, 50}),                      element({190.6, 100.4, 500.2, 900.8}),
      element({-900, -700, 2000, 1500}),                 element({-7000.5, 30, 14000.25, 20}, Type::plate),
      // Thinned by their blur, their middles lying beyond the part worked on.
      element({-30, 50, 40, 10}, Type::plate),           element({-30.4, 20, 40.2, 12}),
      element({170.5, -27, 14, 40})};
  for (const DetectedElement& e : elements) {
    SCOPED_TRACE(far_rectangles::describe(e.rect));
    const Rendered whole(composite({wholeElementLayer(frame, e, Beyond::edgeCopies, middleOfWhole(algorithm, e))}));
    const Rendered made(composite(algorithm.makeBlurLayers({e}, frame)));
    EXPECT_EQ(changedPixels(made, whole, 0, 0, 200, 120), 0);
  }
}

// An element larger than the frame, up to one that covers it many times
// over, blurs what it covers, with patches no larger than the frame and the
// blur's reach around it.
TEST_F(BlurLayers, ElementsLargerThanTheFrameAreBlurredWithinIt) {
  frame = checkerboard(640, 360);
  const Rendered before(frame);
  struct Case {
    CGRect rect;
    Type type;
    CGRect blurred;  // where the checkerboard must have turned grey
  };
  const Case cases[] = {
      {{320 - 10000, 180 - 10000, 20000, 20000}, Type::face, {0, 0, 640, 360}},
      {{320 - 4096.5, 180 - 4096.5, 8193, 8193}, Type::face, {0, 0, 640, 360}},
      {{320 - 10000, 180 - 10000, 20000, 20000}, Type::plate, {0, 0, 640, 360}},
      {{320 - 10000, 30, 20000, 300}, Type::plate, {0, 80, 640, 200}},
      {{-3e9, -3e9, 6e9, 6e9}, Type::face, {0, 0, 640, 360}},
      {{-1e300, -1e300, 2e300, 2e300}, Type::plate, {0, 0, 640, 360}},
      {{-1e15, 100, 2e15, 60}, Type::plate, {0, 110, 640, 40}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(far_rectangles::describe(c.rect) + (c.type == Type::face ? " face" : " plate"));
    platform::GPUGaussianBlurFilter blur;
    platform::GPUCropFilter crop;
    const auto layer = algorithm.makeBlurLayer(element(c.rect, c.type), blur, crop, frame);
    ASSERT_TRUE(layer);
    const int reach = platform::GPUGaussianBlurFilter::reach(blur.radius);
    EXPECT_LE(layer->content.width(), 640 + 2 * (reach + 3) + 1);
    EXPECT_LE(layer->content.height(), 360 + 2 * (reach + 3) + 1);

    // However strong the blur, the frame's edges, going on beyond the frame,
    // keep the patch opaque up to them.
    const Rendered r(composite({*layer}));
    EXPECT_NEAR(r.at(320, static_cast<int>(c.blurred.midY()))[0], 128, 12);
    int blurred = 0;
    int points = 0;
    for (int y = static_cast<int>(c.blurred.minY()); y < c.blurred.maxY(); y += 7) {
      for (int x = static_cast<int>(c.blurred.minX()); x < c.blurred.maxX(); x += 7) {
        ++points;
        blurred += std::abs(int(r.at(x, y)[0]) - int(before.at(x, y)[0])) > 20;
      }
    }
    EXPECT_EQ(blurred, points);
    if (c.blurred.minY() > 0) {
      EXPECT_EQ(changedPixels(r, before, 0, 0, 640, 20), 0) << "above the strip";
    }
  }
}

// Small faces and plates, whose blur is wide beside them, hide the fine
// texture under their middle as a large face does, while their rounded
// corners still let the frame show.
TEST_F(BlurLayers, SmallElementsHideWhatLiesUnderTheirMiddle) {
  frame = checkerboard(400, 200);
  const Rendered before(frame);
  // The share of the texture kept within a rectangle, and within its inner half.
  const auto kept = [&](const DetectedElement& e) {
    const Rendered made(composite(algorithm.makeBlurLayers({e}, frame)));
    const CGRect r = e.rect;
    const CGRect innerHalf(r.minX() + r.width() / 4, r.minY() + r.height() / 4, r.width() / 2, r.height() / 2);
    return std::pair{texture(made, innerHalf) / texture(before, innerHalf), texture(made, r) / texture(before, r)};
  };
  const double keptByALargeFace = kept(element({150, 50, 100, 100})).second;
  const DetectedElement elements[] = {
      element({20, 20, 8, 8}),     element({60.3, 20.6, 10, 10}),      element({100, 20, 12, 12}),
      element({140, 20, 16, 16}),  element({180.5, 20, 20, 20}),       element({220, 20.25, 24, 24}),
      element({260, 20, 26, 26}),  element({300, 20, 28, 28}),         element({340, 20, 24.6, 28.3}),
      element({20, 150, 20, 26}),  element({60, 150, 40, 10}, Type::plate), element({120.5, 150, 50, 12}, Type::plate),
      element({260, 150, 14, 40})};
  for (const DetectedElement& e : elements) {
    SCOPED_TRACE(far_rectangles::describe(e.rect) + (e.objectType == Type::face ? " face" : " plate"));
    const auto [inner, whole] = kept(e);
    EXPECT_LE(inner, 0.05);
    EXPECT_LE(whole, keptByALargeFace + 0.1);
  }
}

// Elements whose blur leaves their middle opaque come out as they always
// have, soft edge and all; none comes out less opaque.
TEST_F(BlurLayers, ElementsTheBlurLeavesOpaqueInTheMiddleKeepTheirLayers) {
  frame = checkerboard(320, 240);
  struct Case {
    DetectedElement element;
    bool asBefore;  // else at least as opaque as before
  };
  const Case cases[] = {
      {element({10, 10, 48, 48}), true},          {element({70.5, 10, 64, 64}), true},
      {element({150, 10, 100, 100}), true},        {element({10, 120, 160, 110}), true},
      {element({200, 130, 60, 14}, Type::plate), true}, {element({200, 160, 80, 20}, Type::plate), true},
      {element({180, 190, 120, 30}, Type::plate), true}, {element({10, 10, 200, 50}, Type::plate), true},
      // Cut by the frame's edge.
      {element({-30, 90, 60, 60}), true},         {element({296, 40, 48, 48}), true},
      {element({220, 120, 300, 90}, Type::plate), true}, {element({-1840, -1880, 4000, 4000}), true},
      {element({100, -18, 120, 36}, Type::plate), true},
      // Faces of 30 to 47 pixels.
      {element({10, 10, 30, 30}), false},          {element({60, 10, 32, 32}), false},
      {element({110, 10, 36, 44}), false},         {element({170, 10, 40, 40}), false},
      {element({220, 10, 47, 47}), false}};
  for (const Case& c : cases) {
    const DetectedElement& e = c.element;
    SCOPED_TRACE(far_rectangles::describe(e.rect) + (e.objectType == Type::face ? " face" : " plate"));
    const platform::GPULayer plain = wholeElementLayer(frame, e, Beyond::edgeCopies);
    const auto layers = algorithm.makeBlurLayers({e}, frame);
    ASSERT_EQ(layers.size(), 1u);
    const Rendered before(composite({plain}));
    const Rendered made(composite(layers));
    int largest = 0;
    for (size_t i = 0; i < made.bitmap.pixels.size(); ++i) {
      largest = std::max(largest, std::abs(int(made.bitmap.pixels[i]) - int(before.bitmap.pixels[i])));
    }
    if (c.asBefore) {
      EXPECT_LE(largest, 2);
    }
    if (!c.asBefore) {
      const Rendered madeContent(layers[0].content);
      const Rendered plainContent(plain.content);
      ASSERT_EQ(madeContent.bitmap.pixels.size(), plainContent.bitmap.pixels.size());
      for (size_t i = 3; i < madeContent.bitmap.pixels.size(); i += 4) {
        EXPECT_GE(madeContent.bitmap.pixels[i], plainContent.bitmap.pixels[i]) << i / 4;
      }
    }
  }
}

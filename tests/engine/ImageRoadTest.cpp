// Still-image detection and anonymization through the image algorithm, with
// the test models run by the real runtime.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "EngineFixtures.hpp"
#include "Hazeon_SDK/HazeonError.hpp"
#include "Hazeon_SDK/ImageHazeonAlgorithm.hpp"
#include "Hazeon_SDK/UIImageExtension.hpp"
#include "platform/image/PhotoAlbum.hpp"
#include "tests/platform_image/FarRectangles.hpp"

using namespace engine_test;
using hazeon::DetectedElement;
using hazeon::ImagePredictionResult;
using platform::CGSize;
using Type = DetectedElement::DetectionType;

namespace {

platform::Result<ImagePredictionResult> detect(const hazeon::HazeonAlgorithm& algorithm, const UIImage& image) {
  std::optional<platform::Result<ImagePredictionResult>> out;
  algorithm.imageAlgorithm->detectObjects(image, [&](auto result) {
    EXPECT_FALSE(out) << "completion called twice";
    out = std::move(result);
  });
  EXPECT_TRUE(out) << "completion not called before returning";
  return std::move(*out);
}

platform::Result<UIImage> anonymize(const hazeon::HazeonAlgorithm& algorithm, const UIImage& image,
                                    const std::vector<DetectedElement>& elements) {
  std::optional<platform::Result<UIImage>> out;
  algorithm.imageAlgorithm->anonymize(image, ImagePredictionResult{elements}, [&](auto result) {
    EXPECT_FALSE(out) << "completion called twice";
    out = std::move(result);
  });
  EXPECT_TRUE(out) << "completion not called before returning";
  return std::move(*out);
}

const uint8_t* px(const platform::CGImagePtr& image, int x, int y) { return image->pixel(x, y); }

// How many pixels of `r` differ in their first channel between two bitmaps.
int changedPixels(const platform::CGImagePtr& before, const platform::CGImagePtr& after, const CGRect& r) {
  int changed = 0;
  for (int y = int(r.minY()); y < int(r.maxY()); ++y)
    for (int x = int(r.minX()); x < int(r.maxX()); ++x) changed += px(before, x, y)[0] != px(after, x, y)[0];
  return changed;
}

CGRect scaled(const CGRect& r, double s) { return CGRect(r.origin.x * s, r.origin.y * s, r.size.width * s, r.size.height * s); }

// A picture 1600 x 960 with a red face and a blue plate whose edges fall on
// whole pixels of both canvases (factors 1.25 and 2.5).
Picture streetScene() {
  Picture p(1600, 960);
  p.fill(320, 160, 240, 240, kRed).fill(960, 640, 320, 80, kBlue);
  return p;
}
const CGRect kSceneFace(320, 160, 240, 240), kScenePlate(960, 640, 320, 80);

}  // namespace

TEST(FitToModelInput, PlacesTheImageAtTheTopLeftOfABlackCanvas) {
  struct Case {
    int width, height;
    double canvas;
    double drawnWidth, drawnHeight;  // where the white image ends on the canvas
  } cases[] = {
      {800, 600, 1280, 800, 600},   // fits strictly: unscaled
      {800, 600, 640, 640, 480},    // shrunk by 1.25
      {1280, 720, 1280, 1280, 720}, // does not fit strictly: factor 1
      {1280, 720, 640, 640, 360},
      {3000, 1000, 1280, 1280, 1000 / 2.34375},
      {3000, 1000, 640, 640, 1000 / 4.6875},
  };
  for (const auto& c : cases) {
    UIImage image(Picture(c.width, c.height, kWhite).cgImage());
    auto canvas = hazeon::fitToModelInput(image, CGSize{c.canvas, c.canvas});
    ASSERT_TRUE(canvas);
    EXPECT_EQ(canvas->size(), (CGSize{c.canvas, c.canvas}));
    EXPECT_EQ(canvas->scale(), 1);
    EXPECT_EQ(canvas->imageOrientation(), UIImage::Orientation::up);
    auto bitmap = canvas->cgImage();
    const int lastX = int(std::ceil(c.drawnWidth)) - 1, lastY = int(std::ceil(c.drawnHeight)) - 1;
    SCOPED_TRACE(std::to_string(c.width) + " x " + std::to_string(c.height) + " on " + std::to_string(int(c.canvas)));
    EXPECT_EQ(px(bitmap, 0, 0)[0], 255);
    EXPECT_GT(px(bitmap, lastX - 1, lastY - 1)[0], 250);
    if (lastX + 1 < c.canvas) { EXPECT_EQ(px(bitmap, lastX + 1, 0)[0], 0); }
    if (lastY + 1 < c.canvas) { EXPECT_EQ(px(bitmap, 0, lastY + 1)[0], 0); }
    EXPECT_EQ(px(bitmap, int(c.canvas) - 1, int(c.canvas) - 1)[3], 255);
  }
}

TEST(FitToModelInput, ASmallCanvasDrawnFromALargerOneMatchesADirectDrawing) {
  for (auto [w, h] : {std::pair{800, 600}, {1280, 720}, {3000, 1000}, {500, 400}}) {
    SCOPED_TRACE(std::to_string(w) + " x " + std::to_string(h));
    Picture p(w, h, kWhite);
    p.fill(w / 4, h / 4, w / 3, h / 3, kRed).checker(16, CGRect(0, 0, w / 5, h / 5));
    UIImage image(p.cgImage());
    auto larger = hazeon::fitToModelInput(image, CGSize{1280, 1280});
    auto direct = hazeon::fitToModelInput(image, CGSize{640, 640});
    auto derived = hazeon::fitToModelInput(image, CGSize{640, 640}, *larger);
    ASSERT_TRUE(larger && direct && derived);
    ASSERT_EQ(derived->size(), (CGSize{640, 640}));
    double difference = 0;
    int far = 0;
    for (int y = 0; y < 640; ++y)
      for (int x = 0; x < 640; ++x)
        for (int c = 0; c < 3; ++c) {
          int d = std::abs(px(direct->cgImage(), x, y)[c] - px(derived->cgImage(), x, y)[c]);
          difference += d;
          far += d > 64;
        }
    EXPECT_LT(difference / (640.0 * 640 * 3), 1.0);
    // Only where the checker's fine pattern is resampled twice may single pixels differ much.
    EXPECT_LT(far, 640 * 640 / 100);
  }
}

TEST(FitToModelInput, DrawsTurnedAndHighScaleImagesUprightInPoints) {
  // Upright 1600 x 960 picture with a red block at its top-left; stored turned,
  // or at scale 2; shrunk onto a 640 canvas it must show upright at 640 x 384.
  Picture upright(1600, 960, kWhite);
  upright.fill(0, 0, 400, 240, kRed);
  std::vector<std::pair<std::string, UIImage>> images;
  for (auto o : {UIImage::Orientation::down, UIImage::Orientation::right, UIImage::Orientation::left,
                 UIImage::Orientation::leftMirrored}) {
    images.emplace_back("orientation " + std::to_string(platform::exifOrientation(o)),
                        UIImage(storedFor(upright.cgImage(), o), 1, o));
  }
  Picture twice(3200, 1920, kWhite);
  twice.fill(0, 0, 800, 480, kRed);
  images.emplace_back("scale 2", UIImage(twice.cgImage(), 2));
  for (const auto& [what, image] : images) {
    SCOPED_TRACE(what);
    auto canvas = hazeon::fitToModelInput(image, CGSize{640, 640});
    ASSERT_TRUE(canvas);
    auto b = canvas->cgImage();
    EXPECT_EQ((std::vector<int>{px(b, 10, 10)[0], px(b, 10, 10)[1]}), (std::vector<int>{255, 0}));   // red
    EXPECT_EQ((std::vector<int>{px(b, 200, 200)[0], px(b, 200, 200)[1]}), (std::vector<int>{255, 255}));  // white
    EXPECT_EQ(px(b, 630, 370)[1], 255);
    EXPECT_EQ(px(b, 10, 390)[0], 0);  // black below the picture
  }
}

TEST(ImageDetection, FindsTheColouredPatchesExactlyAndMergesBothModels) {
  auto algorithm = loadedAlgorithm();
  Picture p(800, 600);
  p.fill(96, 64, 128, 96, kRed).fill(400, 320, 160, 48, kBlue).fill(600, 100, 64, 64, kMagenta).fill(100, 400, 64, 64, kGreen);
  auto result = detect(*algorithm, UIImage(p.cgImage()));
  ASSERT_TRUE(result.isSuccess());
  const auto& elements = result.value().detectedElements;
  ASSERT_EQ(elements.size(), 3u);  // green's 0.5 is under the threshold
  // The 1280 model saw everything unscaled and scores higher than the 640 one.
  EXPECT_EQ(elements[0].rect, CGRect(96, 64, 128, 96));
  EXPECT_EQ(elements[0].objectType, Type::face);
  EXPECT_EQ(elements[0].confidenceRate(), 0.9f);
  EXPECT_EQ(elements[1].rect, CGRect(400, 320, 160, 48));
  EXPECT_EQ(elements[1].objectType, Type::plate);
  EXPECT_EQ(elements[1].confidenceRate(), 0.85f);
  EXPECT_EQ(elements[2].rect, CGRect(600, 100, 64, 64));
  EXPECT_EQ(elements[2].confidenceRate(), 0.7f);
  for (const auto& e : elements) EXPECT_FALSE(e.frameIndex);

  auto nothing = detect(*algorithm, UIImage(Picture(300, 200, kWhite).cgImage()));
  ASSERT_TRUE(nothing.isSuccess());
  EXPECT_TRUE(nothing.value().detectedElements.empty());
}

TEST(ImageDetection, RectanglesAreInUprightPointsForEveryOrientationAndScale) {
  auto algorithm = loadedAlgorithm();
  const Picture scene = streetScene();
  struct Case {
    std::string what;
    UIImage image;
    double pointsPerPixel;
    double tolerance;
  };
  Picture twice(3200, 1920);
  twice.fill(640, 320, 480, 480, kRed).fill(1920, 1280, 640, 160, kBlue);
  std::vector<Case> cases = {
      {"PNG-like, up", UIImage(scene.cgImage()), 1, 0},
      {"JPEG, EXIF 3", exifJpeg(scene, 3), 1, 3},
      {"JPEG, EXIF 6", exifJpeg(scene, 6), 1, 3},
      {"JPEG, EXIF 8", exifJpeg(scene, 8), 1, 3},
      {"scale 2", UIImage(twice.cgImage(), 2), 1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.image.size(), (CGSize{1600, 960}));
    auto result = detect(*algorithm, c.image);
    ASSERT_TRUE(result.isSuccess());
    const auto& elements = result.value().detectedElements;
    ASSERT_EQ(elements.size(), 2u);
    EXPECT_EQ(elements[0].objectType, Type::face);
    EXPECT_TRUE(near(elements[0].rect, kSceneFace, c.tolerance)) << elements[0].rect.origin.x << ", " << elements[0].rect.origin.y;
    EXPECT_EQ(elements[1].objectType, Type::plate);
    EXPECT_TRUE(near(elements[1].rect, kScenePlate, c.tolerance)) << elements[1].rect.origin.x << ", " << elements[1].rect.origin.y;
  }
}

TEST(ImageDetection, FailsWithoutTheAlgorithmOrAModel) {
  auto algorithm = hazeon::HazeonAlgorithm::make({});
  UIImage image(Picture(100, 100).cgImage());
  // Neither model loaded.
  auto result = detect(*algorithm, image);
  ASSERT_FALSE(result.isSuccess());
  EXPECT_EQ(result.error().as<hazeon::HazeonError>()->kind(), hazeon::HazeonError::Case::unableToProcessImage);

  // The owning algorithm gone.
  auto orphan = loadedAlgorithm()->imageAlgorithm;
  std::optional<platform::Result<ImagePredictionResult>> out;
  orphan->detectObjects(image, [&](auto r) { out = std::move(r); });
  ASSERT_TRUE(out && !out->isSuccess());
  EXPECT_EQ(out->error().as<hazeon::HazeonError>()->kind(), hazeon::HazeonError::Case::unableToProcessImage);
}

TEST(ImageMask, DrawsOvalsForFacesAndCapsulesForPlates) {
  auto mask = hazeon::ImageHazeonAlgorithm::makeMask(
      CGSize{400, 200}, {DetectedElement(CGRect(10.7, 20.2, 50.9, 60.5), Type::face, 0.9f),
                         DetectedElement(CGRect(150, 100, 200, 50), Type::plate, 0.9f),
                         DetectedElement(CGRect(380, 180, 100, 100), Type::face, 0.9f),    // partly outside
                         DetectedElement(CGRect(900, 900, 50, 50), Type::plate, 0.9f),     // wholly outside
                         DetectedElement(CGRect(NAN, 0, 50, 50), Type::face, 0.9f)});      // left out
  ASSERT_TRUE(mask);
  EXPECT_EQ(mask->size(), (CGSize{400, 200}));
  auto b = mask->cgImage();
  // Edges are anti-aliased: a pixel counts as white above 200 and as black under 55.
  auto white = [&](int x, int y) { return px(b, x, y)[0] > 200; };
  auto black = [&](int x, int y) { return px(b, x, y)[0] < 55; };
  // The face's oval lies in (10, 20, 50, 60): centre (35, 50).
  EXPECT_TRUE(white(35, 50));
  EXPECT_TRUE(black(11, 21));  // corner of the box, outside the oval
  EXPECT_TRUE(white(11, 50));  // left end of the oval
  EXPECT_TRUE(black(9, 50));
  EXPECT_TRUE(white(59, 50));
  EXPECT_TRUE(black(61, 50));  // the oval ends at 60, not 61.6
  EXPECT_TRUE(black(35, 81));  // nor at 80.7
  // The plate is a capsule: corner radius 25.
  EXPECT_TRUE(white(250, 125));
  EXPECT_TRUE(black(151, 101));
  EXPECT_TRUE(white(152, 125));
  EXPECT_TRUE(white(175, 101));
  EXPECT_TRUE(black(348, 148));
  // The element partly outside is cut at the edge; the rest stays black.
  EXPECT_TRUE(white(399, 199));
  EXPECT_TRUE(black(300, 20));
  EXPECT_TRUE(black(0, 199));
}

TEST(ImageAnonymization, BlursExactlyTheRectanglesForEveryOrientationAndScale) {
  AlbumScope album(fs::path(HAZEON_TEST_WORK_DIR) / "album-orientation");
  auto algorithm = loadedAlgorithm();
  Picture scene(640, 480);
  scene.checker(8);
  Picture twice(1280, 960);
  twice.checker(16);
  const std::vector<DetectedElement> elements = {DetectedElement(CGRect(64, 64, 160, 160), Type::face, 0.9f),
                                                 DetectedElement(CGRect(320, 288, 256, 64), Type::plate, 0.8f)};
  const CGRect faceInside(104, 104, 80, 80), plateInside(360, 304, 176, 32), farAway(400, 32, 200, 160);
  struct Case {
    std::string what;
    UIImage image;
  };
  std::vector<Case> cases = {{"up", UIImage(scene.cgImage())},
                             {"JPEG, EXIF 3", exifJpeg(scene, 3)},
                             {"JPEG, EXIF 6", exifJpeg(scene, 6)},
                             {"JPEG, EXIF 8", exifJpeg(scene, 8)},
                             {"scale 2", UIImage(twice.cgImage(), 2)}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto result = anonymize(*algorithm, c.image, elements);
    ASSERT_TRUE(result.isSuccess());
    const UIImage& blurred = result.value();
    EXPECT_EQ(blurred.size(), c.image.size());
    EXPECT_EQ(blurred.scale(), c.image.scale());
    auto before = c.image.uprightCGImage();
    auto after = blurred.uprightCGImage();
    const double s = c.image.scale();
    EXPECT_GT(spread(before, scaled(faceInside, s)), 100);
    EXPECT_LT(spread(after, scaled(faceInside, s)), 20);
    EXPECT_LT(spread(after, scaled(plateInside, s)), 40);
    // Far from every element nothing changed.
    EXPECT_EQ(changedPixels(before, after, scaled(farAway, s)), 0);
  }
}

// An element beside an ordinary face on a checkered photo, blurred: the
// face's middle must come out smooth, and `elsewhere` is where the element
// would lie were it an ordinary one.
struct BesideAFace {
  explicit BesideAFace(const std::string& album) : album(fs::path(HAZEON_TEST_WORK_DIR) / album) {
    Picture scene(640, 480);
    scene.checker(8);
    image = UIImage(scene.cgImage());
  }
  platform::CGImagePtr blur(const CGRect& rect, Type type) const {
    auto result = anonymize(*algorithm, image, {DetectedElement(rect, type, 0.9f), face});
    return result.isSuccess() ? result.value().cgImage() : nullptr;
  }

  AlbumScope album;
  std::shared_ptr<hazeon::HazeonAlgorithm> algorithm = loadedAlgorithm();
  UIImage image;
  const DetectedElement face{CGRect(64, 64, 160, 160), Type::face, 0.9f};
  const CGRect faceInside{104, 104, 80, 80};
  const CGRect elsewhere{400, 280, 160, 120};
};

// A host may edit the result; an element it broke is left out, and every
// other element is still blurred.
TEST(ImageAnonymization, ABrokenRectangleLeavesTheOtherElementsBlurred) {
  const BesideAFace photo("album-broken");
  const double inf = INFINITY;
  // Each would lie at `elsewhere` if its sides were read as lengths.
  const CGRect broken[] = {
      {NAN, 280, 160, 120},  {400, NAN, 160, 120}, {400, 280, NAN, 120}, {400, 280, 160, NAN},
      {560, 280, -160, 120}, {400, 400, 160, -120}, {560, 400, -160, -120}, {400, 280, 0, 120},
      {400, 280, 160, 0},    {400, 280, inf, 120}, {-inf, 280, 160, 120},
  };
  for (const CGRect& rect : broken) {
    for (Type type : {Type::face, Type::plate}) {
      SCOPED_TRACE(::testing::Message() << rect.origin.x << ", " << rect.origin.y << ", " << rect.size.width << ", "
                                        << rect.size.height << (type == Type::face ? " face" : " plate"));
      auto after = photo.blur(rect, type);
      ASSERT_TRUE(after);
      EXPECT_LT(spread(after, photo.faceInside), 20);
      EXPECT_EQ(changedPixels(photo.image.cgImage(), after, photo.elsewhere), 0);
    }
  }
}

// Coordinates or sides of 2^31 and beyond, beside an ordinary face: the run
// ends with the face blurred, and the far element blurs what of it lies on
// the picture, no more.
TEST(ImageAnonymization, FarOrHugeRectanglesLeaveTheOtherElementsBlurred) {
  using far_rectangles::Reach;
  const BesideAFace photo("album-far");
  for (const auto& row : far_rectangles::table()) {
    for (Type type : {Type::face, Type::plate}) {
      SCOPED_TRACE(far_rectangles::describe(row.rect) + (type == Type::face ? " face" : " plate"));
      auto after = photo.blur(row.rect, type);
      ASSERT_TRUE(after);
      EXPECT_LT(spread(after, photo.faceInside), 20);
      if (row.reach == Reach::offCanvas) {
        EXPECT_EQ(changedPixels(photo.image.cgImage(), after, photo.elsewhere), 0);
      } else if (row.reach == Reach::coversCanvas) {
        EXPECT_LT(spread(after, photo.elsewhere), 20);
      }
    }
  }
}

TEST(ImageAnonymization, SavesTheBlurredMaskAndLeavesAnImageWithoutElementsAlone) {
  const fs::path album = fs::path(HAZEON_TEST_WORK_DIR) / "album-empty";
  fs::remove_all(album);
  AlbumScope scope(album);
  auto algorithm = loadedAlgorithm();
  Picture scene(320, 240);
  scene.checker(4);
  UIImage image(scene.cgImage());

  auto untouched = anonymize(*algorithm, image, {});
  ASSERT_TRUE(untouched.isSuccess());
  EXPECT_EQ(untouched.value().cgImage()->width(), 320);
  EXPECT_EQ(0, std::memcmp(untouched.value().cgImage()->data(), image.cgImage()->data(), 320 * 240 * 4));
  auto blurred = anonymize(*algorithm, image, {DetectedElement(CGRect(10, 10, 100, 100), Type::face, 0.9f)});
  ASSERT_TRUE(blurred.isSuccess());

  // A picture without pixels has no mask: a failure, and nothing is saved.
  auto failed = anonymize(*algorithm, UIImage(), {});
  ASSERT_FALSE(failed.isSuccess());
  EXPECT_EQ(failed.error().as<hazeon::HazeonError>()->kind(), hazeon::HazeonError::Case::unableToProcessImage);

  platform::PhotoAlbum::waitForPendingSaves();
  int saved = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(album)) ++saved;
  EXPECT_EQ(saved, 2);
}

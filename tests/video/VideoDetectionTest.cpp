// Detection in video files with the engine's test models, which report one box
// per pure colour: red is a face (score 0.90 with the 1280 model, 0.80 with
// the 640 model), blue a plate (0.85, 0.75).
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>

#include "Hazeon_SDK/HazeonAlgorithm.hpp"
#include "Hazeon_SDK/VideoDetection.hpp"
#include "MediaFixtures.hpp"
#include "Patience.hpp"
#include "platform/dispatch/Dispatch.hpp"
#include "platform/image/CGImage.hpp"

using namespace hazeon;
using fixtures::TestVideo;
using platform::CGRect;
using Type = DetectedElement::DetectionType;

namespace {

// The two pure colours the test models report, red as a face and blue as a plate; the video tests
// paint the moving square and the still plate with them.
constexpr std::array<unsigned char, 3> kRed = {255, 0, 0}, kBlue = {0, 0, 255};

// Both models must load, because the video algorithm runs the 640 model on every frame and both
// models on key frames; each load callback asserts that no error came back.
std::shared_ptr<HazeonAlgorithm> loadedAlgorithm() {
  auto algorithm = HazeonAlgorithm::make({});
  for (const char* name : {"Hazeon_640", "Hazeon_1280"})
    algorithm->loadModel(platform::URL(HAZEON_TEST_MODELS, true), name,
                         [](std::optional<platform::Error> error) { ASSERT_FALSE(error); });
  return algorithm;
}

// Compares the rectangles edge by edge, so a box that only grows also fails. With tolerance 1, a
// box whose origin matches but whose right edge is 1.5 pixels wider does not count as near.
bool near(const CGRect& a, const CGRect& b, double tolerance) {
  return std::fabs(a.minX() - b.minX()) <= tolerance && std::fabs(a.minY() - b.minY()) <= tolerance &&
         std::fabs(a.maxX() - b.maxX()) <= tolerance && std::fabs(a.maxY() - b.maxY()) <= tolerance;
}

CGRect rectOf(const fixtures::PixelRect& r) { return CGRect(r.x, r.y, r.width, r.height); }

// A black picture with a red and a blue rectangle.
platform::CGImagePtr picture(int width, int height, const CGRect& face, const CGRect& plate) {
  // Zero-filled, so every pixel outside both rectangles ends up opaque black once its alpha is
  // set.
  std::vector<uint8_t> rgba(size_t(width) * height * 4, 0);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      uint8_t* p = &rgba[(size_t(y) * width + x) * 4];
      p[3] = 255;
      // Tests each pixel's centre strictly inside the rectangle, so integer edges cover exactly
      // their pixels. For CGRect(40, 60, 50, 50), column 89 (centre 89.5) is in and column 90
      // (centre 90.5) is out.
      platform::CGPoint at{x + 0.5, y + 0.5};
      auto inside = [&](const CGRect& r) { return at.x > r.minX() && at.x < r.maxX() && at.y > r.minY() && at.y < r.maxY(); };
      if (inside(face)) p[0] = 255;
      if (inside(plate)) p[2] = 255;
    }
  return platform::CGImage::make(width, height, std::move(rgba));
}

// The best-scored element of a kind.
const DetectedElement* best(const std::vector<DetectedElement>& elements, Type type) {
  // A tie is not greater, so the first of equally scored elements is kept; the result is null when
  // no element has the type.
  const DetectedElement* found = nullptr;
  for (const auto& e : elements)
    if (e.objectType == type && (!found || e.confidenceRate() > found->confidenceRate())) found = &e;
  return found;
}

platform::Result<VideoPredictionResult> detectAndWait(const std::shared_ptr<VideoHazeonAlgorithm>& videoAlgorithm,
                                                      const std::filesystem::path& path, bool* onMainQueue = nullptr,
                                                      bool* returnedFirst = nullptr) {
  // The promise sits behind a shared pointer so that the completion lambda, which captures it by
  // copy, stays copyable while it owns a move-only promise.
  auto done = std::make_shared<std::promise<platform::Result<VideoPredictionResult>>>();
  auto future = done->get_future();
  // Set only after detectObjects returns. The completion reads it, so returnedFirst is true when
  // the result arrived asynchronously and false when the completion ran inside the call.
  auto returned = std::make_shared<std::atomic<bool>>(false);
  videoAlgorithm->detectObjects(platform::URL(path.string()), [=](platform::Result<VideoPredictionResult> result) {
    if (onMainQueue) *onMainQueue = platform::isMainQueue();
    if (returnedFirst) *returnedFirst = returned->load();
    done->set_value(std::move(result));
  });
  returned->store(true);
  // The 120-second wait is scaled by the patience helper.
  EXPECT_EQ(future.wait_for(patience::scaled(std::chrono::seconds(120))), std::future_status::ready);
  return future.get();
}

}  // namespace

TEST(VideoDetection, FramePassesFindElementsInTheFramesPixels) {
  auto algorithm = loadedAlgorithm();
  const VideoHazeonAlgorithm& video = *algorithm->videoAlgorithm;
  struct Case {
    const char* name;
    int width, height;
    CGRect face, plate;
  } cases[] = {
      {"fits the 640 canvas", 320, 240, CGRect(40, 60, 50, 50), CGRect(150, 180, 100, 30)},
      // Shrunk by 2 on the 640 canvas, by 1 on the 1280 one.
      {"larger than 640", 1280, 720, CGRect(400, 200, 120, 120), CGRect(800, 600, 240, 60)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto image = picture(c.width, c.height, c.face, c.plate);
    struct Pass {
      const char* name;
      std::vector<DetectedElement> elements;
      float faceScore, plateScore;
    } passes[] = {
        {"both models", video.detectFrame(image, 0.2f, 7), 0.90f, 0.85f},
        {"640 model", video.detectFrameLowRes(image, 0.2f, 7), 0.80f, 0.75f},
    };
    for (const auto& pass : passes) {
      SCOPED_TRACE(pass.name);
      // Exactly one face and one plate per pass. Face comes first because it outscores the plate
      // with either model set: 0.90 over 0.85, and 0.80 over 0.75.
      ASSERT_EQ(pass.elements.size(), 2u);
      // Highest score first.
      EXPECT_EQ(pass.elements[0].objectType, Type::face);
      EXPECT_EQ(pass.elements[1].objectType, Type::plate);
      EXPECT_NEAR(pass.elements[0].confidenceRate(), pass.faceScore, 1e-5);
      EXPECT_NEAR(pass.elements[1].confidenceRate(), pass.plateScore, 1e-5);
      // Within 1 pixel of the drawn rectangles, so boxes come back in the picture's own
      // coordinates even when the 1280 × 720 picture was shrunk to fit a canvas.
      EXPECT_TRUE(near(pass.elements[0].rect, c.face, 1.0)) << pass.elements[0].rect.origin.x;
      EXPECT_TRUE(near(pass.elements[1].rect, c.plate, 1.0)) << pass.elements[1].rect.origin.x;
      // Each element carries the frame index passed in, 7, untouched.
      for (const auto& e : pass.elements) EXPECT_EQ(e.frameIndex, 7);
    }
    // Above the models' scores nothing is found.
    EXPECT_TRUE(video.detectFrame(image, 0.95f, 7).empty());
    // 0.85 lies above both of the 640 model's scores (0.80 and 0.75), so the low-resolution pass
    // finds nothing.
    EXPECT_TRUE(video.detectFrameLowRes(image, 0.85f, 7).empty());
  }
}

TEST(VideoDetection, EveryFrameIsDetectedAndKeyFramesUseBothModels) {
  auto dir = fixtures::scratchDirectory("detect");
  auto tmp = fixtures::scratchDirectory("detect-tmp");
  // The detection's throw-away export lands in tmp, which is checked empty once the run ends.
  setenv("TMPDIR", tmp.c_str(), 1);
  // 30 frames at 15 per second, 2 s of video, with the square painted as a face and the plate as a
  // plate.
  TestVideo video{.width = 240, .height = 180, .framesPerSecond = 15, .frameCount = 30, .squareColour = kRed,
                  .plateColour = kBlue};
  fixtures::writeTestVideo(dir / "in.mp4", video);
  auto algorithm = loadedAlgorithm();

  bool onMainQueue = false, returnedFirst = false;
  auto result = detectAndWait(algorithm->videoAlgorithm, dir / "in.mp4", &onMainQueue, &returnedFirst);
  ASSERT_TRUE(result) << result.error().localizedDescription();
  // The completion runs on the main queue.
  EXPECT_TRUE(onMainQueue);
  // The completion runs only after detectObjects has returned.
  EXPECT_TRUE(returnedFirst);
  const VideoPredictionResult& prediction = result.value();
  EXPECT_EQ(prediction.frameNumber(), 30);
  for (int k = 0; k < 30; ++k) {
    SCOPED_TRACE(k);
    // Every frame from 0 to 29 has an entry.
    ASSERT_TRUE(prediction.frameResultDict.count(k));
    const auto& elements = prediction.frameResultDict.at(k).detectedElements;
    for (const auto& e : elements) EXPECT_EQ(e.frameIndex, k);
    const DetectedElement* face = best(elements, Type::face);
    const DetectedElement* plate = best(elements, Type::plate);
    ASSERT_TRUE(face && plate);
    // Even frames went through both models, odd frames through the 640 model alone.
    EXPECT_NEAR(face->confidenceRate(), k % 2 == 0 ? 0.90f : 0.80f, 1e-5);
    EXPECT_NEAR(plate->confidenceRate(), k % 2 == 0 ? 0.85f : 0.75f, 1e-5);
    // The tolerance is 3 pixels here, against 1 for the still pictures, since these frames come
    // from the encoded file.
    EXPECT_TRUE(near(face->rect, rectOf(fixtures::squareRect(video, k)), 3.0)) << face->rect.origin.x;
    EXPECT_TRUE(near(plate->rect, rectOf(fixtures::plateRect(video)), 3.0)) << plate->rect.origin.x;
  }
  // The throw-away export is gone.
  EXPECT_TRUE(std::filesystem::is_empty(tmp));
}

TEST(VideoDetection, VideosWithoutElementsOrWithoutFramesComplete) {
  auto dir = fixtures::scratchDirectory("detect-other");
  auto tmp = fixtures::scratchDirectory("detect-other-tmp");
  setenv("TMPDIR", tmp.c_str(), 1);
  auto algorithm = loadedAlgorithm();

  // Nothing to find: success with an empty list for every frame.
  fixtures::writeTestVideo(dir / "plain.mp4", TestVideo{.width = 64, .height = 48, .frameCount = 10});
  bool returnedFirst = false;
  // The queue is not checked here, so nullptr is passed for it.
  auto plain = detectAndWait(algorithm->videoAlgorithm, dir / "plain.mp4", nullptr, &returnedFirst);
  ASSERT_TRUE(plain) << plain.error().localizedDescription();
  EXPECT_TRUE(returnedFirst);
  EXPECT_EQ(plain.value().frameNumber(), 10);
  // 11 entries for 10 frames: indices 0 through 10, one more than frameNumber.
  EXPECT_EQ(plain.value().frameResultDict.size(), 11u);
  for (const auto& [index, frame] : plain.value().frameResultDict) EXPECT_TRUE(frame.detectedElements.empty()) << index;
  EXPECT_TRUE(std::filesystem::is_empty(tmp));

  // No frame count: failure before detectObjects returns.
  std::ofstream(dir / "notes.txt") << "no video here\n";
  for (auto path : {dir / "notes.txt", dir}) {
    SCOPED_TRACE(path);
    // Preset to true, so the EXPECT_FALSE below passes only if the completion overwrote it before
    // detectObjects returned.
    returnedFirst = true;
    auto failed = detectAndWait(algorithm->videoAlgorithm, path, nullptr, &returnedFirst);
    ASSERT_FALSE(failed);
    EXPECT_FALSE(returnedFirst);
    // The failure still carries a readable description.
    EXPECT_FALSE(failed.error().localizedDescription().empty());
  }
}

TEST(VideoDetection, FrameCallbackDetectsAndHandsTheFrameBackUnchanged) {
  auto algorithm = loadedAlgorithm();
  const VideoHazeonAlgorithm& video = *algorithm->videoAlgorithm;
  const platform::GPUContext& context = *video.renderContext;
  VideoHazeonAlgorithm::TrackChains chains;

  // A request without source image gives a transparent frame and no detection.
  platform::GPUVideoCompositionRequest empty;
  empty.compositionTime = platform::CMTime::make(0, 30);
  // The 30 is the frame rate; with no source image the result renders fully transparent and no
  // chain is added.
  auto transparent = context.render(video.processDetectionFrame(empty, 30, chains)).value();
  // Reads every fourth byte, starting at 3: the alpha of each pixel.
  for (size_t i = 3; i < transparent.pixels.size(); i += 4) EXPECT_EQ(transparent.pixels[i], 0);
  EXPECT_TRUE(chains.empty());

  auto bitmap = picture(320, 240, CGRect(40, 60, 50, 50), CGRect(150, 180, 100, 30));
  auto source = platform::GPUImage::fromPixels(320, 240, bitmap->data(), bitmap->bytesPerRow()).value();
  // Rendered once, as the reference for the frames that processDetectionFrame hands back.
  const auto sourcePixels = context.render(source).value().pixels;
  // At rate 30, the times 2/30 s and 3/30 s map to frames 2 and 3. Frame 2 scores as both models
  // together (0.90, 0.85) and frame 3 as the 640 model alone (0.80, 0.75).
  struct Step {
    int64_t value;  // composition time in 1/30 s, at a rate of 30
    int64_t index;
    float faceScore, plateScore;
  } steps[] = {{2, 2, 0.90f, 0.85f}, {3, 3, 0.80f, 0.75f}};
  for (const auto& step : steps) {
    SCOPED_TRACE(step.index);
    platform::GPUVideoCompositionRequest request;
    request.sourceImages.emplace(1, source);
    request.compositionTime = platform::CMTime::make(step.value, 30);
    // Counted before the call, so the new chains are the last two.
    size_t before = chains.size();
    auto returned = video.processDetectionFrame(request, 30, chains);
    // The handed-back image renders to the same pixels as the source.
    EXPECT_EQ(context.render(returned).value().pixels, sourcePixels);
    // The next frame never joins the chains of the one before: two new chains.
    ASSERT_EQ(chains.size(), before + 2);
    // The first new chain holds the face and the second the plate, each keyed by the step's frame
    // index.
    const auto& face = chains[before]->detectionDict.at(step.index);
    const auto& plate = chains[before + 1]->detectionDict.at(step.index);
    EXPECT_EQ(face.objectType, Type::face);
    EXPECT_EQ(plate.objectType, Type::plate);
    EXPECT_NEAR(face.confidenceRate(), step.faceScore, 1e-5);
    EXPECT_NEAR(plate.confidenceRate(), step.plateScore, 1e-5);
  }
}

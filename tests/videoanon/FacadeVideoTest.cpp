// The facade's video operations: their guards, both forms, and where and when
// they complete.
#include <gtest/gtest.h>

#include <unistd.h>

#include <functional>
#include <thread>

#include "AnonymizationFixtures.hpp"
#include "Hazeon_SDK/Hazeon.hpp"
#include "Hazeon_SDK/HazeonError.hpp"
#include "Hazeon_SDK/HazeonInternals.hpp"
#include "platform/core/Bundle.hpp"

using namespace anon_test;
using hazeon::Hazeon;
using hazeon::HazeonError;
using hazeon::VideoPredictionResult;
using Case = HazeonError::Case;

namespace {

// Gives the SDK's error case, or nothing when the error is of another type, so a comparison with
// any case fails for foreign errors.
std::optional<Case> kindOf(const platform::Error& error) {
  auto* e = error.as<HazeonError>();
  return e ? std::optional<Case>(e->kind()) : std::nullopt;
}

class FacadeVideo : public ::testing::Test {
 protected:
  // Each test gets a scratch directory named after it, and TMPDIR points at its tmp subdirectory
  // so the files the SDK writes can be counted there.
  void SetUp() override {
    const std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    dir = fixtures::scratchDirectory(name);
    tmp = dir / "tmp";
    fs::create_directories(tmp);
    setenv("TMPDIR", tmp.c_str(), 1);
    // Models are extracted into this test's own application-support directory,
    // on the calling thread, so they are present once loadModels returns.
    setenv("XDG_DATA_HOME", (dir / ("data-" + std::to_string(getpid()))).c_str(), 1);
    setenv("XCTestConfigurationFilePath", "", 1);
    // Registers the fixture bundle under the SDK's identifier; TearDown unregisters it so tests do
    // not share it.
    platform::Bundle::registerBundle(platform::Bundle::sdkIdentifier,
                                     fs::path(HAZEON_ENGINE_FIXTURES) / "bundles" / "good");
    video = dir / "in.mp4";
    // A plain-coloured 20-frame clip, not the textured one: these tests check guards, queues and
    // counts, not blur.
    fixtures::writeTestVideo(video, TestVideo{.width = 160, .height = 120, .framesPerSecond = 15, .frameCount = 20,
                                              .squareColour = kRed, .plateColour = kBlue});
  }
  void TearDown() override {
    platform::Bundle::unregisterBundle(platform::Bundle::sdkIdentifier);
    unsetenv("XCTestConfigurationFilePath");
  }
  // Loads through the facade, then reaches through the internals to confirm both models are in
  // place before a test relies on them.
  static void load(Hazeon& sdk) {
    sdk.loadModels();
    auto algorithm = hazeon::HazeonInternals::hazeonAlgorithm(sdk);
    ASSERT_TRUE(algorithm && algorithm->lowResModel() && algorithm->highResModel());
  }
  static platform::URL url(const fs::path& path) { return platform::URL(path.string()); }

  // dir is this test's scratch directory, tmp the temporary directory inside it, and video the
  // source clip.
  fs::path dir, tmp, video;
};

// The failure a guard gives, through each form of each video operation.
struct GuardOutcome {
  // Each stays empty when that form succeeded or failed with an error that is not a HazeonError.
  std::optional<Case> sync, async;
  bool asyncBeforeReturn = false;
};

GuardOutcome guarded(Hazeon& sdk, const std::string& operation, const platform::URL& at) {
  GuardOutcome outcome;
  // The flags and outcome are captured by reference, which holds only because a refused call
  // completes before start returns, as the EXPECT below checks.
  auto asyncKind = [&](auto start) {
    bool returned = false, called = false;
    start([&](auto result) {
      called = true;
      outcome.asyncBeforeReturn = !returned;
      if (!result) outcome.async = kindOf(result.error());
    });
    returned = true;
    EXPECT_TRUE(called) << operation << ": a refused call completes at once";
  };
  // A result with no frames and a frame count of 0, given to anonymize whatever the file.
  const VideoPredictionResult anyResult({}, 0);
  // Any operation other than detect tests anonymize, each through its blocking form first and then
  // its completion form.
  if (operation == "detect") {
    auto sync = sdk.detectObjectsSync(at);
    if (!sync) outcome.sync = kindOf(sync.error());
    asyncKind([&](auto completion) { sdk.detectObjectsAsync(at, completion); });
  } else {
    auto sync = sdk.anonymizeSync(at, anyResult);
    if (!sync) outcome.sync = kindOf(sync.error());
    asyncKind([&](auto completion) { sdk.anonymizeAsync(at, anyResult, completion); });
  }
  return outcome;
}

}  // namespace

// Before loading, even a missing file reports modelNotLoaded, so the models guard runs first;
// after loading, the same file gives invalidVideoUrl.
TEST_F(FacadeVideo, TheModelsGuardComesBeforeTheFileGuard) {
  fs::create_directories(dir / "folder");
  const platform::URL missing = url(dir / "missing.mp4"), folder = url(dir / "folder");
  Hazeon sdk;
  for (const char* operation : {"detect", "anonymize"}) {
    SCOPED_TRACE(operation);
    auto before = guarded(sdk, operation, missing);
    EXPECT_EQ(before.sync, Case::modelNotLoaded);
    EXPECT_EQ(before.async, Case::modelNotLoaded);
    EXPECT_TRUE(before.asyncBeforeReturn);
  }
  load(sdk);
  for (const char* operation : {"detect", "anonymize"}) {
    SCOPED_TRACE(operation);
    auto missingFile = guarded(sdk, operation, missing);
    EXPECT_EQ(missingFile.sync, Case::invalidVideoUrl);
    EXPECT_EQ(missingFile.async, Case::invalidVideoUrl);
    EXPECT_TRUE(missingFile.asyncBeforeReturn);
    // A directory passes the file guard; the road then finds no video in it.
    auto directory = guarded(sdk, operation, folder);
    EXPECT_NE(directory.sync, Case::invalidVideoUrl);
    EXPECT_NE(directory.async, Case::invalidVideoUrl);
  }
  // No guarded call left a file in the temporary directory.
  EXPECT_TRUE(filesIn(tmp).empty());
}

TEST_F(FacadeVideo, AsyncFormsCompleteOnTheMainQueueAfterReturningAndBlockingFormsWaitForThem) {
  Hazeon sdk;
  load(sdk);
  // The body runs off the main queue, so onMainQueue shows the SDK moved the completion there, and
  // callAndWait can block without stalling that queue.
  ASSERT_FALSE(platform::isMainQueue());

  auto detected = callAndWait<VideoPredictionResult>(
      [&](auto completion) { sdk.detectObjectsAsync(url(video), completion); });
  ASSERT_TRUE(*detected) << detected->error().localizedDescription();
  EXPECT_TRUE(detected.returnedFirst);
  EXPECT_TRUE(detected.onMainQueue);
  const VideoPredictionResult& result = detected->value();
  // 20 is the fixture's frameCount.
  EXPECT_EQ(result.frameNumber(), 20);
  size_t faces = 0;
  for (const auto& [index, frame] : result.frameResultDict)
    for (const auto& element : frame.detectedElements) faces += element.objectType == hazeon::DetectedElement::DetectionType::face;
  EXPECT_GT(faces, 0u);

  // The blocking form must agree with the async one on frame count and on the number of frames
  // with entries.
  auto blocking = sdk.detectObjectsSync(url(video));
  ASSERT_TRUE(blocking);
  EXPECT_EQ(blocking.value().frameNumber(), result.frameNumber());
  EXPECT_EQ(blocking.value().frameResultDict.size(), result.frameResultDict.size());

  auto anonymized = callAndWait<platform::URL>(
      [&](auto completion) { sdk.anonymizeAsync(url(video), result, completion); });
  ASSERT_TRUE(*anonymized) << anonymized->error().localizedDescription();
  EXPECT_TRUE(anonymized.returnedFirst);
  EXPECT_TRUE(anonymized.onMainQueue);
  auto blockingCopy = sdk.anonymizeSync(url(video), result);
  ASSERT_TRUE(blockingCopy);
  // Both the async copy and the blocking copy land in tmp and decode to all 20 frames.
  for (const auto& written : {anonymized->value(), blockingCopy.value()}) {
    EXPECT_EQ(fs::path(written.path()).parent_path(), tmp);
    EXPECT_EQ(fixtures::decodeVideo(written.path()).frames.size(), 20u);
  }

  // A result for one frame more or less is refused before either form returns.
  for (int64_t delta : {1, -1}) {
    SCOPED_TRACE(delta);
    // One off from 20: frame counts 21 and 19.
    const VideoPredictionResult wrong(result.frameResultDict, result.frameNumber() + delta);
    auto refused = callAndWait<platform::URL>(
        [&](auto completion) { sdk.anonymizeAsync(url(video), wrong, completion); });
    ASSERT_FALSE(*refused);
    // A refusal completes before anonymizeAsync returns, unlike an accepted run.
    EXPECT_FALSE(refused.returnedFirst);
    EXPECT_EQ(kindOf(refused->error()), Case::incorrectVideo);
    auto refusedSync = sdk.anonymizeSync(url(video), wrong);
    ASSERT_FALSE(refusedSync);
    EXPECT_EQ(kindOf(refusedSync.error()), Case::incorrectVideo);
  }
  // Only the two accepted anonymizations wrote files; detection and the refused calls left nothing
  // in tmp.
  EXPECT_EQ(filesIn(tmp).size(), 2u);
}

TEST_F(FacadeVideo, ARunKeepsItsModelsWhenTheyAreReloadedMeanwhile) {
  Hazeon sdk;
  load(sdk);
  // The reload replaces the algorithm while the run is under way; the run goes
  // on with the one it started with and still finds the faces.
  std::promise<platform::Result<VideoPredictionResult>> done;
  // The completion is the only link to the run; its promise is awaited below.
  sdk.detectObjectsAsync(url(video), [&](auto result) { done.set_value(std::move(result)); });
  auto first = hazeon::HazeonInternals::hazeonAlgorithm(sdk);
  // Only a weak reference stays, so once first is reset this test no longer keeps the first
  // algorithm alive.
  std::weak_ptr<hazeon::HazeonAlgorithm> started = first;
  first.reset();
  load(sdk);
  // The reload installed an algorithm other than the one the run started with, or that one is
  // already gone.
  EXPECT_NE(hazeon::HazeonInternals::hazeonAlgorithm(sdk), started.lock());
  // Waits without the time limit that callAndWait applies.
  auto result = done.get_future().get();
  ASSERT_TRUE(result);
  size_t elements = 0;
  // Counts every element of every frame; the run must have found some.
  for (const auto& [index, frame] : result.value().frameResultDict) elements += frame.detectedElements.size();
  EXPECT_GT(elements, 0u);
}

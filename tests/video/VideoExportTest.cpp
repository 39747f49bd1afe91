/*
 * Tests frame counting and frame-index timing, the choice of key frames, and the two exports:
 * exportAnonymized, which writes a new file into the temporary directory, and exportForDetection,
 * which runs detection over a composition and leaves no file behind. Each export test first points
 * TMPDIR at a scratch directory of its own. It then builds a GPU composition that inverts or
 * copies every source frame. It waits on the completion through a promise that also records
 * whether the completion ran on the main queue and on which thread. Failure paths are checked for
 * how soon they report, what they print and which files they leave.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>
#include <regex>
#include <thread>

#include "Hazeon_SDK/VideoDetection.hpp"
#include "Hazeon_SDK/VideoExport.hpp"
#include "MediaFixtures.hpp"
#include "Patience.hpp"
#include "platform/dispatch/Dispatch.hpp"
#include "platform/gpu/GPUVideoComposition.hpp"
#include "platform/video/AVError.hpp"

using namespace hazeon;
using fixtures::TestVideo;
using platform::URL;

namespace {

// precise sets preferPreciseDurationAndTiming; the timing and detection tests pass true so that
// durations, and the frame counts taken from them, come from the file's exact timing.
std::shared_ptr<platform::AVURLAsset> openAsset(const std::filesystem::path& path, bool precise = false) {
  return std::make_shared<platform::AVURLAsset>(URL(path.string()),
                                                platform::AVURLAsset::Options{.preferPreciseDurationAndTiming = precise});
}

// Exports land in the temporary directory: give each test one of its own.
std::filesystem::path useScratchTemporaryDirectory(const std::string& name) {
  // setenv overwrites TMPDIR for the whole process, so it must run before the export starts; later
  // checks count the files in this directory to see what an export left behind.
  auto dir = fixtures::scratchDirectory(name + "-tmp");
  setenv("TMPDIR", dir.c_str(), 1);
  return dir;
}

// Lists only the directory's direct entries, in no fixed order; the tests use just the count.
std::vector<std::filesystem::path> filesIn(const std::filesystem::path& dir) {
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) files.push_back(entry.path());
  return files;
}

// A composition whose frames are the source frames with their colours inverted.
std::shared_ptr<platform::AVVideoComposition> invertingComposition(const std::shared_ptr<platform::AVURLAsset>& asset) {
  // The lambda captures the context by value, so the context lives as long as the composition's
  // handler does.
  auto context = std::make_shared<platform::GPUContext>();
  platform::GPUVideoComposition gpu(asset, context, platform::DispatchQueue::main(),
                                    [context](const platform::GPUVideoCompositionRequest& request) {
                                      auto bitmap = context->render(*request.anySourceImage()).value();
                                      // Inverts every byte except each fourth one, the alpha, so
                                      // the background {20, 40, 90} becomes {235, 215, 165} and
                                      // the square {240, 240, 240} becomes {15, 15, 15}.
                                      for (size_t i = 0; i < bitmap.pixels.size(); ++i)
                                        if (i % 4 != 3) bitmap.pixels[i] = 255 - bitmap.pixels[i];
                                      // Passes width * 4 as the row length, reading the rendered
                                      // pixels as rows of four bytes with no padding.
                                      return platform::GPUImage::fromPixels(bitmap.width, bitmap.height,
                                                                            bitmap.pixels.data(), bitmap.width * 4)
                                          .value();
                                    });
  return gpu.makeAVVideoComposition();
}

// Hands back the source image untouched; the detection exports use it because only their results
// and files matter, not the frames' content.
std::shared_ptr<platform::AVVideoComposition> copyingComposition(const std::shared_ptr<platform::AVURLAsset>& asset) {
  platform::GPUVideoComposition gpu(asset, std::make_shared<platform::GPUContext>(), platform::DispatchQueue::main(),
                                    [](const platform::GPUVideoCompositionRequest& request) { return *request.anySourceImage(); });
  return gpu.makeAVVideoComposition();
}

// What a completion saw: the result (empty until the completion runs), whether it ran on the main
// queue, and the thread it ran on.
template <class T>
struct Reported {
  std::optional<platform::Result<T>> result;
  bool onMainQueue = false;
  std::thread::id thread;
};

template <class T>
struct Waiter {
  // Held through shared pointers so that each copy of the completion keeps the record and the
  // promise alive, whichever queue it runs on.
  std::shared_ptr<Reported<T>> reported = std::make_shared<Reported<T>>();
  std::shared_ptr<std::promise<void>> done = std::make_shared<std::promise<void>>();
  std::future<void> future = done->get_future();

  // The returned completion must run at most once, because a second set_value on the same
  // std::promise throws std::future_error.
  std::function<void(platform::Result<T>)> completion() {
    return [reported = reported, done = done](platform::Result<T> result) {
      reported->result = std::move(result);
      reported->onMainQueue = platform::isMainQueue();
      reported->thread = std::this_thread::get_id();
      done->set_value();
    };
  }
  const Reported<T>& wait() {
    EXPECT_EQ(future.wait_for(patience::scaled(std::chrono::seconds(60))), std::future_status::ready);
    return *reported;
  }
};

// A run whose VideoHazeonAlgorithm has no parent algorithm (an empty weak pointer) and a default
// configuration, with fresh, empty track chains; the caller supplies the frame count and the
// completion.
DetectionRun detectionRun(int64_t frameCount, std::function<void(platform::Result<VideoPredictionResult>)> completion) {
  DetectionRun run;
  run.videoAlgorithm = std::make_shared<VideoHazeonAlgorithm>(std::weak_ptr<HazeonAlgorithm>(), HazeonConfiguration());
  run.trackChains = std::make_shared<VideoHazeonAlgorithm::TrackChains>();
  run.frameCount = frameCount;
  run.completion = std::move(completion);
  return run;
}

}  // namespace

TEST(VideoTiming, FrameCountIsDurationTimesTheFirstTracksRate) {
  auto dir = fixtures::scratchDirectory("timing");
  struct Case {
    const char* name;
    TestVideo video;
    float rate;
    int64_t frameCount;
  } cases[] = {
      {"10 s at 30", TestVideo{.width = 32, .height = 32, .framesPerSecond = 30, .frameCount = 300, .toneHertz = {}}, 30.0f, 300},
      // 119 frames at 29.97 with 4 s of audio: 4 x 29.97 is 119.88.
      {"4 s at 29.97", TestVideo{.width = 32, .height = 32, .framesPerSecond = 30000, .frameCount = 119,
                                 .framesPerSecondDenominator = 1001, .audioSeconds = 4.0},
       30000.0f / 1001, 119},
      // The first track is audio: 1 s of 48 kHz AAC counts 46.875 packets a second.
      {"audio first", TestVideo{.width = 32, .height = 32, .framesPerSecond = 15, .frameCount = 15, .audioFirst = true},
       46.875f, 46},
  };
  // Every case writes to the same path, so the previous case's file is removed first.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto path = dir / "video.mp4";
    std::filesystem::remove(path);
    fixtures::writeTestVideo(path, c.video);
    auto timing = videoFrameCount(*openAsset(path, true));
    ASSERT_TRUE(timing) << timing.error().localizedDescription();
    EXPECT_NEAR(timing.value().rate, c.rate, 1e-3);
    // The count drops fractions: 4 s × 29.97 = 119.88 gives 119, and 1 s × 46.875 gives 46.
    EXPECT_EQ(timing.value().frameCount, c.frameCount);
  }

  // Neither a text file nor a directory has a frame count; neither stops the process.
  std::ofstream(dir / "notes.txt") << "no video here\n";
  for (auto path : {dir / "notes.txt", dir}) {
    auto timing = videoFrameCount(*openAsset(path, true));
    ASSERT_FALSE(timing);
    // Both failures come back as an AVError result rather than as an exception.
    EXPECT_TRUE(timing.error().is<platform::AVError>());
  }
}

TEST(VideoTiming, FrameIndexOfACompositionTime) {
  struct Case {
    int64_t value;
    int32_t timescale;
    float rate;
    int64_t index;
  } cases[] = {
      {0, 600, 30, 0}, {12, 600, 30, 0}, {13, 600, 30, 1}, {20, 600, 30, 1},
      // 0.6 frame durations after frame 0 still show frame 0; 0.65 show frame 1.
      {600, 30000, 30, 0}, {650, 30000, 30, 1},
      // Frames of a 60 per second composition over a 30 per second track share indices.
      {1, 60, 30, 0}, {2, 60, 30, 1}, {3, 60, 30, 1},
  };
  // The cases place the cut between time × rate = 0.6, which gives 0, and 0.65, which gives 1:
  // 12/600 s × 30 = 0.6 and 13/600 s × 30 = 0.65. At exactly one half (1/60 s × 30 = 0.5) the
  // index is still 0, and 3/60 s × 30 = 1.5 gives 1.
  for (const auto& c : cases) {
    EXPECT_EQ(compositionFrameIndex(platform::CMTime::make(c.value, c.timescale), c.rate), c.index)
        << c.value << "/" << c.timescale << " at " << c.rate;
  }
  // In exact arithmetic 1001k/30000 s × 30000/1001 is exactly k, but the rate is a float. This
  // loop checks that rounding in the rate never moves the index off k, up to frames near 20000.
  for (int64_t k = 0; k < 20000; k += 7)
    EXPECT_EQ(compositionFrameIndex(platform::CMTime::make(1001 * k, 30000), 30000.0f / 1001), k);
  // An invalid time yields no index at all rather than 0.
  EXPECT_FALSE(compositionFrameIndex(platform::CMTime::invalid(), 30));
}

TEST(VideoTiming, KeyFramesComeEveryNumberOfFramesToSkipPlusOne) {
  // isKeyFrame(k, n) holds when k is a multiple of n + 1: with n = 1 the even frames, with n = 2
  // every third frame, with n = 0 every frame.
  for (int64_t k = 0; k < 12; ++k) {
    EXPECT_EQ(isKeyFrame(k, 1), k % 2 == 0) << k;
    EXPECT_EQ(isKeyFrame(k, 2), k % 3 == 0) << k;
    EXPECT_TRUE(isKeyFrame(k, 0)) << k;
  }
}

TEST(VideoExport, AnonymizedExportsWriteNewFilesAtTheRenderSize) {
  auto dir = fixtures::scratchDirectory("engine-export");
  auto tmp = useScratchTemporaryDirectory("engine-export");
  TestVideo video{.width = 160, .height = 120, .framesPerSecond = 15, .frameCount = 15};
  fixtures::writeTestVideo(dir / "in.mp4", video);
  auto asset = openAsset(dir / "in.mp4");

  // Two exports at once; the render size's fractions are dropped.
  Waiter<URL> first, second;
  // Each export starts from a userInitiated global queue, so the two run concurrently against the
  // same asset.
  for (Waiter<URL>* waiter : {&first, &second}) {
    auto composition = invertingComposition(asset);
    // The fractions are dropped, which the 160 × 120 checks on the decoded streams below prove.
    composition->renderSize = platform::CGSize{160.9, 120.6};
    platform::DispatchQueue::global(platform::DispatchQoS::userInitiated).async([asset, composition, waiter] {
      exportAnonymized(asset, composition, waiter->completion());
    });
  }
  std::vector<URL> urls;
  for (Waiter<URL>* waiter : {&first, &second}) {
    const auto& reported = waiter->wait();
    ASSERT_TRUE(reported.result->isSuccess()) << reported.result->error().localizedDescription();
    // The completion runs on the main queue even though the export was started on a global queue.
    EXPECT_TRUE(reported.onMainQueue);
    urls.push_back(reported.result->value());
  }
  EXPECT_NE(urls[0], urls[1]);
  // An uppercase version-4 UUID followed by .mp4.
  const std::regex name("[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}\\.mp4");
  for (const URL& url : urls) {
    SCOPED_TRACE(url.path());
    EXPECT_EQ(url.deletingLastPathComponent().path(), URL(tmp.string()).path());
    EXPECT_TRUE(std::regex_match(url.lastPathComponent(), name));
    auto out = fixtures::decodeVideo(url.path());
    // The source audio is the fixture's default 48 kHz mono tone, yet the export's AAC track has
    // exportAudioChannels channels at 44100 Hz.
    ASSERT_EQ(out.streams.size(), 2u);
    EXPECT_EQ(out.streams[0].codec, "h264");
    EXPECT_EQ(out.streams[0].width, 160);
    EXPECT_EQ(out.streams[0].height, 120);
    EXPECT_EQ(out.streams[1].codec, "aac");
    EXPECT_EQ(out.streams[1].channels, exportAudioChannels);
    EXPECT_EQ(out.streams[1].sampleRate, 44100);
    ASSERT_EQ(out.frames.size(), 15u);
    const unsigned char invertedBackground[3] = {255 - fixtures::kBackground[0], 255 - fixtures::kBackground[1],
                                                 255 - fixtures::kBackground[2]};
    // A 40 × 30 patch of the last frame, starting at (4, 4), must be close to the inverted
    // background.
    EXPECT_LT(fixtures::meanDistance(out.frames[14], 4, 4, 40, 30, invertedBackground), 12);
    int x = fixtures::squareX(video, 14);
    const unsigned char invertedSquare[3] = {15, 15, 15};
    // The patch starts 2 pixels in from the square's left edge in frame 14 and must be close to
    // the inverted square colour.
    EXPECT_LT(fixtures::meanDistance(out.frames[14], x + 2, 42, 26, 26, invertedSquare), 12);
  }
  // Exactly the two exports and nothing else are left in the temporary directory.
  EXPECT_EQ(filesIn(tmp).size(), 2u);
}

TEST(VideoExport, AnExportThatCannotBeCreatedReportsAtOnce) {
  auto dir = fixtures::scratchDirectory("engine-export-bad");
  auto tmp = useScratchTemporaryDirectory("engine-export-bad");
  std::ofstream(dir / "notes.txt") << "no video here\n";
  auto asset = openAsset(dir / "notes.txt");

  Waiter<URL> anonymized;
  // Called straight from the test thread, with no dispatch.
  exportAnonymized(asset, copyingComposition(asset), anonymized.completion());
  // A zero wait that finds the future ready proves the completion ran before exportAnonymized
  // returned.
  ASSERT_EQ(anonymized.future.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  const auto& reported = anonymized.wait();
  EXPECT_EQ(reported.thread, std::this_thread::get_id());
  ASSERT_FALSE(reported.result->isSuccess());
  ASSERT_TRUE(reported.result->error().is<platform::AVError>());
  // A text file is reported as fileFormatNotRecognized.
  EXPECT_EQ(reported.result->error().as<platform::AVError>()->code, platform::AVError::Code::fileFormatNotRecognized);

  Waiter<VideoPredictionResult> detected;
  // Standard output is captured so that the printed failure can be compared with the error's
  // description.
  testing::internal::CaptureStdout();
  exportForDetection(asset, copyingComposition(asset), detectionRun(10, detected.completion()));
  std::string printed = testing::internal::GetCapturedStdout();
  ASSERT_EQ(detected.future.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  const auto& failed = detected.wait();
  EXPECT_EQ(failed.thread, std::this_thread::get_id());
  ASSERT_FALSE(failed.result->isSuccess());
  // Exactly the description followed by one newline.
  EXPECT_EQ(printed, failed.result->error().localizedDescription() + "\n");
  EXPECT_TRUE(filesIn(tmp).empty());
}

TEST(VideoExport, DetectionExportsEndWithTheFrameResultsAndLeaveNoFile) {
  auto dir = fixtures::scratchDirectory("engine-detect");
  auto tmp = useScratchTemporaryDirectory("engine-detect");
  // indexAtFront is set so that the half-length copy made below still opens; the file has 20
  // frames at the default 15 per second.
  fixtures::writeTestVideo(dir / "in.mp4", TestVideo{.width = 64, .height = 48, .frameCount = 20, .indexAtFront = true});
  auto size = std::filesystem::file_size(dir / "in.mp4");
  std::filesystem::copy_file(dir / "in.mp4", dir / "cut.mp4");
  std::filesystem::resize_file(dir / "cut.mp4", size / 2);

  // A whole video: every frame 0 ... frameCount has its (empty) entry.
  auto asset = openAsset(dir / "in.mp4", true);
  auto timing = videoFrameCount(*asset);
  ASSERT_TRUE(timing);
  Waiter<VideoPredictionResult> whole;
  exportForDetection(asset, copyingComposition(asset), detectionRun(timing.value().frameCount, whole.completion()));
  const auto& done = whole.wait();
  ASSERT_TRUE(done.result->isSuccess()) << done.result->error().localizedDescription();
  EXPECT_TRUE(done.onMainQueue);
  EXPECT_EQ(done.result->value().frameNumber(), 20);
  // 21 entries for 20 frames, indices 0 through 20.
  EXPECT_EQ(done.result->value().frameResultDict.size(), 21u);
  for (const auto& [index, frame] : done.result->value().frameResultDict) EXPECT_TRUE(frame.detectedElements.empty());
  EXPECT_TRUE(filesIn(tmp).empty());

  // A frame count whose results cannot be held: the run fails through its
  // completion, written to standard output, and the process goes on.
  Waiter<VideoPredictionResult> huge;
  testing::internal::CaptureStdout();
  // A frame count of INT64_MAX - 1 cannot be given an entry per frame, so the run must fail
  // through its completion instead of ending the process.
  exportForDetection(asset, copyingComposition(asset), detectionRun(INT64_MAX - 1, huge.completion()));
  const auto& refused = huge.wait();
  // An empty synchronous block on the main queue completes only after the work already queued
  // there, so output printed from the main queue around the completion is captured before the
  // capture is read.
  platform::DispatchQueue::main().sync([] {});
  std::string refusal = testing::internal::GetCapturedStdout();
  ASSERT_FALSE(refused.result->isSuccess());
  EXPECT_TRUE(refused.onMainQueue);
  EXPECT_EQ(refusal, refused.result->error().localizedDescription() + "\n");

  // A cut video: the export's error, unchanged, also written to standard output.
  auto cutAsset = openAsset(dir / "cut.mp4", true);
  Waiter<VideoPredictionResult> cut;
  testing::internal::CaptureStdout();
  exportForDetection(cutAsset, copyingComposition(cutAsset), detectionRun(20, cut.completion()));
  const auto& failed = cut.wait();
  platform::DispatchQueue::main().sync([] {});
  std::string printed = testing::internal::GetCapturedStdout();
  ASSERT_FALSE(failed.result->isSuccess());
  EXPECT_TRUE(failed.onMainQueue);
  // The cut file's failure keeps its AVError type.
  EXPECT_TRUE(failed.result->error().is<platform::AVError>());
  EXPECT_EQ(printed, failed.result->error().localizedDescription() + "\n");
  // No file is left behind, on success or on failure.
  EXPECT_TRUE(filesIn(tmp).empty());
}

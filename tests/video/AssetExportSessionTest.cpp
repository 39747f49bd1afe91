#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <mutex>

#include "MediaFixtures.hpp"
#include "platform/AVError.hpp"
#include "platform/AssetExportSession.hpp"

using namespace platform;
using fixtures::TestVideo;

namespace {

const unsigned char kRed[3] = {255, 0, 0};

ExportSettings settingsFor(const AVURLAsset& asset, std::shared_ptr<AVVideoComposition> composition) {
  ExportSettings settings;
  settings.video.width = static_cast<int64_t>(composition->renderSize.width);
  settings.video.height = static_cast<int64_t>(composition->renderSize.height);
  settings.videoComposition = std::move(composition);
  return settings;
}

// Runs an export to its end and returns its outcome.
std::optional<Error> exportAndWait(const std::shared_ptr<AssetExportSession>& session) {
  auto done = std::make_shared<std::promise<std::optional<Error>>>();
  auto future = done->get_future();
  session->exportAsynchronously([](float) {}, [done](std::optional<Error> error) { done->set_value(std::move(error)); });
  EXPECT_EQ(future.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  return future.get();
}

// Paints the left half of every frame red and records what it was asked for.
struct PaintingCompositor {
  std::mutex mutex;
  std::vector<double> times;
  std::atomic<int> running{0};
  bool overlapped = false;

  std::shared_ptr<AVVideoComposition> composition(const AVURLAsset& asset) {
    auto composition = std::make_shared<AVVideoComposition>(AVVideoComposition::propertiesOf(asset));
    composition->compositor = [this](AVAsynchronousVideoCompositionRequest request, AVVideoCompositionFinish finish) {
      if (running.fetch_add(1) != 0) overlapped = true;
      VideoFrame frame = request.sourceFrames.begin()->second;
      for (int y = 0; y < frame.height; ++y)
        for (int x = 0; x < frame.width / 2; ++x) {
          uint8_t* p = frame.pixel(x, y);
          p[0] = kRed[0], p[1] = kRed[1], p[2] = kRed[2];
        }
      {
        std::lock_guard lock(mutex);
        times.push_back(request.compositionTime.seconds());
      }
      running.fetch_sub(1);
      finish(Result<VideoFrame>::success(std::move(frame)));
    };
    return composition;
  }
};

}  // namespace

TEST(AVURLAsset, ReadsDurationTracksAndTiming) {
  auto dir = fixtures::scratchDirectory("asset");
  struct Case {
    const char* name;
    TestVideo video;
    std::vector<AVMediaType> types;
    CGSize upright;
  } cases[] = {
      {"av", TestVideo{.width = 160, .height = 120, .framesPerSecond = 15, .frameCount = 30},
       {AVMediaType::video, AVMediaType::audio}, {160, 120}},
      {"silent", TestVideo{.width = 64, .height = 48, .framesPerSecond = 25, .frameCount = 25, .toneHertz = {}},
       {AVMediaType::video}, {64, 48}},
      {"audiofirst", TestVideo{.frameCount = 15, .audioFirst = true}, {AVMediaType::audio, AVMediaType::video}, {160, 120}},
      {"rotated", TestVideo{.width = 96, .height = 64, .frameCount = 15, .toneHertz = {}, .rotation = 90},
       {AVMediaType::video}, {64, 96}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto path = dir / (std::string(c.name) + ".mp4");
    fixtures::writeTestVideo(path, c.video);
    for (bool precise : {false, true}) {
      AVURLAsset asset(path, {.preferPreciseDurationAndTiming = precise});
      ASSERT_FALSE(asset.loadError());
      ASSERT_EQ(asset.tracks().size(), c.types.size());
      for (size_t i = 0; i < c.types.size(); ++i) EXPECT_EQ(asset.tracks()[i].mediaType, c.types[i]);
      double seconds = double(c.video.frameCount) / c.video.framesPerSecond;
      EXPECT_NEAR(asset.duration().seconds(), seconds, 0.03);
      const AVAssetTrack video = asset.tracks(AVMediaType::video).at(0);
      EXPECT_NEAR(video.nominalFrameRate, c.video.framesPerSecond, 0.01);
      EXPECT_EQ(video.naturalSize, (CGSize{double(c.video.width), double(c.video.height)}));
      EXPECT_EQ(video.preferredRotation, c.video.rotation);
      EXPECT_EQ(AVVideoComposition::propertiesOf(asset).renderSize, c.upright);
      EXPECT_NEAR(AVVideoComposition::propertiesOf(asset).frameDuration.seconds(), 1.0 / c.video.framesPerSecond, 1e-6);
      for (const auto& audio : asset.tracks(AVMediaType::audio))
        // An audio track counts its packets: 1024 samples each.
        EXPECT_NEAR(audio.nominalFrameRate, c.video.audioSampleRate / 1024.0, 0.5);
    }
  }
}

TEST(AVURLAsset, UnreadableFilesGiveAnAssetWithoutTracks) {
  auto dir = fixtures::scratchDirectory("asset-bad");
  std::ofstream(dir / "notes.txt") << "this is not a video at all, just some words\n";
  std::ofstream(dir / "empty.mp4");
  for (auto path : {dir / "notes.txt", dir / "empty.mp4", dir / "missing.mp4", dir}) {
    SCOPED_TRACE(path);
    AVURLAsset asset(path, {.preferPreciseDurationAndTiming = true});
    ASSERT_TRUE(asset.loadError());
    EXPECT_TRUE(asset.loadError()->is<AVError>());
    EXPECT_FALSE(asset.loadError()->localizedDescription().empty());
    EXPECT_TRUE(asset.tracks().empty());
    EXPECT_FALSE(asset.duration().isNumeric());
  }
}

TEST(AssetExportSession, RecomposesEveryFrameIntoH264AndAAC) {
  auto dir = fixtures::scratchDirectory("export");
  TestVideo video{.width = 160, .height = 120, .framesPerSecond = 15, .frameCount = 15};
  fixtures::writeTestVideo(dir / "in.mp4", video);
  auto asset = std::make_shared<AVURLAsset>(dir / "in.mp4");
  PaintingCompositor painter;
  auto made = AssetExportSession::make(asset, dir / "out.mp4", settingsFor(*asset, painter.composition(*asset)));
  ASSERT_TRUE(made) << made.error().localizedDescription();
  auto error = exportAndWait(made.value());
  ASSERT_FALSE(error) << error->localizedDescription();

  // The compositor saw every frame once, in order, one at a time.
  ASSERT_EQ(painter.times.size(), 15u);
  for (int k = 0; k < 15; ++k) EXPECT_NEAR(painter.times[k], k / 15.0, 1e-6);
  EXPECT_FALSE(painter.overlapped);

  auto out = fixtures::decodeVideo(dir / "out.mp4");
  ASSERT_EQ(out.streams.size(), 2u);
  EXPECT_EQ(out.streams[0].codec, "h264");
  EXPECT_EQ(out.streams[0].width, 160);
  EXPECT_EQ(out.streams[0].height, 120);
  EXPECT_EQ(out.streams[1].codec, "aac");
  EXPECT_EQ(out.streams[1].channels, 2);
  EXPECT_EQ(out.streams[1].sampleRate, 44100);
  EXPECT_TRUE(out.indexAtFront);
  EXPECT_NEAR(out.durationSeconds, 1.0, 0.05);
  ASSERT_EQ(out.frames.size(), 15u);
  int side = fixtures::squareSize(video);
  for (int k = 0; k < 15; ++k) {
    SCOPED_TRACE(k);
    EXPECT_NEAR(out.frameSeconds[k], k / 15.0, 1e-3);
    const VideoFrame& frame = out.frames[k];
    EXPECT_LT(fixtures::meanDistance(frame, 2, 2, 76, 116, kRed), 12);  // painted half
    int x = fixtures::squareX(video, k);
    if (x >= 84) {
      EXPECT_LT(fixtures::meanDistance(frame, x + 2, 42, side - 4, side - 4, fixtures::kSquare), 12);
    }
    EXPECT_LT(fixtures::meanDistance(frame, 82, 2, 76, 30, fixtures::kBackground), 12);
  }
  EXPECT_GT(fixtures::toneStrength(out.audio, 44100, 440), 0.8);
  EXPECT_NEAR(out.audio.size() / 44100.0, 1.0, 0.05);
}

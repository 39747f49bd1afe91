/*
 * Runs AVURLAsset, AssetExportSession and GPUVideoComposition on real files written by the media
 * fixtures, then decodes what they produce to check it. Every export goes through exportAndWait,
 * which starts it, waits up to a scaled minute for the first completion report and drains the main
 * queue. It then returns the error, whether the report ran on the main queue, and how many reports
 * came. Frame callbacks pass frames through, record the times they are asked for, or paint over
 * them as Painter does. A test can then compare the decoded output's streams, frame times and mean
 * colour where the moving square, the background or the red paint should be.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <mutex>
#include <random>
#include <thread>

#include "MediaFixtures.hpp"
#include "Patience.hpp"
#include "platform/video/AVError.hpp"
#include "platform/image/CGImage.hpp"
#include "platform/image/UIImage.hpp"
#include "platform/video/AssetExportSession.hpp"
#include "platform/dispatch/Dispatch.hpp"
#include "platform/gpu/GPUVideoComposition.hpp"

using namespace platform;
using fixtures::TestVideo;

namespace {

// Red as three RGB bytes. It is written over the first three bytes of each four-byte RGBA pixel,
// so alpha is kept, and it is the colour the painted half is measured against.
const unsigned char kRed[3] = {255, 0, 0};

URL urlOf(const std::filesystem::path& path) { return URL(path.string()); }

std::shared_ptr<AVURLAsset> openAsset(const std::filesystem::path& path) {
  return std::make_shared<AVURLAsset>(urlOf(path));
}

// Sizes the output from the composition's renderSize, cast to whole pixels. Tests that want
// another size overwrite width and height afterwards.
ExportSettings settingsFor(std::shared_ptr<AVVideoComposition> composition) {
  ExportSettings settings;
  settings.video.width = static_cast<int64_t>(composition->renderSize.width);
  settings.video.height = static_cast<int64_t>(composition->renderSize.height);
  // The composition is moved in last because renderSize is read from it above, and the moved-from
  // pointer would be empty.
  settings.videoComposition = std::move(composition);
  return settings;
}

// The outcome of one export, and where and how often it was reported.
struct Outcome {
  // Empty when the export succeeded.
  std::optional<Error> error;
  bool onMainQueue = false;
  // How many times the completion ran; anything above 1 shows a doubled report.
  int reports = 0;
};

Outcome exportAndWait(const std::shared_ptr<AssetExportSession>& session,
                      const std::function<void()>& whileRunning = {}) {
  // The completion may still run after this returns, for example when the wait times out. So the
  // outcome and promise live in shared pointers that the completion holds, not on this stack
  // frame.
  auto outcome = std::make_shared<Outcome>();
  auto done = std::make_shared<std::promise<void>>();
  auto future = done->get_future();
  session->exportAsynchronously([](float) {}, [outcome, done](std::optional<Error> error) {
    outcome->error = std::move(error);
    outcome->onMainQueue = isMainQueue();
    // Only the first report fulfils the promise, since a second set_value would throw. Later
    // reports still raise the count that the tests check.
    if (++outcome->reports == 1) done->set_value();
  });
  // Runs on the calling thread after the export has started and before the wait, so a test can act
  // on a session that is already running.
  if (whileRunning) whileRunning();
  // A timeout is recorded as a test failure, but the outcome is still returned as it stands.
  EXPECT_EQ(future.wait_for(patience::scaled(std::chrono::seconds(60))), std::future_status::ready);
  // Anything else the export posted to the main queue has run after this.
  DispatchQueue::main().sync([] {});
  return *outcome;
}

// A frame callback that paints the left half of each frame red, and notes
// the times it was asked for and where it ran.
struct Painter {
  // Guards times, which callbacks on worker threads may append to.
  std::mutex mutex;
  std::vector<double> times;
  // Counts callbacks currently inside the bookkeeping block; fetch_add seeing a non-zero value
  // means two calls overlapped.
  std::atomic<int> running{0};
  bool overlapped = false;
  bool offMainQueue = false;
  // Zero-based index of the call that throws. The value -1 never matches, since indices start at
  // 0.
  int failAtFrame = -1;

  std::shared_ptr<AVVideoComposition> composition(const std::shared_ptr<AVURLAsset>& asset) {
    // The context is captured by value, so the callback keeps rendering with it after this method
    // returns. The callback also captures this, so the Painter must outlive the export.
    auto context = std::make_shared<GPUContext>();
    GPUVideoComposition gpu(asset, context, DispatchQueue::main(), [this, context](const GPUVideoCompositionRequest& request) {
      if (running.fetch_add(1) != 0) overlapped = true;
      if (!isMainQueue()) offMainQueue = true;
      int index;
      {
        std::lock_guard lock(mutex);
        // The index is this call's position among all calls. It is read under the lock together
        // with the push, so two calls never get the same index.
        index = static_cast<int>(times.size());
        times.push_back(request.compositionTime.seconds());
      }
      running.fetch_sub(1);
      // Throwing after the time is recorded means the failing call is counted: with failAtFrame 4,
      // times holds five entries.
      if (index == failAtFrame) throw std::runtime_error("no frame today");
      auto bitmap = context->render(*request.anySourceImage()).value();
      for (int y = 0; y < bitmap.height; ++y)
        for (int x = 0; x < bitmap.width / 2; ++x) std::copy_n(kRed, 3, &bitmap.pixels[(y * bitmap.width + x) * 4]);
      // The row stride is width × 4 bytes, the packed RGBA layout that render produced.
      return GPUImage::fromPixels(bitmap.width, bitmap.height, bitmap.pixels.data(), bitmap.width * 4).value();
    });
    return gpu.makeAVVideoComposition();
  }
};

}  // namespace

TEST(AVURLAsset, ReadsDurationTracksAndTiming) {
  auto dir = fixtures::scratchDirectory("asset");
  struct Case {
    const char* name;
    TestVideo video;
    std::vector<AVMediaType> types;
    // The render size once rotation is applied: the 96 by 64 video turned 90 degrees stands 64 by
    // 96.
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
    // Both timing modes must give the same tracks, duration and rates.
    for (bool precise : {false, true}) {
      AVURLAsset asset(urlOf(path), {.preferPreciseDurationAndTiming = precise});
      ASSERT_FALSE(asset.loadError());
      ASSERT_EQ(asset.tracks().size(), c.types.size());
      for (size_t i = 0; i < c.types.size(); ++i) EXPECT_EQ(asset.tracks()[i].mediaType, c.types[i]);
      // For example, 30 frames at 15 per second last 2 seconds.
      double seconds = double(c.video.frameCount) / c.video.framesPerSecond;
      EXPECT_NEAR(asset.duration().seconds(), seconds, 0.03);
      const AVAssetTrack video = asset.tracks(AVMediaType::video).at(0);
      EXPECT_NEAR(video.nominalFrameRate, c.video.framesPerSecond, 0.01);
      // naturalSize keeps the stored size and preferredRotation keeps the turn, while the
      // composition's renderSize is the upright size.
      EXPECT_EQ(video.naturalSize, (CGSize{double(c.video.width), double(c.video.height)}));
      EXPECT_EQ(video.preferredRotation, c.video.rotation);
      EXPECT_EQ(AVVideoComposition::propertiesOf(asset).renderSize, c.upright);
      // One frame's duration, for example 1/25 second at 25 frames per second.
      EXPECT_NEAR(AVVideoComposition::propertiesOf(asset).frameDuration.seconds(), 1.0 / c.video.framesPerSecond, 1e-6);
      for (const auto& audio : asset.tracks(AVMediaType::audio))
        // An audio track counts its packets: 1024 samples each.
        EXPECT_NEAR(audio.nominalFrameRate, c.video.audioSampleRate / 1024.0, 0.01);
    }
  }

  // A file written in fragments records no duration in its movie header:
  // both settings still find its length.
  fixtures::writeTestVideo(dir / "fragmented.mp4", TestVideo{.width = 64, .height = 48, .frameCount = 30, .fragmented = true});
  for (bool precise : {false, true}) {
    SCOPED_TRACE(precise);
    AVURLAsset asset(urlOf(dir / "fragmented.mp4"), {.preferPreciseDurationAndTiming = precise});
    ASSERT_FALSE(asset.loadError());
    EXPECT_NEAR(asset.duration().seconds(), 2.0, 0.03);
  }
}

TEST(AVURLAsset, UnreadableFilesAndPicturesGiveAnAssetWithoutTracks) {
  auto dir = fixtures::scratchDirectory("asset-bad");
  std::ofstream(dir / "notes.txt") << "this is not a video at all, just some words\n";
  std::ofstream(dir / "empty.mp4");
  // Pictures open as one-frame streams; they are no videos, whatever their name.
  const UIImage picture(CGImage::make(32, 24, std::vector<uint8_t>(32 * 24 * 4, 200)));
  auto writeBytes = [](const std::filesystem::path& path, const std::vector<uint8_t>& bytes) {
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  };
  writeBytes(dir / "picture.jpg", picture.jpegData(0.9).value());
  writeBytes(dir / "picture.mov", picture.jpegData(0.9).value());
  writeBytes(dir / "picture.png", picture.pngData().value());
  // A numbered sequence of pictures, named by its pattern.
  for (const char* name : {"frame-001.png", "frame-002.png", "frame-003.png"}) writeBytes(dir / name, picture.pngData().value());
  // Covers a text file, a zero-byte file, a path never created, a directory, single pictures under
  // picture and video extensions, and a numbered picture pattern. Each must fail to load with an
  // AVError that describes itself.
  for (auto path : {dir / "notes.txt", dir / "empty.mp4", dir / "missing.mp4", dir, dir / "picture.jpg",
                    dir / "picture.mov", dir / "picture.png", dir / "frame-%03d.png"}) {
    SCOPED_TRACE(path);
    AVURLAsset asset(urlOf(path), {.preferPreciseDurationAndTiming = true});
    ASSERT_TRUE(asset.loadError());
    EXPECT_TRUE(asset.loadError()->is<AVError>());
    EXPECT_FALSE(asset.loadError()->localizedDescription().empty());
    EXPECT_TRUE(asset.tracks().empty());
    // With nothing loaded, the duration is not a number rather than zero.
    EXPECT_FALSE(asset.duration().isNumeric());
  }
}

TEST(AssetExportSession, RecomposesEveryFrameOnTheMainQueueIntoH264AndAAC) {
  auto dir = fixtures::scratchDirectory("export");
  TestVideo video{.width = 160, .height = 120, .framesPerSecond = 15, .frameCount = 15};
  fixtures::writeTestVideo(dir / "in.mp4", video);
  auto asset = openAsset(dir / "in.mp4");
  Painter painter;
  // The source is 15 frames at 15 per second (one second) with a tone. Painter paints each frame's
  // left half red on the main queue.
  auto made = AssetExportSession::make(asset, urlOf(dir / "out.mp4"), settingsFor(painter.composition(asset)));
  ASSERT_TRUE(made) << made.error().localizedDescription();
  EXPECT_FALSE(std::filesystem::exists(dir / "out.mp4"));  // nothing is written before the start
  Outcome outcome = exportAndWait(made.value());
  ASSERT_FALSE(outcome.error) << outcome.error->localizedDescription();
  EXPECT_TRUE(outcome.onMainQueue);
  EXPECT_EQ(outcome.reports, 1);

  // Every frame was asked for once, in order, on the main queue, one at a time.
  ASSERT_EQ(painter.times.size(), 15u);
  for (int k = 0; k < 15; ++k) EXPECT_NEAR(painter.times[k], k / 15.0, 1e-6);
  // running never saw a second call inside the bookkeeping block, and no call ran off the main
  // queue.
  EXPECT_FALSE(painter.overlapped);
  EXPECT_FALSE(painter.offMainQueue);

  auto out = fixtures::decodeVideo(dir / "out.mp4");
  ASSERT_EQ(out.streams.size(), 2u);
  EXPECT_EQ(out.streams[0].codec, "h264");
  EXPECT_EQ(out.streams[0].width, 160);
  EXPECT_EQ(out.streams[0].height, 120);
  EXPECT_EQ(out.streams[1].codec, "aac");
  EXPECT_EQ(out.streams[1].channels, 2);
  EXPECT_EQ(out.streams[1].sampleRate, 44100);
  // The written file has its index ahead of the media data.
  EXPECT_TRUE(out.indexAtFront);
  EXPECT_NEAR(out.durationSeconds, 1.0, 0.05);
  // The video stream's own duration is held to 1 ms, tighter than the container's 50 ms.
  EXPECT_NEAR(out.streams[0].durationSeconds, 1.0, 1e-3);
  ASSERT_EQ(out.frames.size(), 15u);
  int side = fixtures::squareSize(video);
  for (int k = 0; k < 15; ++k) {
    SCOPED_TRACE(k);
    EXPECT_NEAR(out.frameSeconds[k], k / 15.0, 1e-3);
    const VideoFrame& frame = out.frames[k];
    // Columns 2 to 77 and rows 2 to 117 lie inside the painted left half (0 to 79), with a
    // two-pixel margin from its edges.
    EXPECT_LT(fixtures::meanDistance(frame, 2, 2, 76, 116, kRed), 12);  // the painted half
    int x = fixtures::squareX(video, k);
    // The square is checked only once it sits wholly in the unpainted right half, from column 84
    // on; further left it is painted over.
    if (x >= 84) {  // the square, where it moved in this frame
      EXPECT_LT(fixtures::meanDistance(frame, x + 2, 42, side - 4, side - 4, fixtures::kSquare), 12);
    }
    // A strip of the right half, rows 2 to 31, lies above the square's row at a third of the
    // height (row 40), so only background shows there.
    EXPECT_LT(fixtures::meanDistance(frame, 82, 2, 76, 30, fixtures::kBackground), 12);
  }
  // The source's 48 kHz mono tone, resampled into the stereo track.
  EXPECT_GT(fixtures::toneStrength(out.audio, 44100, 440), 0.8);
  // About one second of samples at 44.1 kHz matches the one-second video.
  EXPECT_NEAR(out.audio.size() / 44100.0, 1.0, 0.05);
}

TEST(AssetExportSession, AudioTracksAreMixedIntoOneOrLeftOut) {
  auto dir = fixtures::scratchDirectory("export-audio");
  struct Case {
    const char* name;
    std::vector<double> tones;
  } cases[] = {{"none", {}}, {"one", {440}}, {"two", {440, 660}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto in = dir / (std::string(c.name) + ".mp4");
    auto outPath = dir / (std::string(c.name) + "-out.mp4");
    // Sources carry zero, one or two tones, at 22050 Hz in stereo.
    fixtures::writeTestVideo(in, TestVideo{.width = 64, .height = 48, .frameCount = 15, .toneHertz = c.tones,
                                           .audioSampleRate = 22050, .audioChannels = 2});
    auto asset = openAsset(in);
    auto composition = std::make_shared<AVVideoComposition>(AVVideoComposition::propertiesOf(*asset));
    auto made = AssetExportSession::make(asset, urlOf(outPath), settingsFor(composition));
    ASSERT_TRUE(made);
    Outcome outcome = exportAndWait(made.value());
    ASSERT_FALSE(outcome.error) << outcome.error->localizedDescription();
    auto out = fixtures::decodeVideo(outPath);
    // With no audio in the source, the output has the video stream alone.
    ASSERT_EQ(out.streams.size(), c.tones.empty() ? 1u : 2u);
    EXPECT_EQ(out.frames.size(), 15u);
    if (c.tones.empty()) continue;
    EXPECT_EQ(out.streams[1].codec, "aac");
    EXPECT_EQ(out.streams[1].channels, 2);
    EXPECT_EQ(out.streams[1].sampleRate, 44100);
    EXPECT_NEAR(out.audio.size() / 44100.0, 1.0, 0.05);
    // Each source tone is heard in the one track, at its share of the signal.
    for (double tone : c.tones) EXPECT_GT(fixtures::toneStrength(out.audio, 44100, tone), 0.8 / c.tones.size());
    // 550 Hz lies between the source tones and is in neither of them, so it must stay near silent.
    EXPECT_LT(fixtures::toneStrength(out.audio, 44100, 550), 0.05);
  }
}

TEST(AssetExportSession, FramesTakeTheOutputSizeAndStandUpright) {
  auto dir = fixtures::scratchDirectory("export-size");
  struct Case {
    const char* name;
    TestVideo video;
    int outWidth, outHeight;
    int expectedWidth, expectedHeight;
    // Of the written pixels, in the container and in the video stream.
    std::pair<int, int> aspectRatio = {1, 1};
  } cases[] = {
      {"scaled", TestVideo{.width = 160, .height = 120, .frameCount = 8, .toneHertz = {}}, 96, 72, 96, 72},
      // H.264 in 4:2:0 has even sides only: an odd size loses a row or column.
      {"odd", TestVideo{.width = 160, .height = 120, .frameCount = 8, .toneHertz = {}}, 75, 45, 74, 44},
      {"rotated", TestVideo{.width = 96, .height = 64, .frameCount = 8, .toneHertz = {}, .rotation = 90}, 64, 96, 64, 96},
      // Frames on the source's own grid keep the shape of its pixels, turned with them.
      {"wide pixels", TestVideo{.width = 160, .height = 120, .frameCount = 8, .toneHertz = {}, .sampleAspectRatio = {64, 45}},
       160, 120, 160, 120, {64, 45}},
      {"wide pixels, odd", TestVideo{.width = 161, .height = 121, .frameCount = 8, .toneHertz = {}, .videoCodec = "mpeg4",
                                     .sampleAspectRatio = {16, 15}},
       161, 121, 160, 120, {16, 15}},
      {"wide pixels, rotated", TestVideo{.width = 96, .height = 64, .frameCount = 8, .toneHertz = {}, .rotation = 90,
                                         .sampleAspectRatio = {16, 15}},
       64, 96, 64, 96, {15, 16}},
      // Frames resized to another size are laid out for the size asked for,
      // in square pixels.
      {"wide pixels, scaled", TestVideo{.width = 160, .height = 120, .frameCount = 8, .toneHertz = {}, .sampleAspectRatio = {64, 45}},
       96, 72, 96, 72, {1, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto in = dir / (std::string(c.name) + ".mp4");
    auto outPath = dir / (std::string(c.name) + "-out.mp4");
    fixtures::writeTestVideo(in, c.video);
    auto asset = openAsset(in);
    auto composition = std::make_shared<AVVideoComposition>(AVVideoComposition::propertiesOf(*asset));
    CGSize seen;
    // Records the size of the frames the compositor receives and passes each frame on unchanged.
    // seen is captured by reference, which holds because the export is awaited within this
    // iteration.
    composition->compositor = [&seen](AVAsynchronousVideoCompositionRequest request, AVVideoCompositionFinish finish) {
      const VideoFrame& frame = request.sourceFrames.begin()->second;
      seen = CGSize{double(frame.width), double(frame.height)};
      finish(Result<VideoFrame>::success(frame));
    };
    ExportSettings settings = settingsFor(composition);
    settings.video.width = c.outWidth;
    settings.video.height = c.outHeight;
    auto made = AssetExportSession::make(asset, urlOf(outPath), settings);
    ASSERT_TRUE(made);
    Outcome outcome = exportAndWait(made.value());
    ASSERT_FALSE(outcome.error) << outcome.error->localizedDescription();
    // The compositor gets frames at renderSize even where the output size differs, so resizing to
    // the output happens after the callback.
    EXPECT_EQ(seen, composition->renderSize);
    auto out = fixtures::decodeVideo(outPath);
    ASSERT_EQ(out.frames.size(), 8u);
    EXPECT_EQ(out.frames[0].width, c.expectedWidth);
    EXPECT_EQ(out.frames[0].height, c.expectedHeight);
    EXPECT_EQ(out.streams[0].containerAspectRatio, c.aspectRatio);
    // Every frame carries the container's aspect ratio. 64:45 stays for the 160 by 120 source kept
    // on its own grid, and 16:15 turns to 15:16 when rotated.
    EXPECT_EQ(out.frameAspectRatios, std::vector(out.frames.size(), c.aspectRatio));
    // Scaled or not, the square keeps its place relative to the picture.
    if (c.video.rotation == 0) {
      // In the scaled case both factors are 0.6 (96 / 160 and 72 / 120), so the square's row at
      // 120 / 3 = 40 lands at 24.
      double scaleX = double(c.outWidth) / c.video.width, scaleY = double(c.outHeight) / c.video.height;
      int x = int(fixtures::squareX(c.video, 3) * scaleX), y = int(c.video.height / 3 * scaleY);
      // The side is scaled by the smaller factor, so the checked box stays inside the square when
      // the factors differ, as in the odd 75 by 45 case.
      int side = int(fixtures::squareSize(c.video) * std::min(scaleX, scaleY));
      EXPECT_LT(fixtures::meanDistance(out.frames[3], x + 2, y + 2, side - 4, side - 4, fixtures::kSquare), 15);
    }
    if (c.video.rotation == 90) {
      // Turned clockwise, the square's row runs down the left of the picture...
      int top = fixtures::squareX(c.video, 0);
      // A 90-degree clockwise turn maps source row y to column height − y − side. For the 64-high
      // source the square's row is 21, so its left edge is 64 − 21 − side.
      int left = c.video.height - c.video.height / 3 - fixtures::squareSize(c.video);
      EXPECT_LT(fixtures::meanDistance(out.frames[0], left + 2, top + 2, 8, 8, fixtures::kSquare), 12);
      // ...and it moves downward.
      EXPECT_LT(fixtures::meanDistance(out.frames[7], left + 2, fixtures::squareX(c.video, 7) + 2, 8, 8, fixtures::kSquare), 12);
    }
  }
}

// The file holds every picture of the source, on the detection road unblurred:
// other users may not read it, while it is written or after, whatever the umask.
TEST(AssetExportSession, TheOutputIsReadableByItsOwnerOnly) {
  auto dir = fixtures::scratchDirectory("export-private");
  fixtures::writeTestVideo(dir / "in.mp4", TestVideo{.width = 64, .height = 48, .frameCount = 15});
  auto asset = openAsset(dir / "in.mp4");
  // With the umask cleared, an owner-only mode can only come from the exporter itself. ::umask
  // returns the previous mask, which is restored once the export is done.
  const mode_t umask = ::umask(0);
  std::optional<mode_t> whileWritten;
  const std::filesystem::path out = dir / "out.mp4";
  GPUVideoComposition gpu(asset, std::make_shared<GPUContext>(), DispatchQueue::main(),
                          [&](const GPUVideoCompositionRequest& request) {
                            struct stat st {};
                            // Only the first callback looks, and by then the file is expected to
                            // exist. Masking with 07777 keeps the permission, setuid, setgid and
                            // sticky bits.
                            if (!whileWritten && ::stat(out.c_str(), &st) == 0) whileWritten = st.st_mode & 07777;
                            return *request.anySourceImage();
                          });
  auto made = AssetExportSession::make(asset, urlOf(out), settingsFor(gpu.makeAVVideoComposition()));
  ASSERT_TRUE(made) << made.error().localizedDescription();
  Outcome outcome = exportAndWait(made.value());
  ::umask(umask);
  ASSERT_FALSE(outcome.error) << outcome.error->localizedDescription();
  EXPECT_EQ(whileWritten, std::optional<mode_t>(0600));
  struct stat st {};
  ASSERT_EQ(::stat(out.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST(AssetExportSession, CreationFailsBeforeAnythingIsWritten) {
  auto dir = fixtures::scratchDirectory("export-create");
  fixtures::writeTestVideo(dir / "in.mp4", TestVideo{.width = 64, .height = 48, .frameCount = 4, .toneHertz = {}});
  // Four bytes, checked below to show the existing file was neither overwritten nor truncated.
  std::ofstream(dir / "taken.mp4") << "mine";
  std::ofstream(dir / "notes.txt") << "not a video\n";
  struct Case {
    const char* name;
    std::filesystem::path source, output;
    AVError::Code code;
  } cases[] = {
      {"output exists", dir / "in.mp4", dir / "taken.mp4", AVError::Code::fileAlreadyExists},
      {"no output directory", dir / "in.mp4", dir / "nowhere" / "out.mp4", AVError::Code::noSuchOutputDirectory},
      {"not a video", dir / "notes.txt", dir / "a.mp4", AVError::Code::fileFormatNotRecognized},
      {"no file", dir / "missing.mp4", dir / "b.mp4", AVError::Code::fileFormatNotRecognized},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto asset = openAsset(c.source);
    // No composition is set, because each case fails before one would be needed.
    ExportSettings settings;
    settings.video.width = 64;
    settings.video.height = 48;
    auto made = AssetExportSession::make(asset, urlOf(c.output), settings);
    ASSERT_FALSE(made);
    ASSERT_TRUE(made.error().is<AVError>()) << made.error().localizedDescription();
    EXPECT_EQ(made.error().as<AVError>()->code, c.code);
  }
  EXPECT_EQ(std::filesystem::file_size(dir / "taken.mp4"), 4u);  // left alone
  // The rejected not-a-video case left no output behind.
  EXPECT_FALSE(std::filesystem::exists(dir / "a.mp4"));
}

TEST(AssetExportSession, FailedExportsReportOnceAndRemoveTheirFile) {
  auto dir = fixtures::scratchDirectory("export-fail");
  // The index is at the front, so cutting the file keeps it readable while the media data it
  // points to ends early.
  fixtures::writeTestVideo(dir / "in.mp4", TestVideo{.width = 64, .height = 48, .frameCount = 30, .indexAtFront = true});
  // Cut files whose index survives: the media data ends early.
  auto size = std::filesystem::file_size(dir / "in.mp4");
  for (double share : {0.3, 0.8}) {
    // Gives the names cut3.mp4 and cut8.mp4, for 30 and 80 percent of the bytes.
    auto cut = dir / ("cut" + std::to_string(int(share * 10)) + ".mp4");
    std::filesystem::copy_file(dir / "in.mp4", cut);
    std::filesystem::resize_file(cut, static_cast<uintmax_t>(size * share));
    SCOPED_TRACE(cut);
    auto asset = openAsset(cut);
    auto composition = std::make_shared<AVVideoComposition>(AVVideoComposition::propertiesOf(*asset));
    // The output name extends the cut file's full name, for example cut3.mp4-out.mp4.
    auto made = AssetExportSession::make(asset, urlOf(cut.string() + "-out.mp4"), settingsFor(composition));
    ASSERT_TRUE(made);
    Outcome outcome = exportAndWait(made.value());
    ASSERT_TRUE(outcome.error);
    EXPECT_TRUE(outcome.onMainQueue);
    EXPECT_EQ(outcome.reports, 1);
    EXPECT_FALSE(outcome.error->localizedDescription().empty());
    // A failed export removes its partial file.
    EXPECT_FALSE(std::filesystem::exists(cut.string() + "-out.mp4"));
  }

  // A frame callback that throws on the fifth frame.
  auto asset = openAsset(dir / "in.mp4");
  Painter painter;
  // Zero-based, so the fifth call throws.
  painter.failAtFrame = 4;
  auto made = AssetExportSession::make(asset, urlOf(dir / "callback.mp4"), settingsFor(painter.composition(asset)));
  ASSERT_TRUE(made);
  Outcome outcome = exportAndWait(made.value());
  ASSERT_TRUE(outcome.error);
  ASSERT_TRUE(outcome.error->is<AVError>());
  EXPECT_EQ(outcome.error->as<AVError>()->code, AVError::Code::videoCompositionFailed);
  // The callback's exception message is carried into the videoCompositionFailed error's
  // description.
  EXPECT_NE(outcome.error->localizedDescription().find("no frame today"), std::string::npos);
  EXPECT_EQ(painter.times.size(), 5u);  // nothing was asked for after the failure
  EXPECT_FALSE(std::filesystem::exists(dir / "callback.mp4"));
}

TEST(AssetExportSession, StartsOnceAndCanBeCancelled) {
  auto dir = fixtures::scratchDirectory("export-once");
  fixtures::writeTestVideo(dir / "in.mp4", TestVideo{.width = 64, .height = 48, .frameCount = 30, .toneHertz = {}});
  auto asset = openAsset(dir / "in.mp4");

  // The frame callback holds the export at its first frame until it is cancelled.
  auto composition = std::make_shared<AVVideoComposition>(AVVideoComposition::propertiesOf(*asset));
  std::promise<void> reachedFirstFrame;
  // Declared before the compositor that uses it and assigned before the export starts, so the
  // first frame sees the session.
  std::shared_ptr<AssetExportSession> session;
  bool first = true;
  composition->compositor = [&](AVAsynchronousVideoCompositionRequest request, AVVideoCompositionFinish finish) {
    // exchange returns the old value, so only the first call signals and cancels. That frame still
    // finishes, so the export is not left waiting on it.
    if (std::exchange(first, false)) {
      reachedFirstFrame.set_value();
      session->cancelExport();
    }
    finish(Result<VideoFrame>::success(request.sourceFrames.begin()->second));
  };
  auto made = AssetExportSession::make(asset, urlOf(dir / "out.mp4"), settingsFor(composition));
  ASSERT_TRUE(made);
  session = made.value();
  Outcome again;
  // While the export is held at its first frame, a second start on the same session reports
  // through its own completion instead of running again.
  Outcome outcome = exportAndWait(session, [&] {
    reachedFirstFrame.get_future().wait();
    again = exportAndWait(session);
  });
  ASSERT_TRUE(again.error);
  ASSERT_TRUE(again.error->is<AssetExportSession::ExportError>());
  EXPECT_EQ(again.error->as<AssetExportSession::ExportError>()->code,
            AssetExportSession::ExportError::Code::exportAlreadyStarted);
  ASSERT_TRUE(outcome.error);
  ASSERT_TRUE(outcome.error->is<AssetExportSession::ExportError>());
  EXPECT_EQ(outcome.error->as<AssetExportSession::ExportError>()->code,
            AssetExportSession::ExportError::Code::exportCancelled);
  EXPECT_EQ(outcome.reports, 1);
  // Cancelling removes the output file too.
  EXPECT_FALSE(std::filesystem::exists(dir / "out.mp4"));
}

TEST(AssetExportSession, ExportsOnlyTheTimeRange) {
  auto dir = fixtures::scratchDirectory("export-range");
  TestVideo video{.width = 64, .height = 48, .framesPerSecond = 15, .frameCount = 15, .indexAtFront = true};
  fixtures::writeTestVideo(dir / "in.mp4", video);
  auto asset = openAsset(dir / "in.mp4");
  auto composition = std::make_shared<AVVideoComposition>(AVVideoComposition::propertiesOf(*asset));
  std::vector<double> asked;
  composition->compositor = [&asked](AVAsynchronousVideoCompositionRequest request, AVVideoCompositionFinish finish) {
    asked.push_back(request.compositionTime.seconds());
    finish(Result<VideoFrame>::success(request.sourceFrames.begin()->second));
  };
  ExportSettings settings = settingsFor(composition);
  settings.timeRange = CMTimeRange{CMTime::make(6, 15), CMTime::make(6, 15)};  // frames 6 to 11
  auto made = AssetExportSession::make(asset, urlOf(dir / "out.mp4"), settings);
  ASSERT_TRUE(made);
  Outcome outcome = exportAndWait(made.value());
  ASSERT_FALSE(outcome.error) << outcome.error->localizedDescription();
  ASSERT_EQ(asked.size(), 6u);
  // Requested times stay on the source's timeline, from 6/15 to 11/15 seconds, while the output
  // itself restarts at zero.
  for (int i = 0; i < 6; ++i) EXPECT_NEAR(asked[i], (6 + i) / 15.0, 1e-6);
  auto out = fixtures::decodeVideo(dir / "out.mp4");
  ASSERT_EQ(out.frames.size(), 6u);
  // The output starts at the range's start: its first frame shows source frame 6.
  EXPECT_NEAR(out.frameSeconds[0], 0.0, 1e-3);
  int x = fixtures::squareX(video, 6);
  // Row 18 is two pixels into the square, which sits at a third of the 48-pixel height, row 16.
  EXPECT_LT(fixtures::meanDistance(out.frames[0], x + 2, 18, 8, 8, fixtures::kSquare), 12);
  // 0.4 seconds of audio, matching the six frames.
  EXPECT_NEAR(out.audio.size() / 44100.0, 0.4, 0.03);
  EXPECT_GT(fixtures::toneStrength(out.audio, 44100, 440), 0.8);
}

TEST(AssetExportSession, DamagedFilesNeverStopTheProcess) {
  auto dir = fixtures::scratchDirectory("export-damaged");
  fixtures::writeTestVideo(dir / "in.mp4", TestVideo{.width = 64, .height = 48, .frameCount = 20, .indexAtFront = true});
  std::vector<char> bytes;
  {
    std::ifstream in(dir / "in.mp4", std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), {});
  }
  // Runs of garbage over the index, over the media data, and scattered.
  struct Damage {
    double at;
    size_t length;
    unsigned seed;
  } damages[] = {{0.02, 64, 1}, {0.05, 400, 2}, {0.3, 64, 3}, {0.5, 2000, 4}, {0.8, 16, 5}, {0.95, 300, 6}};
  for (const auto& damage : damages) {
    SCOPED_TRACE(damage.at);
    std::vector<char> damaged = bytes;
    std::mt19937 random(damage.seed);
    size_t start = static_cast<size_t>(damage.at * damaged.size());
    // The end is clamped to the file size, so a run near the end writes fewer bytes.
    for (size_t i = start; i < std::min(damaged.size(), start + damage.length); ++i) damaged[i] = static_cast<char>(random());
    auto path = dir / ("damaged-" + std::to_string(damage.seed) + ".mp4");
    auto outPath = dir / ("damaged-" + std::to_string(damage.seed) + "-out.mp4");
    std::ofstream(path, std::ios::binary).write(damaged.data(), static_cast<std::streamsize>(damaged.size()));

    auto asset = openAsset(path);
    auto composition = std::make_shared<AVVideoComposition>(AVVideoComposition::propertiesOf(*asset));
    // Fixed, so the output size does not depend on what the damaged header yields.
    composition->renderSize = CGSize{64, 48};
    auto made = AssetExportSession::make(asset, urlOf(outPath), settingsFor(composition));
    // Refusing the file at creation is accepted, as long as the error describes itself.
    if (!made) {
      EXPECT_FALSE(made.error().localizedDescription().empty());
      continue;
    }
    Outcome outcome = exportAndWait(made.value());
    // Whichever way it goes, the completion reports exactly once and the process keeps running.
    EXPECT_EQ(outcome.reports, 1);
    if (outcome.error) {
      EXPECT_FALSE(std::filesystem::exists(outPath));
    } else {
      // What the decoder could conceal gives a complete, readable file.
      EXPECT_NO_THROW(fixtures::decodeVideo(outPath));
    }
  }
}

// Frames are asked for ahead of the composition of earlier ones; whatever
// order they finish in, they reach the file in time order with their times.
TEST(AssetExportSession, FramesFinishedOutOfOrderAreWrittenInOrder) {
  auto dir = fixtures::scratchDirectory("export-order");
  TestVideo video{.width = 160, .height = 120, .framesPerSecond = 30, .frameCount = 30};
  fixtures::writeTestVideo(dir / "in.mp4", video);
  auto asset = openAsset(dir / "in.mp4");
  auto composition = std::make_shared<AVVideoComposition>(AVVideoComposition::propertiesOf(*asset));
  // Each even frame is held until the odd frame after it has finished, and
  // both finish on a worker.
  std::vector<double> asked;
  // The earlier frame and its finish callback, waiting for the next request.
  std::optional<std::pair<VideoFrame, AVVideoCompositionFinish>> held;
  composition->compositor = [&](AVAsynchronousVideoCompositionRequest request, AVVideoCompositionFinish finish) {
    asked.push_back(request.compositionTime.seconds());
    VideoFrame frame = std::move(request.sourceFrames.begin()->second);
    // asked.size() is odd on frames 0, 2, 4 and so on, which are held unfinished; the export must
    // ask for the next frame anyway.
    if (asked.size() % 2 == 1) {
      held.emplace(std::move(frame), std::move(finish));
      return;
    }
    // On the frame after a held one, a worker finishes that later frame first and the held frame 5
    // ms after, so each pair completes in reverse order.
    DispatchQueue::global().async([frame = std::move(frame), finish = std::move(finish),
                                   earlier = std::move(*held)]() mutable {
      finish(Result<VideoFrame>::success(std::move(frame)));
      // Long enough for the export to see the later frame alone.
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      earlier.second(Result<VideoFrame>::success(std::move(earlier.first)));
    });
    // The 30 frames pair up exactly; an odd count would leave the last frame held and never
    // finished.
    held.reset();
  };
  auto made = AssetExportSession::make(asset, urlOf(dir / "out.mp4"), settingsFor(composition));
  ASSERT_TRUE(made);
  Outcome outcome = exportAndWait(made.value());
  ASSERT_FALSE(outcome.error) << outcome.error->localizedDescription();

  ASSERT_EQ(asked.size(), 30u);
  for (int k = 0; k < 30; ++k) EXPECT_NEAR(asked[k], k / 30.0, 1e-6);
  auto out = fixtures::decodeVideo(dir / "out.mp4");
  ASSERT_EQ(out.frames.size(), 30u);
  const int side = fixtures::squareSize(video);
  for (int k = 0; k < 30; ++k) {
    SCOPED_TRACE(k);
    EXPECT_NEAR(out.frameSeconds[k], k / 30.0, 1e-3);
    // The square appears at its frame-k position, on a row a third of the way down the 120-pixel
    // height, which shows that each frame was written in its own slot.
    EXPECT_LT(fixtures::meanDistance(out.frames[k], fixtures::squareX(video, k) + 2, video.height / 3 + 2, side - 4,
                                     side - 4, fixtures::kSquare), 12);
  }
}

namespace {

// Mean absolute difference of the colour channels of two frames of one size.
double frameDifference(const VideoFrame& a, const VideoFrame& b) {
  double total = 0;
  for (size_t i = 0; i < a.rgba.size(); ++i)
    if (i % 4 != 3) total += std::abs(int(a.rgba[i]) - int(b.rgba[i]));
  // Divides by pixels × 3 colour channels, so a 160 by 120 frame gives 19200 × 3 = 57600 values.
  // Both frames must have the same size, since only a's size is used.
  return total / (a.rgba.size() / 4 * 3);
}

}  // namespace

// A callback that hands a frame back unchanged gets it written as it was
// decoded, at the output size and upright, with the frames still asked for
// one at a time and in order, on the given queue or, for a concurrent one,
// one of its workers.
TEST(GPUVideoComposition, UnchangedFramesKeepTheirOrderTimesAndPixels) {
  auto dir = fixtures::scratchDirectory("composition-unchanged");
  struct Case {
    const char* name;
    TestVideo video;
    int outWidth, outHeight;
    DispatchQueue queue;
  } cases[] = {
      {"as decoded", TestVideo{.width = 160, .height = 120, .framesPerSecond = 30, .frameCount = 24, .textured = true},
       160, 120, DispatchQueue::main()},
      {"concurrent queue", TestVideo{.width = 160, .height = 120, .framesPerSecond = 30, .frameCount = 24},
       160, 120, DispatchQueue::global()},
      {"scaled", TestVideo{.width = 160, .height = 120, .framesPerSecond = 30, .frameCount = 24}, 96, 72,
       DispatchQueue::main()},
      {"rotated", TestVideo{.width = 96, .height = 64, .framesPerSecond = 30, .frameCount = 24, .rotation = 90}, 64,
       96, DispatchQueue::main()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto in = dir / (std::string(c.name) + ".mp4");
    fixtures::writeTestVideo(in, c.video);
    auto asset = openAsset(in);
    // Through the callback unchanged, and through it as a copy of the frame,
    // which takes the composed frames' way.
    auto exportThrough = [&](bool copy, std::vector<double>& times, bool& overlapped, bool& offQueue) {
      std::atomic<int> running{0};
      auto context = std::make_shared<GPUContext>();
      GPUVideoComposition gpu(asset, context, c.queue, [&, context](const GPUVideoCompositionRequest& request) {
        if (running.fetch_add(1) != 0) overlapped = true;
        // Only a main-queue case can be held to one queue; on the global queue, any worker may run
        // the callback.
        if (c.queue == DispatchQueue::main() && !isMainQueue()) offQueue = true;
        times.push_back(request.compositionTime.seconds());
        // The pause widens the window in which an overlapping call would push running above one.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        running.fetch_sub(1);
        const GPUImage& source = *request.anySourceImage();
        if (!copy) return source;
        auto bitmap = context->render(source).value();
        return GPUImage::fromPixels(bitmap.width, bitmap.height, bitmap.pixels.data(), bitmap.width * 4).value();
      });
      ExportSettings settings = settingsFor(gpu.makeAVVideoComposition());
      settings.video.width = c.outWidth;
      settings.video.height = c.outHeight;
      auto outPath = dir / (std::string(c.name) + (copy ? "-copy.mp4" : "-out.mp4"));
      auto made = AssetExportSession::make(asset, urlOf(outPath), settings);
      EXPECT_TRUE(made);
      // An empty result makes the frame-count assertions below fail, rather than this lambda.
      if (!made) return fixtures::DecodedVideo{};
      Outcome outcome = exportAndWait(made.value());
      EXPECT_FALSE(outcome.error) << outcome.error->localizedDescription();
      return fixtures::decodeVideo(outPath);
    };
    std::vector<double> times, copyTimes;
    // Shared by both exports, so either one overlapping or leaving the queue fails the case.
    bool overlapped = false, offQueue = false;
    auto out = exportThrough(false, times, overlapped, offQueue);
    auto copied = exportThrough(true, copyTimes, overlapped, offQueue);
    EXPECT_FALSE(overlapped);
    EXPECT_FALSE(offQueue);
    ASSERT_EQ(times.size(), 24u);
    for (int k = 0; k < 24; ++k) EXPECT_NEAR(times[k], k / 30.0, 1e-6);
    // The copy path was asked for exactly the same times.
    EXPECT_EQ(copyTimes, times);

    auto source = fixtures::decodeVideo(in);
    ASSERT_EQ(out.frames.size(), 24u);
    ASSERT_EQ(copied.frames.size(), 24u);
    EXPECT_EQ(out.frames[0].width, c.outWidth);
    EXPECT_EQ(out.frames[0].height, c.outHeight);
    double unchangedLoss = 0, copiedLoss = 0;
    for (int k = 0; k < 24; ++k) {
      SCOPED_TRACE(k);
      EXPECT_NEAR(out.frameSeconds[k], k / 30.0, 1e-3);
      // The same picture either way, frame for frame.
      EXPECT_LT(frameDifference(out.frames[k], copied.frames[k]), 3);
      // Loss against the source only means something when the output's size and orientation match
      // it.
      if (c.outWidth == c.video.width && c.outHeight == c.video.height && c.video.rotation == 0) {
        unchangedLoss += frameDifference(out.frames[k], source.frames[k]);
        copiedLoss += frameDifference(copied.frames[k], source.frames[k]);
      }
    }
    // Spared the trip through RGBA, an unchanged frame loses less.
    if (unchangedLoss > 0) {
      EXPECT_LT(unchangedLoss, copiedLoss);
    }
  }
}

TEST(AssetExportSession, ASourceWhoseVideoGivesNoFrameFails) {
  auto dir = fixtures::scratchDirectory("export-noframes");
  // Two seconds of audio beside a video track whose sample tables were
  // emptied: the track is there, its frames are not.
  fixtures::writeTestVideo(dir / "in.mp4", TestVideo{.width = 64, .height = 48, .frameCount = 30});
  fixtures::patchBoxField(dir / "in.mp4", "stts", 8, 0);   // no time-to-sample entries
  fixtures::patchBoxField(dir / "in.mp4", "stsz", 12, 0);  // no sample sizes
  auto asset = openAsset(dir / "in.mp4");
  // The asset still loads with its video track present, so the failure must come during export.
  ASSERT_FALSE(asset->loadError());
  ASSERT_EQ(asset->tracks(AVMediaType::video).size(), 1u);
  // No samples, no frame rate: the time base is no rate.
  EXPECT_EQ(asset->tracks(AVMediaType::video)[0].nominalFrameRate, 0.0f);
  auto composition = std::make_shared<AVVideoComposition>(AVVideoComposition::propertiesOf(*asset));
  auto made = AssetExportSession::make(asset, urlOf(dir / "out.mp4"), settingsFor(composition));
  ASSERT_TRUE(made);
  Outcome outcome = exportAndWait(made.value());
  ASSERT_TRUE(outcome.error);
  ASSERT_TRUE(outcome.error->is<AVError>()) << outcome.error->localizedDescription();
  // The export fails while decoding, reports once and removes its file.
  EXPECT_EQ(outcome.error->as<AVError>()->code, AVError::Code::decodeFailed);
  EXPECT_EQ(outcome.reports, 1);
  EXPECT_FALSE(std::filesystem::exists(dir / "out.mp4"));
}

TEST(AssetExportSession, EveryFrameReachesTheOutputWhenTheContainerTimesAreUnusable) {
  auto dir = fixtures::scratchDirectory("export-timescale");
  TestVideo video{.width = 64, .height = 48, .framesPerSecond = 25, .frameCount = 25};
  struct Case {
    const char* name;
    const char* box;
    int occurrence;  // mdhd: 0 is the video track's, 1 the audio track's
  } cases[] = {{"movie timescale 0", "mvhd", 0}, {"video timescale 0", "mdhd", 0}, {"audio timescale 0", "mdhd", 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto in = dir / (std::string(c.box) + std::to_string(c.occurrence) + ".mp4");
    auto outPath = dir / (std::string(c.box) + std::to_string(c.occurrence) + "-out.mp4");
    fixtures::writeTestVideo(in, video);
    // Zeroes the field at offset 16 in the chosen box, the timescale the case names refer to.
    fixtures::patchBoxField(in, c.box, 16, 0, c.occurrence);
    auto asset = openAsset(in);
    // The asset tells the length and rate the file was made with.
    EXPECT_NEAR(asset->duration().seconds(), 1.0, 0.05);
    ASSERT_EQ(asset->tracks(AVMediaType::video).size(), 1u);
    EXPECT_NEAR(asset->tracks(AVMediaType::video)[0].nominalFrameRate, 25, 0.01);
    auto composition = std::make_shared<AVVideoComposition>(AVVideoComposition::propertiesOf(*asset));
    composition->renderSize = CGSize{64, 48};
    std::vector<double> asked;
    composition->compositor = [&asked](AVAsynchronousVideoCompositionRequest request, AVVideoCompositionFinish finish) {
      asked.push_back(request.compositionTime.seconds());
      finish(Result<VideoFrame>::success(request.sourceFrames.begin()->second));
    };
    auto made = AssetExportSession::make(asset, urlOf(outPath), settingsFor(composition));
    ASSERT_TRUE(made) << made.error().localizedDescription();
    Outcome outcome = exportAndWait(made.value());
    ASSERT_FALSE(outcome.error) << outcome.error->localizedDescription();
    EXPECT_EQ(asked.size(), 25u);
    // Strictly rising times mean no two frames collapsed onto the same time.
    for (size_t k = 1; k < asked.size(); ++k) EXPECT_GT(asked[k], asked[k - 1]);
    auto out = fixtures::decodeVideo(outPath);
    ASSERT_EQ(out.frames.size(), 25u);
    // Each frame in its place: the square moves on every frame.
    for (int k : {0, 12, 24})
      EXPECT_LT(fixtures::meanDistance(out.frames[k], fixtures::squareX(video, k) + 2, 18, 8, 8, fixtures::kSquare), 12)
          << k;
  }
}

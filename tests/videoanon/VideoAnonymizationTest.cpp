// Blurred copies of real MPEG-4 files, decoded again and compared with their
// source frame by frame.
#include <gtest/gtest.h>

#include <fstream>

#include "AnonymizationFixtures.hpp"
#include "Hazeon_SDK/HazeonError.hpp"
#include "Hazeon_SDK/VideoDetection.hpp"
#include "platform/image/CGImage.hpp"
#include "platform/image/UIImage.hpp"
#include "platform/ml/MLModel.hpp"
#include "platform/video/AVAsset.hpp"

using namespace anon_test;
using hazeon::DetectedElement;
using hazeon::VideoPredictionResult;
using Type = DetectedElement::DetectionType;

namespace {

class VideoAnonymization : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fixtures::scratchDirectory(::testing::UnitTest::GetInstance()->current_test_info()->name());
    source = dir / "in.mp4";
    writeTexturedVideo(source, texturedClip());
    // Set after the source is written: its export passes through here too.
    tmp = dir / "tmp";
    fs::create_directories(tmp);
    setenv("TMPDIR", tmp.c_str(), 1);
    algorithm = loadedAlgorithm();
  }

  hazeon::VideoHazeonAlgorithm& video() { return *algorithm->videoAlgorithm; }

  int64_t frameCount(const fs::path& path) const {
    return hazeon::videoFrameCount(platform::AVURLAsset(platform::URL(path.string()))).value().frameCount;
  }

  // The SDK's own detection of the source.
  VideoPredictionResult detected() {
    auto outcome = detect(video(), source);
    EXPECT_TRUE(*outcome);
    return outcome->value();
  }

  // Anonymizes the source and decodes the new file.
  fixtures::DecodedVideo anonymizedFrames(const VideoPredictionResult& result) {
    auto outcome = anonymize(video(), source, result);
    EXPECT_TRUE(*outcome) << outcome->error().localizedDescription();
    EXPECT_TRUE(outcome.returnedFirst);
    EXPECT_TRUE(outcome.onMainQueue);
    if (!*outcome) return {};
    const fs::path written = outcome->value().path();
    EXPECT_EQ(written.parent_path(), tmp);
    EXPECT_EQ(written.extension(), ".mp4");
    return fixtures::decodeVideo(written);
  }

  fs::path dir, source, tmp;
  std::shared_ptr<hazeon::HazeonAlgorithm> algorithm;
};

const TestVideo kClip = texturedClip();

// Where the square of frame k lies, away from the rounded corners of its layer.
PixelRect squareCentre(int k) { return centre(fixtures::squareRect(kClip, k), 8); }

// Blurred: most of the texture the source showed there is gone.
void expectBlurred(const fixtures::DecodedVideo& out, const fixtures::DecodedVideo& in, int k, const PixelRect& where) {
  SCOPED_TRACE(testing::Message() << "frame " << k << " at " << where.x << "," << where.y);
  EXPECT_LT(texture(out.frames[k], where), 0.5 * texture(in.frames[k], where));
}
void expectSharp(const fixtures::DecodedVideo& out, const fixtures::DecodedVideo& in, int k, const PixelRect& where) {
  SCOPED_TRACE(testing::Message() << "frame " << k << " at " << where.x << "," << where.y);
  EXPECT_GT(texture(out.frames[k], where), 0.8 * texture(in.frames[k], where));
  EXPECT_LT(difference(out.frames[k], in.frames[k], where), 12);
}

}  // namespace

TEST_F(VideoAnonymization, AResultForAnotherFrameCountIsRefusedAtOnceAndWritesNothing) {
  const int64_t count = frameCount(source);
  std::ofstream(dir / "notes.txt") << "no video here\n";
  struct Case {
    const char* name;
    fs::path path;
    int64_t frameNumber;
    bool incorrectVideo;
  } cases[] = {
      {"one frame more", source, count + 1, true},
      {"one frame less", source, count - 1, true},
      {"not a video", dir / "notes.txt", count, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto outcome = anonymize(video(), c.path, VideoPredictionResult({}, c.frameNumber));
    ASSERT_FALSE(*outcome);
    EXPECT_FALSE(outcome.returnedFirst);
    auto* error = outcome->error().as<hazeon::HazeonError>();
    if (c.incorrectVideo) {
      ASSERT_TRUE(error);
      EXPECT_EQ(error->kind(), hazeon::HazeonError::Case::incorrectVideo);
      EXPECT_EQ(outcome->error().localizedDescription(), "Cannot apply the prediction result on this video");
    } else {
      EXPECT_FALSE(error && error->kind() == hazeon::HazeonError::Case::incorrectVideo);
    }
  }
  // Two accepted runs at once, after the refused ones: the directory then holds
  // exactly their two files, so the refused calls started no export.
  auto first = std::async(std::launch::async, [&] { return anonymize(video(), source, VideoPredictionResult({}, count)); });
  auto second = anonymize(video(), source, VideoPredictionResult({}, count));
  auto firstOutcome = first.get();
  ASSERT_TRUE(*firstOutcome && *second);
  EXPECT_NE(firstOutcome->value().path(), second->value().path());
  auto files = filesIn(tmp);
  std::sort(files.begin(), files.end());
  std::vector<fs::path> expected = {firstOutcome->value().path(), second->value().path()};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(files, expected);
}

TEST_F(VideoAnonymization, TheSDKsOwnResultGivesABlurredCopyWithTheSourcesStreams) {
  struct Case {
    const char* name;
    bool withAudio;
  } cases[] = {{"with audio", true}, {"without audio", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    writeTexturedVideo(source, texturedClip(c.withAudio));
    const auto result = detected();
    ASSERT_EQ(result.frameNumber(), frameCount(source));

    // Every frame has an entry, so no model runs while anonymizing.
    const auto forwardBefore = platform::MLModel::totalForwardTime();
    const auto out = anonymizedFrames(result);
    EXPECT_EQ(platform::MLModel::totalForwardTime(), forwardBefore);

    const auto in = fixtures::decodeVideo(source);
    ASSERT_EQ(out.frames.size(), in.frames.size());
    int videoStreams = 0, audioStreams = 0;
    for (const auto& stream : out.streams) {
      if (stream.mediaType == "video") {
        ++videoStreams;
        EXPECT_EQ(stream.codec, "h264");
        EXPECT_EQ(stream.width, kClip.width);
        EXPECT_EQ(stream.height, kClip.height);
      } else if (stream.mediaType == "audio") {
        ++audioStreams;
        EXPECT_EQ(stream.codec, "aac");
        EXPECT_EQ(stream.channels, 2);
        EXPECT_EQ(stream.sampleRate, 44100);
      }
    }
    EXPECT_EQ(videoStreams, 1);
    EXPECT_EQ(audioStreams, c.withAudio ? 1 : 0);
    if (c.withAudio) {
      EXPECT_GT(fixtures::toneStrength(out.audio, out.audioSampleRate, 440), 0.3);
    }

    for (int k = 0; k < static_cast<int>(in.frames.size()); ++k) {
      expectBlurred(out, in, k, squareCentre(k));
      // The band above the square holds no element and is copied as it is.
      expectSharp(out, in, k, PixelRect{0, 0, kClip.width, 32});
    }
  }
}

TEST_F(VideoAnonymization, AnEmptyResultIsDetectedOnTheSpot) {
  const auto forwardBefore = platform::MLModel::totalForwardTime();
  const auto out = anonymizedFrames(VideoPredictionResult({}, frameCount(source)));
  EXPECT_GT(platform::MLModel::totalForwardTime(), forwardBefore);
  const auto in = fixtures::decodeVideo(source);
  ASSERT_EQ(out.frames.size(), in.frames.size());
  for (int k = 0; k < static_cast<int>(in.frames.size()); ++k) expectBlurred(out, in, k, squareCentre(k));
}

TEST_F(VideoAnonymization, EachFrameFollowsTheHostsEntry) {
  auto result = detected();
  auto& frames = result.frameResultDict;
  // Frame 2: the host cleared the entry; it is copied as it is.
  frames.at(2).detectedElements.clear();
  // Frame 4: the host moved the face to an empty spot of the background.
  const PixelRect moved{104, 2, 44, 30};
  for (auto& element : frames.at(4).detectedElements)
    if (element.objectType == Type::face) element.rect = platform::CGRect(moved.x, moved.y, moved.width, moved.height);
  // Frame 6: the host dropped the entry; the frame is detected again.
  frames.erase(6);
  // Frame 8: a face of no width is skipped, the one after it is still blurred.
  auto& eighth = frames.at(8).detectedElements;
  eighth.insert(eighth.begin(), DetectedElement(platform::CGRect(104, 2, 0, 30), Type::face, 0.9f, 8));

  const auto forwardBefore = platform::MLModel::totalForwardTime();
  const auto out = anonymizedFrames(result);
  EXPECT_GT(platform::MLModel::totalForwardTime(), forwardBefore);
  const auto in = fixtures::decodeVideo(source);
  ASSERT_EQ(out.frames.size(), in.frames.size());

  expectSharp(out, in, 2, PixelRect{0, 0, kClip.width, kClip.height});
  expectBlurred(out, in, 4, centre(moved, 9));
  expectSharp(out, in, 4, squareCentre(4));
  expectBlurred(out, in, 6, squareCentre(6));
  expectBlurred(out, in, 8, squareCentre(8));
  expectSharp(out, in, 8, centre(moved, 9));
  for (int k : {0, 1, 3, 5, 7, 9}) expectBlurred(out, in, k, squareCentre(k));
}

// Elements far larger than the frame, as a host asks to blur a whole
// picture or a band across it, blur what they cover.
TEST_F(VideoAnonymization, ElementsLargerThanTheFrameBlurWhatTheyCover) {
  auto result = detected();
  auto& frames = result.frameResultDict;
  const double w = kClip.width, h = kClip.height;
  const auto only = [](platform::CGRect rect, Type type, int k) {
    return std::vector<DetectedElement>{DetectedElement(rect, type, 0.9f, k)};
  };
  frames.at(3).detectedElements = only({w / 2 - 10000, h / 2 - 10000, 20000, 20000}, Type::face, 3);
  frames.at(5).detectedElements = only({w / 2 - 10000, 50, 20000, 20}, Type::plate, 5);
  frames.at(9).detectedElements.clear();

  const auto out = anonymizedFrames(result);
  const auto in = fixtures::decodeVideo(source);
  ASSERT_EQ(out.frames.size(), in.frames.size());
  const PixelRect whole{0, 0, kClip.width, kClip.height};
  expectBlurred(out, in, 3, centre(whole, 40));
  expectBlurred(out, in, 5, centre(PixelRect{0, 50, kClip.width, 20}, 4));
  expectSharp(out, in, 5, PixelRect{0, 0, kClip.width, 40});
  expectSharp(out, in, 9, whole);
}

// Faces walking into the picture: a face cut by the frame's edge hides the
// background's texture up to that edge as well as the same face inside the
// frame does at its middle.
TEST_F(VideoAnonymization, FacesCutByTheFramesEdgeAreBlurredUpToIt) {
  auto result = detected();
  auto& frames = result.frameResultDict;
  // Each on a frame of its own, away from the moving square and the plate.
  struct Case {
    const char* name;
    int frame;
    platform::CGRect face;
    PixelRect edgeBand;   // six pixels deep along the edge, within the face
    PixelRect innerBand;  // the same shape in the middle of the face inside the frame
  } cases[] = {
      {"left edge", 11, {-24, 4, 48, 48}, {0, 16, 6, 24}, {77, 16, 6, 24}},
      {"right edge", 12, {136, 4, 48, 48}, {154, 16, 6, 24}, {77, 16, 6, 24}},
      {"top edge", 13, {20, -24, 48, 48}, {32, 0, 24, 6}, {68, 25, 24, 6}},
      {"bottom edge", 14, {100, 96, 48, 48}, {112, 114, 24, 6}, {68, 25, 24, 6}},
  };
  constexpr int kInner = 16;
  const platform::CGRect inner{56, 4, 48, 48};
  for (const Case& c : cases) frames.at(c.frame).detectedElements = {DetectedElement(c.face, Type::face, 0.9f, c.frame)};
  frames.at(kInner).detectedElements = {DetectedElement(inner, Type::face, 0.9f, kInner)};

  const auto out = anonymizedFrames(result);
  const auto in = fixtures::decodeVideo(source);
  ASSERT_EQ(out.frames.size(), in.frames.size());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const double kept = texture(out.frames[c.frame], c.edgeBand) / texture(in.frames[c.frame], c.edgeBand);
    const double keptInside =
        texture(out.frames[kInner], c.innerBand) / texture(in.frames[kInner], c.innerBand);
    EXPECT_LE(kept, keptInside + 0.1) << "share of the texture kept at the edge; inside " << keptInside;
  }
}

// Small faces, listed by hand, hide the background under their middle in the
// written file, as large ones do.
TEST_F(VideoAnonymization, SmallElementsHideTheTextureUnderTheirMiddle) {
  auto result = detected();
  auto& frames = result.frameResultDict;
  // Above the moving square, each centred on a corner of the background's
  // cells so that its middle holds texture.
  constexpr int k = 2;
  const std::pair<const char*, platform::CGRect> cases[] = {
      {"8-pixel face", {20, 12, 8, 8}},
      {"12-pixel face", {50, 10, 12, 12}},
      {"16-pixel face", {80, 8, 16, 16}},
      {"20-pixel face", {118, 14, 20, 20}},
  };
  frames.at(k).detectedElements.clear();
  for (const auto& [name, rect] : cases) frames.at(k).detectedElements.emplace_back(rect, Type::face, 0.9f, k);

  const auto out = anonymizedFrames(result);
  const auto in = fixtures::decodeVideo(source);
  ASSERT_EQ(out.frames.size(), in.frames.size());
  for (const auto& [name, r] : cases) {
    SCOPED_TRACE(name);
    const PixelRect innerHalf = pixelRect({r.minX() + r.width() / 4, r.minY() + r.height() / 4, r.width() / 2,
                                           r.height() / 2});
    // How much of the difference between the light and the dark cells
    // there still shows.
    double sum[2] = {0, 0}, source[2] = {0, 0};
    int count[2] = {0, 0};
    for (int y = innerHalf.y; y < innerHalf.y + innerHalf.height; ++y) {
      for (int x = innerHalf.x; x < innerHalf.x + innerHalf.width; ++x) {
        const int light = in.frames[k].pixel(x, y)[1] > 120;
        sum[light] += out.frames[k].pixel(x, y)[1];
        source[light] += in.frames[k].pixel(x, y)[1];
        ++count[light];
      }
    }
    ASSERT_GT(count[0], 0);
    ASSERT_GT(count[1], 0);
    const double kept = (sum[1] / count[1] - sum[0] / count[0]) / (source[1] / count[1] - source[0] / count[0]);
    // Each kept a third or more of it before; what remains is the blurred
    // colour's own shading towards the lighter cells.
    EXPECT_LE(kept, 0.15);
  }
}

namespace {

// What every export of the SDK writes, whatever its source: H.264 in 4:2:0 at
// the render size (an odd side loses its last row or column), AAC stereo at
// 44.1 kHz and 128 kbit/s when the source has audio, the index first.
void expectExportFormat(const fixtures::DecodedVideo& out, const platform::CGSize& renderSize, bool withAudio) {
  int videoStreams = 0, audioStreams = 0;
  for (const auto& stream : out.streams) {
    if (stream.mediaType == "video") {
      ++videoStreams;
      EXPECT_EQ(stream.codec, "h264");
      EXPECT_EQ(stream.pixelFormat, "yuv420p");
      EXPECT_EQ(stream.width, static_cast<int>(renderSize.width) & ~1);
      EXPECT_EQ(stream.height, static_cast<int>(renderSize.height) & ~1);
    } else if (stream.mediaType == "audio") {
      ++audioStreams;
      EXPECT_EQ(stream.codec, "aac");
      EXPECT_EQ(stream.channels, 2);
      EXPECT_EQ(stream.sampleRate, 44100);
      // The file records the average rate the encoder reached: a tone comes
      // close to the 128 kbit/s asked for, a stretch of silence stays below.
      EXPECT_GT(stream.bitRate, 0.7 * 128000);
      EXPECT_LE(stream.bitRate, 1.05 * 128000);
    }
  }
  EXPECT_EQ(videoStreams, 1);
  EXPECT_EQ(audioStreams, withAudio ? 1 : 0);
  EXPECT_TRUE(out.indexAtFront);
}

// The movie header records a little more than the streams hold, up to the
// next whole frame, as in phone and camera files whose tracks start apart.
void lengthenMovieHeader(const fs::path& path) {
  double streamsEnd = 0;
  for (const auto& stream : fixtures::decodeVideo(path).streams)
    streamsEnd = std::max(streamsEnd, stream.startSeconds + stream.durationSeconds);
  const double rate = platform::AVURLAsset(platform::URL(path.string())).tracks().front().nominalFrameRate;
  const uint32_t timescale = fixtures::readBoxField(path, "mvhd", 16);
  const double movieEnd = (std::floor(streamsEnd * rate) + 1) / rate;
  fixtures::patchBoxField(path, "mvhd", 20, static_cast<uint32_t>(std::ceil(movieEnd * timescale)));
}

// The video track's own clock is 0 ticks a second.
void stopVideoClock(const fs::path& path) { fixtures::patchBoxField(path, "mdhd", 16, 0); }

}  // namespace

TEST_F(VideoAnonymization, BothRoadsTakeTheSDKsOwnResultAndWriteTheExportFormatForEveryShapeOfSource) {
  TestVideo base = kClip;
  base.frameCount = 16;
  auto shaped = [&](auto change) {
    TestVideo video = base;
    change(video);
    return video;
  };
  struct Case {
    const char* name;
    TestVideo video;
    platform::CGSize renderSize;
    void (*change)(const fs::path&) = nullptr;  // done to the written file
    // The shape of the written pixels, width : height: the source's, turned
    // with the frames; square where the source records none.
    std::pair<int, int> aspectRatio = {1, 1};
  } cases[] = {
      {"with audio", base, {160, 120}},
      {"without audio", shaped([](TestVideo& v) { v.toneHertz.clear(); }), {160, 120}},
      {"turned a quarter", shaped([](TestVideo& v) { v.rotation = 90; }), {120, 160}},
      {"odd-sized", shaped([](TestVideo& v) { v.width = 161, v.height = 121, v.videoCodec = "mpeg4"; }), {161, 121}},
      {"video 0.85 s after its audio", shaped([](TestVideo& v) { v.videoStartSeconds = 0.85; }), {160, 120}, lengthenMovieHeader},
      {"video 0.08 s after its audio", shaped([](TestVideo& v) { v.videoStartSeconds = 0.08; }), {160, 120}, lengthenMovieHeader},
      {"audio 0.48 s after the video", shaped([](TestVideo& v) { v.audioStartSeconds = 0.48; }), {160, 120}, lengthenMovieHeader},
      {"variable frame rate", shaped([](TestVideo& v) {
         double at = 0;
         for (int k = 0; k < v.frameCount; ++k, at += (k % 3 == 0 ? 0.1 : k % 3 == 1 ? 0.04 : 0.0667))
           v.frameSeconds.push_back(at);
       }),
       {160, 120},
       lengthenMovieHeader},
      {"video clock of timescale 0", base, {160, 120}, stopVideoClock},
      // Anamorphic PAL: 720 x 576 stored, shown 4:3 or 16:9 wide.
      {"720 x 576 shown 4:3", shaped([](TestVideo& v) { v.width = 720, v.height = 576, v.sampleAspectRatio = {16, 15}; }),
       {720, 576}, nullptr, {16, 15}},
      {"720 x 576 shown 16:9", shaped([](TestVideo& v) { v.width = 720, v.height = 576, v.sampleAspectRatio = {64, 45}; }),
       {720, 576}, nullptr, {64, 45}},
      // Turned upright, each pixel's sides swap.
      {"16:9 pixels turned a quarter", shaped([](TestVideo& v) { v.rotation = 90, v.sampleAspectRatio = {64, 45}; }),
       {120, 160}, nullptr, {45, 64}},
      // The container's record comes before the stream's, as FFmpeg's own tools read it.
      {"container and stream disagree", shaped([](TestVideo& v) {
         v.width = 720, v.height = 576, v.sampleAspectRatio = {64, 45}, v.containerAspectRatio = std::pair{16, 15};
       }),
       {720, 576}, nullptr, {16, 15}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = dir / (std::string(c.name) + ".mp4");
    fixtures::writeTestVideo(path, c.video);
    const bool withAudio = !c.video.toneHertz.empty();
    if (c.change) c.change(path);
    if (c.video.containerAspectRatio) {
      // The source says one thing in its container and another in its video stream.
      const auto in = fixtures::decodeVideo(path);
      ASSERT_EQ(in.streams[0].containerAspectRatio, *c.video.containerAspectRatio);
      ASSERT_EQ(in.frameAspectRatios.front(), c.video.sampleAspectRatio);
    }

    // Both timing modes count the same frames.
    using platform::AVURLAsset;
    const platform::URL url(path.string());
    auto precise = hazeon::videoFrameCount(AVURLAsset(url, {.preferPreciseDurationAndTiming = true}));
    auto estimated = hazeon::videoFrameCount(AVURLAsset(url, {.preferPreciseDurationAndTiming = false}));
    ASSERT_TRUE(precise && estimated);
    EXPECT_EQ(precise.value().frameCount, estimated.value().frameCount);

    ASSERT_TRUE(filesIn(tmp).empty());
    auto detectionFile = keepNextFile(tmp, dir / (std::string(c.name) + "-written"));
    auto detection = detect(video(), path);
    ASSERT_TRUE(*detection) << detection->error().localizedDescription();
    auto anonymized = anonymize(video(), path, detection->value());
    ASSERT_TRUE(*anonymized) << anonymized->error().localizedDescription();
    // The detection road's throw-away file, gone from the temporary
    // directory, and the anonymized one.
    const std::vector<fs::path> written = {detectionFile.get(), anonymized->value().path()};
    ASSERT_FALSE(written[0].empty());
    EXPECT_FALSE(fs::exists(tmp / written[0].filename()));

    for (const fs::path& file : written) {
      SCOPED_TRACE(file.filename());
      const auto out = fixtures::decodeVideo(file);
      expectExportFormat(out, c.renderSize, withAudio);
      // Every frame of the source is in the output.
      EXPECT_EQ(out.frames.size(), static_cast<size_t>(c.video.frameCount));
      // Shown as wide as the source: the container and the video stream
      // record the same shape of pixel.
      for (const auto& stream : out.streams) {
        if (stream.mediaType != "video") continue;
        EXPECT_EQ(stream.containerAspectRatio, c.aspectRatio);
      }
      EXPECT_EQ(out.frameAspectRatios, std::vector(out.frames.size(), c.aspectRatio));
    }
    // The elements stay in stored pixels, however wide the pixels are shown.
    if (c.video.sampleAspectRatio.first > 0 && c.video.rotation == 0) {
      const int k = c.video.frameCount / 2;
      const auto& elements = detection->value().frameResultDict.at(k).detectedElements;
      const auto face = std::find_if(elements.begin(), elements.end(),
                                     [](const DetectedElement& e) { return e.objectType == Type::face; });
      ASSERT_NE(face, elements.end());
      const PixelRect square = fixtures::squareRect(c.video, k);
      EXPECT_NEAR(face->rect.minX(), square.x, 3);
      EXPECT_NEAR(face->rect.minY(), square.y, 3);
      EXPECT_NEAR(face->rect.size.width, square.width, 3);
      EXPECT_NEAR(face->rect.size.height, square.height, 3);
    }
    fs::remove(anonymized->value().path());
  }
}

TEST_F(VideoAnonymization, FilesThatAreNoVideoFailOnBothRoadsAndWriteNothing) {
  // Photos with a face for the test models: a red square on grey.
  std::vector<uint8_t> rgba(160 * 120 * 4, 128);
  for (int y = 40; y < 80; ++y)
    for (int x = 60; x < 100; ++x) rgba[(y * 160 + x) * 4 + 1] = rgba[(y * 160 + x) * 4 + 2] = 0, rgba[(y * 160 + x) * 4] = 255;
  const platform::UIImage photo(platform::CGImage::make(160, 120, std::move(rgba)));
  auto writeBytes = [](const fs::path& path, const std::vector<uint8_t>& bytes) {
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  };
  writeBytes(dir / "photo.jpg", photo.jpegData(0.9).value());
  writeBytes(dir / "photo.png", photo.pngData().value());
  // A copy of the photo under a video's name: the bytes decide, not the name.
  fs::copy_file(dir / "photo.jpg", dir / "photo.mp4");

  // A video track whose sample tables were emptied, beside its audio.
  fixtures::writeTestVideo(dir / "empty-track.mp4", TestVideo{.width = 64, .height = 48, .frameCount = 30});
  fixtures::patchBoxField(dir / "empty-track.mp4", "stts", 8, 0);
  fixtures::patchBoxField(dir / "empty-track.mp4", "stsz", 12, 0);

  // A few kilobytes whose headers claim a billion seconds: the movie's, and
  // that of its first track, an audio track of fixed packet rate.
  fixtures::writeTestVideo(dir / "billion.mp4", TestVideo{.width = 64, .height = 48, .frameCount = 8, .audioFirst = true});
  for (const char* box : {"mvhd", "mdhd"}) {
    fixtures::patchBoxField(dir / "billion.mp4", box, 16, 1);           // one tick a second
    fixtures::patchBoxField(dir / "billion.mp4", box, 20, 1000000000);  // a billion ticks
  }

  for (const char* name : {"photo.jpg", "photo.png", "photo.mp4", "empty-track.mp4", "billion.mp4"}) {
    SCOPED_TRACE(name);
    const fs::path path = dir / name;
    auto detection = detect(video(), path);
    ASSERT_FALSE(*detection) << detection->value().frameNumber() << " frames";
    EXPECT_FALSE(detection->error().localizedDescription().empty());
    // Whatever frame count a result claims.
    for (int64_t frameNumber : {int64_t{0}, int64_t{1}, int64_t{30720}}) {
      auto anonymized = anonymize(video(), path, VideoPredictionResult({}, frameNumber));
      EXPECT_FALSE(*anonymized) << frameNumber;
    }
    EXPECT_TRUE(filesIn(tmp).empty());
  }
}

/*
 * Builds the textured test clip by exporting a plain fixture video through a composition that
 * redraws each frame, and supplies the measurements and call wrappers that the anonymization tests
 * share. Frames are drawn on the CPU by texturedFrame, indexed by composition time, and handed to
 * the GPU composition; the export's own file is then copied over the requested path. texture and
 * difference average per-channel absolute differences over a rectangle, which centre and pixelRect
 * build. detect, anonymize and the writer block through callAndWait until the SDK's completion has
 * run, and keepNextFile watches a directory from a task on the main queue.
 */
#include "AnonymizationFixtures.hpp"

#include <cmath>
#include <cstdlib>
#include <thread>

#include "Hazeon_SDK/VideoDetection.hpp"
#include "Hazeon_SDK/VideoExport.hpp"
#include "Patience.hpp"
#include "platform/dispatch/Dispatch.hpp"
#include "platform/gpu/GPUContext.hpp"
#include "platform/gpu/GPUVideoComposition.hpp"
#include "platform/video/AVAsset.hpp"

namespace anon_test {

namespace {

constexpr int kGroundCell = 8;  // cells of the background
constexpr int kDot = 6;         // side of the dot in the middle of the square
constexpr unsigned char kBlack[3] = {0, 0, 0}, kDark[3] = {40, 40, 40}, kLight[3] = {200, 200, 200};

// Half-open: the right and bottom edges lie outside, so a rect of zero width or height contains no
// pixel.
bool inside(const PixelRect& r, int x, int y) { return x >= r.x && x < r.x + r.width && y >= r.y && y < r.y + r.height; }

platform::VideoFrame texturedFrame(const TestVideo& video, int k) {
  platform::VideoFrame frame(video.width, video.height);
  const PixelRect square = fixtures::squareRect(video, k), plate = fixtures::plateRect(video);
  // The inset leaves a kDot-wide middle: a 40-pixel square gives (40 - 6) / 2 = 17 and a 6-pixel
  // dot; a 41-pixel square gives 17 and a 7-pixel dot.
  const PixelRect dot = centre(square, (square.width - kDot) / 2);
  for (int y = 0; y < video.height; ++y)
    for (int x = 0; x < video.width; ++x) {
      // Cells alternate by the parity of column plus row: pixel (0,0) lies in a dark cell, (8,0)
      // in a light one.
      const unsigned char* colour = ((x / kGroundCell + y / kGroundCell) % 2) ? kLight : kDark;
      // The order sets precedence: the dot over the square, the square over the plate, the plate
      // over the background; the plate is drawn only when the clip has a plate colour.
      if (inside(dot, x, y)) colour = kBlack;
      else if (inside(square, x, y)) colour = video.squareColour.data();
      else if (video.plateColour && inside(plate, x, y)) colour = video.plateColour->data();
      uint8_t* p = frame.pixel(x, y);
      p[0] = colour[0], p[1] = colour[1], p[2] = colour[2], p[3] = 255;
    }
  return frame;
}

}  // namespace

TestVideo texturedClip(bool withAudio) {
  TestVideo video{.width = 160, .height = 120, .framesPerSecond = 15, .frameCount = 20, .squareColour = kRed,
                  .plateColour = kBlue};
  // An empty tone list is how the tests tell a clip without audio.
  if (!withAudio) video.toneHertz.clear();
  return video;
}

// The fixture writer draws plain colours; the textured frames replace its own
// in an export through a composition, which keeps the timing and the audio.
void writeTexturedVideo(const fs::path& path, const TestVideo& video) {
  // The plain fixture sits beside the target with its extension replaced, so in.mp4 gets
  // in.plain.mp4.
  const fs::path plain = fs::path(path).replace_extension(".plain.mp4");
  fixtures::writeTestVideo(plain, video);
  auto asset = std::make_shared<const platform::AVURLAsset>(platform::URL(plain.string()));
  // The plain asset's frame rate turns each composition time back into a frame index, so the
  // redrawn square sits where the plain one did.
  const float rate = hazeon::videoFrameCount(*asset).value().rate;
  platform::GPUVideoComposition composition(
      asset, std::make_shared<const platform::GPUContext>(), platform::DispatchQueue::main(),
      [video, rate](const platform::GPUVideoCompositionRequest& request) {
        const int k = static_cast<int>(hazeon::compositionFrameIndex(request.compositionTime, rate).value());
        auto frame = texturedFrame(video, k);
        return platform::GPUImage::fromPixels(frame.width, frame.height, std::move(frame.rgba)).value();
      });
  // Blocks until the export completes; the export writes a file of its own, which is copied over
  // path and removed along with the plain fixture.
  auto written = callAndWait<platform::URL>([&](auto completion) {
    hazeon::exportAnonymized(asset, composition.makeAVVideoComposition(), completion);
  });
  ASSERT_TRUE(*written) << written->error().localizedDescription();
  // overwrite_existing lets a test rewrite its source in place, as the loop over the audio cases
  // does.
  fs::copy_file(written->value().path(), path, fs::copy_options::overwrite_existing);
  fs::remove(written->value().path());
  fs::remove(plain);
}

double texture(const platform::VideoFrame& frame, const PixelRect& rect) {
  double total = 0;
  int count = 0;
  // Stops one short of the right and bottom edges so each right and lower neighbour stays inside
  // the rect: a 2 x 2 rect measures one pixel and 6 differences.
  for (int y = rect.y; y + 1 < rect.y + rect.height; ++y)
    for (int x = rect.x; x + 1 < rect.x + rect.width; ++x) {
      const uint8_t *p = frame.pixel(x, y), *right = frame.pixel(x + 1, y), *below = frame.pixel(x, y + 1);
      for (int c = 0; c < 3; ++c) total += std::abs(p[c] - right[c]) + std::abs(p[c] - below[c]);
      count += 6;
    }
  // A rect less than two pixels wide or high gives no count and yields 0.
  return count ? total / count : 0;
}

double difference(const platform::VideoFrame& a, const platform::VideoFrame& b, const PixelRect& rect) {
  double total = 0;
  int count = 0;
  for (int y = rect.y; y < rect.y + rect.height; ++y)
    for (int x = rect.x; x < rect.x + rect.width; ++x) {
      // Only the three colour channels count; alpha is ignored.
      for (int c = 0; c < 3; ++c) total += std::abs(a.pixel(x, y)[c] - b.pixel(x, y)[c]);
      count += 3;
    }
  return count ? total / count : 0;
}

PixelRect centre(const PixelRect& rect, int inset) {
  // A rect {10,10,40,40} with inset 8 gives {18,18,24,24}; an inset over half a side leaves a
  // negative size, over which the measuring loops do not run.
  return {rect.x + inset, rect.y + inset, rect.width - 2 * inset, rect.height - 2 * inset};
}

PixelRect pixelRect(const platform::CGRect& rect) {
  // Rounds origin and size each on its own, half away from zero: minX 2.5 with width 3.5 gives x 3
  // and width 4.
  return {static_cast<int>(std::lround(rect.minX())), static_cast<int>(std::lround(rect.minY())),
          static_cast<int>(std::lround(rect.size.width)), static_cast<int>(std::lround(rect.size.height))};
}

std::shared_ptr<hazeon::HazeonAlgorithm> loadedAlgorithm() {
  auto algorithm = hazeon::HazeonAlgorithm::make({});
  // Both models load from the test models directory; a load error fails the test through the
  // completion rather than stopping it.
  for (const char* name : {"Hazeon_640", "Hazeon_1280"})
    algorithm->loadModel(platform::URL(HAZEON_TEST_MODELS, true), name,
                         [](std::optional<platform::Error> error) { EXPECT_FALSE(error); });
  return algorithm;
}

Outcome<hazeon::VideoPredictionResult> detect(hazeon::VideoHazeonAlgorithm& video, const fs::path& path) {
  // Going through callAndWait, the outcome also records whether the completion ran after the call
  // returned and on the main queue.
  return callAndWait<hazeon::VideoPredictionResult>(
      [&](auto completion) { video.detectObjects(platform::URL(path.string()), completion); });
}

Outcome<platform::URL> anonymize(hazeon::VideoHazeonAlgorithm& video, const fs::path& path,
                                 const hazeon::VideoPredictionResult& result) {
  return callAndWait<platform::URL>(
      [&](auto completion) { video.anonymizeVideo(platform::URL(path.string()), result, completion); });
}

std::vector<fs::path> filesIn(const fs::path& directory) {
  std::vector<fs::path> files;
  // Entries come in directory_iterator order, so callers sort before comparing.
  for (const auto& entry : fs::directory_iterator(directory)) files.push_back(entry.path());
  return files;
}

std::future<fs::path> keepNextFile(const fs::path& watched, const fs::path& keep) {
  fs::create_directories(keep);
  // The promise is shared with the task, which outlives this call.
  auto kept = std::make_shared<std::promise<fs::path>>();
  auto future = kept->get_future();
  // The task holds the main queue while it polls, so work that the export queues there waits until
  // the link exists.
  platform::DispatchQueue::main().async([watched, keep, kept] {
    const auto giveUp = std::chrono::steady_clock::now() + patience::scaled(std::chrono::seconds(60));
    while (std::chrono::steady_clock::now() < giveUp) {
      // Takes the first entry found and returns at once; the body never runs a second time.
      for (const auto& entry : fs::directory_iterator(watched)) {
        const fs::path link = keep / entry.path().filename();
        // A hard link shares the file's data, so the later bytes show through it and removing the
        // watched name leaves it readable.
        fs::create_hard_link(entry.path(), link);
        kept->set_value(link);
        return;
      }
      // Polls every millisecond until the scaled 60-second deadline.
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // An empty path tells the caller that nothing appeared in time.
    kept->set_value(fs::path());
  });
  return future;
}

}  // namespace anon_test

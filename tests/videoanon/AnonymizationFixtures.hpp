#pragma once
// Textured test videos for the anonymization tests, and what the tests measure
// on decoded frames.
//
// A blurred layer over a patch of one colour looks like the patch itself, so the
// frames here are textured: a grey checkerboard background and a moving red
// square (a face for the test models) with a black dot in its middle, beside a
// still blue plate. Blurring shows as texture that is gone: the dot fades into
// the square, the checkerboard into grey.

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <vector>

#include "Hazeon_SDK/HazeonAlgorithm.hpp"
#include "Hazeon_SDK/PredictionResult.hpp"
#include "Hazeon_SDK/VideoHazeonAlgorithm.hpp"
#include "MediaFixtures.hpp"
#include "Patience.hpp"
#include "platform/core/CGGeometry.hpp"
#include "platform/core/Result.hpp"
#include "platform/dispatch/Dispatch.hpp"
#include "platform/files/URL.hpp"
#include "platform/video/VideoFrame.hpp"

namespace anon_test {

namespace fs = std::filesystem;
using fixtures::PixelRect;
using fixtures::TestVideo;

inline constexpr std::array<unsigned char, 3> kRed = {255, 0, 0}, kBlue = {0, 0, 255};

// 160 x 120, 15 frames a second, 20 frames, a 440 Hz tone.
TestVideo texturedClip(bool withAudio = true);

// Writes `video` with a dot in its square, over a grey checkerboard.
void writeTexturedVideo(const fs::path& path, const TestVideo& video);

// How much fine texture a rectangle of a frame shows: the mean absolute
// difference of neighbouring pixels, over the three colour channels.
double texture(const platform::VideoFrame& frame, const PixelRect& rect);
// Mean absolute difference of two frames over a rectangle, colour channels only.
double difference(const platform::VideoFrame& a, const platform::VideoFrame& b, const PixelRect& rect);

// The middle of a rectangle, `inset` pixels in from each side: away from the
// rounded corners of a blur layer.
PixelRect centre(const PixelRect& rect, int inset);
PixelRect pixelRect(const platform::CGRect& rect);

// An algorithm with both test models loaded.
std::shared_ptr<hazeon::HazeonAlgorithm> loadedAlgorithm();

// What a completion saw.
template <class T>
struct Outcome {
  std::optional<platform::Result<T>> result;
  bool returnedFirst = false;  // the call had returned when the completion ran
  bool onMainQueue = false;
  const platform::Result<T>& operator*() const { return *result; }
  const platform::Result<T>* operator->() const { return &*result; }
};

// Calls `start` with a completion and waits for it.
template <class T, class Start>
Outcome<T> callAndWait(Start start) {
  auto done = std::make_shared<std::promise<Outcome<T>>>();
  auto future = done->get_future();
  auto returned = std::make_shared<std::atomic<bool>>(false);
  start([done, returned](platform::Result<T> result) {
    Outcome<T> outcome;
    outcome.returnedFirst = returned->load();
    outcome.onMainQueue = platform::isMainQueue();
    outcome.result = std::move(result);
    done->set_value(std::move(outcome));
  });
  returned->store(true);
  if (future.wait_for(patience::scaled(std::chrono::seconds(120))) != std::future_status::ready) {
    ADD_FAILURE() << "no completion";
    std::abort();
  }
  return future.get();
}

Outcome<hazeon::VideoPredictionResult> detect(hazeon::VideoHazeonAlgorithm& video, const fs::path& path);
Outcome<platform::URL> anonymize(hazeon::VideoHazeonAlgorithm& video, const fs::path& path,
                                 const hazeon::VideoPredictionResult& result);

// The files in a directory.
std::vector<fs::path> filesIn(const fs::path& directory);

// Gives the next file that appears in `watched` a second name (a hard link)
// in `keep`, so that its final bytes stay readable even when its writer
// removes it, as the detection road does with its throw-away file. It holds
// the main queue meanwhile: a road's export creates its file before it asks
// the main queue for the first frame, and the detection road removes the
// file on the main queue, so the link is made in time. Call it before
// starting the road.
std::future<fs::path> keepNextFile(const fs::path& watched, const fs::path& keep);

}  // namespace anon_test

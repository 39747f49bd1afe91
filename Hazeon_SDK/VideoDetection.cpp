#include "Hazeon_SDK/VideoDetection.hpp"

#include <cmath>
#include <iostream>

#include "platform/AVError.hpp"
#include "platform/FileManager.hpp"

namespace hazeon {

namespace {

// Whether a float holds a whole number that fits an int64_t.
bool fitsInteger(float value) {
  return std::isfinite(value) && value >= -9.2233715e18f && value < 9.2233715e18f;
}

}  // namespace

platform::Result<VideoTiming> videoFrameCount(const platform::AVURLAsset& asset) {
  using Timing = platform::Result<VideoTiming>;
  if (asset.tracks().empty()) {
    if (asset.loadError()) return Timing::failure(*asset.loadError());
    return Timing::failure(platform::AVError::make(platform::AVError::Code::fileFormatNotRecognized,
                                                   asset.url().path() + ": no tracks"));
  }
  const double seconds = asset.duration().seconds();
  const float rate = asset.tracks().front().nominalFrameRate;
  const float count = static_cast<float>(seconds) * rate;
  if (!fitsInteger(count)) {
    return Timing::failure(platform::AVError::make(platform::AVError::Code::fileFormatNotRecognized,
                                                   asset.url().path() + ": no frame count"));
  }
  return Timing::success(VideoTiming{rate, static_cast<int64_t>(count)});
}

std::optional<int64_t> compositionFrameIndex(const platform::CMTime& time, float rate) {
  const float q = static_cast<float>(time.timescale) / rate;
  const float r = static_cast<float>(time.value) / q + (-0.12f);
  const float index = std::roundf(r);
  if (!fitsInteger(index)) return std::nullopt;
  return static_cast<int64_t>(index);
}

bool isKeyFrame(int64_t frameIndex, int64_t numberOfFramesToSkip) {
  const int64_t period = numberOfFramesToSkip + 1;
  return period <= 1 || frameIndex % period == 0;
}

void finishDetection(platform::Result<platform::URL> exportResult, const DetectionRun& run) {
  if (!exportResult) {
    std::cout << exportResult.error().localizedDescription() << '\n' << std::flush;
    run.completion(platform::Result<VideoPredictionResult>::failure(exportResult.error()));
    return;
  }
  static const VideoHazeonAlgorithm::TrackChains noChains;
  auto results = run.videoAlgorithm->buildFrameResults(run.trackChains ? *run.trackChains : noChains, run.frameCount);
  try {
    platform::FileManager::defaultManager().removeItem(exportResult.value());
  } catch (...) {
    // The file is only a by-product of reading the video.
  }
  run.completion(platform::Result<VideoPredictionResult>::success(VideoPredictionResult(std::move(results), run.frameCount)));
}

}  // namespace hazeon

// Video anonymization speed with the shipped models: a 1 s, 30 frames/s,
// 1280 x 720 clip with audio, blurred from the SDK's own detection of it (no
// model runs) and from an empty result (every frame detected on the spot).
#include <benchmark/benchmark.h>

#include <future>

#include "Hazeon_SDK/HazeonAlgorithm.hpp"
#include "Hazeon_SDK/VideoHazeonAlgorithm.hpp"
#include "MediaFixtures.hpp"
#include "ShippedModels.hpp"

namespace {

// The algorithm is loaded on the first call only, through the function-local static, so model
// loading stays outside the timed loop and every later run reuses the same instance.
std::shared_ptr<hazeon::HazeonAlgorithm> shippedModels() {
  static std::shared_ptr<hazeon::HazeonAlgorithm> algorithm =
      bench::loadShippedModels(fixtures::scratchDirectory("video-anonymize-models"));
  return algorithm;
}

void BM_AnonymizeVideo(benchmark::State& state) {
  // Argument 1 replays the detection made below; argument 0 passes an empty frame map that keeps
  // only the detected frame count.
  const bool ownResult = state.range(0) != 0;
  auto dir = fixtures::scratchDirectory("video-anonymize");
  // TMPDIR is changed for the whole process, so any later code that reads it sees this scratch
  // directory.
  setenv("TMPDIR", dir.c_str(), 1);
  auto source = dir / "in.mp4";
  fixtures::writeTestVideo(source, fixtures::TestVideo{.width = 1280, .height = 720, .framesPerSecond = 30,
                                                       .frameCount = 30, .audioSampleRate = 44100,
                                                       .squareColour = {255, 0, 0}});
  auto video = shippedModels()->videoAlgorithm;
  const platform::URL url(source.string());
  // Detection runs once, before the timed loop, and the future blocks until the callback delivers
  // its result.
  std::promise<platform::Result<hazeon::VideoPredictionResult>> detected;
  video->detectObjects(url, [&](auto result) { detected.set_value(std::move(result)); });
  auto detection = detected.get_future().get();
  // A failed detection skips the benchmark entirely, since there is no result to anonymize.
  if (!detection) return state.SkipWithError(detection.error().localizedDescription().c_str());
  const hazeon::VideoPredictionResult result =
      ownResult ? detection.value() : hazeon::VideoPredictionResult({}, detection.value().frameNumber());
  for (auto _ : state) {
    std::promise<platform::Result<platform::URL>> done;
    video->anonymizeVideo(url, result, [&](auto written) { done.set_value(std::move(written)); });
    auto written = done.get_future().get();
    if (!written) return state.SkipWithError(written.error().localizedDescription().c_str());
    // The written file is deleted after each iteration so that output files do not pile up across
    // repetitions.
    std::filesystem::remove(written.value().path());
  }
  // kIsRate divides by the elapsed time, and each iteration covers 30 frames: one iteration of 0.5
  // s reports 60 frames/s.
  state.counters["frames/s"] = benchmark::Counter(30.0 * state.iterations(), benchmark::Counter::kIsRate);
}

}  // namespace

// Each repetition anonymizes exactly once, and the three repetitions are reported only as
// aggregates.
BENCHMARK(BM_AnonymizeVideo)
    ->ArgNames({"ownResult"})
    ->Arg(1)
    ->Arg(0)
    ->Iterations(1)
    ->Repetitions(3)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Video detection speed with the shipped models: a 2 s, 30 frames/s video read
// through the throw-away export, every frame detected on the main queue (the
// 640 model on every frame, the 1280 model on every second one).
#include <benchmark/benchmark.h>

#include <chrono>
#include <future>

#include "Hazeon_SDK/HazeonAlgorithm.hpp"
#include "Hazeon_SDK/VideoDetection.hpp"
#include "MediaFixtures.hpp"
#include "ShippedModels.hpp"
#include "platform/ml/MLModel.hpp"

namespace {

std::shared_ptr<hazeon::HazeonAlgorithm> shippedModels() {
  static std::shared_ptr<hazeon::HazeonAlgorithm> algorithm =
      bench::loadShippedModels(fixtures::scratchDirectory("video-detection-models"));
  return algorithm;
}

void BM_DetectVideo(benchmark::State& state) {
  const int width = static_cast<int>(state.range(0)), height = static_cast<int>(state.range(1));
  auto dir = fixtures::scratchDirectory("video-detection-" + std::to_string(width));
  setenv("TMPDIR", dir.c_str(), 1);
  auto source = dir / "in.mp4";
  fixtures::writeTestVideo(source, fixtures::TestVideo{.width = width, .height = height, .framesPerSecond = 30,
                                                       .frameCount = 60, .audioSampleRate = 44100});
  auto algorithm = shippedModels();
  const auto forwardBefore = platform::MLModel::totalForwardTime();
  const auto started = std::chrono::steady_clock::now();
  for (auto _ : state) {
    std::promise<platform::Result<hazeon::VideoPredictionResult>> done;
    algorithm->videoAlgorithm->detectObjects(
        platform::URL(source.string()),
        [&](platform::Result<hazeon::VideoPredictionResult> result) { done.set_value(std::move(result)); });
    auto result = done.get_future().get();
    if (!result) state.SkipWithError(result.error().localizedDescription().c_str());
  }
  state.counters["frames/s"] = benchmark::Counter(60.0 * state.iterations(), benchmark::Counter::kIsRate);
  // The share of the wall time spent inside network forwards.
  const double forward = std::chrono::duration<double>(platform::MLModel::totalForwardTime() - forwardBefore).count();
  state.counters["forward share"] = forward / std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
}

}  // namespace

BENCHMARK(BM_DetectVideo)
    ->ArgNames({"width", "height"})
    ->Args({640, 360})
    ->Args({1280, 720})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

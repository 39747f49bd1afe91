// Export speed: a 2 s, 30 frames/s source with a 440 Hz tone, re-encoded to
// H.264 + AAC, once through the GPU frame composition on the main queue
// (the path both video roads take) and once with a plain frame copy.
#include <benchmark/benchmark.h>

#include <future>

#include "MediaFixtures.hpp"
#include "platform/gpu/GPUVideoComposition.hpp"
#include "platform/video/AssetExportSession.hpp"

using namespace platform;

namespace {

std::filesystem::path sourceVideo(int width, int height) {
  // The cache is keyed by size. operator[] inserts an empty path on the first lookup, and the
  // empty check below treats that as "not written yet", so each size's video is written once per
  // process.
  static std::map<std::pair<int, int>, std::filesystem::path> made;
  auto& path = made[{width, height}];
  if (path.empty()) {
    auto dir = fixtures::scratchDirectory("video-export-" + std::to_string(width) + "x" + std::to_string(height));
    path = dir / "in.mp4";
    fixtures::writeTestVideo(path, fixtures::TestVideo{.width = width, .height = height, .framesPerSecond = 30,
                                                       .frameCount = 60, .audioSampleRate = 44100});
  }
  return path;
}

void exportOnce(const std::filesystem::path& source, bool throughGPU) {
  auto asset = std::make_shared<AVURLAsset>(URL(source.string()));
  std::shared_ptr<AVVideoComposition> composition;
  if (throughGPU) {
    // The handler passes each frame's source image through unchanged, so this case measures the
    // cost of the composition path rather than any filtering.
    GPUVideoComposition gpu(asset, std::make_shared<GPUContext>(), DispatchQueue::main(),
                            [](const GPUVideoCompositionRequest& request) { return *request.anySourceImage(); });
    composition = gpu.makeAVVideoComposition();
  } else {
    // In the plain-copy case, the composition is built from the asset's own properties alone.
    composition = std::make_shared<AVVideoComposition>(AVVideoComposition::propertiesOf(*asset));
  }
  ExportSettings settings;
  // The export size is taken from the composition's renderSize, so both cases encode at the size
  // the composition reports.
  settings.video.width = static_cast<int64_t>(composition->renderSize.width);
  settings.video.height = static_cast<int64_t>(composition->renderSize.height);
  settings.videoComposition = composition;
  auto output = source.parent_path() / "out.mp4";
  // A leftover output from the previous iteration is removed before the new export writes to the
  // same path.
  std::filesystem::remove(output);
  auto session = AssetExportSession::make(asset, URL(output.string()), settings);
  // Failures are raised as std::runtime_error carrying the error's description.
  if (!session) throw std::runtime_error(session.error().localizedDescription());
  std::promise<std::optional<Error>> done;
  session.value()->exportAsynchronously({}, [&](std::optional<Error> error) { done.set_value(error); });
  // The future blocks until the export callback fires, so each iteration times the complete
  // export.
  if (auto error = done.get_future().get()) throw std::runtime_error(error->localizedDescription());
}

void BM_Export(benchmark::State& state) {
  const int width = static_cast<int>(state.range(0)), height = static_cast<int>(state.range(1));
  const bool throughGPU = state.range(2) != 0;
  auto source = sourceVideo(width, height);
  for (auto _ : state) exportOnce(source, throughGPU);
  // Each export covers 60 frames: three iterations over 1.5 s report 120 frames/s.
  state.counters["frames/s"] = benchmark::Counter(60.0 * state.iterations(), benchmark::Counter::kIsRate);
}

}  // namespace

// The four cases cross two sizes with the plain copy (gpu 0) and the GPU composition (gpu 1).
BENCHMARK(BM_Export)
    ->ArgNames({"width", "height", "gpu"})
    ->Args({320, 240, 0})
    ->Args({320, 240, 1})
    ->Args({1280, 720, 0})
    ->Args({1280, 720, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Forward pass of the two shipped detection graphs (face and plate branches
// together), as the engine runs them: resources/Hazeon_640.zip and
// resources/Hazeon_1280.zip unpacked, loaded, and one prediction per iteration
// on a photograph-like input, with OpenCV running on 8 and on 2 threads
// (the argument; Debian's OpenCV ignores OPENCV_FOR_THREADS_NUM):
//   build/bin/bench_models
#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>
#include <string>

#include "ShippedModels.hpp"
#include "platform/files/FileManager.hpp"
#include "platform/gpu/GPUContext.hpp"
#include "platform/ml/MLModel.hpp"
#include "zip/Unzip.hpp"

namespace fs = std::filesystem;

namespace {

const fs::path kWork = fs::path(HAZEON_BINARY_DIR) / "bench-models";

std::shared_ptr<platform::MLModel> loadShipped(const std::string& name) {
  const fs::path archive = fs::path(HAZEON_SOURCE_DIR) / "resources" / (name + ".zip");
  const fs::path into = kWork / name;
  fs::remove_all(into);
  zip::unzipItem(platform::FileManager::defaultManager(), platform::URL::fileURL(archive.string()),
                 platform::URL::fileURL(into.string()));
  return platform::MLModel::load(into / (name + ".mlmodelc"));
}

void forward(benchmark::State& state, const std::string& name) {
  auto model = loadShipped(name);
  auto input = bench::photographLikeInput(model->inputSize());
  // The image facility's thread count is OpenCV's, which the network runtime shares.
  platform::GPUContext::setThreadCount(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(model->prediction(input));
  platform::GPUContext::setThreadCount(0);
  state.SetLabel(name + ", " + std::to_string(state.range(0)) + " threads");
}

void BM_models_forward640(benchmark::State& state) { forward(state, "Hazeon_640"); }
void BM_models_forward1280(benchmark::State& state) { forward(state, "Hazeon_1280"); }

BENCHMARK(BM_models_forward640)
    ->Arg(8)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3)->Repetitions(10)->ReportAggregatesOnly(true);
BENCHMARK(BM_models_forward1280)
    ->Arg(8)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2)->Repetitions(8)->ReportAggregatesOnly(true);

}  // namespace

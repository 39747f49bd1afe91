// Still-image detection and blurring through the facade, with the models that
// resources/ ships. Each benchmark reports, per iteration, the time spent in the
// two model forwards (forward_ms) and everything else (other_ms, other_pct).
//
//   build/bin/bench_image_pipeline --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>
#include <random>

#include "Hazeon_SDK/Hazeon.hpp"
#include "Hazeon_SDK/HazeonAlgorithm.hpp"
#include "Hazeon_SDK/HazeonInternals.hpp"
#include "Hazeon_SDK/ImageHazeonAlgorithm.hpp"
#include "Hazeon_SDK/UIImageExtension.hpp"
#include "platform/image/CGImage.hpp"
#include "platform/image/PhotoAlbum.hpp"
#include "platform/ml/MLModel.hpp"

namespace {

using platform::UIImage;

hazeon::Hazeon& sdk() {
  static hazeon::Hazeon* loaded = [] {
    // Extract the models and keep the blur masks inside the build tree.
    setenv("XDG_DATA_HOME", HAZEON_BINARY_DIR "/bench-data", 1);
    platform::PhotoAlbum::setDirectory("");
    auto* s = new hazeon::Hazeon();
    std::promise<std::optional<platform::Error>> done;
    s->loadModels([&](std::optional<platform::Error> error) { done.set_value(error); });
    if (auto error = done.get_future().get()) {
      fprintf(stderr, "cannot load the models: %s\n", error->localizedDescription().c_str());
      std::exit(1);
    }
    return s;
  }();
  return *loaded;
}

// A textured photo-like picture with a few coloured patches spread over it.
UIImage picture(int width, int height) {
  std::vector<uint8_t> rgba(size_t(width) * height * 4);
  std::mt19937 random(1);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      uint8_t* p = &rgba[(size_t(y) * width + x) * 4];
      uint8_t v = uint8_t(96 + ((x / 7 + y / 5) % 3) * 20 + (random() & 15));
      p[0] = v, p[1] = uint8_t(v + 10), p[2] = uint8_t(v - 10), p[3] = 255;
    }
  auto patch = [&](int x0, int y0, int w, int h, uint8_t r, uint8_t g, uint8_t b) {
    for (int y = y0; y < y0 + h; ++y)
      for (int x = x0; x < x0 + w; ++x) {
        uint8_t* p = &rgba[(size_t(y) * width + x) * 4];
        p[0] = r, p[1] = g, p[2] = b;
      }
  };
  patch(width / 8, height / 6, width / 10, width / 10, 255, 0, 0);
  patch(width / 2, height / 2, width / 6, width / 30, 0, 0, 255);
  return UIImage(platform::CGImage::make(width, height, std::move(rgba)));
}

// Runs `job` once per iteration and reports the time of the model forwards
// apart from everything else. `job` returns an error text, or empty.
template <class Job>
void measure(benchmark::State& state, Job job) {
  std::chrono::nanoseconds forward{0}, total{0};
  for (auto _ : state) {
    auto forwardBefore = platform::MLModel::totalForwardTime();
    auto start = std::chrono::steady_clock::now();
    std::string error = job();
    total += std::chrono::steady_clock::now() - start;
    forward += platform::MLModel::totalForwardTime() - forwardBefore;
    if (!error.empty()) return state.SkipWithError(error.c_str());
  }
  const double n = double(state.iterations());
  const double forwardMs = std::chrono::duration<double, std::milli>(forward).count() / n;
  const double totalMs = std::chrono::duration<double, std::milli>(total).count() / n;
  state.counters["forward_ms"] = forwardMs;
  state.counters["other_ms"] = totalMs - forwardMs;
  state.counters["other_pct"] = totalMs > 0 ? 100 * (totalMs - forwardMs) / totalMs : 0;
}

void BM_DetectObjectsSync(benchmark::State& state) {
  auto& facade = sdk();
  UIImage image = picture(int(state.range(0)), int(state.range(1)));
  measure(state, [&]() -> std::string {
    auto result = facade.detectObjectsSync(image);
    return result ? "" : result.error().localizedDescription();
  });
}

// A face and a plate where picture() paints its patches.
hazeon::ImagePredictionResult twoElements(int w, int h) {
  return {{hazeon::DetectedElement(platform::CGRect(w / 8.0, h / 6.0, w / 10.0, w / 10.0),
                                   hazeon::DetectedElement::DetectionType::face, 0.9f),
           hazeon::DetectedElement(platform::CGRect(w / 2.0, h / 2.0, w / 6.0, w / 30.0),
                                   hazeon::DetectedElement::DetectionType::plate, 0.9f)}};
}

// Blurring a face and a plate (the shipped detectors find nothing in the synthetic picture).
void BM_AnonymizeSync(benchmark::State& state) {
  auto& facade = sdk();
  const int w = int(state.range(0)), h = int(state.range(1));
  UIImage image = picture(w, h);
  const auto elements = twoElements(w, h);
  measure(state, [&]() -> std::string {
    auto result = facade.anonymizeSync(image, elements);
    return result ? "" : result.error().localizedDescription();
  });
}

// The whole job on one photo: detection, then blurring of what was found.
void BM_DetectAndAnonymize(benchmark::State& state) {
  auto& facade = sdk();
  UIImage image = picture(int(state.range(0)), int(state.range(1)));
  measure(state, [&]() -> std::string {
    auto detected = facade.detectObjectsSync(image);
    if (!detected) return detected.error().localizedDescription();
    auto result = facade.anonymizeSync(image, detected.value());
    return result ? "" : result.error().localizedDescription();
  });
}

// The masked variable blur alone, under a mask with two elements.
void BM_MaskedVariableBlur(benchmark::State& state) {
  const int w = int(state.range(0)), h = int(state.range(1));
  UIImage image = picture(w, h);
  auto mask = hazeon::ImageHazeonAlgorithm::makeMask(image.size(), twoElements(w, h).detectedElements);
  auto blurredMask = hazeon::gaussianBlurred(*mask, 4);
  for (auto _ : state) {
    auto result = hazeon::maskedVariableBlur(image, *blurredMask, 14);
    benchmark::DoNotOptimize(result);
  }
}

// Predictions of one model from several threads at once: each borrows a
// network of its own from the model's pool (arg 0), against all of them taking
// turns on one lock (arg 1), as a single shared network would need.
void BM_ConcurrentForward640(benchmark::State& state) {
  static std::shared_ptr<hazeon::Hazeon_640> model = hazeon::HazeonInternals::hazeonAlgorithm(sdk())->lowResModel();
  static std::mutex turns;
  auto canvas = hazeon::fitToModelInput(picture(1920, 1080), {640, 640});
  const auto& bitmap = canvas->cgImage();
  auto value = platform::MLFeatureValue::image(bitmap->data(), bitmap->width(), bitmap->height(), bitmap->bytesPerRow(),
                                               640, 640, platform::kCVPixelFormatType_32ARGB);
  hazeon::Hazeon_640Input input(value.imageBufferValue());
  for (auto _ : state) {
    if (state.range(0)) {
      std::lock_guard lock(turns);
      benchmark::DoNotOptimize(model->prediction(input, {}));
    } else {
      benchmark::DoNotOptimize(model->prediction(input, {}));
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ConcurrentForward640)->Arg(0)->Arg(1)->Threads(1)->Threads(4)->Unit(benchmark::kMillisecond)->UseRealTime();

#define SIZES ->Args({1920, 1080})->Args({4000, 3000})->Unit(benchmark::kMillisecond)->UseRealTime()
BENCHMARK(BM_DetectObjectsSync) SIZES;
BENCHMARK(BM_AnonymizeSync) SIZES;
BENCHMARK(BM_DetectAndAnonymize) SIZES;
BENCHMARK(BM_MaskedVariableBlur) SIZES;

}  // namespace

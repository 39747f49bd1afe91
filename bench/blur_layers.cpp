// Blur layers of one video frame and their compositing over it, rendered into
// an output frame: the per-frame work of video anonymization besides decoding
// and encoding.
//
//   bench_blur_layers --benchmark_repetitions=10 --benchmark_report_aggregates_only=true

#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

#include "Hazeon_SDK/VideoHazeonAlgorithm.hpp"

namespace {

constexpr int frameWidth = 1920;
constexpr int frameHeight = 1080;

platform::GPUImage makeFrame() {
  // Noise over a gradient, so that blurring has real work to do.
  std::mt19937 random(7);
  std::vector<uint8_t> pixels(static_cast<size_t>(frameWidth) * frameHeight * 4);
  for (int y = 0; y < frameHeight; ++y) {
    for (int x = 0; x < frameWidth; ++x) {
      uint8_t* p = &pixels[(static_cast<size_t>(y) * frameWidth + x) * 4];
      p[0] = static_cast<uint8_t>(x * 255 / frameWidth);
      p[1] = static_cast<uint8_t>(random() & 0xff);
      p[2] = static_cast<uint8_t>(y * 255 / frameHeight);
      p[3] = 255;
    }
  }
  return *platform::GPUImage::fromPixels(frameWidth, frameHeight, pixels.data(), frameWidth * 4);
}

using hazeon::DetectedElement;
using Type = DetectedElement::DetectionType;

// Faces from 24 to 420 pixels and plates from 60 to 300 pixels wide.
std::vector<DetectedElement> mixedElements() {
  const struct {
    double x, y, w, h;
    Type type;
  } boxes[] = {{100, 100, 420, 460, Type::face}, {700, 150, 260, 300, Type::face}, {1200, 80, 140, 160, Type::face},
               {1500, 400, 80, 90, Type::face},  {300, 700, 48, 56, Type::face},   {900, 600, 24, 28, Type::face},
               {1000, 900, 300, 70, Type::plate}, {1500, 800, 160, 40, Type::plate}, {400, 950, 60, 15, Type::plate},
               {1800, 1000, 200, 50, Type::plate}};  // the last one reaches past the frame
  std::vector<DetectedElement> elements;
  for (const auto& b : boxes) elements.emplace_back(platform::CGRect{b.x, b.y, b.w, b.h}, b.type, 0.9f, 0);
  return elements;
}

// Small faces and plates spread over the frame, 20 to 60 pixels wide.
std::vector<DetectedElement> smallElements() {
  std::vector<DetectedElement> elements;
  for (int i = 0; i < 50; ++i) {
    const bool face = i % 3 != 0;
    const double w = 20 + (i * 7) % 41;
    const double h = face ? w * 1.15 : w / 4;
    elements.emplace_back(platform::CGRect{37.0 * i + 10, (i * 211) % 1000 + 20.0, w, h},
                          face ? Type::face : Type::plate, 0.9f, 0);
  }
  return elements;
}

void blurLayersOverFrame(benchmark::State& state, const std::vector<DetectedElement>& elements) {
  platform::GPUContext::setThreadCount(static_cast<int>(state.range(0)));
  const hazeon::VideoHazeonAlgorithm algorithm({}, hazeon::HazeonConfiguration{});
  const platform::GPUImage frame = makeFrame();
  platform::GPULayerCompositingFilter compositing;
  std::vector<uint8_t> output(static_cast<size_t>(frameWidth) * frameHeight * 4);
  for (auto _ : state) {
    compositing.inputBackgroundImage = frame;
    compositing.layers = algorithm.makeBlurLayers(elements, frame);
    const platform::GPUImage composited = *compositing.outputImage();
    if (!algorithm.renderContext->render(composited, output.data(), frameWidth * 4, platform::PixelOrder::rgba,
                                         platform::AlphaStorage::premultiplied)) {
      state.SkipWithError("render failed");
      break;
    }
    benchmark::DoNotOptimize(output.data());
  }
  state.counters["layers"] = static_cast<double>(compositing.layers.size());
  platform::GPUContext::setThreadCount(0);
}

// One face centred on the frame, of the side given, up to many times the frame.
std::vector<DetectedElement> centredFace(double side) {
  return {DetectedElement(platform::CGRect{frameWidth / 2 - side / 2, frameHeight / 2 - side / 2, side, side},
                          Type::face, 0.9f, 0)};
}

// One 160-pixel face in the middle of the frame (0) or cut in half by its left edge (1).
std::vector<DetectedElement> faceInsideOrCut(bool cut) {
  constexpr double side = 160;
  const double x = cut ? -side / 2 : frameWidth / 2 - side / 2;
  return {DetectedElement(platform::CGRect{x, frameHeight / 2 - side / 2, side, side}, Type::face, 0.9f, 0)};
}

void BM_TenMixedElements(benchmark::State& state) { blurLayersOverFrame(state, mixedElements()); }
void BM_OneFaceOfSide(benchmark::State& state) {
  blurLayersOverFrame(state, centredFace(static_cast<double>(state.range(1))));
}
void BM_OneFaceCutByTheEdge(benchmark::State& state) { blurLayersOverFrame(state, faceInsideOrCut(state.range(1) != 0)); }
void BM_FiftySmallElements(benchmark::State& state) { blurLayersOverFrame(state, smallElements()); }

}  // namespace

BENCHMARK(BM_TenMixedElements)->ArgName("threads")->Arg(8)->Arg(2)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FiftySmallElements)->ArgName("threads")->Arg(8)->Arg(2)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_OneFaceOfSide)->ArgNames({"threads", "side"})->ArgsProduct({{2}, {120, 2000, 8192, 20000}})
    ->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_OneFaceCutByTheEdge)->ArgNames({"threads", "cut"})->ArgsProduct({{2}, {0, 1}})
    ->Unit(benchmark::kMillisecond)->UseRealTime();

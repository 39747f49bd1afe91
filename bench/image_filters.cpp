// The still-image blurs at 12 megapixels (4000 x 3000): the Gaussian blur of
// the mask and the masked variable blur of the photo.
//   build/bin/bench_image_filters --benchmark_repetitions=7 --benchmark_report_aggregates_only
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

#include "platform/image/CIImage.hpp"
#include "platform/image/GraphicsContext.hpp"
#include "platform/image/ImageFilters.hpp"

using namespace platform;

namespace {

constexpr int kWidth = 4000, kHeight = 3000;

// A photo-like picture: smooth gradients under fine noise.
const CIImage& photo() {
  static const CIImage image = [] {
    std::vector<std::uint8_t> rgba(std::size_t(kWidth) * kHeight * 4);
    std::mt19937 random(7);
    for (int y = 0; y < kHeight; ++y)
      for (int x = 0; x < kWidth; ++x) {
        std::uint8_t* p = &rgba[(std::size_t(y) * kWidth + x) * 4];
        int noise = int(random() % 41) - 20;
        p[0] = std::uint8_t(std::clamp(x * 255 / kWidth + noise, 0, 255));
        p[1] = std::uint8_t(std::clamp(y * 255 / kHeight + noise, 0, 255));
        p[2] = std::uint8_t(std::clamp(128 + noise, 0, 255));
        p[3] = 255;
      }
    return CIImage(CGImage::make(kWidth, kHeight, std::move(rgba)));
  }();
  return image;
}

// `white`: the whole mask white (every pixel blurred at the full radius), else
// a dozen faces and plates, softened as the anonymization road softens them.
CIImage makeMask(bool white) {
  auto context = GraphicsContext::make({double(kWidth), double(kHeight)}, true);
  context->setFillColor(UIColor::white());
  if (white) {
    context->fill(CGRect(0, 0, kWidth, kHeight));
  } else {
    for (int i = 0; i < 12; ++i) {
      CGRect rect(200 + (i % 4) * 900, 300 + (i / 4) * 900, 150 + 40 * i, 200 + 30 * i);
      if (i % 3 == 2) context->fillRoundedRect(rect, rect.height() / 2);
      else context->fillEllipse(rect);
    }
  }
  CIImage sharp(context->makeImage());
  CIImage soft = gaussianBlur(sharp, 4);
  return CIImage(CIContext().createCGImage(soft, sharp.extent()));
}

const CIImage& mask(bool white) {
  static const CIImage faces = makeMask(false), everything = makeMask(true);
  return white ? everything : faces;
}

void BM_MaskedVariableBlur(benchmark::State& state) {
  const CIImage& source = photo();
  const CIImage& m = mask(state.range(1) != 0);
  const double radius = double(state.range(0));
  CIContext context;
  for (auto _ : state) {
    CGImagePtr out = context.createCGImage(maskedVariableBlur(source, m, radius), source.extent());
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_MaskedVariableBlur)
    ->ArgNames({"radius", "whiteMask"})
    ->Args({11, 0})->Args({25, 0})->Args({11, 1})->Args({25, 1})->Args({4, 1})
    ->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();

void BM_GaussianBlur(benchmark::State& state) {
  const CIImage& source = photo();
  const double radius = double(state.range(0));
  CIContext context;
  for (auto _ : state) {
    CGImagePtr out = context.createCGImage(gaussianBlur(source, radius), source.extent());
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_GaussianBlur)->ArgName("radius")->Arg(4)->Arg(20)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();

// The mask's own blur as the anonymization road runs it: from a drawn mask
// (not opaque after the blur) through premultiplication and back.
void BM_MaskSoftening(benchmark::State& state) {
  auto context = GraphicsContext::make({double(kWidth), double(kHeight)}, false);
  context->setFillColor(UIColor::black());
  context->fill(CGRect(0, 0, kWidth, kHeight));
  context->setFillColor(UIColor::white());
  context->fillEllipse(CGRect(1000, 1000, 600, 800));
  UIImage drawn = context->makeImage();
  CIContext render;
  for (auto _ : state) {
    CIImage sharp(drawn);
    CGImagePtr out = render.createCGImage(gaussianBlur(sharp, 4), sharp.extent());
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_MaskSoftening)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();

}  // namespace

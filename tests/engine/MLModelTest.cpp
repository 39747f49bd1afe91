// The neural-network runtime over real ONNX graphs made by tools/make_test_models.py.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "platform/ml/MLModel.hpp"

namespace fs = std::filesystem;
using namespace platform;

namespace {

// This directory holds the compiled model directories and the broken variants that the tests below
// load.
const fs::path kModels = fs::path(HAZEON_ENGINE_FIXTURES) / "models";

struct Rgba {
  int width, height;
  std::vector<uint8_t> bytes;
  // The bytes are laid out as RGBA, 4 per pixel, starting as opaque black: only every fourth byte,
  // the alpha, is set to 255.
  Rgba(int w, int h) : width(w), height(h), bytes(size_t(w) * h * 4, 0) {
    for (size_t i = 3; i < bytes.size(); i += 4) bytes[i] = 255;
  }
  // `fill` does no bounds checking, so callers keep patches inside the bitmap. It writes only the
  // RGB bytes and leaves alpha at 255. For example, pixel (100, 50) of a 1280-wide bitmap starts
  // at byte (50·1280+100)·4 = 256400.
  void fill(int x0, int y0, int w, int h, uint8_t r, uint8_t g, uint8_t b) {
    for (int y = y0; y < y0 + h; ++y)
      for (int x = x0; x < x0 + w; ++x) {
        uint8_t* p = &bytes[(size_t(y) * width + x) * 4];
        p[0] = r, p[1] = g, p[2] = b;
      }
  }
  MLFeatureValue value(int size) const {
    // The row stride is `width·4`, and the bitmap is resampled into a `size`×`size` ARGB buffer.
    return MLFeatureValue::image(bytes.data(), width, height, size_t(width) * 4, size, size, kCVPixelFormatType_32ARGB);
  }
};

std::shared_ptr<MLMultiArray> predict(const MLModel& model, const MLFeatureValue& image) {
  MLDictionaryFeatureProvider input({{"image", image}});
  auto output = model.prediction(input, MLPredictionOptions{});
  // The detection table is read from output "816". If it is missing, the failure is flagged and
  // `nullptr` is returned, so callers can assert on it.
  auto value = output->featureValue("816");
  EXPECT_TRUE(value);
  return value ? value->multiArrayValue() : nullptr;
}

std::vector<float> row(const MLMultiArray& a, int r) {
  return std::vector<float>(a.dataPointer() + 7 * r, a.dataPointer() + 7 * r + 7);
}

}  // namespace

TEST(MLModel, LoadsACompiledModelAndFindsTheColouredPatchesExactly) {
  auto model = MLModel::load(kModels / "Hazeon_1280.mlmodelc",
                             MLModelConfiguration{MLComputeUnits::cpuAndGPU, false});
  EXPECT_EQ(model->inputSize(), 1280);
  EXPECT_EQ(model->configuration().computeUnits, MLComputeUnits::cpuAndGPU);

  Rgba image(1280, 1280);
  image.fill(100, 50, 40, 60, 255, 0, 0);    // face
  image.fill(300, 200, 120, 30, 0, 0, 255);  // plate
  auto out = predict(*model, image.value(1280));
  ASSERT_TRUE(out);
  // The shape is {1, 4, 7} in row-major order: strides 28 = 4·7, then 7, then 1.
  ASSERT_EQ(out->shape(), (std::vector<int64_t>{1, 4, 7}));
  EXPECT_EQ(out->strides(), (std::vector<int64_t>{28, 7, 1}));
  // The first four columns are centre x, centre y, width and height: (100+40/2, 50+60/2) = (120,
  // 80) for the red patch, and (300+60, 200+15) = (360, 215) for the blue one. The last two
  // columns favour the face in row 0 and the plate in row 1.
  EXPECT_EQ(row(*out, 0), (std::vector<float>{120, 80, 40, 60, 0.9f, 0.9f, 0.1f}));
  EXPECT_EQ(row(*out, 1), (std::vector<float>{360, 215, 120, 30, 0.85f, 0.1f, 0.85f}));
  EXPECT_EQ(row(*out, 2)[4], 0.0f);  // no magenta
  EXPECT_EQ(row(*out, 3)[4], 0.0f);  // no green
}

TEST(MLModel, ImageFeatureValueResamplesTheWholeBitmapToARGB) {
  Rgba image(200, 100);
  image.fill(0, 0, 100, 100, 255, 0, 0);
  image.fill(100, 0, 100, 100, 0, 0, 255);
  // The whole 200×100 bitmap is stretched to 50×50 without keeping its aspect ratio. The left half
  // therefore stays red and the right half blue.
  auto value = image.value(50);
  ASSERT_EQ(value.type(), MLFeatureType::image);
  auto buffer = value.imageBufferValue();
  ASSERT_TRUE(buffer);
  EXPECT_EQ(buffer->width(), 50);
  EXPECT_EQ(buffer->height(), 50);
  EXPECT_EQ(buffer->pixelFormatType(), kCVPixelFormatType_32ARGB);
  // The two samples are taken at row 25, pixels 5 and 45, four bytes each. In ARGB order they read
  // as A, R, G, B.
  const uint8_t* left = buffer->baseAddress() + 25 * buffer->bytesPerRow() + 5 * 4;
  const uint8_t* right = buffer->baseAddress() + 25 * buffer->bytesPerRow() + 45 * 4;
  EXPECT_EQ((std::vector<int>{left[0], left[1], left[2], left[3]}), (std::vector<int>{255, 255, 0, 0}));
  EXPECT_EQ((std::vector<int>{right[0], right[1], right[2], right[3]}), (std::vector<int>{255, 0, 0, 255}));
  EXPECT_FALSE(value.multiArrayValue());

  // A pixel format other than ARGB is refused, and so is a bitmap of zero width.
  EXPECT_THROW(MLFeatureValue::image(image.bytes.data(), 200, 100, 800, 50, 50, 1111970369 /* BGRA */), MLModelError);
  EXPECT_THROW(MLFeatureValue::image(image.bytes.data(), 0, 100, 800, 50, 50, kCVPixelFormatType_32ARGB), MLModelError);
}

TEST(MLModel, RefusesDirectoriesThatHoldNoUsableModel) {
  const std::pair<fs::path, const char*> cases[] = {
      {kModels / "nowhere.mlmodelc", "No compiled model"},
      {kModels / "no_graph" / "Hazeon_640.mlmodelc", "no model.onnx"},
      {kModels / "no_metadata" / "Hazeon_640.mlmodelc", "no metadata.json"},
      {kModels / "bad_graph" / "Hazeon_640.mlmodelc", "cannot be read"},
      {kModels / "mismatch" / "Hazeon_640.mlmodelc", "does not take a 1280 x 1280 image"},
  };
  for (const auto& [dir, text] : cases) {
    // `ADD_FAILURE` is reached only if `load` returns normally. Otherwise the error's localized
    // description must contain the phrase listed for that directory.
    try {
      MLModel::load(dir);
      ADD_FAILURE() << dir << " was loaded";
    } catch (const MLModelError& e) {
      EXPECT_NE(localizedDescription(e).find(text), std::string::npos) << localizedDescription(e);
    }
  }
}

TEST(MLModel, PredictionRefusesAnInputOfTheWrongKind) {
  auto model = MLModel::load(kModels / "Hazeon_640.mlmodelc");
  Rgba image(64, 64);
  // Three inputs are refused: one with no "image" feature, one at 320 while this model takes 640,
  // and one whose value is a multi-array.
  const std::pair<MLDictionaryFeatureProvider, const char*> cases[] = {
      {MLDictionaryFeatureProvider({}), "no feature \"image\""},
      {MLDictionaryFeatureProvider({{"image", image.value(320)}}), "320 x 320"},
      {MLDictionaryFeatureProvider({{"image", MLFeatureValue(std::make_shared<MLMultiArray>(
                                                  std::vector<int64_t>{1}, std::vector<float>{0}))}}),
       "not an image"},
  };
  for (const auto& [input, text] : cases) {
    try {
      model->prediction(input);
      ADD_FAILURE() << "prediction ran";
    } catch (const MLModelError& e) {
      EXPECT_NE(e.message.find(text), std::string::npos) << e.message;
    }
  }
}

TEST(MLModel, PredictionsFromManyThreadsAtOnceGiveEachTheirOwnAnswer) {
  auto model = MLModel::load(kModels / "Hazeon_640.mlmodelc");
  constexpr int kThreads = 8;
  constexpr int kRepeats = 5;
  // This is thread t's expected row. For t = 3, the patch at (130, 110) of size 22×24 gives centre
  // (141, 122), width 22 and height 24.
  auto expected = [](int t) {
    return std::vector<float>{10 + 40 * t + (16 + 2 * t) / 2.0f, 20 + 30 * t + 12.0f, float(16 + 2 * t), 24, 0.8f,
                              0.8f, 0.1f};
  };
  // Each thread writes only its own slot, and the slots are read only after every thread has
  // joined.
  std::vector<int> right(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      Rgba image(640, 640);
      // Every patch stays inside the 640 canvas. The last one, for t = 7, spans x 290–320 and y
      // 230–254.
      image.fill(10 + 40 * t, 20 + 30 * t, 16 + 2 * t, 24, 255, 0, 0);
      for (int repeat = 0; repeat < kRepeats; ++repeat) {
        auto out = predict(*model, image.value(640));
        if (out && row(*out, 0) == expected(t)) ++right[t];
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(right[t], kRepeats) << "thread " << t;
}

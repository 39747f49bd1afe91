#pragma once
// The neural-network runtime: compiled models, feature values and predictions.
//
// A compiled model is a directory holding `model.onnx` (input "image", float32
// [1, 3, S, S], RGB planes of 0..255; outputs float32 tensors) and
// `metadata.json` with at least {"inputSize": S}. Predictions run on OpenCV's
// dnn module and may be called from several threads at once.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

namespace platform {

using OSType = uint32_t;
// Four bytes per pixel: alpha, red, green, blue.
inline constexpr OSType kCVPixelFormatType_32ARGB = 32;

// The runtime's errors. Thrown by loading, by making feature values and by predictions.
struct MLModelError {
  enum class Code { generic = 0, featureType = 1, io = 3, customLayer = 4, customModel = 5, update = 6, parameters = 7, modelDecryption = 8 };
  Code code = Code::generic;
  std::string message;
};
std::string localizedDescription(const MLModelError& error);

// A bitmap in one fixed pixel format, rows packed without padding.
class CVPixelBuffer {
 public:
  CVPixelBuffer(int width, int height, OSType pixelFormatType);
  int width() const { return width_; }
  int height() const { return height_; }
  OSType pixelFormatType() const { return format_; }
  size_t bytesPerRow() const { return static_cast<size_t>(width_) * 4; }
  uint8_t* baseAddress() { return bytes_.data(); }
  const uint8_t* baseAddress() const { return bytes_.data(); }

 private:
  int width_;
  int height_;
  OSType format_;
  std::vector<uint8_t> bytes_;
};

// A dense float32 array with a shape, stored in row-major order.
class MLMultiArray {
 public:
  MLMultiArray(std::vector<int64_t> shape, std::vector<float> values);
  const std::vector<int64_t>& shape() const { return shape_; }
  std::vector<int64_t> strides() const;
  int64_t count() const { return static_cast<int64_t>(values_.size()); }
  const float* dataPointer() const { return values_.data(); }
  float* dataPointer() { return values_.data(); }

 private:
  std::vector<int64_t> shape_;
  std::vector<float> values_;
};

enum class MLFeatureType { invalid = 0, image = 4, multiArray = 5 };

class MLFeatureValue {
 public:
  explicit MLFeatureValue(std::shared_ptr<CVPixelBuffer> pixelBuffer);
  explicit MLFeatureValue(std::shared_ptr<MLMultiArray> multiArray);

  // An image value of pixelsWide x pixelsHigh in the given pixel format, made
  // by resampling the whole 8-bit RGBA bitmap to that size. Only 32-bit ARGB
  // is offered. Throws MLModelError.
  static MLFeatureValue image(const uint8_t* rgba, int width, int height, size_t bytesPerRow, int pixelsWide,
                              int pixelsHigh, OSType pixelFormatType);

  MLFeatureType type() const;
  // Null when the value is of another type.
  std::shared_ptr<CVPixelBuffer> imageBufferValue() const;
  std::shared_ptr<MLMultiArray> multiArrayValue() const;

 private:
  std::variant<std::shared_ptr<CVPixelBuffer>, std::shared_ptr<MLMultiArray>> value_;
};

// Hands named feature values to the runtime, or receives them from it.
class MLFeatureProvider {
 public:
  virtual ~MLFeatureProvider() = default;
  virtual std::set<std::string> featureNames() const = 0;
  virtual std::optional<MLFeatureValue> featureValue(const std::string& featureName) const = 0;
};

class MLDictionaryFeatureProvider : public MLFeatureProvider {
 public:
  explicit MLDictionaryFeatureProvider(std::map<std::string, MLFeatureValue> values) : values_(std::move(values)) {}
  std::set<std::string> featureNames() const override;
  std::optional<MLFeatureValue> featureValue(const std::string& featureName) const override;

 private:
  std::map<std::string, MLFeatureValue> values_;
};

struct MLPredictionOptions {};

enum class MLComputeUnits { cpuOnly = 0, cpuAndGPU = 1, all = 2 };

struct MLModelConfiguration {
  MLComputeUnits computeUnits = MLComputeUnits::all;
  bool allowLowPrecisionAccumulationOnGPU = false;
};

class MLModel {
 public:
  // Opens the compiled model directory. Refuses a directory whose graph or
  // metadata is missing, unreadable, or whose graph does not take an image of
  // the described size and give outputs. Throws MLModelError.
  static std::shared_ptr<MLModel> load(const std::filesystem::path& contentsOf,
                                       const MLModelConfiguration& configuration = {});

  ~MLModel();
  MLModel(const MLModel&) = delete;
  MLModel& operator=(const MLModel&) = delete;

  // Runs the network on the input's image feature "image", a pixel buffer of
  // inputSize x inputSize in 32-bit ARGB. Safe to call from several threads at
  // once. Throws MLModelError.
  std::shared_ptr<MLFeatureProvider> prediction(const MLFeatureProvider& input,
                                                const MLPredictionOptions& options = {}) const;

  int inputSize() const;
  const MLModelConfiguration& configuration() const;

  // Time spent inside network forwards by every model of the process, for
  // measuring where the time of a pipeline goes.
  static std::chrono::nanoseconds totalForwardTime();

  struct Impl;

 private:
  explicit MLModel(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform

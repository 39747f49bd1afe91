#pragma once
// The three small classes that drive one detection model: an input that offers
// the model its image, the model itself, and an output that reads the model's
// results on demand. `Hazeon_640` and `Hazeon_1280` (and `Hazeon_960`, which is
// never loaded) are these classes for their input size.

#include <memory>
#include <optional>
#include <set>
#include <string>

#include "platform/ml/MLModel.hpp"

namespace hazeon {

// The model's one input feature, "image": a square pixel buffer of the
// model's input size in 32-bit ARGB.
class HazeonModelInput : public platform::MLFeatureProvider {
 public:
  explicit HazeonModelInput(std::shared_ptr<platform::CVPixelBuffer> image) : image(std::move(image)) {}

  std::set<std::string> featureNames() const override { return {"image"}; }
  std::optional<platform::MLFeatureValue> featureValue(const std::string& featureName) const override;

  std::shared_ptr<platform::CVPixelBuffer> image;
};

// What one prediction returned. Only "816", the table of raw detection boxes,
// is read; the other outputs of the network are offered as they come.
class HazeonModelOutput : public platform::MLFeatureProvider {
 public:
  explicit HazeonModelOutput(std::shared_ptr<const platform::MLFeatureProvider> provider)
      : provider(std::move(provider)) {}

  std::set<std::string> featureNames() const override { return provider->featureNames(); }
  std::optional<platform::MLFeatureValue> featureValue(const std::string& featureName) const override {
    return provider->featureValue(featureName);
  }

  // The multi-array of the output of that name, read once and then kept; null
  // when the result has no such multi-array.
  std::shared_ptr<platform::MLMultiArray> _816() const { return cached(_816_, "816"); }
  std::shared_ptr<platform::MLMultiArray> _721() const { return cached(_721_, "721"); }
  std::shared_ptr<platform::MLMultiArray> _756() const { return cached(_756_, "756"); }
  std::shared_ptr<platform::MLMultiArray> _791() const { return cached(_791_, "791"); }

  const std::shared_ptr<const platform::MLFeatureProvider> provider;

 private:
  using Cache = std::optional<std::shared_ptr<platform::MLMultiArray>>;
  // An output is made, read and dropped on one thread, so the caches take no lock.
  std::shared_ptr<platform::MLMultiArray> cached(Cache& cache, const char* name) const;
  mutable Cache _816_, _721_, _756_, _791_;
};

// A loaded model of one input size. Predictions may run from several threads at once.
template <int InputSize>
class HazeonModel {
 public:
  using Input = HazeonModelInput;
  using Output = HazeonModelOutput;
  static constexpr int inputSize = InputSize;

  explicit HazeonModel(std::shared_ptr<platform::MLModel> model) : model(std::move(model)) {}

  // Throws platform::MLModelError, the runtime's error, unchanged.
  std::shared_ptr<Output> prediction(const Input& input, const platform::MLPredictionOptions& options) const {
    return std::make_shared<Output>(model->prediction(input, options));
  }

  const std::shared_ptr<platform::MLModel> model;
};

}  // namespace hazeon

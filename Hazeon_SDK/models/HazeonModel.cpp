/*
 * Offers the model its one "image" input and reads named multi-array outputs lazily, each looked
 * up in the wrapped provider once.
 */
#include "Hazeon_SDK/models/HazeonModel.hpp"

namespace hazeon {

std::optional<platform::MLFeatureValue> HazeonModelInput::featureValue(const std::string& featureName) const {
  if (featureName != "image") return std::nullopt;
  return platform::MLFeatureValue(image);
}

// A missing feature is cached as null, so a failed lookup is not repeated either.
std::shared_ptr<platform::MLMultiArray> HazeonModelOutput::cached(Cache& cache, const char* name) const {
  if (!cache) {
    auto value = provider->featureValue(name);
    cache = value ? value->multiArrayValue() : nullptr;
  }
  return *cache;
}

}  // namespace hazeon

#pragma once
// The detection model with a 960 x 960 input. No model is ever loaded into it
// and no operation uses it, so it has no prediction.
#include <memory>
#include <utility>

#include "Hazeon_SDK/models/HazeonModel.hpp"

namespace hazeon {

using Hazeon_960Input = HazeonModelInput;
using Hazeon_960Output = HazeonModelOutput;

class Hazeon_960 {
 public:
  using Input = Hazeon_960Input;
  using Output = Hazeon_960Output;
  static constexpr int inputSize = 960;

  explicit Hazeon_960(std::shared_ptr<platform::MLModel> model) : model(std::move(model)) {}

  const std::shared_ptr<platform::MLModel> model;
};

}  // namespace hazeon

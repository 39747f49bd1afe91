#pragma once
// The detection model with a 1280 x 1280 input.
#include "Hazeon_SDK/models/HazeonModel.hpp"

namespace hazeon {

using Hazeon_1280Input = HazeonModelInput;
using Hazeon_1280Output = HazeonModelOutput;
using Hazeon_1280 = HazeonModel<1280>;

}  // namespace hazeon

#pragma once
// The detection model with a 640 x 640 input.
#include "Hazeon_SDK/models/HazeonModel.hpp"

namespace hazeon {

using Hazeon_640Input = HazeonModelInput;
using Hazeon_640Output = HazeonModelOutput;
using Hazeon_640 = HazeonModel<640>;

}  // namespace hazeon

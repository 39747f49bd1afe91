#pragma once
// Detection results read back from the JSON that `detect` and `detect-video`
// print, after a person has checked and edited them. Each reader prints one
// line naming what is wrong with the file and returns none when it cannot be
// used.

#include <optional>
#include <string>

#include "Hazeon_SDK/PredictionResult.hpp"

namespace hazeon_cli {

// An array of elements {x, y, width, height, type, confidence}.
std::optional<hazeon::ImagePredictionResult> readImageResult(const std::string& path);

// {"frameNumber": N, "frames": {"0": [elements with frameIndex], ...}}.
std::optional<hazeon::VideoPredictionResult> readVideoResult(const std::string& path);

}  // namespace hazeon_cli

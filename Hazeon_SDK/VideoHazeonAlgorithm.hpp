#pragma once
#include <memory>

#include "Hazeon_SDK/HazeonConfiguration.hpp"
#include "platform/GPUContext.hpp"

namespace hazeon {

class HazeonAlgorithm;

// Detection, tracking and blurring of video files. Made and owned by a
// HazeonAlgorithm, which it reaches through a weak back-reference.
class VideoHazeonAlgorithm {
 public:
  VideoHazeonAlgorithm(std::weak_ptr<HazeonAlgorithm> hazeonAlgorithm, HazeonConfiguration configuration);

  // Empty once the owning algorithm is gone.
  std::weak_ptr<HazeonAlgorithm> hazeonAlgorithm;
  HazeonConfiguration configuration;
  // One processing context serves every frame of every video, on both the
  // detection and the anonymization road.
  const std::shared_ptr<const platform::GPUContext> renderContext;
};

}  // namespace hazeon

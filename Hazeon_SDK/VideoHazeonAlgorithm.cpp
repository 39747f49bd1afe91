/*
 * Builds the video algorithm with a weak link to its owner and a copy of the configuration. It
 * also makes one new GPU context, which every frame later renders through.
 */
#include "Hazeon_SDK/VideoHazeonAlgorithm.hpp"

namespace hazeon {

VideoHazeonAlgorithm::VideoHazeonAlgorithm(std::weak_ptr<HazeonAlgorithm> hazeonAlgorithm,
                                           HazeonConfiguration configuration)
    : hazeonAlgorithm(std::move(hazeonAlgorithm)),
      configuration(configuration),
      renderContext(std::make_shared<const platform::GPUContext>()) {}

}  // namespace hazeon

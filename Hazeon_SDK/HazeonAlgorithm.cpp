/*
 * Builds the root algorithm and its two back-referencing sub-algorithms, stores the two loaded
 * models behind one mutex, and converts raw model boxes to rectangles. Loading opens a compiled
 * model from the given directory, picks the low- or high-resolution slot by a fragment of its
 * name, and calls the completion once before returning.
 */
#include "Hazeon_SDK/HazeonAlgorithm.hpp"

#include "Hazeon_SDK/HazeonError.hpp"
#include "Hazeon_SDK/ImageHazeonAlgorithm.hpp"
#include "Hazeon_SDK/VideoHazeonAlgorithm.hpp"

namespace hazeon {

std::shared_ptr<HazeonAlgorithm> HazeonAlgorithm::make(const HazeonConfiguration& configuration) {
  // Plain new because the constructor is private and make_shared could not reach it.
  std::shared_ptr<HazeonAlgorithm> algorithm(new HazeonAlgorithm());
  // The root exists before both sub-algorithms so that each can receive the shared pointer back to
  // it.
  algorithm->videoAlgorithm = std::make_shared<VideoHazeonAlgorithm>(algorithm, configuration);
  algorithm->imageAlgorithm = std::make_shared<ImageHazeonAlgorithm>(algorithm, configuration);
  algorithm->configuration = configuration;
  return algorithm;
}

std::shared_ptr<Hazeon_640> HazeonAlgorithm::lowResModel() const {
  std::lock_guard lock(modelsMutex_);
  return lowResModel_;
}

std::shared_ptr<Hazeon_1280> HazeonAlgorithm::highResModel() const {
  std::lock_guard lock(modelsMutex_);
  return highResModel_;
}

void HazeonAlgorithm::loadModel(const platform::URL& from, const std::string& name, const LoadCompletion& completion) {
  platform::URL location = from.appendingPathComponent(name + ".mlmodelc");
  platform::MLModelConfiguration configuration;
  configuration.allowLowPrecisionAccumulationOnGPU = false;
  configuration.computeUnits = platform::MLComputeUnits::cpuAndGPU;

  // Why a model could not be opened is not passed on: the caller learns only
  // that loading failed.
  auto open = [&]() -> std::shared_ptr<platform::MLModel> {
    try {
      return platform::MLModel::load(location.path(), configuration);
    } catch (const platform::MLModelError&) {
      return nullptr;
    }
  };
  // A name holding both fragments whose 640 open fails is tried again as 1280; a name with neither
  // fragment, or a failed open, reports failedToLoadModel.
  if (name.find("_640") != std::string::npos) {
    if (auto model = open()) {
      auto loaded = std::make_shared<Hazeon_640>(std::move(model));
      {
        std::lock_guard lock(modelsMutex_);
        // A model it replaces is released after the lock is let go.
        lowResModel_.swap(loaded);
      }
      if (completion) completion(std::nullopt);
      return;
    }
  }
  if (name.find("_1280") != std::string::npos) {
    if (auto model = open()) {
      auto loaded = std::make_shared<Hazeon_1280>(std::move(model));
      {
        std::lock_guard lock(modelsMutex_);
        highResModel_.swap(loaded);
      }
      if (completion) completion(std::nullopt);
      return;
    }
  }
  if (completion) completion(HazeonError::failedToLoadModel());
}

void HazeonAlgorithm::reportLoadFailure(const platform::Error&, const LoadCompletion& completion) {
  if (completion) completion(HazeonError::failedToLoadModel());
}

float HazeonAlgorithm::coverageRate() const {
  // Without a configuration the default struct's rate, 0.3, applies.
  return configuration ? configuration->postProcessCoverageRate : HazeonConfiguration{}.postProcessCoverageRate;
}

platform::CGRect boxRect(const RawDetectionBox& box) {
  // Centre and size to top left: box (100, 50, 20, 10) gives origin (90, 45), size 20 by 10.
  float left = box[0] - box[2] * 0.5f;
  float top = box[1] - box[3] * 0.5f;
  return platform::CGRect(left, top, box[2], box[3]);
}

}  // namespace hazeon

#include "Hazeon_SDK/Hazeon.hpp"

#include "Hazeon_SDK/HazeonAlgorithm.hpp"
#include "Hazeon_SDK/ImageHazeonAlgorithm.hpp"
#include "platform/Dispatch.hpp"

namespace hazeon {

using platform::Result;
using platform::UIImage;

std::shared_ptr<HazeonAlgorithm> Hazeon::State::current() const {
  std::lock_guard lock(mutex_);
  return algorithm_;
}

void Hazeon::State::replace(std::shared_ptr<HazeonAlgorithm> next) {
  std::shared_ptr<HazeonAlgorithm> previous;
  {
    std::lock_guard lock(mutex_);
    previous = std::exchange(algorithm_, std::move(next));
  }
  // The previous algorithm goes here, outside the lock (unless work under way still holds it).
}

Hazeon::Hazeon() : state_(std::make_shared<State>()) {}
Hazeon::~Hazeon() = default;

std::shared_ptr<HazeonAlgorithm> Hazeon::hazeonAlgorithm() const { return state_->current(); }

std::optional<platform::Error> Hazeon::checkModelsLoaded(const std::shared_ptr<HazeonAlgorithm>& algorithm) {
  if (algorithm && algorithm->lowResModel() && algorithm->highResModel()) return std::nullopt;
  return HazeonError::modelNotLoaded();
}

namespace {

// Runs `operation` with a completion that stores its one result, waits for
// it, and returns the result.
template <class T, class Operation>
Result<T> waitForResult(Operation operation) {
  platform::DispatchGroup group;
  auto slot = std::make_shared<std::optional<Result<T>>>();
  group.enter();
  operation([group, slot](Result<T> result) {
    *slot = std::move(result);
    group.leave();
  });
  group.wait();
  return std::move(**slot);
}

}  // namespace

void Hazeon::detectObjectsAsync(const UIImage& sourceImage, Completion<ImagePredictionResult> completion) {
  // Held until the completion has run, whatever a reload does meanwhile.
  auto algorithm = state_->current();
  if (auto error = checkModelsLoaded(algorithm)) return completion(Result<ImagePredictionResult>::failure(*error));
  algorithm->imageAlgorithm->detectObjects(sourceImage, completion);
}

Result<ImagePredictionResult> Hazeon::detectObjectsSync(const UIImage& sourceImage) {
  if (auto error = checkModelsLoaded(state_->current())) return Result<ImagePredictionResult>::failure(*error);
  return waitForResult<ImagePredictionResult>(
      [&](Completion<ImagePredictionResult> storeResultAndLeave) { detectObjectsAsync(sourceImage, storeResultAndLeave); });
}

void Hazeon::anonymizeAsync(const UIImage& sourceImage, const ImagePredictionResult& predictionResult,
                            Completion<UIImage> completion) {
  auto algorithm = state_->current();
  if (auto error = checkModelsLoaded(algorithm)) return completion(Result<UIImage>::failure(*error));
  algorithm->imageAlgorithm->anonymize(sourceImage, predictionResult, completion);
}

Result<UIImage> Hazeon::anonymizeSync(const UIImage& sourceImage, const ImagePredictionResult& predictionResult) {
  if (auto error = checkModelsLoaded(state_->current())) return Result<UIImage>::failure(*error);
  return waitForResult<UIImage>([&](Completion<UIImage> storeResultAndLeave) {
    anonymizeAsync(sourceImage, predictionResult, storeResultAndLeave);
  });
}

}  // namespace hazeon

/*
 * Implements the facade's image and video operations on top of a shared, mutex-guarded holder of
 * the current algorithm. Each call reads the current algorithm once, checks that both models (and,
 * for video, the file) are present, and hands the work to the image or video algorithm with the
 * caller's completion. The blocking forms repeat the check, then run the completion form and wait
 * on a dispatch group for its single result. Video completions are wrapped so that they keep the
 * algorithm alive until they run, even if a reload replaces it meanwhile.
 */
#include "Hazeon_SDK/Hazeon.hpp"

#include "Hazeon_SDK/HazeonAlgorithm.hpp"
#include "Hazeon_SDK/HazeonInternals.hpp"
#include "Hazeon_SDK/ImageHazeonAlgorithm.hpp"
#include "Hazeon_SDK/VideoHazeonAlgorithm.hpp"
#include "platform/dispatch/Dispatch.hpp"
#include "platform/files/FileManager.hpp"

namespace hazeon {

using platform::Result;
using platform::UIImage;
using platform::URL;

// Returns a copy of the pointer taken under the lock, so the caller holds its own reference that a
// later replace cannot release.
std::shared_ptr<HazeonAlgorithm> HazeonState::current() const {
  std::lock_guard lock(mutex_);
  return algorithm_;
}

void HazeonState::replace(std::shared_ptr<HazeonAlgorithm> next) {
  // Declared outside the locked block so that the old algorithm's reference outlives the guard.
  std::shared_ptr<HazeonAlgorithm> previous;
  {
    std::lock_guard lock(mutex_);
    previous = std::exchange(algorithm_, std::move(next));
  }
  // The previous algorithm goes here, outside the lock (unless work under way still holds it).
}

Hazeon::Hazeon() : state_(std::make_shared<HazeonState>()) {}
Hazeon::~Hazeon() = default;

// An absent algorithm, as before the first load, also fails here, so callers need not check it for
// null before dereferencing it.
std::optional<platform::Error> Hazeon::checkModelsLoaded(const std::shared_ptr<HazeonAlgorithm>& algorithm) {
  if (algorithm && algorithm->lowResModel() && algorithm->highResModel()) return std::nullopt;
  return HazeonError::modelNotLoaded();
}

std::optional<platform::Error> Hazeon::checkVideoUrl(const std::shared_ptr<HazeonAlgorithm>& algorithm,
                                                    const URL& videoUrl) {
  if (auto error = checkModelsLoaded(algorithm)) return error;
  if (platform::FileManager::defaultManager().fileExists(videoUrl.path())) return std::nullopt;
  return HazeonError::invalidVideoUrl();
}

namespace {

// Runs `operation` with a completion that stores its one result, waits for
// it, and returns the result.
template <class T, class Operation>
Result<T> waitForResult(Operation operation) {
  platform::DispatchGroup group;
  auto slot = std::make_shared<std::optional<Result<T>>>();
  // Entered before the operation starts, so wait returns only after leave, even when the
  // completion runs inside operation before it returns.
  group.enter();
  // The completion owns the slot through its shared pointer, so the storage stays valid wherever
  // and whenever it runs.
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
  // On failure the completion runs at once on the calling thread.
  if (auto error = checkModelsLoaded(algorithm)) return completion(Result<ImagePredictionResult>::failure(*error));
  algorithm->imageAlgorithm->detectObjects(sourceImage, completion);
}

Result<ImagePredictionResult> Hazeon::detectObjectsSync(const UIImage& sourceImage) {
  // A failure returns directly, without setting up the group.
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

namespace {

// The video roads complete long after the call, on the main queue; the
// completion holds the algorithm until then, so that the video algorithm's
// back-reference stays valid even when a reload replaces it meanwhile.
template <class T>
Hazeon::Completion<T> holding(std::shared_ptr<HazeonAlgorithm> algorithm, Hazeon::Completion<T> completion) {
  // The algorithm is captured but never read; owning it is the point.
  return [algorithm = std::move(algorithm), completion = std::move(completion)](Result<T> result) {
    completion(std::move(result));
  };
}

}  // namespace

void Hazeon::detectObjectsAsync(const URL& videoUrl, Completion<VideoPredictionResult> completion) {
  auto algorithm = state_->current();
  if (auto error = checkVideoUrl(algorithm, videoUrl)) return completion(Result<VideoPredictionResult>::failure(*error));
  // Taken before algorithm is moved into the wrapper, so the call still has its own reference to
  // the video algorithm.
  auto videoAlgorithm = algorithm->videoAlgorithm;
  videoAlgorithm->detectObjects(videoUrl, holding(std::move(algorithm), std::move(completion)));
}

Result<VideoPredictionResult> Hazeon::detectObjectsSync(const URL& videoUrl) {
  if (auto error = checkVideoUrl(state_->current(), videoUrl)) return Result<VideoPredictionResult>::failure(*error);
  // The wait ends only when the main queue runs the completion, so this form must not be called on
  // the main queue.
  return waitForResult<VideoPredictionResult>([&](Completion<VideoPredictionResult> storeResultAndLeave) {
    detectObjectsAsync(videoUrl, storeResultAndLeave);
  });
}

void Hazeon::anonymizeAsync(const URL& videoUrl, const VideoPredictionResult& predictionResult,
                            Completion<URL> completion) {
  auto algorithm = state_->current();
  if (auto error = checkVideoUrl(algorithm, videoUrl)) return completion(Result<URL>::failure(*error));
  auto videoAlgorithm = algorithm->videoAlgorithm;
  videoAlgorithm->anonymizeVideo(videoUrl, predictionResult, holding(std::move(algorithm), std::move(completion)));
}

Result<URL> Hazeon::anonymizeSync(const URL& videoUrl, const VideoPredictionResult& predictionResult) {
  if (auto error = checkVideoUrl(state_->current(), videoUrl)) return Result<URL>::failure(*error);
  return waitForResult<URL>([&](Completion<URL> storeResultAndLeave) {
    anonymizeAsync(videoUrl, predictionResult, storeResultAndLeave);
  });
}

}  // namespace hazeon

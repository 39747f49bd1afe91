#pragma once
#include <atomic>
#include <functional>
#include <memory>
#include <optional>

#include "Hazeon_SDK/HazeonError.hpp"
#include "Hazeon_SDK/PredictionResult.hpp"
#include "platform/core/Error.hpp"
#include "platform/core/Result.hpp"
#include "platform/files/URL.hpp"
#include "platform/image/UIImage.hpp"

namespace hazeon {

class HazeonAlgorithm;
class HazeonState;

// The SDK's entry point: loads the two detection models, finds faces and
// number plates, and blurs them.
//
// Every operation comes in a blocking form (...Sync), which returns the
// outcome, and a completion form (...Async). Both first check that the models
// are loaded (else HazeonError::modelNotLoaded). The still-image operations
// complete on the calling thread before they return, so both forms may be
// called from any thread. The video operations do their work on the main
// queue and, as a rule, complete there after they have returned: their
// blocking forms must be called from another thread. Nothing here throws.
class Hazeon {
 public:
  using LoadCompletion = std::function<void(std::optional<platform::Error>)>;
  template <class T>
  using Completion = std::function<void(platform::Result<T>)>;

  // Loads nothing.
  Hazeon();
  ~Hazeon();
  Hazeon(const Hazeon&) = delete;
  Hazeon& operator=(const Hazeon&) = delete;

  // Unpacks both model archives of the SDK's bundle into the application
  // support directory and loads them, in parallel on the global queue; the
  // completion then runs on the main queue with the first error, if any. A
  // repeated call first reports modelAlreadyLoaded at once on this thread,
  // then loads again into a new algorithm and reports that outcome as well.
  void loadModels(LoadCompletion completion = nullptr);

  platform::Result<ImagePredictionResult> detectObjectsSync(const platform::UIImage& sourceImage);
  void detectObjectsAsync(const platform::UIImage& sourceImage, Completion<ImagePredictionResult> completion);

  platform::Result<platform::UIImage> anonymizeSync(const platform::UIImage& sourceImage,
                                                    const ImagePredictionResult& predictionResult);
  void anonymizeAsync(const platform::UIImage& sourceImage, const ImagePredictionResult& predictionResult,
                      Completion<platform::UIImage> completion);

  // Every frame's faces and plates, tracked across frames. Fails with
  // invalidVideoUrl when nothing is at the URL's path.
  platform::Result<VideoPredictionResult> detectObjectsSync(const platform::URL& videoUrl);
  void detectObjectsAsync(const platform::URL& videoUrl, Completion<VideoPredictionResult> completion);

  // A blurred copy of the video in a new MPEG-4 file of the temporary
  // directory, which then belongs to the caller. Frames that the result does
  // not cover are detected on the spot; a result made for a video of another
  // frame count is refused with incorrectVideo.
  platform::Result<platform::URL> anonymizeSync(const platform::URL& videoUrl,
                                                const VideoPredictionResult& predictionResult);
  void anonymizeAsync(const platform::URL& videoUrl, const VideoPredictionResult& predictionResult,
                      Completion<platform::URL> completion);

 private:
  // No error when the algorithm holds both models.
  static std::optional<platform::Error> checkModelsLoaded(const std::shared_ptr<HazeonAlgorithm>& algorithm);
  // The models guard, then: no error when a file or a directory is at the URL's path.
  static std::optional<platform::Error> checkVideoUrl(const std::shared_ptr<HazeonAlgorithm>& algorithm,
                                                      const platform::URL& videoUrl);

  // The SDK's own code reads both through HazeonInternals.
  friend struct HazeonInternals;
  std::shared_ptr<HazeonState> state_;
  std::atomic<bool> modelsLoaded_{false};
};

}  // namespace hazeon

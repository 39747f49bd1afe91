#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "Hazeon_SDK/DetectedElement.hpp"
#include "Hazeon_SDK/HazeonConfiguration.hpp"
#include "Hazeon_SDK/PredictionResult.hpp"
#include "Hazeon_SDK/TrackChain.hpp"
#include "platform/core/Result.hpp"
#include "platform/files/URL.hpp"
#include "platform/gpu/GPUContext.hpp"
#include "platform/gpu/GPUFilters.hpp"
#include "platform/gpu/GPULayer.hpp"
#include "platform/image/CGImage.hpp"

namespace platform {
struct GPUVideoCompositionRequest;
}

namespace hazeon {

class HazeonAlgorithm;

// Detection, tracking and blurring of video files. Made and owned by a
// HazeonAlgorithm, which it reaches through a weak back-reference.
class VideoHazeonAlgorithm : public std::enable_shared_from_this<VideoHazeonAlgorithm> {
 public:
  VideoHazeonAlgorithm(std::weak_ptr<HazeonAlgorithm> hazeonAlgorithm, HazeonConfiguration configuration);

  // Tracking. The chains of one detection run, in the order they were made.
  using TrackChains = std::vector<std::shared_ptr<TrackChain>>;

  // Stores a detection in the first chain that accepts it, or starts a new
  // chain with it. A chain accepts a detection made 2 to maxFrameGapTracking
  // frames after its last one that overlaps that last rectangle, or where the
  // chain's motion predicts it, by more than trackCoverageRate.
  void addToTrackChains(TrackChains& trackChains, const DetectedElement& element) const;

  // The elements to blur on every frame 0 ... frameCount, from the chains
  // detected often enough and confidently enough; frames between a chain's
  // elements get interpolated rectangles. Completes the retained chains of
  // more than two elements in place (one type, made-up ends).
  std::map<int64_t, ImagePredictionResult> buildFrameResults(const TrackChains& trackChains,
                                                             int64_t frameCount) const;

  // Blurring. One layer per element that has an area, in element order: the
  // frame's pixels under the element, corners rounded, blurred by
  // elementBlurRadius and rounded again, to lay over the frame at the
  // element's rectangle.
  std::vector<platform::GPULayer> makeBlurLayers(const std::vector<DetectedElement>& elements,
                                                 const platform::GPUImage& sourceImage) const;
  // One element's layer, with the frame's shared blur and crop operations;
  // none when the element's rectangle has no width or height.
  std::optional<platform::GPULayer> makeBlurLayer(const DetectedElement& element,
                                                  platform::GPUGaussianBlurFilter& blurFilter,
                                                  platform::GPUCropFilter& cropFilter,
                                                  const platform::GPUImage& sourceImage) const;

  // Detection. Reads a local video frame by frame and detects faces and
  // number plates in every frame, linking them into track chains; the
  // completion then receives every frame's elements. Returns at once; the
  // frames are detected on the main queue and the completion runs there (at
  // once, on this thread, when the file has no frame count or its export
  // cannot even be created). A caller that waits for the completion must
  // therefore not block the main queue. The run keeps this object alive
  // until it has finished, so it must be held by a shared_ptr.
  void detectObjects(const platform::URL& videoUrl,
                     std::function<void(platform::Result<VideoPredictionResult>)> completion);

  // The per-frame callback of a detection run: detects in the frame's source
  // image, adds what it found to the run's chains and hands the frame back
  // unchanged (a transparent image when the request has none).
  platform::GPUImage processDetectionFrame(const platform::GPUVideoCompositionRequest& request, float rate,
                                           TrackChains& trackChains) const;

  // Both models, each on a canvas of its own input size; for key frames. Every
  // element carries `frameIndex`. A failed model input or prediction is written
  // to standard output and gives an empty list, as does a missing model.
  std::vector<DetectedElement> detectFrame(const platform::CGImagePtr& image, float threshold,
                                           std::optional<int64_t> frameIndex) const;

  // The 640 model alone, without the second suppression; for the other frames.
  // Needs the 640 model, which the facade's guard ensures.
  std::vector<DetectedElement> detectFrameLowRes(const platform::CGImagePtr& image, float threshold,
                                                 std::optional<int64_t> frameIndex) const;

  // Anonymization. Makes a blurred copy of a local video: every frame's
  // elements come from `predictionResult`, and a frame without an entry there
  // is detected on the spot with both models. The completion receives the
  // new MPEG-4 file in the temporary directory, which then belongs to the
  // caller. A result made for a video of another frame count is refused with
  // HazeonError::incorrectVideo, at once on this thread; otherwise the
  // completion runs on the main queue (or on the export's queue when the
  // export cannot even be created). Must be held by a shared_ptr, as above.
  void anonymizeVideo(const platform::URL& videoUrl, const VideoPredictionResult& predictionResult,
                      std::function<void(platform::Result<platform::URL>)> completion);

  // The per-frame callback of an anonymization run: the frame's source image
  // with a blurred layer over each of the frame's elements, composited by the
  // run's own compositing operation (a transparent image when the request
  // has none).
  platform::GPUImage processAnonymizeFrame(const platform::GPUVideoCompositionRequest& request,
                                           platform::GPULayerCompositingFilter& compositing, float rate,
                                           const VideoPredictionResult& predictionResult) const;

  // Empty once the owning algorithm is gone.
  std::weak_ptr<HazeonAlgorithm> hazeonAlgorithm;
  HazeonConfiguration configuration;
  // One processing context serves every frame of every video, on both the
  // detection and the anonymization road.
  const std::shared_ptr<const platform::GPUContext> renderContext;
};

}  // namespace hazeon

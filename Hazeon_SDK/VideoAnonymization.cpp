// Blurred copies of video files: every frame's elements, from the caller's
// prediction result or detected on the spot, hidden under blurred layers.

#include <memory>
#include <utility>

#include "Hazeon_SDK/HazeonError.hpp"
#include "Hazeon_SDK/VideoDetection.hpp"
#include "Hazeon_SDK/VideoExport.hpp"
#include "Hazeon_SDK/VideoHazeonAlgorithm.hpp"
#include "platform/dispatch/Dispatch.hpp"
#include "platform/gpu/GPUVideoComposition.hpp"
#include "platform/video/AVAsset.hpp"

namespace hazeon {

void VideoHazeonAlgorithm::anonymizeVideo(const platform::URL& videoUrl, const VideoPredictionResult& predictionResult,
                                          std::function<void(platform::Result<platform::URL>)> completion) {
  using URLResult = platform::Result<platform::URL>;
  // The container's own duration is enough here: the frames themselves are
  // timed by the composition.
  auto asset = std::make_shared<const platform::AVURLAsset>(
      videoUrl, platform::AVURLAsset::Options{.preferPreciseDurationAndTiming = false});
  auto timing = videoFrameCount(*asset);
  if (!timing) {
    completion(URLResult::failure(timing.error()));
    return;
  }
  if (predictionResult.frameNumber() != timing.value().frameCount) {
    completion(URLResult::failure(HazeonError::incorrectVideo()));
    return;
  }
  const float rate = timing.value().rate;

  // The run owns its copy of the result, so later changes by the caller do not
  // reach it, and one compositing operation that serves all its frames.
  auto result = std::make_shared<const VideoPredictionResult>(predictionResult);
  auto compositing = std::make_shared<platform::GPULayerCompositingFilter>();
  std::shared_ptr<const VideoHazeonAlgorithm> videoAlgorithm = shared_from_this();

  platform::GPUVideoComposition composition(
      asset, renderContext, platform::DispatchQueue::main(),
      [rate, videoAlgorithm, result, compositing](const platform::GPUVideoCompositionRequest& request) {
        return videoAlgorithm->processAnonymizeFrame(request, *compositing, rate, *result);
      });
  std::shared_ptr<const platform::AVVideoComposition> videoComposition = composition.makeAVVideoComposition();

  platform::DispatchQueue::global(platform::DispatchQoS::userInitiated)
      .async([asset, videoComposition, completion = std::move(completion)] {
        exportAnonymized(asset, videoComposition, completion);
      });
}

platform::GPUImage VideoHazeonAlgorithm::processAnonymizeFrame(const platform::GPUVideoCompositionRequest& request,
                                                               platform::GPULayerCompositingFilter& compositing,
                                                               float rate,
                                                               const VideoPredictionResult& predictionResult) const {
  const platform::GPUImage* source = request.anySourceImage();
  if (!source) return platform::GPUImage::transparent();
  compositing.inputBackgroundImage = *source;

  const std::optional<int64_t> index = compositionFrameIndex(request.compositionTime, rate);
  std::vector<DetectedElement> detected;
  const std::vector<DetectedElement>* elements = &detected;
  const auto entry = index ? predictionResult.frameResultDict.find(*index) : predictionResult.frameResultDict.end();
  if (entry != predictionResult.frameResultDict.end()) {
    // The host's word for this frame, even when it lists nothing.
    elements = &entry->second.detectedElements;
  } else if (auto bitmap = renderFrameBitmap(*renderContext, *source)) {
    // A frame the result does not cover is still blurred rather than shown as it is.
    detected = detectFrame(bitmap, configuration.weakThresholdScore, index);
  }

  compositing.layers = makeBlurLayers(*elements, *source);
  // The compositing output exists whenever it has a background.
  return compositing.outputImage().value_or(*source);
}

}  // namespace hazeon

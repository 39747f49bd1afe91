#pragma once
// Detection in video files: the video timing shared by the detection and the
// anonymization road, the per-frame detection passes, and one detection run,
// from its start to its finishing step.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "Hazeon_SDK/DetectedElement.hpp"
#include "Hazeon_SDK/PredictionResult.hpp"
#include "Hazeon_SDK/VideoHazeonAlgorithm.hpp"
#include "platform/AVAsset.hpp"
#include "platform/CGImage.hpp"
#include "platform/CMTime.hpp"
#include "platform/GPUImage.hpp"
#include "platform/GPUVideoComposition.hpp"
#include "platform/Result.hpp"
#include "platform/URL.hpp"

namespace hazeon {

// The frame rate used for frame indices and the video's frame count.
struct VideoTiming {
  float rate = 0;
  int64_t frameCount = 0;
};

// Duration (seconds, as a 32-bit float) times the nominal frame rate of the
// asset's first track, whatever its kind, truncated. An asset without tracks
// or without a usable count fails with the reader's error.
platform::Result<VideoTiming> videoFrameCount(const platform::AVURLAsset& asset);

// The index of the frame shown at `time`: time x rate, less 0.12, rounded
// half away from zero, all in 32-bit floating point. None when that is no
// number in the integer range.
std::optional<int64_t> compositionFrameIndex(const platform::CMTime& time, float rate);

// Key frames are detected with both models: every (numberOfFramesToSkip + 1)th, frame 0 first.
bool isKeyFrame(int64_t frameIndex, int64_t numberOfFramesToSkip);

// What a detection run's finishing step needs. The run keeps its video
// algorithm alive until it has finished.
struct DetectionRun {
  std::shared_ptr<VideoHazeonAlgorithm> videoAlgorithm;
  // Grown by the frame callbacks on the main queue, read once the export has ended.
  std::shared_ptr<VideoHazeonAlgorithm::TrackChains> trackChains;
  int64_t frameCount = 0;
  std::function<void(platform::Result<VideoPredictionResult>)> completion;
};

// Reads a local video frame by frame and detects faces and number plates in
// every frame, linking them into track chains; the completion then receives
// every frame's elements. Returns at once; the frames are detected on the main
// queue and the completion runs there (at once, on this thread, when the file
// has no frame count or its export cannot even be created). A caller that
// waits for the completion must therefore not block the main queue.
void detectObjects(const std::shared_ptr<VideoHazeonAlgorithm>& videoAlgorithm, const platform::URL& videoUrl,
                   std::function<void(platform::Result<VideoPredictionResult>)> completion);

// The per-frame callback of a detection run: detects in the frame's source
// image, adds what it found to the run's chains and hands the frame back
// unchanged (a transparent image when the request has none).
platform::GPUImage processDetectionFrame(const platform::GPUVideoCompositionRequest& request, float rate,
                                         const VideoHazeonAlgorithm& videoAlgorithm,
                                         VideoHazeonAlgorithm::TrackChains& trackChains);

// Both models, each on a canvas of its own input size; for key frames. Every
// element carries `frameIndex`. A failed model input or prediction is written
// to standard output and gives an empty list, as does a missing model.
std::vector<DetectedElement> detectFrame(const VideoHazeonAlgorithm& videoAlgorithm, const platform::CGImagePtr& image,
                                         float threshold, std::optional<int64_t> frameIndex);

// The 640 model alone, without the second suppression; for the other frames.
// Needs the 640 model, which the facade's guard ensures.
std::vector<DetectedElement> detectFrameLowRes(const VideoHazeonAlgorithm& videoAlgorithm,
                                               const platform::CGImagePtr& image, float threshold,
                                               std::optional<int64_t> frameIndex);

// Ends a run when its export has ended: a failed export is written to
// standard output and reported unchanged; otherwise the chains become the
// per-frame result, and the throw-away file is removed.
void finishDetection(platform::Result<platform::URL> exportResult, const DetectionRun& run);

}  // namespace hazeon

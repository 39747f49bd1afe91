#pragma once
// Detection in video files: the video timing shared by the detection and the
// anonymization road, and the state and finishing step of one detection run.
// The run itself and the per-frame passes are operations of
// VideoHazeonAlgorithm.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "Hazeon_SDK/DetectedElement.hpp"
#include "Hazeon_SDK/PredictionResult.hpp"
#include "Hazeon_SDK/VideoHazeonAlgorithm.hpp"
#include "platform/core/Result.hpp"
#include "platform/files/URL.hpp"
#include "platform/gpu/GPUContext.hpp"
#include "platform/gpu/GPUImage.hpp"
#include "platform/gpu/GPUVideoComposition.hpp"
#include "platform/image/CGImage.hpp"
#include "platform/video/AVAsset.hpp"
#include "platform/video/CMTime.hpp"

namespace hazeon {

// The frame rate used for frame indices and the video's frame count.
struct VideoTiming {
  float rate = 0;
  int64_t frameCount = 0;
};

// Duration (seconds, as a 32-bit float) times the nominal frame rate of the
// asset's first track, whatever its kind, truncated. An asset without tracks
// or without a usable count fails with the reader's error, as does a count
// the file cannot hold (more frames than bytes, or far more than the
// container lists), so that no run allocates for frames that are not there.
platform::Result<VideoTiming> videoFrameCount(const platform::AVURLAsset& asset);

// The index of the frame shown at `time`: time x rate, less 0.12, rounded
// half away from zero, all in 32-bit floating point. None when that is no
// number in the integer range.
std::optional<int64_t> compositionFrameIndex(const platform::CMTime& time, float rate);

// The pixels of a composition frame as a bitmap for the models; null when the
// frame cannot be rendered.
platform::CGImagePtr renderFrameBitmap(const platform::GPUContext& context, const platform::GPUImage& frame);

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

// Ends a run when its export has ended: a failed export is written to
// standard output and reported unchanged; otherwise the chains become the
// per-frame result, and the throw-away file is removed.
void finishDetection(platform::Result<platform::URL> exportResult, const DetectionRun& run);

}  // namespace hazeon

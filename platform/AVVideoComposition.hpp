#pragma once
// How an export composes its output video: the size and pace of the output
// frames, and the compositor that turns each instant's source frames into one
// output frame.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>

#include "platform/AVAsset.hpp"
#include "platform/CGGeometry.hpp"
#include "platform/CMTime.hpp"
#include "platform/Result.hpp"
#include "platform/VideoFrame.hpp"

namespace platform {

// One output frame to compose.
struct AVAsynchronousVideoCompositionRequest {
  // Time of the frame from the start of the asset.
  CMTime compositionTime;
  // The source frames at that time by track ID, upright (the track's
  // preferred rotation applied). May be empty.
  std::map<int32_t, VideoFrame> sourceFrames;
};

// Hands back the composed frame, or the reason there is none (which ends the
// export with that error). Call it exactly once, from any thread.
using AVVideoCompositionFinish = std::function<void(Result<VideoFrame>)>;

struct AVVideoComposition {
  // Output frame size; an export drops the fractions.
  CGSize renderSize;
  // Nominal time between two frames.
  CMTime frameDuration = CMTime::invalid();
  // Called once per output frame, one frame at a time, in ascending time order.
  std::function<void(AVAsynchronousVideoCompositionRequest, AVVideoCompositionFinish)> compositor;

  // A composition that covers the whole asset, timed by its first video track,
  // at that track's upright natural size, with no compositor yet.
  static AVVideoComposition propertiesOf(const AVURLAsset& asset);
};

}  // namespace platform

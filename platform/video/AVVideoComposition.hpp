#pragma once
// How an export composes its output video: the size and pace of the output
// frames, and the compositor that turns each instant's source frames into one
// output frame.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>

#include "platform/core/CGGeometry.hpp"
#include "platform/core/Result.hpp"
#include "platform/video/AVAsset.hpp"
#include "platform/video/CMTime.hpp"
#include "platform/video/VideoFrame.hpp"

namespace platform {

// One output frame to compose.
struct AVAsynchronousVideoCompositionRequest {
  // Time of the frame from the start of the asset.
  CMTime compositionTime;
  // The source frames at that time by track ID, upright (the track's
  // preferred rotation applied). May be empty.
  std::map<int32_t, VideoFrame> sourceFrames;
  // Whether a source frame handed back unchanged (VideoFrame::passthrough)
  // reaches the encoder as it was decoded: it is upright already and of the
  // output size. When not, the export would have to convert it once more, and
  // handing back the composed pixels costs less.
  bool sourceFramesPassThrough = false;
  // Set by the export once it has stopped (a frame failed, or reading or
  // writing did): a request asked for ahead of that point need not be
  // composed, and may be finished with any error.
  std::shared_ptr<const std::atomic<bool>> exportStopped;

  bool isExportStopped() const { return exportStopped && exportStopped->load(); }
};

// Hands back the composed frame, or the reason there is none (which ends the
// export with that error). Call it exactly once, from any thread.
using AVVideoCompositionFinish = std::function<void(Result<VideoFrame>)>;

struct AVVideoComposition {
  // Output frame size; an export drops the fractions.
  CGSize renderSize;
  // Nominal time between two frames.
  CMTime frameDuration = CMTime::invalid();
  // Called once per output frame, from one thread, in ascending time order. An
  // export asks for the next frames while earlier ones are being composed (a
  // few at most) and writes the finished frames in time order.
  std::function<void(AVAsynchronousVideoCompositionRequest, AVVideoCompositionFinish)> compositor;

  // A composition that covers the whole asset, timed by its first video track,
  // at that track's upright natural size, with no compositor yet.
  static AVVideoComposition propertiesOf(const AVURLAsset& asset);
};

}  // namespace platform

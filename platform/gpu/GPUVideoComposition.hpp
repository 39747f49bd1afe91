#pragma once
// A video composition whose frames are made by a callback over images of the
// image-processing facility.
//
// For every frame an export reads, the callback receives the frame's source
// images (upright, one per video track) and its composition time, and returns
// the image to show; the composition renders that image with its context into
// an output frame of the render size. The callback runs asynchronously on the
// given queue, one frame at a time, in ascending time order (a concurrent
// queue is served through a serial queue of the composition's own). An image
// returned unchanged from the request reaches the export as that source frame.
// Other images are rendered on a global queue, several frames at once.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>

#include "platform/dispatch/Dispatch.hpp"
#include "platform/gpu/GPUContext.hpp"
#include "platform/gpu/GPUImage.hpp"
#include "platform/video/AVAsset.hpp"
#include "platform/video/AVVideoComposition.hpp"
#include "platform/video/CMTime.hpp"

namespace platform {

struct GPUVideoCompositionRequest {
  // By track ID; may be empty.
  std::map<int32_t, GPUImage> sourceImages;
  CMTime compositionTime;

  // The first source image of the map, or null when there is none.
  const GPUImage* anySourceImage() const { return sourceImages.empty() ? nullptr : &sourceImages.begin()->second; }
};

class GPUVideoComposition {
 public:
  // A callback that throws ends the export with an error.
  using Handler = std::function<GPUImage(const GPUVideoCompositionRequest&)>;

  GPUVideoComposition(std::shared_ptr<const AVURLAsset> asset, std::shared_ptr<const GPUContext> context,
                      DispatchQueue queue, Handler handler);

  // The composition to give an export: the whole asset, timed by it, at the
  // upright natural size of its first video track. It holds the callback.
  std::shared_ptr<AVVideoComposition> makeAVVideoComposition() const;

 private:
  std::shared_ptr<const AVURLAsset> asset_;
  std::shared_ptr<const GPUContext> context_;
  DispatchQueue queue_;
  Handler handler_;
};

}  // namespace platform

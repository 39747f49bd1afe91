/*
 * Turns a GPUImage frame handler into an export compositor. Each request is moved onto the given
 * queue, and its source frames become GPUImages. The handler, or a pass-through of one source,
 * makes the output. The context then renders that output into a VideoFrame, which is handed to
 * finish. Failures reach finish as videoCompositionFailed errors.
 */
#include "platform/GPUVideoComposition.hpp"

#include <exception>

#include "platform/AVError.hpp"

namespace platform {

GPUVideoComposition::GPUVideoComposition(std::shared_ptr<const AVURLAsset> asset,
                                         std::shared_ptr<const GPUContext> context, DispatchQueue queue,
                                         Handler handler)
    : asset_(std::move(asset)), context_(std::move(context)), queue_(std::move(queue)), handler_(std::move(handler)) {}

std::shared_ptr<AVVideoComposition> GPUVideoComposition::makeAVVideoComposition() const {
  // Without an asset, the composition keeps the default zero render size and an invalid frame
  // duration.
  auto composition = std::make_shared<AVVideoComposition>(
      asset_ ? AVVideoComposition::propertiesOf(*asset_) : AVVideoComposition());
  // Holds copies of the shared context, queue and handler, so the compositor stays usable after
  // this object is gone.
  composition->compositor = [context = context_, queue = queue_, handler = handler_](
                                AVAsynchronousVideoCompositionRequest request, AVVideoCompositionFinish finish) {
    queue.async([context, handler, request = std::move(request), finish = std::move(finish)]() mutable {
      auto failed = [&](const std::string& why) {
        finish(Result<VideoFrame>::failure(AVError::make(AVError::Code::videoCompositionFailed, why)));
      };
      GPUVideoCompositionRequest gpuRequest;
      gpuRequest.compositionTime = request.compositionTime;
      for (auto& [trackID, frame] : request.sourceFrames) {
        // Decoded frames are opaque, so straight and premultiplied colour
        // agree; the image takes the frame's pixels over.
        auto image = GPUImage::fromPixels(frame.width, frame.height, std::move(frame.rgba), AlphaStorage::premultiplied);
        if (!image) return failed("source frame");
        gpuRequest.sourceImages.emplace(trackID, std::move(*image));
      }
      // The frames' pixels were moved into the images, so this only drops the emptied frames.
      request.sourceFrames.clear();
      std::optional<GPUImage> output;
      try {
        // With no handler, one source image passes through unchanged, or a transparent image when
        // the request has none.
        output = handler ? handler(gpuRequest) : (gpuRequest.anySourceImage() ? *gpuRequest.anySourceImage()
                                                                               : GPUImage::transparent());
      } catch (const std::exception& exception) {
        return failed(exception.what());
      } catch (...) {
        return failed("the frame callback failed");
      }
      // Video has no alpha: premultiplied colour is the image laid over black.
      VideoFrame frame(output->width(), output->height());
      // Rendered at the output image's own size, which need not match the composition's render
      // size.
      if (!context || !context->render(*output, frame.rgba.data(), static_cast<size_t>(frame.width) * 4,
                                       PixelOrder::rgba, AlphaStorage::premultiplied))
        return failed("rendering the frame");
      finish(Result<VideoFrame>::success(std::move(frame)));
    });
  };
  return composition;
}

}  // namespace platform

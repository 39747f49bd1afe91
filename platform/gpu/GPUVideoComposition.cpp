#include "platform/gpu/GPUVideoComposition.hpp"

#include <exception>

#include "platform/video/AVError.hpp"

namespace platform {

GPUVideoComposition::GPUVideoComposition(std::shared_ptr<const AVURLAsset> asset,
                                         std::shared_ptr<const GPUContext> context, DispatchQueue queue,
                                         Handler handler)
    : asset_(std::move(asset)), context_(std::move(context)), queue_(std::move(queue)), handler_(std::move(handler)) {}

std::shared_ptr<AVVideoComposition> GPUVideoComposition::makeAVVideoComposition() const {
  auto composition = std::make_shared<AVVideoComposition>(
      asset_ ? AVVideoComposition::propertiesOf(*asset_) : AVVideoComposition());
  // The export may ask for a frame before the previous one is finished; a
  // serial queue keeps the callbacks one at a time and in order.
  const DispatchQueue callbacks = queue_.isSerial() ? queue_ : DispatchQueue("GPUVideoComposition", queue_.qos());
  composition->compositor = [context = context_, callbacks, handler = handler_](
                                AVAsynchronousVideoCompositionRequest request, AVVideoCompositionFinish finish) {
    callbacks.async([context, handler, request = std::move(request), finish = std::move(finish)]() mutable {
      auto failed = [&](const std::string& why) {
        finish(Result<VideoFrame>::failure(AVError::make(AVError::Code::videoCompositionFailed, why)));
      };
      // Nothing is asked of the callback after the export has stopped.
      if (request.isExportStopped()) return failed("the export has stopped");
      GPUVideoCompositionRequest gpuRequest;
      gpuRequest.compositionTime = request.compositionTime;
      for (auto& [trackID, frame] : request.sourceFrames) {
        // Decoded frames are opaque, so straight and premultiplied colour
        // agree; the image takes the frame's pixels over.
        auto image = GPUImage::fromPixels(frame.width, frame.height, std::move(frame.rgba), AlphaStorage::premultiplied);
        if (!image) return failed("source frame");
        gpuRequest.sourceImages.emplace(trackID, std::move(*image));
      }
      request.sourceFrames.clear();
      std::optional<GPUImage> output;
      try {
        output = handler ? handler(gpuRequest) : (gpuRequest.anySourceImage() ? *gpuRequest.anySourceImage()
                                                                               : GPUImage::transparent());
      } catch (const std::exception& exception) {
        return failed(exception.what());
      } catch (...) {
        return failed("the frame callback failed");
      }
      if (request.sourceFramesPassThrough) {
        for (const auto& [trackID, image] : gpuRequest.sourceImages) {
          if (&image.impl() == &output->impl())
            return finish(Result<VideoFrame>::success(VideoFrame::passthrough(trackID)));
        }
      }
      // The callback only describes the frame; its pixels are computed off
      // the callbacks' queue, so that several frames are rendered at once.
      DispatchQueue::global(DispatchQoS::userInitiated)
          .async([context, output = std::move(*output), finish = std::move(finish)] {
            // Video has no alpha: premultiplied colour is the image laid over black.
            VideoFrame frame(output.width(), output.height());
            if (!context || !context->render(output, frame.rgba.data(), static_cast<size_t>(frame.width) * 4,
                                             PixelOrder::rgba, AlphaStorage::premultiplied))
              return finish(Result<VideoFrame>::failure(
                  AVError::make(AVError::Code::videoCompositionFailed, "rendering the frame")));
            finish(Result<VideoFrame>::success(std::move(frame)));
          });
    });
  };
  return composition;
}

}  // namespace platform

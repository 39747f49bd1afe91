#include "Hazeon_SDK/VideoDetection.hpp"

#include <algorithm>
#include <cmath>
#include <exception>
#include <iostream>

#include "Hazeon_SDK/HazeonAlgorithm.hpp"
#include "Hazeon_SDK/UIImageExtension.hpp"
#include "Hazeon_SDK/VideoExport.hpp"
#include "platform/core/Precondition.hpp"
#include "platform/dispatch/Dispatch.hpp"
#include "platform/files/FileManager.hpp"
#include "platform/image/UIImage.hpp"
#include "platform/ml/MLModel.hpp"
#include "platform/video/AVError.hpp"

namespace hazeon {

namespace {

// Whether a float holds a whole number that fits an int64_t.
bool fitsInteger(float value) {
  return std::isfinite(value) && value >= -9.2233715e18f && value < 9.2233715e18f;
}

// The model input made from a canvas: the whole canvas at `size` x `size`
// pixels in 32-bit ARGB. Throws platform::MLModelError.
HazeonModelInput makeModelInput(const platform::UIImage& canvas, int size) {
  const auto& bitmap = canvas.cgImage();
  auto value = platform::MLFeatureValue::image(bitmap->data(), bitmap->width(), bitmap->height(),
                                               bitmap->bytesPerRow(), size, size, platform::kCVPixelFormatType_32ARGB);
  return HazeonModelInput(value.imageBufferValue());
}

// The boxes of output "816" above `threshold`, suppressed; none when the
// output lacks that table.
std::optional<std::vector<RawDetectionBox>> suppressedBoxes(const HazeonAlgorithm& algorithm,
                                                            const HazeonModelOutput& output, float threshold) {
  auto table = output._816();
  if (!table) {
    std::cout << platform::localizedDescription(platform::MLModelError{
                     platform::MLModelError::Code::featureType, "The model gave no multi-array output \"816\""})
              << "\n";
    return std::nullopt;
  }
  return algorithm.nonMaximumSuppression(algorithm.decodeOutput(*table, threshold));
}

platform::CGSize pixelSize(const platform::CGImagePtr& image) {
  return {static_cast<double>(image->width()), static_cast<double>(image->height())};
}

// The most frames a file can give, before anything is allocated per frame:
// every frame takes at least one byte of the file, and where the container
// lists the samples of the track that sets the rate, the count may pass them
// only by the frames of the time that track leaves to the others. Headers
// that round or pad get a wide margin: twice that, and ten seconds more.
int64_t plausibleFrameLimit(const platform::AVURLAsset& asset) {
  int64_t limit = INT64_MAX;
  try {
    if (auto size = platform::FileManager::defaultManager().attributesOfItem(asset.url().path()).size)
      limit = static_cast<int64_t>(std::min<std::uint64_t>(*size, INT64_MAX));
  } catch (...) {
    // Unreadable attributes leave the bound to the container.
  }
  const platform::AVAssetTrack& first = asset.tracks().front();
  if (first.sampleCount < 0 || !first.duration.isNumeric()) return limit;
  double reach = 0;  // the end of the last track, from the tracks' own lengths
  for (const platform::AVAssetTrack& track : asset.tracks())
    if (track.duration.isNumeric() && track.startTime.isNumeric())
      reach = std::max(reach, track.startTime.seconds() + track.duration.seconds());
  const double left = std::max(0.0, reach - first.duration.seconds());
  const double rate = std::isfinite(first.nominalFrameRate) ? std::max(0.0f, first.nominalFrameRate) : 0.0;
  const double bound = 2 * (static_cast<double>(first.sampleCount) + std::ceil(left * rate)) + std::ceil(10 * rate) + 2;
  return bound < static_cast<double>(limit) ? static_cast<int64_t>(bound) : limit;
}

}  // namespace

platform::Result<VideoTiming> videoFrameCount(const platform::AVURLAsset& asset) {
  using Timing = platform::Result<VideoTiming>;
  if (asset.tracks().empty()) {
    if (asset.loadError()) return Timing::failure(*asset.loadError());
    return Timing::failure(platform::AVError::make(platform::AVError::Code::fileFormatNotRecognized,
                                                   asset.url().path() + ": no tracks"));
  }
  const double seconds = asset.duration().seconds();
  const float rate = asset.tracks().front().nominalFrameRate;
  const float count = static_cast<float>(seconds) * rate;
  if (!fitsInteger(count)) {
    return Timing::failure(platform::AVError::make(platform::AVError::Code::fileFormatNotRecognized,
                                                   asset.url().path() + ": no frame count"));
  }
  const int64_t frameCount = static_cast<int64_t>(count);
  const int64_t limit = plausibleFrameLimit(asset);
  if (frameCount > limit) {
    return Timing::failure(platform::AVError::make(
        platform::AVError::Code::fileFormatNotRecognized,
        asset.url().path() + ": " + std::to_string(frameCount) + " frames is more than the file can hold (" +
            std::to_string(limit) + ")"));
  }
  return Timing::success(VideoTiming{rate, frameCount});
}

std::optional<int64_t> compositionFrameIndex(const platform::CMTime& time, float rate) {
  const float q = static_cast<float>(time.timescale) / rate;
  const float r = static_cast<float>(time.value) / q + (-0.12f);
  const float index = std::roundf(r);
  if (!fitsInteger(index)) return std::nullopt;
  return static_cast<int64_t>(index);
}

platform::CGImagePtr renderFrameBitmap(const platform::GPUContext& context, const platform::GPUImage& frame) {
  auto rendered = context.render(frame);
  if (!rendered) return nullptr;
  return platform::CGImage::make(rendered->width, rendered->height, std::move(rendered->pixels));
}

bool isKeyFrame(int64_t frameIndex, int64_t numberOfFramesToSkip) {
  const int64_t period = numberOfFramesToSkip + 1;
  return period <= 1 || frameIndex % period == 0;
}

void finishDetection(platform::Result<platform::URL> exportResult, const DetectionRun& run) {
  if (!exportResult) {
    std::cout << exportResult.error().localizedDescription() << '\n' << std::flush;
    run.completion(platform::Result<VideoPredictionResult>::failure(exportResult.error()));
    return;
  }
  static const VideoHazeonAlgorithm::TrackChains noChains;
  std::map<int64_t, ImagePredictionResult> results;
  std::optional<platform::Error> failure;
  try {
    results = run.videoAlgorithm->buildFrameResults(run.trackChains ? *run.trackChains : noChains, run.frameCount);
  } catch (const std::exception& exception) {
    // Out of memory, most likely: this run fails, the process goes on.
    failure = platform::AVError::make(platform::AVError::Code::decodeFailed,
                                      std::string("the frame results: ") + exception.what());
  }
  try {
    platform::FileManager::defaultManager().removeItem(exportResult.value());
  } catch (...) {
    // The file is only a by-product of reading the video.
  }
  if (failure) {
    std::cout << failure->localizedDescription() << '\n' << std::flush;
    run.completion(platform::Result<VideoPredictionResult>::failure(std::move(*failure)));
    return;
  }
  run.completion(platform::Result<VideoPredictionResult>::success(VideoPredictionResult(std::move(results), run.frameCount)));
}

}  // namespace hazeon

namespace hazeon {

std::vector<DetectedElement> VideoHazeonAlgorithm::detectFrame(const platform::CGImagePtr& image, float threshold,
                                                               std::optional<int64_t> frameIndex) const {
  const auto algorithm = hazeonAlgorithm.lock();
  if (!algorithm || !image) return {};
  const platform::CGSize imageSize = pixelSize(image);
  const platform::UIImage frame(image);

  // One model's pass: its canvas, its input and its prediction.
  struct Pass {
    bool canvasMissing = false;
    std::optional<platform::MLModelError> error;
    // Anything else thrown: carried back, so that the worker's pass never
    // escapes its work item and this thread never leaves while it runs.
    std::exception_ptr thrown;
    std::shared_ptr<HazeonModelOutput> output;
  };
  auto pass = [&frame](const platform::CGSize& size, const auto& model) {
    Pass result;
    try {
      auto canvas = fitToModelInput(frame, size);
      if (!canvas) {
        result.canvasMissing = true;
        return result;
      }
      auto input = makeModelInput(*canvas, static_cast<int>(size.width));
      if (model) result.output = model->prediction(input, platform::MLPredictionOptions{});
    } catch (const platform::MLModelError& error) {
      result.error = error;
    } catch (...) {
      result.thrown = std::current_exception();
    }
    return result;
  };
  // The two passes need not wait for each other: the 1280 one runs on a worker
  // while this thread runs the 640 one.
  Pass high, low;
  platform::DispatchGroup passes;
  platform::DispatchQueue::global(platform::DispatchQoS::userInitiated).async(passes, [&] {
    high = pass(algorithm->modelSize, algorithm->highResModel());
  });
  low = pass(algorithm->littleModelSize, algorithm->lowResModel());
  passes.wait();
  // Reported as if the 1280 pass had run first.
  for (const Pass* done : {&high, &low}) {
    if (done->thrown) std::rethrow_exception(done->thrown);
    if (done->error) std::cout << platform::localizedDescription(*done->error) << "\n";
    if (done->error || done->canvasMissing) return {};
  }
  const std::shared_ptr<HazeonModelOutput>& highResOutput = high.output;
  const std::shared_ptr<HazeonModelOutput>& lowResOutput = low.output;
  if (!highResOutput || !lowResOutput) return {};

  auto highResBoxes = suppressedBoxes(*algorithm, *highResOutput, threshold);
  auto lowResBoxes = suppressedBoxes(*algorithm, *lowResOutput, threshold);
  if (!highResBoxes || !lowResBoxes) return {};
  return algorithm->makeDetectedElements(
      {{algorithm->littleModelSize, std::move(*lowResBoxes)}, {algorithm->modelSize, std::move(*highResBoxes)}},
      frameIndex, imageSize);
}

std::vector<DetectedElement> VideoHazeonAlgorithm::detectFrameLowRes(const platform::CGImagePtr& image,
                                                                     float threshold,
                                                                     std::optional<int64_t> frameIndex) const {
  const auto algorithm = hazeonAlgorithm.lock();
  if (!algorithm || !image) return {};
  const platform::CGSize imageSize = pixelSize(image);
  const platform::CGSize& inputSize = algorithm->littleModelSize;

  std::shared_ptr<HazeonModelOutput> output;
  try {
    auto canvas = fitToModelInput(platform::UIImage(image), inputSize);
    if (!canvas) return {};
    auto input = makeModelInput(*canvas, static_cast<int>(inputSize.width));
    auto model = algorithm->lowResModel();
    HAZEON_PRECONDITION(model, "Unable to recover model output");
    output = model->prediction(input, platform::MLPredictionOptions{});
  } catch (const platform::MLModelError& error) {
    std::cout << platform::localizedDescription(error) << "\n";
    return {};
  }
  auto boxes = suppressedBoxes(*algorithm, *output, threshold);
  if (!boxes) return {};

  // Boxes are in pixels of the canvas, on which a frame that does not fit
  // strictly inside was shrunk by the larger of its two ratios.
  const float scale = inputSize.width > imageSize.width && inputSize.height > imageSize.height
                          ? 1.0f
                          : static_cast<float>(std::max(imageSize.width / inputSize.width,
                                                        imageSize.height / inputSize.height));
  std::vector<DetectedElement> elements;
  elements.reserve(boxes->size());
  for (const RawDetectionBox& box : *boxes) {
    const float cx = box[0] * scale, cy = box[1] * scale, w = box[2] * scale, h = box[3] * scale;
    const float faceScore = box[5], plateScore = box[6];
    const platform::CGRect rect(cx - w * 0.5f, cy - h * 0.5f, w, h);
    elements.emplace_back(rect, faceScore > plateScore ? DetectedElement::DetectionType::face
                                                       : DetectedElement::DetectionType::plate,
                          std::max(faceScore, plateScore), frameIndex);
  }
  return elements;
}

platform::GPUImage VideoHazeonAlgorithm::processDetectionFrame(const platform::GPUVideoCompositionRequest& request,
                                                               float rate, TrackChains& trackChains) const {
  const platform::GPUImage* source = request.anySourceImage();
  if (!source) return platform::GPUImage::transparent();
  const std::optional<int64_t> index = compositionFrameIndex(request.compositionTime, rate);
  if (!index) return *source;

  // A frame that cannot be rendered keeps its picture and loses its detections.
  auto bitmap = renderFrameBitmap(*renderContext, *source);
  if (!bitmap) return *source;

  const float threshold = configuration.weakThresholdScore;
  const auto elements = isKeyFrame(*index, configuration.numberOfFramesToSkip)
                            ? detectFrame(bitmap, threshold, index)
                            : detectFrameLowRes(bitmap, threshold, index);
  for (const DetectedElement& element : elements) addToTrackChains(trackChains, element);
  return *source;
}

void VideoHazeonAlgorithm::detectObjects(const platform::URL& videoUrl,
                                         std::function<void(platform::Result<VideoPredictionResult>)> completion) {
  std::shared_ptr<VideoHazeonAlgorithm> videoAlgorithm = shared_from_this();
  auto asset = std::make_shared<const platform::AVURLAsset>(
      videoUrl, platform::AVURLAsset::Options{.preferPreciseDurationAndTiming = true});
  auto trackChains = std::make_shared<VideoHazeonAlgorithm::TrackChains>();
  auto timing = videoFrameCount(*asset);
  if (!timing) {
    completion(platform::Result<VideoPredictionResult>::failure(timing.error()));
    return;
  }
  const float rate = timing.value().rate;

  platform::GPUVideoComposition composition(
      asset, renderContext, platform::DispatchQueue::main(),
      [rate, videoAlgorithm, trackChains](const platform::GPUVideoCompositionRequest& request) {
        return videoAlgorithm->processDetectionFrame(request, rate, *trackChains);
      });
  std::shared_ptr<const platform::AVVideoComposition> videoComposition = composition.makeAVVideoComposition();

  DetectionRun run{videoAlgorithm, trackChains, timing.value().frameCount, std::move(completion)};
  platform::DispatchQueue::global(platform::DispatchQoS::userInitiated)
      .async([asset, videoComposition, run = std::move(run)] { exportForDetection(asset, videoComposition, run); });
}

}  // namespace hazeon

/*
 * Turns an asset and its video composition into an MPEG-4 export in the temporary directory and
 * reports the outcome to a handler. exportForDetection and exportAnonymized both go through
 * exportVideo. It builds the settings from the composition's render size, picks a fresh output URL
 * and creates the session; if the session exists, it starts it with a completion made by
 * exportCompletionAdapter. When the session cannot be created or a step throws, the handler gets
 * the failure at once on the calling thread instead. Either way the handler is called on one path
 * only.
 */
#include "Hazeon_SDK/VideoExport.hpp"

#include <cmath>

#include "platform/core/UUID.hpp"
#include "platform/files/FileManager.hpp"
#include "platform/video/AVError.hpp"

namespace hazeon {

namespace {

// A render side as whole pixels, the fraction dropped; a side that is no
// usable number gives 0, which the export refuses.
int64_t wholePixels(double side) {
  // Example: 1919.7 gives 1919, while NaN, infinity, -1 or 2e9 give 0; the upper bound keeps the
  // cast within int64_t range.
  return std::isfinite(side) && side >= 0 && side < 1e9 ? static_cast<int64_t>(side) : 0;
}

void exportVideo(std::shared_ptr<const platform::AVURLAsset> asset,
                 std::shared_ptr<const platform::AVVideoComposition> videoComposition,
                 std::function<void(ExportResult)> handler) {
  std::optional<platform::Error> notStarted;
  try {
    // A null composition gives a default size, whose sides wholePixels turns into 0.
    platform::CGSize renderSize = videoComposition ? videoComposition->renderSize : platform::CGSize{};
    // The size is read before the composition is moved into the settings; reversing these lines
    // would read through a moved-from pointer.
    platform::ExportSettings settings = makeExportSettings(renderSize, std::move(videoComposition));
    // The URL is kept here because it goes both to the session and into the completion, which
    // reports it on success.
    platform::URL outputURL = makeExportOutputURL();
    auto session = platform::AssetExportSession::make(std::move(asset), outputURL, std::move(settings));
    if (session) {
      // The session keeps itself alive until it has reported.
      session.value()->exportAsynchronously([](float) {}, exportCompletionAdapter(outputURL, handler));
      // Returning here keeps the handler from also receiving the failure below.
      return;
    }
    notStarted = session.error();
  } catch (const std::exception& exception) {
    // This runs in a work item of a shared queue: the run fails, the process goes on.
    notStarted = platform::AVError::make(platform::AVError::Code::encodeFailed,
                                         std::string("the export could not start: ") + exception.what());
  }
  // Both paths that reach this line have set notStarted, so the dereference holds.
  handler(ExportResult::failure(std::move(*notStarted)));
}

}  // namespace

platform::ExportSettings makeExportSettings(platform::CGSize renderSize,
                                            std::shared_ptr<const platform::AVVideoComposition> videoComposition) {
  platform::ExportSettings settings;
  settings.outputFileType = platform::AVFileType::mpeg4;
  settings.video.codec = platform::AVVideoCodecType::h264;
  settings.video.width = wholePixels(renderSize.width);
  settings.video.height = wholePixels(renderSize.height);
  settings.audio.format = platform::AudioFormat::mpeg4AAC;
  settings.audio.channels = exportAudioChannels;
  settings.audio.sampleRate = exportAudioSampleRate;
  settings.audio.bitRate = exportAudioBitRate;
  settings.shouldOptimizeForNetworkUse = true;
  // Zero to infinity spans the whole asset, whatever its length.
  settings.timeRange = platform::CMTimeRange{platform::CMTime::zero(), platform::CMTime::infinity()};
  settings.videoComposition = std::move(videoComposition);
  return settings;
}

platform::URL makeExportOutputURL() {
  return platform::FileManager::defaultManager()
      .temporaryDirectory()
      .appendingPathComponent(platform::UUID().uuidString())
      .appendingPathExtension("mp4");
}

std::function<void(std::optional<platform::Error>)> exportCompletionAdapter(
    platform::URL outputURL, std::function<void(ExportResult)> handler) {
  return [outputURL = std::move(outputURL), handler = std::move(handler)](std::optional<platform::Error> error) {
    // On success only the URL is reported; the file is not checked here.
    handler(error ? ExportResult::failure(std::move(*error)) : ExportResult::success(outputURL));
  };
}

void exportForDetection(std::shared_ptr<const platform::AVURLAsset> asset,
                        std::shared_ptr<const platform::AVVideoComposition> videoComposition, DetectionRun run) {
  exportVideo(std::move(asset), std::move(videoComposition),
              [run = std::move(run)](ExportResult result) { finishDetection(std::move(result), run); });
}

void exportAnonymized(std::shared_ptr<const platform::AVURLAsset> asset,
                      std::shared_ptr<const platform::AVVideoComposition> videoComposition,
                      std::function<void(platform::Result<platform::URL>)> completion) {
  exportVideo(std::move(asset), std::move(videoComposition),
              [completion = std::move(completion)](ExportResult result) {
                finishAnonymization(std::move(result), completion);
              });
}

void finishAnonymization(ExportResult result, const std::function<void(platform::Result<platform::URL>)>& completion) {
  if (result) {
    completion(platform::Result<platform::URL>::success(result.value()));
  } else {
    completion(platform::Result<platform::URL>::failure(result.error()));
  }
}

}  // namespace hazeon

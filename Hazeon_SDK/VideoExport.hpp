#pragma once
// Export of a video composition into a new MPEG-4 file in the temporary
// directory: the step both video roads end with. The export drives the
// composition, so a road's per-frame callback runs while the file is written.

#include <functional>
#include <memory>
#include <optional>

#include "Hazeon_SDK/VideoDetection.hpp"
#include "platform/core/CGGeometry.hpp"
#include "platform/core/Error.hpp"
#include "platform/core/Result.hpp"
#include "platform/files/URL.hpp"
#include "platform/video/AVAsset.hpp"
#include "platform/video/AVVideoComposition.hpp"
#include "platform/video/AssetExportSession.hpp"

namespace hazeon {

// The written file's URL, or the error of the export, unchanged.
using ExportResult = platform::Result<platform::URL>;

// The output's audio, whatever the source's.
inline constexpr int exportAudioChannels = 2;
inline constexpr double exportAudioSampleRate = 44100;
inline constexpr int64_t exportAudioBitRate = 128000;

// The settings of every export: H.264 at the render size (fractions dropped),
// AAC audio as above, index at the front, the whole asset, the composition.
platform::ExportSettings makeExportSettings(platform::CGSize renderSize,
                                            std::shared_ptr<const platform::AVVideoComposition> videoComposition);

// The temporary directory, a fresh UUID's text form, extension "mp4".
platform::URL makeExportOutputURL();

// The completion given to the export facility: an error gives a failure
// carrying it, none a success carrying `outputURL`; the result goes to `handler`.
std::function<void(std::optional<platform::Error>)> exportCompletionAdapter(
    platform::URL outputURL, std::function<void(ExportResult)> handler);

// Exports for a detection run, whose finishing step receives the outcome with
// the run's state. Returns once the export has started, or after the finishing
// step has run when the export could not even be created.
void exportForDetection(std::shared_ptr<const platform::AVURLAsset> asset,
                        std::shared_ptr<const platform::AVVideoComposition> videoComposition, DetectionRun run);

// Exports an anonymized video; the completion receives the new file's URL.
void exportAnonymized(std::shared_ptr<const platform::AVURLAsset> asset,
                      std::shared_ptr<const platform::AVVideoComposition> videoComposition,
                      std::function<void(platform::Result<platform::URL>)> completion);

// Hands the export's outcome to the caller; the file then belongs to it.
void finishAnonymization(ExportResult result, const std::function<void(platform::Result<platform::URL>)>& completion);

}  // namespace hazeon

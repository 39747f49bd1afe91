#pragma once
// Re-encodes an asset through a video composition into one MPEG-4 file:
// H.264 video at the requested size and, when the asset has audio, all its
// audio tracks mixed into one AAC track.
//
// Creation checks that the asset can be read and the output written, and
// writes nothing. exportAsynchronously() returns at once; the export runs on
// two threads of its own (reading, decoding and encoding block for long
// stretches, which would tie up workers of the shared pool): one reads and
// decodes ahead and asks the composition for each frame in ascending time
// order, a few frames ahead of those finished; the other writes the finished
// frames in that order. It reports its end exactly once, on the main queue.
// An export that fails after its output file was created removes that file.
// Frames written on the source's own pixel grid (upright) keep the shape of
// its pixels, so an anamorphic source is shown as wide as it was.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/core/Error.hpp"
#include "platform/core/Result.hpp"
#include "platform/files/URL.hpp"
#include "platform/video/AVAsset.hpp"
#include "platform/video/AVVideoComposition.hpp"
#include "platform/video/CMTime.hpp"

namespace platform {

enum class AVFileType { mpeg4 };
enum class AVVideoCodecType { h264 };
enum class AudioFormat { mpeg4AAC };

struct ExportVideoSettings {
  AVVideoCodecType codec = AVVideoCodecType::h264;
  int64_t width = 0;
  int64_t height = 0;
};

struct ExportAudioSettings {
  AudioFormat format = AudioFormat::mpeg4AAC;
  int channels = 2;
  double sampleRate = 44100;
  int64_t bitRate = 128000;
};

struct ExportSettings {
  AVFileType outputFileType = AVFileType::mpeg4;
  ExportVideoSettings video;
  // Used only when the asset has audio.
  ExportAudioSettings audio;
  // Places the movie's index at the front of the file.
  bool shouldOptimizeForNetworkUse = true;
  CMTimeRange timeRange;
  // Absent: the first video track's frames are written as they are.
  std::shared_ptr<const AVVideoComposition> videoComposition;
};

class AssetExportSession : public std::enable_shared_from_this<AssetExportSession> {
 public:
  struct ExportError {
    enum class Code {
      noTracksToExport,
      cannotAddVideoReaderOutput,
      cannotAddVideoWriterInput,
      cannotAddAudioReaderOutput,
      cannotAddAudioWriterInput,
      cannotStartWriting,
      cannotStartReading,
      exportAlreadyStarted,
      exportCancelled,
    };
    Code code;
    std::string detail;
  };

  // The session, or the reader's or file system's error when the asset cannot
  // be read or the output cannot be written.
  static Result<std::shared_ptr<AssetExportSession>> make(std::shared_ptr<const AVURLAsset> asset,
                                                          URL outputURL,
                                                          ExportSettings settings);
  ~AssetExportSession();

  // The progress handler runs on the export's writing thread with the fraction done
  // (0 to 1); the completion runs once on the main queue, with no error when
  // the file is complete. A second call reports exportAlreadyStarted.
  void exportAsynchronously(std::function<void(float)> progressHandler,
                            std::function<void(std::optional<Error>)> completion);

  // Stops a running export, which then reports exportCancelled.
  void cancelExport();

  const URL& outputURL() const;

  struct Impl;

 private:
  explicit AssetExportSession(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

std::string localizedDescription(const AssetExportSession::ExportError& error);

}  // namespace platform

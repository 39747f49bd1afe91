#pragma once
// A local media file opened as an asset: its duration and its tracks, read
// once when the asset is made. A file that is not readable media, or that is
// a still image or a sequence of them rather than a video, gives an asset
// without tracks whose loadError() says why.

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "platform/core/CGGeometry.hpp"
#include "platform/core/Error.hpp"
#include "platform/files/URL.hpp"
#include "platform/video/CMTime.hpp"

namespace platform {

enum class AVMediaType { video, audio, other };

struct AVAssetTrack {
  int32_t trackID = 0;
  AVMediaType mediaType = AVMediaType::other;
  // Media samples per second: video frames, or audio packets for an audio track.
  float nominalFrameRate = 0;
  // Pixel size as stored, before the preferred rotation (zero for audio).
  CGSize naturalSize;
  // Clockwise rotation that shows the stored frames upright: 0, 90, 180 or 270.
  int preferredRotation = 0;
  CMTime duration = CMTime::invalid();
  // Where the track's first sample lies, from the file's common origin.
  CMTime startTime = CMTime::zero();
  // Position of the track in the file's own track list.
  int streamIndex = 0;
  // Samples the container lists for the track (MPEG-4 and QuickTime files
  // list them all); -1 where the container does not say.
  int64_t sampleCount = -1;
  // False when the container's clock for this track is unusable (a timescale
  // of 0): its samples are then timed by their order, at nominalFrameRate.
  bool hasUsableTimescale = true;

  // naturalSize with the preferred rotation applied (width and height swapped at 90 and 270).
  CGSize orientedSize() const {
    return preferredRotation % 180 == 0 ? naturalSize : CGSize{naturalSize.height, naturalSize.width};
  }
};

class AVURLAsset {
 public:
  struct Options {
    // Where the container records the duration (an MPEG-4 movie header),
    // both settings give that. Otherwise: determine it exactly, reading the
    // whole file when needed; or take the container's estimate.
    bool preferPreciseDurationAndTiming = false;
  };

  explicit AVURLAsset(URL url) : AVURLAsset(std::move(url), Options()) {}
  AVURLAsset(URL url, Options options);

  const URL& url() const { return url_; }
  const Options& options() const { return options_; }
  // Invalid when the file could not be read.
  CMTime duration() const { return duration_; }
  // In the file's own order.
  const std::vector<AVAssetTrack>& tracks() const { return tracks_; }
  std::vector<AVAssetTrack> tracks(AVMediaType mediaType) const;
  // Why the file could not be read as media.
  const std::optional<Error>& loadError() const { return loadError_; }

 private:
  URL url_;
  Options options_;
  CMTime duration_ = CMTime::invalid();
  std::vector<AVAssetTrack> tracks_;
  std::optional<Error> loadError_;
};

}  // namespace platform

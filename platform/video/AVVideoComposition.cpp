/*
 * Derives a default composition from an asset's first video track: the absolute upright size
 * becomes the render size, and the nominal rate the frame duration.
 */
#include "platform/video/AVVideoComposition.hpp"

#include <cmath>

namespace platform {

AVVideoComposition AVVideoComposition::propertiesOf(const AVURLAsset& asset) {
  AVVideoComposition composition;
  auto video = asset.tracks(AVMediaType::video);
  if (video.empty()) return composition;
  CGSize upright = video.front().orientedSize();
  composition.renderSize = CGSize{std::fabs(upright.width), std::fabs(upright.height)};
  float rate = video.front().nominalFrameRate;
  if (rate > 0 && std::isfinite(rate)) {
    // A timescale of 600 holds the common film and video rates exactly.
    composition.frameDuration = CMTime::make(static_cast<int64_t>(std::lround(600.0 / rate)), 600);
    // For example, 25 fps gives 24/600 exactly, but 29.97 gives 600/29.97 ≈ 20.02, which is off by
    // more than 1e-3, so 3003/90000 is used instead.
    if (std::fabs(600.0 / rate - std::round(600.0 / rate)) > 1e-3)
      composition.frameDuration = CMTime::make(static_cast<int64_t>(std::lround(90000.0 / rate)), 90000);
  }
  return composition;
}

}  // namespace platform

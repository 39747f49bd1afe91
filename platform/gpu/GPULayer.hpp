#pragma once
// Layers over a background and their compositing, in the image-processing
// facility.

#include <optional>
#include <vector>

#include "platform/core/CGGeometry.hpp"
#include "platform/gpu/GPUImage.hpp"

namespace platform {

enum class BlendMode {
  // The layer's colour over the background in proportion to its alpha.
  normal,
};

// An image placed over the background, in a rectangle in pixels of the
// background (origin at its top left); the content is stretched over the
// whole rectangle.
struct GPULayer {
  GPULayer(GPUImage content, const CGRect& frame, BlendMode blendMode = BlendMode::normal)
      : content(std::move(content)), frame(frame.standardized()), blendMode(blendMode) {}

  GPUImage content;
  CGRect frame;
  BlendMode blendMode;
  // Multiplies the content's alpha; 0 to 1.
  float opacity = 1;

  // Centre and size of the rectangle.
  CGPoint position() const { return {frame.midX(), frame.midY()}; }
  CGSize size() const { return frame.size; }
};

// The background with the layers drawn over it in list order. Pixels whose
// centre lies inside a layer's rectangle receive the layer; parts of a layer
// outside the background are not drawn. Same size as the background. A layer
// whose rectangle is empty or not finite draws nothing. No image without
// background.
class GPULayerCompositingFilter {
 public:
  std::optional<GPUImage> inputBackgroundImage;
  std::vector<GPULayer> layers;

  std::optional<GPUImage> outputImage() const;
};

}  // namespace platform

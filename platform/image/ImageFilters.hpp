#pragma once
// The two blurs of the anonymization road.

#include "platform/image/CIImage.hpp"

namespace platform {

// A Gaussian blur whose standard deviation is `radius` pixels. The plane
// around the image is transparent and the blur spreads into it: the result's
// extent is the input's grown by three standard deviations on every side, but
// by no more than half the image's longer side (render the input's extent to
// cut it back). A radius that is not a positive
// finite number leaves the image as it is.
CIImage gaussianBlur(const CIImage& image, double radius);

// A blur whose standard deviation at each pixel is `radius` times the
// brightness of `mask` there (0 for black, 1 for white): none under black,
// `radius` under white, in between for grey. The mask is laid over the image
// by their shared coordinates; where the mask has no pixels nothing is
// blurred. Pixels near the image's edges are blurred with the edge pixels
// repeated outwards, and the result keeps the input's extent. A radius that is
// not a positive number leaves the image as it is; an infinite radius is
// treated as one as large as the image.
CIImage maskedVariableBlur(const CIImage& image, const CIImage& mask, double radius);

}  // namespace platform

#include "platform/gpu/GPUFilters.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <mutex>
#include <vector>
#include <opencv2/imgproc.hpp>

#include "platform/gpu/GPUImageImpl.hpp"

namespace platform {

// ---------------------------------------------------------------- crop

namespace {

// The `size` pixels from `offset` on of what cv::warpAffine(input, toInput,
// WARP_INVERSE_MAP, INTER_LINEAR) makes: each read at the fixed-point position
// the warp itself computes for that pixel of its whole output (steps in
// 1/1024 of a pixel, rounded to the 1/32 its interpolation weights come in),
// through the same interpolation. A window so made matches the whole to the
// byte, which a warp of the window alone, stepping from its own corner, does not.
cv::Mat warpAffinePart(const cv::Mat& input, const cv::Matx23d& toInput, cv::Point offset, cv::Size size,
                       int border) {
  constexpr int abBits = 10;
  constexpr int abScale = 1 << abBits;
  constexpr int roundDelta = abScale / cv::INTER_TAB_SIZE / 2;
  constexpr int fraction = cv::INTER_TAB_SIZE - 1;
  std::vector<int> aDelta(size.width);
  std::vector<int> bDelta(size.width);
  for (int x = 0; x < size.width; ++x) {
    aDelta[x] = cvRound(toInput(0, 0) * (x + offset.x) * abScale);
    bDelta[x] = cvRound(toInput(1, 0) * (x + offset.x) * abScale);
  }
  cv::Mat positions(size, CV_16SC2);
  cv::Mat weights(size, CV_16UC1);
  for (int y = 0; y < size.height; ++y) {
    const int x0 = cvRound((toInput(0, 1) * (y + offset.y) + toInput(0, 2)) * abScale) + roundDelta;
    const int y0 = cvRound((toInput(1, 1) * (y + offset.y) + toInput(1, 2)) * abScale) + roundDelta;
    auto* position = positions.ptr<cv::Vec2s>(y);
    auto* weight = weights.ptr<uint16_t>(y);
    for (int x = 0; x < size.width; ++x) {
      const int px = (x0 + aDelta[x]) >> (abBits - cv::INTER_BITS);
      const int py = (y0 + bDelta[x]) >> (abBits - cv::INTER_BITS);
      position[x] = {cv::saturate_cast<short>(px >> cv::INTER_BITS), cv::saturate_cast<short>(py >> cv::INTER_BITS)};
      weight[x] = static_cast<uint16_t>((py & fraction) * cv::INTER_TAB_SIZE + (px & fraction));
    }
  }
  cv::Mat out;
  cv::remap(input, out, positions, weights, cv::INTER_LINEAR, border, cv::Scalar::all(0));
  return out;
}

}  // namespace

std::optional<GPUImage> GPUCropFilter::outputImage() const {
  if (!inputImage) return std::nullopt;
  const CGRect r = region;
  if (!std::isfinite(r.origin.x) || !std::isfinite(r.origin.y) || !std::isfinite(r.size.width) ||
      !std::isfinite(r.size.height)) {
    return std::nullopt;
  }
  const double outWidth = std::round(r.size.width);
  const double outHeight = std::round(r.size.height);
  if (!GPUImage::isValidSize(outWidth, outHeight)) return std::nullopt;
  const int width = static_cast<int>(outWidth);
  const int height = static_cast<int>(outHeight);

  const GPUImage input = *inputImage;
  // A region that misses the input by more than a pixel along an axis reads
  // nothing of it there: transparency, or the input's outermost row or column.
  const bool missesAcross = r.origin.x >= input.width() + 1 || r.origin.x + r.size.width <= -1;
  const bool missesDown = r.origin.y >= input.height() + 1 || r.origin.y + r.size.height <= -1;
  const bool copiesEdges = beyondInput == BeyondInput::edgeCopies;
  if ((missesAcross || missesDown) && !copiesEdges) return GPUImage::transparent(width, height);

  // A window reads as the whole it belongs to, where that whole could be made.
  std::optional<cv::Point> wholeOffset;
  if (wholeRect && std::isfinite(wholeRect->origin.x) && std::isfinite(wholeRect->origin.y) &&
      GPUImage::isValidSize(wholeRect->size.width, wholeRect->size.height) &&
      std::fabs(wholeRect->origin.x) <= GPUImage::maximumSide &&
      std::fabs(wholeRect->origin.y) <= GPUImage::maximumSide) {
    wholeOffset = cv::Point(static_cast<int>(std::lround(-wholeRect->origin.x)),
                            static_cast<int>(std::lround(-wholeRect->origin.y)));
  }

  return makeLazyImage(width, height, [input, r, width, height, missesAcross, missesDown, copiesEdges, wholeOffset] {
    // Output pixel centres spread evenly over the region, read between the
    // input's pixel centres.
    const double sx = r.size.width / width;
    const double sy = r.size.height / height;
    cv::Matx23d toInput(sx, 0, r.origin.x + 0.5 * sx - 0.5, 0, sy, r.origin.y + 0.5 * sy - 0.5);
    // Along an axis the region misses, every read lands on the same edge
    // pixel; reading it there directly keeps a far region's coordinates from
    // overflowing the warp's fixed-point arithmetic.
    if (missesAcross) {
      toInput(0, 0) = 0;
      toInput(0, 2) = r.origin.x < 0 ? 0 : input.width() - 1;
    }
    if (missesDown) {
      toInput(1, 1) = 0;
      toInput(1, 2) = r.origin.y < 0 ? 0 : input.height() - 1;
    }
    const int border = copiesEdges ? cv::BORDER_REPLICATE : cv::BORDER_CONSTANT;
    if (wholeOffset) {
      // The same positions, counted from the whole's corner.
      if (!missesAcross) toInput(0, 2) -= wholeOffset->x * sx;
      if (!missesDown) toInput(1, 2) -= wholeOffset->y * sy;
      return warpAffinePart(input.impl().pixels(), toInput, *wholeOffset, cv::Size(width, height), border);
    }
    cv::Mat out;
    cv::warpAffine(input.impl().pixels(), out, toInput, cv::Size(width, height),
                   cv::INTER_LINEAR | cv::WARP_INVERSE_MAP, border, cv::Scalar::all(0));
    return out;
  });
}

// ---------------------------------------------------------------- Gaussian blur

namespace {

// Gaussians up to this deviation are convolved directly; wider ones as three
// box filters (whose cost does not grow with the width) and a small Gaussian
// that makes up the remaining variance, so the total deviation is exact and
// the shape within a few percent of a Gaussian's.
constexpr int directDeviationLimit = 3;

// The filters that make up a Gaussian of a whole deviation above the direct limit.
struct BoxPlan {
  // Half widths k of three boxes of width 2k + 1 (0: no box).
  std::array<int, 3> halves{0, 0, 0};
  // Deviation and half width of the small Gaussian that follows them (none below 0.2).
  double rest = 0;
  int restHalf = 0;

  // How far an output pixel reaches into its input.
  int reach() const { return halves[0] + halves[1] + halves[2] + (rest > 0.2 ? restHalf : 0); }
};

BoxPlan boxPlan(int sigma) {
  // Three odd box widths 2k + 1 whose variances, k (k + 1) / 3 each, add up
  // to as much of σ² as they can without passing it; a small Gaussian adds
  // the rest.
  const double variance = static_cast<double>(sigma) * sigma;
  const auto boxVariance = [](int k) { return k * (k + 1.0) / 3; };
  const int ideal = static_cast<int>(std::sqrt(variance));  // k(k+1)/3 × 3 ≈ σ² near k ≈ σ
  BoxPlan plan;
  double best = -1;
  for (int a = std::max(0, ideal - 4); a <= ideal + 4; ++a) {
    for (int b = a; b <= ideal + 4; ++b) {
      for (int c = b; c <= ideal + 4; ++c) {
        const double total = boxVariance(a) + boxVariance(b) + boxVariance(c);
        if (total <= variance && total > best) {
          best = total;
          plan.halves = {a, b, c};
        }
      }
    }
  }
  plan.rest = std::sqrt(variance - best);
  plan.restHalf = static_cast<int>(std::ceil(3 * plan.rest));
  return plan;
}

// The whole deviation a radius stands for, 0 for none.
int deviationOf(float radius) {
  const float rounded = std::ceil(radius);
  if (!(rounded > 0)) return 0;
  return static_cast<int>(std::min<float>(rounded, GPUGaussianBlurFilter::maximumDeviation));
}

cv::Mat gaussianBlur(const cv::Mat& input, int sigma) {
  cv::Mat out;
  if (sigma <= directDeviationLimit) {
    const int half = 3 * sigma;
    cv::GaussianBlur(input, out, cv::Size(2 * half + 1, 2 * half + 1), sigma, sigma, cv::BORDER_REPLICATE);
    return out;
  }

  const BoxPlan plan = boxPlan(sigma);
  const int reach = plan.reach() + 1;

  // Repeat the edges once, far enough for the whole kernel, then filter the
  // padded image and keep its middle: the same as repeating edges at every pass.
  cv::Mat padded;
  cv::copyMakeBorder(input, padded, reach, reach, reach, reach, cv::BORDER_REPLICATE);
  cv::Mat other(padded.size(), padded.type());
  for (int half : plan.halves) {
    if (half == 0) continue;
    cv::boxFilter(padded, other, -1, cv::Size(2 * half + 1, 2 * half + 1), cv::Point(-1, -1), true,
                  cv::BORDER_REPLICATE);
    std::swap(padded, other);
  }
  if (plan.rest > 0.2) {
    cv::GaussianBlur(padded, other, cv::Size(2 * plan.restHalf + 1, 2 * plan.restHalf + 1), plan.rest, plan.rest,
                     cv::BORDER_REPLICATE);
    std::swap(padded, other);
  }
  return padded(cv::Rect(reach, reach, input.cols, input.rows));
}

// The alpha of RGBA pixels; a single channel as it is.
cv::Mat alphaOf(const cv::Mat& pixels) {
  if (pixels.channels() == 1) return pixels;
  cv::Mat alpha;
  cv::extractChannel(pixels, alpha, 3);
  return alpha;
}

double lowestAlpha(const cv::Mat& pixels) {
  double lowest = 0;
  cv::minMaxLoc(alphaOf(pixels), &lowest);
  return lowest;
}

// The blur of an image's alpha alone: the same as the alpha of its blur, as
// each channel is filtered on its own. An image opaque throughout stays so,
// unblurred.
cv::Mat blurredAlpha(const cv::Mat& pixels, int sigma) {
  const cv::Mat alpha = alphaOf(pixels);
  if (lowestAlpha(alpha) >= 255) return alpha;
  return gaussianBlur(alpha, sigma);
}

// The blur with eight more bits below each level of its 8-bit input: the
// same filters on 16-bit pixels, whose sums stay whole numbers, so a pixel
// comes out the same wherever it lies in the image, as in 8 bits.
constexpr double fineLevels = 256;
cv::Mat fineGaussianBlur(const cv::Mat& input, int sigma) {
  cv::Mat fine;
  input.convertTo(fine, CV_16U, fineLevels);
  return gaussianBlur(fine, sigma);
}

// Premultiplied RGBA pixels (8 or 16 bits a channel) in 8 bits, each pixel's
// opacity multiplied by full / `lowest` up to full, its colour kept.
template <class Channel>
cv::Mat stretchOpacity(const cv::Mat& pixels, double lowest) {
  cv::Mat out(pixels.size(), CV_8UC4);
  for (int y = 0; y < pixels.rows; ++y) {
    const Channel* in = pixels.ptr<Channel>(y);
    uint8_t* o = out.ptr<uint8_t>(y);
    for (int x = 0; x < pixels.cols; ++x) {
      const double scale = 255 / std::max<double>(lowest, in[4 * x + 3]);
      for (int c = 0; c < 4; ++c) o[4 * x + c] = cv::saturate_cast<uint8_t>(in[4 * x + c] * scale);
    }
  }
  return out;
}

// The pixels of an image whose centres lie in `rect`; empty for a rectangle
// that is not finite.
cv::Rect pixelsIn(const CGRect& rect, const cv::Mat& image) {
  const CGRect r = rect.standardized();
  if (!std::isfinite(r.minX()) || !std::isfinite(r.minY()) || !std::isfinite(r.maxX()) || !std::isfinite(r.maxY())) {
    return {};
  }
  const auto [left, right] = pixelsCentredIn(r.minX(), r.maxX(), image.cols);
  const auto [top, bottom] = pixelsCentredIn(r.minY(), r.maxY(), image.rows);
  return {left, top, right - left, bottom - top};
}

// Below this opacity the levels of a stretched 8-bit pixel would show as
// steps in its colour: such a patch is blurred again with finer levels.
constexpr double coarseOpacity = 128;

// The blur of `input` with its middle made opaque where the blur has thinned it.
cv::Mat blurWithOpaqueMiddle(const cv::Mat& input, int sigma, const GPUGaussianBlurFilter::OpaqueMiddle& middle) {
  cv::Mat blurred = gaussianBlur(input, sigma);
  // Decided in output levels, so that a patch already opaque there comes
  // out exactly as the plain blur makes it.
  const cv::Mat coreAlpha = middle.coreImage ? blurredAlpha(middle.coreImage->impl().pixels(), sigma) : blurred;
  const cv::Rect core = pixelsIn(middle.core, coreAlpha);
  if (core.empty() || lowestAlpha(coreAlpha(core)) >= 255) return blurred;

  const cv::Mat partAlpha = middle.partImage ? blurredAlpha(middle.partImage->impl().pixels(), sigma) : blurred;
  const cv::Rect part = pixelsIn(middle.part, partAlpha);
  if (part.empty()) return blurred;
  const double lowest = lowestAlpha(partAlpha(part));
  if (lowest >= coarseOpacity) return stretchOpacity<uint8_t>(blurred, lowest);

  const cv::Mat fine = fineGaussianBlur(input, sigma);
  const cv::Mat partFine =
      middle.partImage ? fineGaussianBlur(alphaOf(middle.partImage->impl().pixels()), sigma) : fine;
  const double lowestFine = lowestAlpha(partFine(part));
  // Nothing to stretch from.
  if (!(lowestFine > 0)) return blurred;
  return stretchOpacity<uint16_t>(fine, lowestFine);
}

}  // namespace

int GPUGaussianBlurFilter::reach(float radius) {
  const int sigma = deviationOf(radius);
  return sigma <= directDeviationLimit ? 3 * sigma : boxPlan(sigma).reach();
}

std::optional<GPUImage> GPUGaussianBlurFilter::outputImage() const {
  if (!inputImage) return std::nullopt;
  const int sigma = deviationOf(radius);
  if (sigma == 0) return inputImage;
  const GPUImage input = *inputImage;
  if (!opaqueMiddle) {
    return makeLazyImage(input.width(), input.height(),
                         [input, sigma] { return gaussianBlur(input.impl().pixels(), sigma); });
  }
  return makeLazyImage(input.width(), input.height(), [input, sigma, middle = *opaqueMiddle] {
    return blurWithOpaqueMiddle(input.impl().pixels(), sigma, middle);
  });
}

// ---------------------------------------------------------------- rounded corners

namespace {

struct CornerShape {
  // Exponent of the curve |u|^n + |v|^n = 1 that each corner follows: 2 is a
  // circle; 4 starts bending gently and turns later.
  int exponent;
  // How far from the corner the bend starts, in radii.
  double extent;
};

CornerShape shapeOf(CornerCurve curve) {
  return curve == CornerCurve::continuous ? CornerShape{4, 1.528} : CornerShape{2, 1};
}

// x^(n-1) and x^n for the two exponents in use.
inline double powerBelow(double x, int n) { return n == 4 ? x * x * x : x; }
inline double power(double x, int n) { return n == 4 ? (x * x) * (x * x) : x * x; }

// Coverage by the rounded rectangle of the pixel centred at (px, py), for one
// corner whose curve has centre (cx, cy) and semi-axes (ax, ay); only called
// inside the corner's square, where that pixel lies beyond the centre.
// `inside` is the value of |u|^n + |v|^n below which a pixel is surely covered.
float cornerCoverage(double px, double py, double cx, double cy, double ax, double ay, int n, double inside) {
  const double u = std::fabs(px - cx) / ax;
  const double v = std::fabs(py - cy) / ay;
  const double sum = power(u, n) + power(v, n);
  if (sum <= inside) return 1;
  const double g = n == 4 ? std::sqrt(std::sqrt(sum)) : std::sqrt(sum);  // 1 on the curve
  // Signed distance to the curve in pixels, to first order: (g - 1) / |∇g|.
  const double scale = 1 / powerBelow(g, n);
  const double gx = powerBelow(u, n) * scale / ax;
  const double gy = powerBelow(v, n) * scale / ay;
  const double distance = (g - 1) / std::sqrt(gx * gx + gy * gy);
  return static_cast<float>(std::clamp(0.5 - distance, 0.0, 1.0));
}

// The mask, CV_8U of an image size, of a rounded rectangle `shape` given in
// pixels of that image: 255 inside, 0 beyond the corners and outside the
// rectangle. The rectangle is usually the image's own bounds; it may reach far
// beyond them when the image is a window onto a larger one.
cv::Mat cornerMask(int width, int height, const CGRect& shape, const CornerRadius& radius, CornerShape curve) {
  cv::Mat mask(height, width, CV_8U, cv::Scalar::all(0));
  if (!(shape.width() > 0) || !(shape.height() > 0)) return mask;
  // Pixels whose centre lies in the rectangle.
  const auto [left, right] = pixelsCentredIn(shape.minX(), shape.maxX(), width);
  const auto [top, bottom] = pixelsCentredIn(shape.minY(), shape.maxY(), height);
  if (left >= right || top >= bottom) return mask;
  mask(cv::Rect(left, top, right - left, bottom - top)).setTo(255);

  struct Corner {
    float radius;
    bool right;
    bool bottom;
  };
  const Corner corners[] = {{radius.topLeft, false, false},
                            {radius.topRight, true, false},
                            {radius.bottomLeft, false, true},
                            {radius.bottomRight, true, true}};
  for (const Corner& corner : corners) {
    if (!(corner.radius > 0)) continue;
    // The bend may reach at most across the whole rectangle.
    const double ax = std::min<double>(corner.radius * curve.extent, shape.width());
    const double ay = std::min<double>(corner.radius * curve.extent, shape.height());
    // |∇g| stays below √2 / min(ax, ay) pixels⁻¹, so a pixel with g under
    // 1 - 0.75 / min(ax, ay) lies at least half a pixel inside the curve.
    const double margin = std::max(0.0, 1 - 0.75 / std::min(ax, ay));
    const double inside = power(margin, curve.exponent);
    const double cx = corner.right ? shape.maxX() - ax : shape.minX() + ax;
    const double cy = corner.bottom ? shape.maxY() - ay : shape.minY() + ay;
    // Pixels whose centre lies beyond the curve's centre, towards the corner.
    const int x0 = corner.right ? pixelIndex(std::ceil(cx - 0.5), width) : left;
    const int x1 = corner.right ? right : std::min(right, pixelIndex(std::floor(cx - 0.5) + 1, width));
    const int y0 = corner.bottom ? pixelIndex(std::ceil(cy - 0.5), height) : top;
    const int y1 = corner.bottom ? bottom : std::min(bottom, pixelIndex(std::floor(cy - 0.5) + 1, height));
    for (int y = y0; y < y1; ++y) {
      uint8_t* row = mask.ptr<uint8_t>(y);
      // On this row the pixels nearer the centre than `reach` (in semi-axes)
      // are surely covered: only those beyond need the curve.
      const double vn = power(std::fabs(y + 0.5 - cy) / ay, curve.exponent);
      const double reach = vn < inside ? std::pow(inside - vn, 1.0 / curve.exponent) * ax : 0;
      int from = x0;
      int to = x1;
      if (corner.right) {
        from = std::max(x0, pixelIndex(std::floor(cx + reach - 0.5), width));
      } else {
        to = std::min(x1, pixelIndex(std::ceil(cx - reach - 0.5) + 1, width));
      }
      for (int x = from; x < to; ++x) {
        const float coverage = cornerCoverage(x + 0.5, y + 0.5, cx, cy, ax, ay, curve.exponent, inside);
        row[x] = std::min(row[x], static_cast<uint8_t>(std::lround(coverage * 255)));
      }
    }
  }
  return mask;
}

// Premultiplied: scaling all four channels by the mask keeps the colour.
cv::Mat applyMask(const cv::Mat& input, const cv::Mat& mask) {
  cv::Mat out = input.clone();
  for (int y = 0; y < out.rows; ++y) {
    const uint8_t* m = mask.ptr<uint8_t>(y);
    uint8_t* p = out.ptr<uint8_t>(y);
    for (int x = 0; x < out.cols; ++x) {
      const int weight = m[x];
      if (weight == 255) continue;
      for (int c = 0; c < 4; ++c) p[4 * x + c] = static_cast<uint8_t>((p[4 * x + c] * weight + 127) / 255);
    }
  }
  return out;
}

}  // namespace

// The masks of the last few sizes and settings: an element's image is
// rounded twice with the same operation, before and after its blur.
struct GPURoundCornerFilter::MaskCache {
  struct Entry {
    int width;
    int height;
    CGRect shape;
    CornerRadius radius;
    CornerCurve curve;
    cv::Mat mask;
  };

  cv::Mat mask(int width, int height, const CGRect& shape, const CornerRadius& radius, CornerCurve curve) {
    {
      std::lock_guard lock(mutex);
      for (const Entry& e : entries) {
        if (e.width == width && e.height == height && e.shape == shape && e.curve == curve &&
            e.radius.topLeft == radius.topLeft && e.radius.topRight == radius.topRight &&
            e.radius.bottomLeft == radius.bottomLeft && e.radius.bottomRight == radius.bottomRight) {
          return e.mask;
        }
      }
    }
    cv::Mat made = cornerMask(width, height, shape, radius, shapeOf(curve));
    std::lock_guard lock(mutex);
    if (entries.size() >= 2) entries.erase(entries.begin());
    entries.push_back({width, height, shape, radius, curve, made});
    return made;
  }

  std::mutex mutex;
  std::vector<Entry> entries;
};

std::optional<GPUImage> GPURoundCornerFilter::outputImage() const {
  if (!inputImage) return std::nullopt;
  const CornerRadius r = cornerRadius;
  if (!(r.topLeft > 0) && !(r.topRight > 0) && !(r.bottomLeft > 0) && !(r.bottomRight > 0)) return inputImage;
  if (!maskCache_) maskCache_ = std::make_shared<MaskCache>();
  const GPUImage input = *inputImage;
  const CornerCurve curve = cornerCurve;
  const CGRect shape = maskRect ? maskRect->standardized() : CGRect{0, 0, double(input.width()), double(input.height())};
  return makeLazyImage(input.width(), input.height(), [input, shape, r, curve, cache = maskCache_] {
    return applyMask(input.impl().pixels(), cache->mask(input.width(), input.height(), shape, r, curve));
  });
}

}  // namespace platform

#include "platform/image/ImageFilters.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <map>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <vector>

#include "platform/image/detail/CIImageImpl.hpp"

namespace platform {

namespace {

// Blurred copies between none and the full radius in the masked blur.
constexpr int kBlurLevels = 4;

// Gaussian blur of the rows of `src` into `dst`, in parallel stripes. Each
// stripe reads its neighbours' rows as border, so the result is that of one
// whole-image blur.
void separableBlur(const cv::Mat& src, cv::Mat& dst, double sigma, int border) {
  dst.create(src.size(), src.type());
  if (!(sigma > 0)) {
    src.copyTo(dst);
    return;
  }
  const int stripes = std::max(1, std::min(src.rows / 16, cv::getNumThreads() * 4));
  cv::parallel_for_(cv::Range(0, stripes), [&](const cv::Range& range) {
    for (int s = range.start; s < range.end; ++s) {
      int from = src.rows * s / stripes, to = src.rows * (s + 1) / stripes;
      cv::Mat out = dst.rowRange(from, to);
      cv::GaussianBlur(src.rowRange(from, to), out, cv::Size(0, 0), sigma, sigma, border);
    }
  });
}

// Halves each side (rounding up), averaging 2 x 2 blocks; the last row or
// column of an odd side is averaged with itself.
cv::Mat halved(const cv::Mat& src) {
  if (src.rows % 2 == 0 && src.cols % 2 == 0) {  // OpenCV's own path is faster for exact halves
    cv::Mat dst;
    cv::resize(src, dst, cv::Size(src.cols / 2, src.rows / 2), 0, 0, cv::INTER_AREA);
    return dst;
  }
  cv::Mat dst((src.rows + 1) / 2, (src.cols + 1) / 2, CV_8UC4);
  cv::parallel_for_(cv::Range(0, dst.rows), [&](const cv::Range& rows) {
    for (int y = rows.start; y < rows.end; ++y) {
      const std::uint8_t* a = src.ptr<std::uint8_t>(2 * y);
      const std::uint8_t* b = src.ptr<std::uint8_t>(std::min(2 * y + 1, src.rows - 1));
      std::uint8_t* d = dst.ptr<std::uint8_t>(y);
      for (int x = 0; x < dst.cols; ++x) {
        int x0 = 8 * x, x1 = 4 * std::min(2 * x + 1, src.cols - 1);
        for (int c = 0; c < 4; ++c) d[4 * x + c] = std::uint8_t((a[x0 + c] + a[x1 + c] + b[x0 + c] + b[x1 + c] + 2) >> 2);
      }
    }
  });
  return dst;
}

// Reduced copies of one image by powers of two, made on demand and kept.
class Pyramid {
 public:
  explicit Pyramid(const cv::Mat& base) { levels_[1] = base; }
  const cv::Mat& reduced(int factor) {
    auto found = levels_.find(factor);
    if (found != levels_.end()) return found->second;
    const cv::Mat& half = reduced(factor / 2);
    cv::Mat next = halved(half);
    return levels_[factor] = std::move(next);
  }

 private:
  std::map<int, cv::Mat> levels_;
};

// A blur of standard deviation `sigma` (full-resolution pixels) made on a copy
// reduced by `factor`: the reduction and the later bilinear enlargement blur a
// little themselves, the rest is a Gaussian on the small copy.
struct ReducedBlur {
  cv::Mat pixels;
  int factor = 1;
};

// The coarsest power-of-two reduction by which a blur of `sigma` still spans
// more than a reduced pixel or so; finer detail than that is blurred away anyway.
int reductionFor(double sigma) {
  int factor = 1;
  while (factor * 2 * 1.25 <= sigma) factor *= 2;
  return factor;
}

ReducedBlur reducedBlur(Pyramid& pyramid, double sigma, int border) {
  ReducedBlur out;
  out.factor = reductionFor(sigma);
  const cv::Mat& small = pyramid.reduced(out.factor);
  const double f = out.factor;
  // Box reduction adds a variance of (f^2 - 1) / 12, bilinear enlargement
  // (a triangle of half-width f) f^2 / 6.
  double variance = sigma * sigma - (3 * f * f - 1) / 12;
  separableBlur(small, out.pixels, std::sqrt(std::max(variance, 0.0)) / f, border);
  return out;
}

// Bilinear sampling positions of a reduced copy for each full-resolution
// coordinate: the same pixel-centre mapping as an area reduction.
struct Taps {
  std::vector<int> first, second;
  std::vector<float> weight;
  Taps(int fullSize, int smallSize) : first(fullSize), second(fullSize), weight(fullSize) {
    const double ratio = double(smallSize) / fullSize;
    for (int i = 0; i < fullSize; ++i) {
      double u = std::clamp((i + 0.5) * ratio - 0.5, 0.0, double(smallSize - 1));
      int i0 = int(u);
      first[i] = i0;
      second[i] = std::min(i0 + 1, smallSize - 1);
      weight[i] = float(u - i0);
    }
  }
};

cv::Mat enlarge(const ReducedBlur& blur, cv::Size size) {
  if (blur.pixels.size() == size) return blur.pixels;
  cv::Mat out;
  cv::resize(blur.pixels, out, size, 0, 0, cv::INTER_LINEAR);
  return out;
}

// The brightness of the mask over each pixel of `image` (0 to 255): luma of
// the mask's colour with its alpha divided out, so that the edges of a mask
// that faded into the transparent plane keep their brightness; 0 where the
// mask has no pixels.
cv::Mat maskBrightness(const CIImage::Impl& image, const CIImage::Impl& mask) {
  const cv::Mat& pixels = image.premultiplied;
  cv::Mat out(pixels.size(), CV_8U, cv::Scalar(0));
  cv::Rect imageRect(image.x, image.y, pixels.cols, pixels.rows);
  cv::Rect overlap = imageRect & cv::Rect(mask.x, mask.y, mask.premultiplied.cols, mask.premultiplied.rows);
  if (overlap.empty()) return out;
  cv::Mat from = mask.premultiplied(overlap - cv::Point(mask.x, mask.y));
  cv::Mat to = out(overlap - imageRect.tl());
  cv::parallel_for_(cv::Range(0, from.rows), [&](const cv::Range& rows) {
    for (int y = rows.start; y < rows.end; ++y) {
      const std::uint8_t* s = from.ptr<std::uint8_t>(y);
      std::uint8_t* d = to.ptr<std::uint8_t>(y);
      for (int x = 0; x < from.cols; ++x) {
        unsigned a = s[4 * x + 3];
        if (a == 0) continue;
        unsigned luma = (54u * s[4 * x] + 183u * s[4 * x + 1] + 19u * s[4 * x + 2] + 128) >> 8;
        unsigned v = a == 255 ? luma : (luma * 255 + a / 2) / a;
        d[x] = std::uint8_t(std::min(v, 255u));
      }
    }
  });
  return out;
}

}  // namespace

CIImage gaussianBlur(const CIImage& image, double radius) {
  const CIImage::Impl& in = image.impl();
  if (!(radius > 0) || !std::isfinite(radius) || in.premultiplied.empty()) return image;
  const int longer = std::max(in.premultiplied.cols, in.premultiplied.rows);
  // Past this the result is a faint haze of the mean colour: no need to grow further.
  const double sigma = std::min(radius, 4.0 * longer + 1);
  // The spread beyond the image is bounded too, so that a huge radius cannot
  // make a huge bitmap of almost nothing.
  const int spread = std::min(int(std::ceil(3 * sigma)), longer / 2 + 16);
  cv::Mat padded;
  cv::copyMakeBorder(in.premultiplied, padded, spread, spread, spread, spread, cv::BORDER_CONSTANT,
                     cv::Scalar::all(0));
  cv::Mat out;
  if (reductionFor(sigma) == 1) {
    separableBlur(padded, out, sigma, cv::BORDER_CONSTANT);
  } else {
    Pyramid pyramid(padded);
    out = enlarge(reducedBlur(pyramid, sigma, cv::BORDER_REPLICATE), padded.size());
  }
  return detail::makeCIImage(std::move(out), in.x - spread, in.y - spread, false);
}

CIImage maskedVariableBlur(const CIImage& image, const CIImage& mask, double radius) {
  const CIImage::Impl& in = image.impl();
  const cv::Mat& src = in.premultiplied;
  if (!(radius > 0) || src.empty()) return image;
  const double fullRadius = std::min(radius, 2.0 * std::max(src.cols, src.rows));

  const cv::Mat brightness = maskBrightness(in, mask.impl());
  const cv::Rect blurred = cv::boundingRect(brightness);
  if (blurred.empty()) return image;

  // Only the neighbourhood of the pixels to blur is worked on: far enough
  // around them that the Gaussians' tails and the reductions fit inside.
  const int margin = int(std::ceil(3 * fullRadius)) + 2 * reductionFor(fullRadius) + 2;
  const cv::Rect area = cv::Rect(blurred.x - margin, blurred.y - margin, blurred.width + 2 * margin,
                                 blurred.height + 2 * margin) &
                        cv::Rect(0, 0, src.cols, src.rows);
  const cv::Mat around = src(area);

  // Blurred copies for standard deviations fullRadius * k / kBlurLevels; a
  // pixel blends the two copies around its own standard deviation.
  struct Level {
    ReducedBlur blur;
    std::unique_ptr<Taps> columns, rows;
  };
  Pyramid pyramid(around);
  std::array<Level, kBlurLevels + 1> levels;
  std::size_t widest = 0;
  for (int k = 1; k <= kBlurLevels; ++k) {
    Level& level = levels[k];
    level.blur = reducedBlur(pyramid, fullRadius * k / kBlurLevels, cv::BORDER_REPLICATE);
    level.columns = std::make_unique<Taps>(around.cols, level.blur.pixels.cols);
    level.rows = std::make_unique<Taps>(around.rows, level.blur.pixels.rows);
    widest = std::max(widest, std::size_t(level.blur.pixels.cols) * 4);
  }
  // Which two copies a mask value blends, and how.
  std::array<std::uint8_t, 256> lower;
  std::array<float, 256> upperWeight;
  for (int v = 0; v < 256; ++v) {
    float t = v * (float(kBlurLevels) / 255.0f);
    lower[v] = std::uint8_t(std::min(int(t), kBlurLevels - 1));
    upperWeight[v] = t - lower[v];
  }

  cv::Mat out(src.size(), CV_8UC4);
  // Under white the result is the full blur alone: enlarge it in one go, then
  // mend the pixels under black and grey.
  cv::Mat outAround = out(area);
  if (levels[kBlurLevels].blur.pixels.size() == area.size()) {
    levels[kBlurLevels].blur.pixels.copyTo(outAround);
  } else {
    cv::resize(levels[kBlurLevels].blur.pixels, outAround, area.size(), 0, 0, cv::INTER_LINEAR);
  }
  const int left = blurred.x, right = blurred.x + blurred.width;
  cv::parallel_for_(cv::Range(0, src.rows), [&](const cv::Range& rowRange) {
    // Per row, each reduced copy is first interpolated vertically at its own
    // small width; each grey pixel then interpolates only horizontally.
    std::vector<float> verticalRows[kBlurLevels + 1];
    for (int k = 1; k <= kBlurLevels; ++k) verticalRows[k].resize(widest);
    for (int y = rowRange.start; y < rowRange.end; ++y) {
      const std::uint8_t* s = src.ptr<std::uint8_t>(y);
      std::uint8_t* d = out.ptr<std::uint8_t>(y);
      if (y < blurred.y || y >= blurred.y + blurred.height) {
        std::memcpy(d, s, std::size_t(src.cols) * 4);
        continue;
      }
      std::memcpy(d, s, std::size_t(left) * 4);
      std::memcpy(d + std::size_t(right) * 4, s + std::size_t(right) * 4, std::size_t(src.cols - right) * 4);
      const std::uint8_t* m = brightness.ptr<std::uint8_t>(y);
      const int ay = y - area.y;
      bool verticalDone = false;
      for (int x = left; x < right;) {
        const std::uint8_t value = m[x];
        if (value == 255) {
          ++x;
          continue;
        }
        if (value == 0) {
          int end = x + 1;
          while (end < right && m[end] == 0) ++end;
          std::memcpy(d + std::size_t(x) * 4, s + std::size_t(x) * 4, std::size_t(end - x) * 4);
          x = end;
          continue;
        }
        if (!verticalDone) {
          for (int k = 1; k <= kBlurLevels; ++k) {
            const cv::Mat& pixels = levels[k].blur.pixels;
            const Taps& rows = *levels[k].rows;
            const std::uint8_t* a = pixels.ptr<std::uint8_t>(rows.first[ay]);
            const std::uint8_t* b = pixels.ptr<std::uint8_t>(rows.second[ay]);
            const float w = rows.weight[ay];
            float* v = verticalRows[k].data();
            for (int i = 0; i < pixels.cols * 4; ++i) v[i] = a[i] + (b[i] - a[i]) * w;
          }
          verticalDone = true;
        }
        const int ax = x - area.x;
        auto sample = [&](int k, float px[4]) {
          if (k == 0) {
            for (int c = 0; c < 4; ++c) px[c] = s[4 * x + c];
            return;
          }
          const Taps& columns = *levels[k].columns;
          const float* v0 = verticalRows[k].data() + 4 * columns.first[ax];
          const float* v1 = verticalRows[k].data() + 4 * columns.second[ax];
          const float w = columns.weight[ax];
          for (int c = 0; c < 4; ++c) px[c] = v0[c] + (v1[c] - v0[c]) * w;
        };
        const int k = lower[value];
        const float w = upperWeight[value];
        float a[4], b[4];
        sample(k, a);
        sample(k + 1, b);
        for (int c = 0; c < 4; ++c) d[4 * x + c] = std::uint8_t(std::clamp(a[c] + (b[c] - a[c]) * w + 0.5f, 0.0f, 255.0f));
        ++x;
      }
    }
  });
  return detail::makeCIImage(std::move(out), in.x, in.y, in.opaque);
}

}  // namespace platform

#include "platform/image/GraphicsContext.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <vector>

#include "platform/image/detail/BitmapClip.hpp"
#include "platform/image/detail/OpenCVImage.hpp"

namespace platform {

namespace {

// Sub-rows per pixel row when measuring the coverage of curved shapes.
constexpr int kSubRows = 16;

bool isFinite(const CGRect& r) {
  return std::isfinite(r.origin.x) && std::isfinite(r.origin.y) && std::isfinite(r.size.width) &&
         std::isfinite(r.size.height);
}

std::uint8_t toByte(double component) {
  if (!(component > 0)) return 0;  // also NaN
  if (component >= 1) return 255;
  return static_cast<std::uint8_t>(std::lround(component * 255));
}

// Paints `color` with the given coverage (0 to 1) over one straight-alpha pixel.
inline void blendPixel(std::uint8_t* dst, const float src[4], float coverage) {
  float sa = src[3] * coverage;
  if (sa <= 0) return;
  if (sa >= 1) {
    dst[0] = std::uint8_t(src[0] + 0.5f);
    dst[1] = std::uint8_t(src[1] + 0.5f);
    dst[2] = std::uint8_t(src[2] + 0.5f);
    dst[3] = 255;
    return;
  }
  float da = dst[3] * (1.0f / 255);
  float outA = sa + da * (1 - sa);
  float keep = da * (1 - sa);
  for (int c = 0; c < 3; ++c) dst[c] = std::uint8_t((src[c] * sa + dst[c] * keep) / outA + 0.5f);
  dst[3] = std::uint8_t(outA * 255 + 0.5f);
}

// Overlap of the pixel interval [i, i + 1) with [a, b).
inline double overlap(int i, double a, double b) {
  return std::max(0.0, std::min(b, i + 1.0) - std::max(a, double(i)));
}

}  // namespace

struct GraphicsContext::Impl {
  cv::Mat rgba;
  mutable bool shared = false;  // rgba is also held by an image handed out
  float color[4] = {0, 0, 0, 1};  // fill colour: r, g, b in 0..255, alpha in 0..1

  // Copy-on-write: images handed out never see later drawing.
  void willDraw() {
    if (shared) {
      rgba = rgba.clone();
      shared = false;
    }
  }

  // The part of [left, right) x [top, bottom) on the bitmap.
  std::optional<detail::BitmapBox> clip(double left, double top, double right, double bottom) const {
    return detail::clipToBitmap(left, top, right, bottom, rgba.cols, rgba.rows);
  }

  // Blends the pixels of `touched` that lie outside the already painted
  // `painted`, by exact area coverage of `box`: the product of the horizontal
  // and vertical overlaps.
  void fillEdges(const detail::BitmapBox& box, const cv::Rect& touched, const cv::Rect& painted) {
    std::vector<float> columns(touched.width);
    for (int x = touched.x; x < touched.br().x; ++x) columns[x - touched.x] = float(overlap(x, box.left, box.right));
    for (int y = touched.y; y < touched.br().y; ++y) {
      float rowCoverage = float(overlap(y, box.top, box.bottom));
      std::uint8_t* row = rgba.ptr<std::uint8_t>(y);
      bool paintedRow = y >= painted.y && y < painted.br().y;
      for (int x = touched.x; x < touched.br().x; ++x) {
        if (paintedRow && x == painted.x) x = painted.br().x;
        if (x >= touched.br().x) break;
        blendPixel(row + x * 4, color, rowCoverage * columns[x - touched.x]);
      }
    }
  }

  // Fills a shape within `bounds` given by its horizontal extent at each
  // height y: `spanAt(y, left, right)` returns false where the shape has no
  // pixels at that height.
  template <class SpanAt>
  void fillSpans(const CGRect& bounds, SpanAt spanAt) {
    if (color[3] <= 0) return;
    const auto box = clip(bounds.minX(), bounds.minY(), bounds.maxX(), bounds.maxY());
    if (!box) return;
    const cv::Rect touched = box->touchedPixels();
    const int x0 = touched.x, x1 = touched.br().x;
    willDraw();
    const int width = touched.width;
    std::vector<float> coverage(width + 1);
    std::vector<float> runs(width + 1);
    const float weight = 1.0f / kSubRows;
    for (int y = touched.y; y < touched.br().y; ++y) {
      std::fill(coverage.begin(), coverage.end(), 0.0f);
      std::fill(runs.begin(), runs.end(), 0.0f);
      bool any = false;
      for (int s = 0; s < kSubRows; ++s) {
        double l, r;
        if (!spanAt(y + (s + 0.5) / kSubRows, l, r)) continue;
        // Cut to the bitmap before the span's ends become pixel indices.
        l = std::max(l, double(x0));
        r = std::min(r, double(x1));
        if (!(r > l)) continue;
        any = true;
        int il = int(std::floor(l)), ir = int(std::floor(r));
        if (il == ir) {
          coverage[il - x0] += float(r - l) * weight;
          continue;
        }
        coverage[il - x0] += float(il + 1 - l) * weight;
        runs[il + 1 - x0] += weight;  // whole pixels il + 1 .. ir - 1
        runs[ir - x0] -= weight;
        if (ir < x1) coverage[ir - x0] += float(r - ir) * weight;
      }
      if (!any) continue;
      std::uint8_t* row = rgba.ptr<std::uint8_t>(y) + std::size_t(x0) * 4;
      float run = 0;
      for (int i = 0; i < width; ++i) {
        run += runs[i];
        float c = std::min(1.0f, coverage[i] + run);
        if (c > 1e-4f) blendPixel(row + i * 4, color, c);
      }
    }
  }
};

GraphicsContext::GraphicsContext(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
GraphicsContext::GraphicsContext(GraphicsContext&&) noexcept = default;
GraphicsContext& GraphicsContext::operator=(GraphicsContext&&) noexcept = default;
GraphicsContext::~GraphicsContext() = default;

std::optional<GraphicsContext> GraphicsContext::make(CGSize size, bool opaque) {
  if (!std::isfinite(size.width) || !std::isfinite(size.height) || size.width <= 0 || size.height <= 0)
    return std::nullopt;
  double w = std::ceil(size.width), h = std::ceil(size.height);
  // Larger contexts are refused rather than risk exhausting memory.
  if (w * h > double(CGImage::maximumPixelCount)) return std::nullopt;
  auto impl = std::make_unique<Impl>();
  try {
    // Cleared by setTo: the constructor that takes the colour goes a generic
    // way, 15 ms against 0.6 ms for a 1280 x 1280 canvas, and every video
    // frame draws one or two of those.
    impl->rgba.create(int(h), int(w), CV_8UC4);
    impl->rgba.setTo(cv::Scalar(0, 0, 0, opaque ? 255 : 0));
  } catch (const cv::Exception&) {
    return std::nullopt;
  }
  return GraphicsContext(std::move(impl));
}

int GraphicsContext::width() const { return impl_->rgba.cols; }
int GraphicsContext::height() const { return impl_->rgba.rows; }

void GraphicsContext::setFillColor(const UIColor& c) {
  impl_->color[0] = toByte(c.red);
  impl_->color[1] = toByte(c.green);
  impl_->color[2] = toByte(c.blue);
  impl_->color[3] = toByte(c.alpha) / 255.0f;
}

void GraphicsContext::fill(const CGRect& rect) {
  if (!isFinite(rect) || impl_->color[3] <= 0) return;
  const auto box = impl_->clip(rect.minX(), rect.minY(), rect.maxX(), rect.maxY());
  if (!box) return;
  impl_->willDraw();
  const float* color = impl_->color;
  const cv::Rect touched = box->touchedPixels();
  // An opaque colour simply replaces the wholly covered pixels: set them in
  // one go (the background of every canvas and mask is such a fill).
  if (color[3] >= 1) {
    const cv::Rect covered = box->coveredPixels();
    if (!covered.empty()) {
      impl_->rgba(covered).setTo(cv::Scalar(color[0], color[1], color[2], 255));
      // Only the partly covered edges are left to blend.
      impl_->fillEdges(*box, touched, covered);
      return;
    }
  }
  impl_->fillEdges(*box, touched, cv::Rect());
}

void GraphicsContext::fillEllipse(const CGRect& rect) {
  if (!isFinite(rect)) return;
  CGRect r = rect.standardized();
  if (r.width() <= 0 || r.height() <= 0) return;
  const double cx = r.midX(), cy = r.midY(), a = r.width() / 2, b = r.height() / 2;
  impl_->fillSpans(r, [&](double y, double& l, double& rr) {
    double t = (y - cy) / b;
    if (std::fabs(t) >= 1) return false;
    double half = a * std::sqrt(1 - t * t);
    l = cx - half;
    rr = cx + half;
    return true;
  });
}

void GraphicsContext::fillRoundedRect(const CGRect& rect, double cornerRadius) {
  if (!isFinite(rect)) return;
  CGRect r = rect.standardized();
  if (r.width() <= 0 || r.height() <= 0) return;
  double radius = std::isfinite(cornerRadius) ? std::clamp(cornerRadius, 0.0, std::min(r.width(), r.height()) / 2) : 0;
  const double top = r.minY(), bottom = r.maxY(), left = r.minX(), right = r.maxX();
  impl_->fillSpans(r, [&](double y, double& l, double& rr) {
    if (y < top || y >= bottom) return false;
    double dy = 0;
    if (y < top + radius) {
      dy = top + radius - y;
    } else if (y > bottom - radius) {
      dy = y - (bottom - radius);
    }
    double inset = radius - std::sqrt(std::max(0.0, radius * radius - dy * dy));
    l = left + inset;
    rr = right - inset;
    return true;
  });
}

void GraphicsContext::draw(const UIImage& image, const CGRect& rect) {
  CGImagePtr upright = image.uprightCGImage();
  if (!upright || !isFinite(rect)) return;
  CGRect r = rect.standardized();
  // Whole-pixel destination; edges land on the nearest pixel boundary.
  double X0 = std::round(r.minX()), X1 = std::round(r.maxX());
  double Y0 = std::round(r.minY()), Y1 = std::round(r.maxY());
  // The box's edges are whole numbers already: clipping to the bitmap's whole sides keeps them so.
  const auto box = impl_->clip(X0, Y0, X1, Y1);
  if (!box) return;
  const double vx0 = box->left, vy0 = box->top;
  const cv::Mat& src = detail::matOf(*upright);
  const double dw = X1 - X0, dh = Y1 - Y0;
  const cv::Rect visible = box->touchedPixels();
  cv::Mat patch;  // the pixels for `visible`
  if (dw == src.cols && dh == src.rows) {
    patch = src(cv::Rect(int(vx0 - X0), int(vy0 - Y0), visible.width, visible.height));
  } else if (dw <= src.cols && dh <= src.rows) {
    // Shrinking: area averaging over the whole source, then cut to what shows.
    cv::Mat scaled;
    cv::resize(src, scaled, cv::Size(int(dw), int(dh)), 0, 0, cv::INTER_AREA);
    patch = scaled(cv::Rect(int(vx0 - X0), int(vy0 - Y0), visible.width, visible.height));
  } else {
    // Enlarging: sample only the visible part, so huge rectangles stay cheap.
    double sx = src.cols / dw, sy = src.rows / dh;
    cv::Matx23d toSource(sx, 0, (vx0 - X0 + 0.5) * sx - 0.5, 0, sy, (vy0 - Y0 + 0.5) * sy - 0.5);
    cv::warpAffine(src, patch, toSource, visible.size(), cv::INTER_LINEAR | cv::WARP_INVERSE_MAP,
                   cv::BORDER_REPLICATE);
  }
  impl_->willDraw();
  cv::Mat target = impl_->rgba(visible);
  if (upright->isOpaque()) {
    patch.copyTo(target);
    return;
  }
  for (int y = 0; y < target.rows; ++y) {
    const std::uint8_t* s = patch.ptr<std::uint8_t>(y);
    std::uint8_t* d = target.ptr<std::uint8_t>(y);
    for (int x = 0; x < target.cols; ++x) {
      const float px[4] = {float(s[x * 4]), float(s[x * 4 + 1]), float(s[x * 4 + 2]), s[x * 4 + 3] / 255.0f};
      blendPixel(d + x * 4, px, 1.0f);
    }
  }
}

UIImage GraphicsContext::makeImage() const {
  impl_->shared = true;
  return UIImage(detail::makeCGImage(impl_->rgba), 1, UIImage::Orientation::up);
}

}  // namespace platform

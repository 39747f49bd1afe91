#include "platform/image/CIImage.hpp"

#include <cmath>
#include <cstdint>
#include <opencv2/core.hpp>

#include "platform/image/detail/BitmapClip.hpp"
#include "platform/image/detail/CIImageImpl.hpp"
#include "platform/image/detail/OpenCVImage.hpp"

namespace platform {

namespace {

cv::Mat premultiply(const cv::Mat& straight) {
  cv::Mat out(straight.size(), CV_8UC4);
  cv::parallel_for_(cv::Range(0, straight.rows), [&](const cv::Range& rows) {
    for (int y = rows.start; y < rows.end; ++y) {
      const std::uint8_t* s = straight.ptr<std::uint8_t>(y);
      std::uint8_t* d = out.ptr<std::uint8_t>(y);
      for (int x = 0; x < straight.cols * 4; x += 4) {
        unsigned a = s[x + 3];
        for (int c = 0; c < 3; ++c) d[x + c] = std::uint8_t((s[x + c] * a + 127) / 255);
        d[x + 3] = std::uint8_t(a);
      }
    }
  });
  return out;
}

void unpremultiplyInto(const cv::Mat& premultiplied, cv::Mat& straight) {
  cv::parallel_for_(cv::Range(0, premultiplied.rows), [&](const cv::Range& rows) {
    for (int y = rows.start; y < rows.end; ++y) {
      const std::uint8_t* s = premultiplied.ptr<std::uint8_t>(y);
      std::uint8_t* d = straight.ptr<std::uint8_t>(y);
      for (int x = 0; x < premultiplied.cols * 4; x += 4) {
        unsigned a = s[x + 3];
        if (a == 255 || a == 0) {
          for (int c = 0; c < 4; ++c) d[x + c] = s[x + c];
          continue;
        }
        for (int c = 0; c < 3; ++c) {
          unsigned v = (s[x + c] * 255u + a / 2) / a;
          d[x + c] = std::uint8_t(v > 255 ? 255 : v);
        }
        d[x + 3] = std::uint8_t(a);
      }
    }
  });
}

CIImage fromCGImage(const CGImagePtr& cgImage) {
  if (!cgImage) return detail::makeCIImage(cv::Mat(0, 0, CV_8UC4), 0, 0, false);
  const cv::Mat& rgba = detail::matOf(*cgImage);
  if (cgImage->isOpaque()) return detail::makeCIImage(rgba, 0, 0, true);
  return detail::makeCIImage(premultiply(rgba), 0, 0, false);
}

}  // namespace

CIImage::CIImage(const CGImagePtr& cgImage) : CIImage(fromCGImage(cgImage)) {}
CIImage::CIImage(const UIImage& image) : CIImage(fromCGImage(image.cgImage())) {}

CGRect CIImage::extent() const {
  return CGRect(impl_->x, impl_->y, impl_->premultiplied.cols, impl_->premultiplied.rows);
}

CGImagePtr CIContext::createCGImage(const CIImage& image, const CGRect& rect) const {
  if (!std::isfinite(rect.origin.x) || !std::isfinite(rect.origin.y) || !std::isfinite(rect.size.width) ||
      !std::isfinite(rect.size.height))
    return nullptr;
  CGRect r = rect.standardized();
  double x0 = std::floor(r.minX()), x1 = std::ceil(r.maxX());
  double y0 = std::floor(r.minY()), y1 = std::ceil(r.maxY());
  // Larger renders are refused rather than exhaust memory.
  if (x1 <= x0 || y1 <= y0 || (x1 - x0) * (y1 - y0) > double(CGImage::maximumPixelCount)) return nullptr;
  const CIImage::Impl& source = image.impl();
  const cv::Mat& pixels = source.premultiplied;
  // Within the pixel count, so the window's sides fit an int; where it lies
  // need not, so the part of the image inside it is found in floating point.
  const cv::Size size(int(x1 - x0), int(y1 - y0));
  const auto inside = detail::clipToBitmap(x0 - source.x, y0 - source.y, x1 - source.x, y1 - source.y, pixels.cols,
                                           pixels.rows);
  const cv::Rect from = inside ? inside->touchedPixels() : cv::Rect();  // in the image's pixels
  const bool coversWindow = from.size() == size;
  // The common case: the whole of an opaque image, shared without a copy.
  if (source.opaque && coversWindow && size == pixels.size()) return detail::makeCGImage(pixels, true);
  cv::Mat out(size, CV_8UC4, cv::Scalar::all(0));
  if (!from.empty()) {
    // The window overlaps the image here, so its offset from the image is less than either's side.
    cv::Mat to = out(from + cv::Point(int(source.x - x0), int(source.y - y0)));
    if (source.opaque) {
      pixels(from).copyTo(to);
    } else {
      unpremultiplyInto(pixels(from), to);
    }
  }
  return detail::makeCGImage(std::move(out), source.opaque && coversWindow);
}

}  // namespace platform

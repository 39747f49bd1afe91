#include "platform/gpu/GPULayer.hpp"

#include <algorithm>
#include <cstring>
#include <cmath>
#include <opencv2/core/utility.hpp>
#include <opencv2/imgproc.hpp>

#include "platform/gpu/GPUImageImpl.hpp"

namespace platform {

namespace {

// Draws one layer's content, stretched over `frame`, onto `canvas` with
// normal blending of premultiplied colours: result = layer + canvas × (1 − layer alpha).
// Only rows [rowBegin, rowEnd) of the canvas are touched.
void drawLayer(cv::Mat& canvas, const cv::Mat& content, const CGRect& frame, float opacity, int rowBegin,
               int rowEnd) {
  const auto [x0, x1] = pixelsCentredIn(frame.minX(), frame.maxX(), canvas.cols);
  auto [y0, y1] = pixelsCentredIn(frame.minY(), frame.maxY(), canvas.rows);
  y0 = std::max(y0, rowBegin);
  y1 = std::min(y1, rowEnd);
  if (x0 >= x1 || y0 >= y1) return;

  // Background pixel centre -> content coordinates (content pixel centres at
  // whole numbers), edges of the content repeated for the outermost half pixel.
  const double sx = content.cols / frame.width();
  const double sy = content.rows / frame.height();
  const cv::Matx23d toContent(sx, 0, (x0 + 0.5 - frame.minX()) * sx - 0.5, 0, sy,
                              (y0 + 0.5 - frame.minY()) * sy - 0.5);
  cv::Mat layer;
  cv::warpAffine(content, layer, toContent, cv::Size(x1 - x0, y1 - y0), cv::INTER_LINEAR | cv::WARP_INVERSE_MAP,
                 cv::BORDER_REPLICATE);

  const int weight = static_cast<int>(std::lround(std::clamp(opacity, 0.0f, 1.0f) * 255));
  cv::Mat target = canvas(cv::Rect(x0, y0, x1 - x0, y1 - y0));
  if (weight != 255) layer.convertTo(layer, -1, weight / 255.0);
  for (int y = 0; y < target.rows; ++y) {
    const uint8_t* s = layer.ptr<uint8_t>(y);
    uint8_t* d = target.ptr<uint8_t>(y);
    for (int x = 0; x < 4 * target.cols; x += 4) {
      const int keep = 255 - s[x + 3];
      if (keep == 0) {
        std::memcpy(d + x, s + x, 4);  // opaque: most of a layer
        continue;
      }
      for (int c = 0; c < 4; ++c) {
        // d × keep / 255, rounded, without a division.
        const int t = d[x + c] * keep + 128;
        d[x + c] = static_cast<uint8_t>(std::min(255, s[x + c] + ((t + (t >> 8)) >> 8)));
      }
    }
  }
}

bool isDrawable(const GPULayer& layer) {
  const CGRect frame = layer.frame;
  return std::isfinite(frame.origin.x) && std::isfinite(frame.origin.y) && std::isfinite(frame.size.width) &&
         std::isfinite(frame.size.height) && frame.width() > 0 && frame.height() > 0 && layer.opacity > 0;
}

}  // namespace

std::optional<GPUImage> GPULayerCompositingFilter::outputImage() const {
  if (!inputBackgroundImage) return std::nullopt;
  const GPUImage background = *inputBackgroundImage;
  std::vector<GPULayer> drawn;
  for (const GPULayer& layer : layers) {
    if (isDrawable(layer)) drawn.push_back(layer);
  }
  if (drawn.empty()) return background;

  const GPUImage::Impl::Writer writer = [background, drawn](cv::Mat& canvas) {
    // The layers' contents (and the background) are independent of each
    // other: compute them side by side, largest first so that the longest
    // work does not start last, then draw them in order.
    std::vector<const GPUImage*> images{&background};
    for (const GPULayer& layer : drawn) images.push_back(&layer.content);
    std::stable_sort(images.begin(), images.end(), [](const GPUImage* a, const GPUImage* b) {
      return int64_t{a->width()} * a->height() > int64_t{b->width()} * b->height();
    });
    cv::parallel_for_(cv::Range(0, static_cast<int>(images.size())),
                      [&](const cv::Range& range) {
                        for (int i = range.start; i < range.end; ++i) images[i]->impl().pixels();
                      },
                      static_cast<double>(images.size()));
    // Bands of rows are independent too: each copies its part of the
    // background and draws the layers over it in order.
    const cv::Mat& backgroundPixels = background.impl().pixels();
    constexpr int bandHeight = 64;
    const int bands = (canvas.rows + bandHeight - 1) / bandHeight;
    cv::parallel_for_(cv::Range(0, bands), [&](const cv::Range& range) {
      const int rowBegin = range.start * bandHeight;
      const int rowEnd = std::min(canvas.rows, range.end * bandHeight);
      backgroundPixels.rowRange(rowBegin, rowEnd).copyTo(canvas.rowRange(rowBegin, rowEnd));
      for (const GPULayer& layer : drawn) {
        drawLayer(canvas, layer.content.impl().pixels(), layer.frame, layer.opacity, rowBegin, rowEnd);
      }
    });
  };
  return makeLazyImage(background.width(), background.height(), writer);
}

}  // namespace platform

/*
 * Turns caller memory into premultiplied RGBA images, either copied into a new matrix or taken
 * over in place, and makes lazily computed transparent images. Sizes are checked with isValidSize,
 * and OpenCV failures give no image.
 */
#include "platform/gpu/GPUImage.hpp"

#include <algorithm>
#include <opencv2/imgproc.hpp>

#include "platform/gpu/GPUImageImpl.hpp"

namespace platform {

std::optional<GPUImage> GPUImage::fromPixels(int width, int height, const uint8_t* pixels, std::size_t bytesPerRow,
                                             PixelOrder order, AlphaStorage alpha) {
  // A row stride wider than width * 4 is accepted; the Mat header takes it as its step.
  if (pixels == nullptr || !isValidSize(width, height) || bytesPerRow < static_cast<std::size_t>(width) * 4) {
    return std::nullopt;
  }
  try {
    // The header only wraps the caller's bytes; both branches write into a new matrix, so the
    // source is never changed.
    const cv::Mat source(height, width, CV_8UC4, const_cast<uint8_t*>(pixels), bytesPerRow);
    cv::Mat rgba;
    if (order == PixelOrder::bgra) {
      cv::cvtColor(source, rgba, cv::COLOR_BGRA2RGBA);
    } else {
      rgba = source.clone();
    }
    if (alpha == AlphaStorage::straight) cv::cvtColor(rgba, rgba, cv::COLOR_RGBA2mRGBA);
    return GPUImage(std::make_shared<const Impl>(std::move(rgba)));
  } catch (const cv::Exception&) {
    return std::nullopt;
  }
}

std::optional<GPUImage> GPUImage::fromPixels(int width, int height, std::vector<uint8_t>&& rgba,
                                             AlphaStorage alpha) {
  if (!isValidSize(width, height) || rgba.size() < static_cast<std::size_t>(width) * height * 4) return std::nullopt;
  auto owner = std::make_shared<std::vector<uint8_t>>(std::move(rgba));
  try {
    // No step is given, so rows are packed at width * 4 bytes, and bytes past width * height * 4
    // are ignored.
    cv::Mat pixels(height, width, CV_8UC4, owner->data());
    if (alpha == AlphaStorage::straight) cv::cvtColor(pixels, pixels, cv::COLOR_RGBA2mRGBA);
    // `owner` keeps the vector's buffer alive as long as the Impl that points into it.
    return GPUImage(std::make_shared<const Impl>(pixels, std::move(owner)));
  } catch (const cv::Exception&) {
    return std::nullopt;
  }
}

bool GPUImage::isValidSize(double width, double height) {
  // Doubles keep width * height from overflowing: 16384 × 16384 is 2^28, above 2^26, so it is
  // rejected.
  return width >= 1 && height >= 1 && width <= maximumSide && height <= maximumSide &&
         width * height <= static_cast<double>(maximumPixelCount);
}

GPUImage GPUImage::transparent(int width, int height) {
  width = std::clamp(width, 1, maximumSide);
  // Height is capped so the pixel count fits: a width of 16384 allows at most 4096 rows.
  height = std::clamp(height, 1, static_cast<int>(std::min<int64_t>(maximumSide, maximumPixelCount / width)));
  return makeLazyImage(width, height, [width, height] { return cv::Mat(height, width, CV_8UC4, cv::Scalar::all(0)); });
}

int GPUImage::width() const { return impl_->width; }
int GPUImage::height() const { return impl_->height; }

}  // namespace platform

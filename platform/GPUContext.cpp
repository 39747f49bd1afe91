/*
 * Writes a GPUImage's computed pixels either into caller memory or into a new tightly packed
 * bitmap, converting channel order and alpha storage as asked. Allocation and OpenCV failures come
 * back as none or false; they are not thrown.
 */
#include "platform/GPUContext.hpp"

#include <opencv2/imgproc.hpp>

#include "platform/GPUImageImpl.hpp"

namespace platform {

GPUContext::GPUContext() = default;

std::optional<RGBA8Bitmap> GPUContext::render(const GPUImage& image) const {
  RGBA8Bitmap bitmap;
  bitmap.width = image.width();
  bitmap.height = image.height();
  try {
    // Four bytes per pixel; running out of memory here gives none rather than an exception.
    bitmap.pixels.resize(static_cast<std::size_t>(bitmap.width) * bitmap.height * 4);
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  }
  if (!render(image, bitmap.pixels.data(), static_cast<std::size_t>(bitmap.width) * 4)) return std::nullopt;
  return bitmap;
}

bool GPUContext::render(const GPUImage& image, uint8_t* destination, std::size_t bytesPerRow, PixelOrder order,
                        AlphaStorage alpha) const {
  // Rows shorter than width times four bytes cannot hold a row, so they are refused.
  if (destination == nullptr || bytesPerRow < static_cast<std::size_t>(image.width()) * 4) return false;
  try {
    const cv::Mat& pixels = image.impl().pixels();
    // Wraps the caller's memory with its own row stride, without copying, so each conversion
    // writes straight into it.
    cv::Mat out(image.height(), image.width(), CV_8UC4, destination, bytesPerRow);
    if (alpha == AlphaStorage::straight) {
      // Straight alpha: divide out the alpha first, then swap red and blue when BGRA is asked.
      cv::cvtColor(pixels, out, cv::COLOR_mRGBA2RGBA);
      if (order == PixelOrder::bgra) cv::cvtColor(out, out, cv::COLOR_RGBA2BGRA);
    } else if (order == PixelOrder::bgra) {
      cv::cvtColor(pixels, out, cv::COLOR_RGBA2BGRA);
    } else {
      pixels.copyTo(out);
    }
    return true;
  } catch (const cv::Exception&) {
    return false;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

}  // namespace platform

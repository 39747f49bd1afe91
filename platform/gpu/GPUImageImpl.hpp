#pragma once
// Inside of a GPUImage, shared by the facility's own sources only (it exposes
// OpenCV, which the rest of the program does not see).

#include <algorithm>
#include <atomic>
#include <cmath>
#include <functional>
#include <mutex>
#include <utility>
#include <opencv2/core.hpp>

#include "platform/gpu/GPUImage.hpp"

namespace platform {

struct GPUImage::Impl {
  // Computes the pixels: CV_8UC4, premultiplied RGBA, of the image's size.
  using Recipe = std::function<cv::Mat()>;

  // Writes the pixels into a CV_8UC4 image of the image's size, for images
  // that can be drawn straight into memory the caller provides.
  using Writer = std::function<void(cv::Mat&)>;

  Impl(int width, int height, Recipe recipe) : width(width), height(height), recipe_(std::move(recipe)) {}
  Impl(int width, int height, Writer writer)
      : width(width), height(height), writer_(std::move(writer)) {
    recipe_ = [this] {
      cv::Mat pixels(this->height, this->width, CV_8UC4);
      writer_(pixels);
      return pixels;
    };
  }
  // `owner` keeps memory alive that `pixels` points into.
  explicit Impl(cv::Mat pixels, std::shared_ptr<void> owner = nullptr)
      : width(pixels.cols), height(pixels.rows), pixels_(std::move(pixels)), owner_(std::move(owner)) {
    std::call_once(once_, [] {});
    computed_ = true;
  }

  // Computed on the first call; later calls, from any thread, share the
  // result. May throw cv::Exception (for example when memory runs out); the
  // next call then tries again.
  const cv::Mat& pixels() const {
    std::call_once(once_, [this] {
      pixels_ = recipe_();
      recipe_ = nullptr;  // lets the inputs go
      std::lock_guard lock(writing_);
      writer_ = nullptr;
      computed_ = true;
    });
    return pixels_;
  }

  // Puts the pixels into `destination` (CV_8UC4, the image's size): written
  // there directly when they have not been computed yet and can be, which
  // spares a frame-sized buffer, else copied.
  void writePixels(cv::Mat& destination) const {
    if (!computed_) {
      std::unique_lock lock(writing_);
      if (!computed_ && writer_) {
        writer_(destination);
        return;
      }
    }
    pixels().copyTo(destination);
  }

  const int width;
  const int height;

 private:
  mutable std::once_flag once_;
  mutable Recipe recipe_;
  mutable cv::Mat pixels_;
  mutable Writer writer_;
  mutable std::atomic<bool> computed_{false};
  mutable std::mutex writing_;
  std::shared_ptr<void> owner_;
};

// A pixel index along an axis of `size` pixels for a bound computed in
// floating point, which may lie far outside the image.
inline int pixelIndex(double bound, int size) {
  return static_cast<int>(std::clamp(bound, 0.0, static_cast<double>(size)));
}

// Pixels [begin, end) of an axis of `size` pixels whose centres lie in [low, high).
inline std::pair<int, int> pixelsCentredIn(double low, double high, int size) {
  return {pixelIndex(std::ceil(low - 0.5), size), pixelIndex(std::ceil(high - 0.5), size)};
}

// An image whose pixels are computed from `recipe`, or written by `writer`,
// when first needed.
inline GPUImage makeLazyImage(int width, int height, GPUImage::Impl::Recipe recipe) {
  return GPUImage(std::make_shared<const GPUImage::Impl>(width, height, std::move(recipe)));
}
inline GPUImage makeLazyImage(int width, int height, GPUImage::Impl::Writer writer) {
  return GPUImage(std::make_shared<const GPUImage::Impl>(width, height, std::move(writer)));
}

}  // namespace platform

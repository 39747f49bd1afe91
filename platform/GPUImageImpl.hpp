#pragma once
// Inside of a GPUImage, shared by the facility's own sources only (it exposes
// OpenCV, which the rest of the program does not see).

#include <functional>
#include <mutex>
#include <opencv2/core.hpp>

#include "platform/GPUImage.hpp"

namespace platform {

struct GPUImage::Impl {
  // Computes the pixels: CV_8UC4, premultiplied RGBA, of the image's size.
  using Recipe = std::function<cv::Mat()>;

  Impl(int width, int height, Recipe recipe) : width(width), height(height), recipe_(std::move(recipe)) {}
  explicit Impl(cv::Mat pixels) : width(pixels.cols), height(pixels.rows), pixels_(std::move(pixels)) {
    std::call_once(once_, [] {});
  }

  // Computed on the first call; later calls, from any thread, share the
  // result. May throw cv::Exception (for example when memory runs out); the
  // next call then tries again.
  const cv::Mat& pixels() const {
    std::call_once(once_, [this] {
      pixels_ = recipe_();
      recipe_ = nullptr;  // lets the inputs go
    });
    return pixels_;
  }

  const int width;
  const int height;

 private:
  mutable std::once_flag once_;
  mutable Recipe recipe_;
  mutable cv::Mat pixels_;
};

// An image whose pixels are computed from `recipe` when first needed.
inline GPUImage makeLazyImage(int width, int height, GPUImage::Impl::Recipe recipe) {
  return GPUImage(std::make_shared<const GPUImage::Impl>(width, height, std::move(recipe)));
}

}  // namespace platform

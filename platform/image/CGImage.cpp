/*
 * Builds and reads the platform's immutable RGBA bitmaps, each kept as a four-channel 8-bit OpenCV
 * matrix inside Impl. make and filled check the size, fill a matrix and hand it to
 * detail::makeCGImage, which wraps it in a shared const CGImage and may record that it is opaque.
 * isOpaque answers from that record or scans the alpha channel once and stores the result.
 */
#include "platform/image/CGImage.hpp"

#include "platform/image/detail/ImageAllocator.hpp"
#include "platform/image/detail/OpenCVImage.hpp"

namespace platform {

namespace {

// Every image of the platform is a CGImage at some point, so this file is in
// every program that makes images: install the allocator before any is made.
const bool imageAllocatorInstalled = (detail::useImageAllocator(), true);

// The product is taken in 64 bits, since 65536 x 65536 would overflow an int before the limit
// check.
bool isPossibleSize(int width, int height) {
  return width > 0 && height > 0 && std::int64_t{width} * height <= CGImage::maximumPixelCount;
}
}  // namespace

CGImage::CGImage(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
CGImage::~CGImage() = default;

CGImagePtr CGImage::make(int width, int height, std::vector<std::uint8_t> rgba) {
  // With at most 2^28 pixels, the expected byte count cannot overflow size_t.
  if (!isPossibleSize(width, height) || rgba.size() != std::size_t(width) * height * 4) return nullptr;
  cv::Mat mat(height, width, CV_8UC4);
  // A newly created matrix is continuous, so one copy fills it row after row.
  std::copy(rgba.begin(), rgba.end(), mat.data);
  return detail::makeCGImage(std::move(mat));
}

CGImagePtr CGImage::filled(int width, int height, std::uint8_t r, std::uint8_t g, std::uint8_t b,
                           std::uint8_t a) {
  if (!isPossibleSize(width, height)) return nullptr;
  // Alpha 255 marks the bitmap opaque up front, so isOpaque never scans it.
  return detail::makeCGImage(cv::Mat(height, width, CV_8UC4, cv::Scalar(r, g, b, a)), a == 255);
}

int CGImage::width() const { return impl_->rgba.cols; }
int CGImage::height() const { return impl_->rgba.rows; }
std::size_t CGImage::bytesPerRow() const { return impl_->rgba.step[0]; }
const std::uint8_t* CGImage::data() const { return impl_->rgba.data; }

bool CGImage::isOpaque() const {
  // A negative value means not yet scanned.
  int known = impl_->opaque.load(std::memory_order_relaxed);
  if (known >= 0) return known == 1;
  bool opaque = true;
  const cv::Mat& m = impl_->rgba;
  for (int y = 0; y < m.rows && opaque; ++y) {
    const std::uint8_t* row = m.ptr<std::uint8_t>(y);
    for (int x = 0; x < m.cols; ++x) {
      if (row[x * 4 + 3] != 255) {
        opaque = false;
        break;
      }
    }
  }
  // Threads scanning at once store the same answer, so relaxed order is enough.
  impl_->opaque.store(opaque ? 1 : 0, std::memory_order_relaxed);
  return opaque;
}

namespace detail {

// Without knownOpaque the flag is left unset, and the first isOpaque call scans.
CGImagePtr makeCGImage(cv::Mat rgba, bool knownOpaque) {
  CV_Assert(rgba.type() == CV_8UC4);
  auto impl = std::make_unique<CGImage::Impl>();
  impl->rgba = std::move(rgba);
  if (knownOpaque) impl->opaque = 1;
  return std::make_shared<const CGImage>(std::move(impl));
}

}  // namespace detail
}  // namespace platform

#include "platform/image/ImageFilters.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "platform/image/CIFilter.hpp"
#include "platform/image/GraphicsContext.hpp"
#include "tests/platform_image/FarRectangles.hpp"

using namespace platform;

namespace {

cv::Mat matOf(const CGImagePtr& image) {
  return cv::Mat(image->height(), image->width(), CV_8UC4, const_cast<std::uint8_t*>(image->data()),
                 image->bytesPerRow());
}

CGImagePtr cgImageOf(const cv::Mat& rgba) {
  cv::Mat packed = rgba.clone();
  return CGImage::make(packed.cols, packed.rows,
                       std::vector<std::uint8_t>(packed.data, packed.data + packed.total() * 4));
}

// Opaque noise: every blur shows in it.
cv::Mat noise(int width, int height, int seed = 1) {
  cv::Mat m(height, width, CV_8UC4);
  cv::RNG rng(seed);
  rng.fill(m, cv::RNG::UNIFORM, 0, 256);
  m.forEach<cv::Vec4b>([](cv::Vec4b& p, const int*) { p[3] = 255; });
  return m;
}

CIImage maskOf(int width, int height, std::uint8_t grey) {
  return CIImage(CGImage::filled(width, height, grey, grey, grey));
}

// A copy: the bitmap goes away with its last pointer.
cv::Mat render(const CIImage& image, const CGRect& rect) { return matOf(CIContext().createCGImage(image, rect)).clone(); }

double meanAbsoluteDifference(const cv::Mat& a, const cv::Mat& b) {
  cv::Mat diff;
  cv::absdiff(a, b, diff);
  cv::Scalar sum = cv::sum(diff);
  return (sum[0] + sum[1] + sum[2] + sum[3]) / (a.total() * 4.0);
}

double maxDifference(const cv::Mat& a, const cv::Mat& b) { return cv::norm(a, b, cv::NORM_INF); }

// Standard deviation of the red channel: what is left of the noise.
double grain(const cv::Mat& m) {
  cv::Scalar mean, deviation;
  cv::meanStdDev(m, mean, deviation);
  return deviation[0];
}

// Opaque black on the left, white on the right (or black above, white below).
cv::Mat step(int width, int height, bool vertical) {
  cv::Mat m(height, width, CV_8UC4, cv::Scalar(0, 0, 0, 255));
  if (vertical) {
    m.colRange(width / 2, width).setTo(cv::Scalar::all(255));
  } else {
    m.rowRange(height / 2, height).setTo(cv::Scalar::all(255));
  }
  return m;
}

// The standard deviation of the blur a step went through, from the distance
// between where its profile crosses 15.87% and 84.13% (one standard
// deviation either side of the middle for a Gaussian).
double measuredSigma(const cv::Mat& blurredStep, bool vertical) {
  cv::Mat profile = vertical ? blurredStep.row(blurredStep.rows / 2) : blurredStep.col(blurredStep.cols / 2).t();
  auto crossing = [&](double level) {
    for (int i = 1; i < profile.cols; ++i) {
      double a = profile.at<cv::Vec4b>(0, i - 1)[0], b = profile.at<cv::Vec4b>(0, i)[0];
      if (a < level && b >= level) return i - 1 + (level - a) / (b - a) + 0.5;  // pixel centres at +0.5
    }
    return std::numeric_limits<double>::quiet_NaN();
  };
  return (crossing(0.8413 * 255) - crossing(0.1587 * 255)) / 2;
}

}  // namespace

// Small radii blur at full resolution, large ones on reduced copies: both
// must blur by the standard deviation asked for, in both directions.
TEST(GaussianBlur, BlursByTheRadiusAsStandardDeviation) {
  for (double sigma : {1.5, 4.0, 9.0, 30.0}) {
    for (bool vertical : {true, false}) {
      SCOPED_TRACE(::testing::Message() << "sigma " << sigma << (vertical ? " across columns" : " across rows"));
      const int size = int(14 * sigma) + 20;
      const CIImage input(cgImageOf(step(size, size, vertical)));
      CIImage blurred = gaussianBlur(input, sigma);
      const int spread = int(std::ceil(3 * sigma));
      EXPECT_EQ(blurred.extent(), CGRect(-spread, -spread, size + 2 * spread, size + 2 * spread));
      EXPECT_NEAR(measuredSigma(render(blurred, input.extent()), vertical), sigma, 0.05 * sigma + 0.1);
    }
  }
}

TEST(GaussianBlur, EdgesFadeToTransparentAndKeepTheirColour) {
  const CIImage white(CGImage::filled(30, 30, 255, 255, 255));
  CIImage blurred = gaussianBlur(white, 3);
  cv::Mat inside = render(blurred, white.extent());
  EXPECT_EQ(inside.at<cv::Vec4b>(15, 15), cv::Vec4b(255, 255, 255, 255));
  cv::Vec4b corner = inside.at<cv::Vec4b>(0, 0);
  EXPECT_LT(corner[3], 128) << "the blur mixes in the transparent plane";
  EXPECT_EQ(corner[0], 255) << "colour is not darkened by the fading alpha";
  cv::Mat beyond = render(blurred, CGRect(-100, -100, 10, 10));
  EXPECT_EQ(cv::countNonZero(beyond.reshape(1)), 0);
  // A radius far beyond the image's size grows the extent only so far.
  EXPECT_EQ(gaussianBlur(white, 1e6).extent(), CGRect(-31, -31, 92, 92));

  for (double none : {0.0, -3.0, std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()})
    EXPECT_EQ(gaussianBlur(white, none).extent(), white.extent()) << none;
}

// A window of the plane is rendered wherever it lies: the image's pixels
// where it covers them, transparent elsewhere, and no bitmap when the window
// is too large to hold.
TEST(CIContext, RendersAnyWindowOfThePlane) {
  const cv::Mat pixels = noise(30, 20);
  const CIImage image(cgImageOf(pixels));
  EXPECT_EQ(maxDifference(render(image, image.extent()), pixels), 0);
  // Reaching 5 pixels past the top left: those rows and columns are transparent.
  const cv::Mat shifted = render(image, CGRect(-5, -5, 20, 20));
  ASSERT_EQ(shifted.size(), cv::Size(20, 20));
  EXPECT_EQ(cv::countNonZero(shifted(cv::Rect(0, 0, 20, 5)).reshape(1)), 0);
  EXPECT_EQ(cv::countNonZero(shifted(cv::Rect(0, 0, 5, 20)).reshape(1)), 0);
  EXPECT_EQ(maxDifference(shifted(cv::Rect(5, 5, 15, 15)), pixels(cv::Rect(0, 0, 15, 15))), 0);
  // A blurred image lies partly at negative coordinates and is not opaque.
  const CIImage blurred = gaussianBlur(image, 2);
  const cv::Mat inside = render(blurred, CGRect(0, 0, 30, 20));
  EXPECT_EQ(inside.size(), cv::Size(30, 20));
  EXPECT_GT(cv::countNonZero(inside.reshape(1)), 30 * 20 * 3);

  for (const auto& row : far_rectangles::table()) {
    SCOPED_TRACE(far_rectangles::describe(row.rect));
    // At 1e300 a side of 50 is lost in the coordinate's precision: the window is empty.
    const bool empty = row.rect.maxX() == row.rect.minX() || row.rect.maxY() == row.rect.minY();
    for (const CIImage& source : {image, blurred}) {
      const CGImagePtr out = CIContext().createCGImage(source, row.rect);
      if (row.reach == far_rectangles::Reach::offCanvas && !empty) {
        ASSERT_TRUE(out);
        EXPECT_EQ(out->width(), 50);
        EXPECT_EQ(out->height(), 40);
        EXPECT_EQ(cv::countNonZero(matOf(out).reshape(1)), 0);
      } else if (row.reach == far_rectangles::Reach::offCanvas) {
        EXPECT_FALSE(out) << "an empty window";
      } else {
        EXPECT_FALSE(out) << "too large to hold";
      }
    }
  }
}

TEST(MaskedVariableBlur, BlackMaskOrNoRadiusLeavesTheImageAlone) {
  const cv::Mat source = noise(64, 48);
  const CIImage input(cgImageOf(source));
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* what;
    CIImage mask;
    double radius;
  };
  const Case cases[] = {
      {"black mask", maskOf(64, 48, 0), 10},
      {"no radius", maskOf(64, 48, 255), 0},
      {"negative radius", maskOf(64, 48, 255), -4},
      {"radius not a number", maskOf(64, 48, 255), nan},
      {"transparent mask", CIImage(CGImage::filled(64, 48, 255, 255, 255, 0)), 10},
  };
  for (const Case& c : cases) {
    cv::Mat out = render(maskedVariableBlur(input, c.mask, c.radius), input.extent());
    EXPECT_EQ(maxDifference(out, source), 0) << c.what;
  }
}

TEST(MaskedVariableBlur, WhiteMaskBlursEverythingAtTheFullRadius) {
  for (double radius : {2.0, 6.0, 15.0, 40.0}) {
    for (bool vertical : {true, false}) {
      SCOPED_TRACE(::testing::Message() << "radius " << radius << (vertical ? " across columns" : " across rows"));
      const int size = int(8 * radius) + 20;
      const CIImage input(cgImageOf(step(size, size, vertical)));
      cv::Mat out = render(maskedVariableBlur(input, maskOf(size, size, 255), radius), input.extent());
      EXPECT_NEAR(measuredSigma(out, vertical), radius, 0.05 * radius + 0.1);
      EXPECT_EQ(out.at<cv::Vec4b>(size / 2, size / 2)[3], 255) << "an opaque image stays opaque";
      // The image's edges are blurred with their own pixels, not with a dark surround.
      EXPECT_EQ(out.at<cv::Vec4b>(size - 1, size - 1), cv::Vec4b(255, 255, 255, 255));
    }
  }
}

// Under a mask that is black on the left and white on the right, the left
// half is untouched and the right half, away from the seam, fully blurred.
// A mask smaller than the image leaves the pixels beyond it alone.
TEST(MaskedVariableBlur, BlursOnlyWhereTheMaskIsBright) {
  const cv::Mat source = noise(160, 100, 5);
  const CIImage input(cgImageOf(source));
  auto context = GraphicsContext::make({160, 100}, true);
  context->setFillColor(UIColor::white());
  context->fill(CGRect(80, 0, 80, 100));
  const double radius = 5;
  cv::Mat out = render(maskedVariableBlur(input, CIImage(context->makeImage()), radius), input.extent());
  cv::Mat reference;
  cv::GaussianBlur(source, reference, cv::Size(0, 0), radius, radius, cv::BORDER_REPLICATE);
  EXPECT_EQ(maxDifference(out.colRange(0, 80), source.colRange(0, 80)), 0);
  cv::Rect farRight(80 + 3 * int(radius), 0, 80 - 3 * int(radius), 100);
  EXPECT_LT(meanAbsoluteDifference(out(farRight), reference(farRight)), 2.0);

  cv::Mat small = render(maskedVariableBlur(input, maskOf(40, 30, 255), radius), input.extent());
  EXPECT_EQ(maxDifference(small.colRange(40, 160), source.colRange(40, 160)), 0);
  EXPECT_EQ(maxDifference(small.rowRange(30, 100), source.rowRange(30, 100)), 0);
  EXPECT_GT(meanAbsoluteDifference(small(cv::Rect(0, 0, 40, 30)), source(cv::Rect(0, 0, 40, 30))), 10);
}

TEST(MaskedVariableBlur, BrighterMaskBlursMore) {
  const cv::Mat source = noise(120, 120, 9);
  const CIImage input(cgImageOf(source));
  double previous = grain(source) + 1;
  for (int grey : {0, 40, 100, 160, 220, 255}) {
    double left = grain(render(maskedVariableBlur(input, maskOf(120, 120, std::uint8_t(grey)), 8), input.extent()));
    EXPECT_LT(left, previous) << "mask " << grey;
    previous = left;
  }
}

TEST(MaskedVariableBlur, InfiniteRadiusBlursToTheMeanWithoutFailing) {
  const cv::Mat source = noise(50, 40, 11);
  const CIImage input(cgImageOf(source));
  cv::Mat out = render(maskedVariableBlur(input, maskOf(50, 40, 255), std::numeric_limits<double>::infinity()),
                       input.extent());
  EXPECT_LT(grain(out), 3);
  EXPECT_NEAR(cv::mean(out)[0], cv::mean(source)[0], 6);
}

// Colour under transparent pixels must not bleed into the blur: pixels are
// blurred with their colour weighted by alpha.
TEST(MaskedVariableBlur, TransparentPixelsDoNotBleedTheirColour) {
  cv::Mat source(40, 40, CV_8UC4, cv::Scalar(0, 255, 0, 0));  // invisible green
  source.colRange(20, 40).setTo(cv::Scalar(255, 0, 0, 255));  // opaque red
  const CIImage input(cgImageOf(source));
  cv::Mat out = render(maskedVariableBlur(input, maskOf(40, 40, 255), 4), input.extent());
  cv::Vec4b seam = out.at<cv::Vec4b>(20, 21);
  EXPECT_GT(seam[3], 0);
  EXPECT_LT(seam[3], 255);
  EXPECT_EQ(seam[1], 0) << "green bled out of the transparent half";
  EXPECT_GE(seam[0], 250);
}

TEST(CIFilter, NamedFiltersRunTheBlursWithTheirInputs) {
  EXPECT_EQ(CIFilter::named("CISepiaTone"), nullptr);
  const CIImage input(cgImageOf(noise(30, 20)));

  auto gaussian = CIFilter::named("CIGaussianBlur");
  ASSERT_NE(gaussian, nullptr);
  EXPECT_FALSE(gaussian->outputImage()) << "no input image yet";
  gaussian->setValue(input, kCIInputImageKey);
  EXPECT_EQ(gaussian->outputImage()->extent(), gaussianBlur(input, 10).extent()) << "default radius 10";
  gaussian->setValue(2.5, kCIInputRadiusKey);
  auto viaFilter = gaussian->outputImage();
  ASSERT_TRUE(viaFilter);
  EXPECT_EQ(maxDifference(render(*viaFilter, input.extent()), render(gaussianBlur(input, 2.5), input.extent())), 0);

  auto masked = CIFilter::named("CIMaskedVariableBlur");
  ASSERT_NE(masked, nullptr);
  masked->setValue(input, kCIInputImageKey);
  masked->setValue(3.0, kCIInputRadiusKey);
  EXPECT_FALSE(masked->outputImage()) << "no mask yet";
  const CIImage mask = maskOf(30, 20, 200);
  masked->setValue(mask, kCIInputMaskKey);
  auto maskedOut = masked->outputImage();
  ASSERT_TRUE(maskedOut);
  EXPECT_EQ(maxDifference(render(*maskedOut, input.extent()),
                          render(maskedVariableBlur(input, mask, 3), input.extent())),
            0);
}

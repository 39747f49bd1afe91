#pragma once
// Pictures, encoded files and loaded algorithms for the engine's tests.
//
// The test models (tools/make_test_models.py) report one box per pure colour:
// red and magenta are faces, blue is a plate, green a face under the still-image
// threshold. Their boxes are exact for solid rectangles.

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <memory>
#include <vector>

#include "Hazeon_SDK/HazeonAlgorithm.hpp"
#include "platform/image/CGImage.hpp"
#include "platform/image/PhotoAlbum.hpp"
#include "platform/image/UIImage.hpp"

namespace engine_test {

namespace fs = std::filesystem;
using platform::CGRect;
using platform::UIImage;

inline const fs::path kFixtures = HAZEON_ENGINE_FIXTURES;

struct Colour {
  uint8_t r, g, b;
};
inline constexpr Colour kRed{255, 0, 0}, kBlue{0, 0, 255}, kMagenta{255, 0, 255}, kGreen{0, 255, 0},
    kBlack{0, 0, 0}, kWhite{255, 255, 255};

// An opaque RGBA picture drawn by hand.
struct Picture {
  int width, height;
  std::vector<uint8_t> rgba;

  Picture(int w, int h, Colour background = kBlack) : width(w), height(h), rgba(size_t(w) * h * 4, 255) {
    fill(0, 0, w, h, background);
  }
  Picture& fill(int x0, int y0, int w, int h, Colour c) {
    for (int y = std::max(0, y0); y < std::min(height, y0 + h); ++y)
      for (int x = std::max(0, x0); x < std::min(width, x0 + w); ++x) {
        uint8_t* p = &rgba[(size_t(y) * width + x) * 4];
        p[0] = c.r, p[1] = c.g, p[2] = c.b;
      }
    return *this;
  }
  // Black and white squares of `cell` pixels, over the whole picture or a part of it.
  Picture& checker(int cell, std::optional<CGRect> part = std::nullopt) {
    const CGRect r = part.value_or(CGRect(0, 0, width, height));
    for (int y = int(r.minY()); y < int(r.maxY()); ++y)
      for (int x = int(r.minX()); x < int(r.maxX()); ++x) {
        uint8_t v = ((x / cell + y / cell) % 2) ? 255 : 0;
        uint8_t* p = &rgba[(size_t(y) * width + x) * 4];
        p[0] = p[1] = p[2] = v;
      }
    return *this;
  }
  platform::CGImagePtr cgImage() const { return platform::CGImage::make(width, height, rgba); }
};

// The bitmap to store so that `orientation` shows `upright`.
inline platform::CGImagePtr storedFor(const platform::CGImagePtr& upright, UIImage::Orientation orientation) {
  using O = UIImage::Orientation;
  O undo = orientation == O::left ? O::right : orientation == O::right ? O::left : orientation;
  return UIImage(upright, 1, undo).uprightCGImage();
}

// A JPEG file's bytes with an EXIF segment recording `orientation` (1 to 8).
inline std::vector<uint8_t> withExifOrientation(const std::vector<uint8_t>& jpeg, int orientation) {
  const uint8_t app1[] = {0xFF, 0xE1, 0x00, 34,  'E', 'x', 'i', 'f', 0, 0,  // marker, length, "Exif\0\0"
                          'M',  'M',  0x00, 0x2A, 0, 0, 0, 8,                   // big-endian TIFF header
                          0,    1,                                              // one entry
                          0x01, 0x12, 0, 3, 0, 0, 0, 1, 0, uint8_t(orientation), 0, 0,  // Orientation, SHORT
                          0,    0,    0,    0};                                 // no next directory
  // Right after the start-of-image marker.
  std::vector<uint8_t> out = jpeg;
  out.insert(out.begin() + 2, std::begin(app1), std::end(app1));
  return out;
}

// An image read back from a JPEG file whose stored bitmap, shown with
// `exifOrientation`, is `upright`.
inline UIImage exifJpeg(const Picture& upright, int exifOrientation) {
  auto orientation = *platform::orientationFromExif(exifOrientation);
  auto stored = UIImage(storedFor(upright.cgImage(), orientation));
  auto bytes = withExifOrientation(*stored.jpegData(1.0), exifOrientation);
  auto image = UIImage::fromData(bytes);
  EXPECT_TRUE(image);
  return image ? *image : UIImage();
}

// Standard deviation of the red channel over a region.
inline double spread(const platform::CGImagePtr& image, const CGRect& r) {
  double sum = 0, squares = 0, n = 0;
  for (int y = int(r.minY()); y < int(r.maxY()); ++y)
    for (int x = int(r.minX()); x < int(r.maxX()); ++x) {
      double v = image->pixel(x, y)[0];
      sum += v, squares += v * v, ++n;
    }
  return std::sqrt(squares / n - (sum / n) * (sum / n));
}

// Blur masks saved to `directory` while alive; on leaving, waits for the saves
// (a process must not end while one is being written) and restores the default.
struct AlbumScope {
  explicit AlbumScope(const fs::path& directory) { platform::PhotoAlbum::setDirectory(directory); }
  ~AlbumScope() {
    platform::PhotoAlbum::waitForPendingSaves();
    platform::PhotoAlbum::resetDirectory();
  }
};

// An algorithm with both test models loaded straight from their directories.
inline std::shared_ptr<hazeon::HazeonAlgorithm> loadedAlgorithm() {
  auto algorithm = hazeon::HazeonAlgorithm::make({});
  for (const char* name : {"Hazeon_640", "Hazeon_1280"}) {
    algorithm->loadModel(platform::URL((kFixtures / "models").string(), true), name,
                         [](std::optional<platform::Error> error) { EXPECT_FALSE(error); });
  }
  return algorithm;
}

// Whether two rectangles agree to within `tolerance` on every side.
inline bool near(const CGRect& a, const CGRect& b, double tolerance) {
  return std::fabs(a.minX() - b.minX()) <= tolerance && std::fabs(a.minY() - b.minY()) <= tolerance &&
         std::fabs(a.maxX() - b.maxX()) <= tolerance && std::fabs(a.maxY() - b.maxY()) <= tolerance;
}

}  // namespace engine_test

#pragma once
// An image: a bitmap with a scale (pixels per point) and an orientation that
// says how the stored bitmap must be turned or mirrored to be seen upright.
// A value type; copies share the bitmap.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/core/CGGeometry.hpp"
#include "platform/core/Result.hpp"
#include "platform/image/CGImage.hpp"

namespace platform {

// Why encoded bytes gave no image.
struct ImageDecodingError {
  enum class Code {
    unreadable,     // not a complete JPEG or PNG file that can be decoded
    tooManyPixels,  // more pixels than CGImage::maximumPixelCount
  };
  Code code = Code::unreadable;
  // The size that the file records, for tooManyPixels.
  std::int64_t width = 0, height = 0;
};
// Names the size and the limit for tooManyPixels.
std::string localizedDescription(const ImageDecodingError& error);

class UIImage {
 public:
  // The eight orientations of the EXIF standard. Each names how the stored
  // bitmap relates to the upright picture: `right` is stored turned a quarter
  // counter-clockwise and is shown by turning it a quarter clockwise.
  enum class Orientation {
    up,             // EXIF 1
    down,           // EXIF 3: turned half a turn
    left,           // EXIF 8: shown by turning a quarter counter-clockwise
    right,          // EXIF 6: shown by turning a quarter clockwise
    upMirrored,     // EXIF 2: mirrored left to right
    downMirrored,   // EXIF 4: mirrored top to bottom
    leftMirrored,   // EXIF 5: mirrored about the main diagonal
    rightMirrored,  // EXIF 7: mirrored about the other diagonal
  };

  // An image without a bitmap (size zero).
  UIImage() = default;
  UIImage(CGImagePtr cgImage, double scale = 1, Orientation orientation = Orientation::up);

  // Reads a JPEG or PNG file; the file's EXIF orientation, if any, becomes the
  // image's orientation and the bitmap stays as stored. None when the file
  // cannot be read or decoded.
  static std::optional<UIImage> contentsOfFile(const std::filesystem::path& path, double scale = 1);
  // Same, from the bytes of an encoded file.
  static std::optional<UIImage> fromData(const std::vector<std::uint8_t>& bytes, double scale = 1);
  // The same two, with an ImageDecodingError saying why there is no image. A
  // file whose header records more than CGImage::maximumPixelCount pixels is
  // refused before any pixel is decoded.
  static Result<UIImage> decodeFile(const std::filesystem::path& path, double scale = 1);
  static Result<UIImage> decode(const std::vector<std::uint8_t>& bytes, double scale = 1);

  // The size in points with the orientation applied: the bitmap's pixel size,
  // width and height swapped for the four quarter-turn orientations, divided
  // by the scale.
  CGSize size() const;
  double scale() const { return scale_; }
  Orientation imageOrientation() const { return orientation_; }
  // The stored bitmap, as it is (orientation not applied); null when none.
  const CGImagePtr& cgImage() const { return cgImage_; }

  // The bitmap with the orientation applied, as seen upright (the stored
  // bitmap itself when the orientation is `up`); null when there is none.
  CGImagePtr uprightCGImage() const;
  // The same image, upright: that bitmap with this scale and orientation `up`.
  UIImage upright() const;

  // The upright picture encoded as JPEG (quality 0 to 1) or PNG; none when
  // there is no bitmap or encoding fails. JPEG drops the alpha channel.
  std::optional<std::vector<std::uint8_t>> jpegData(double compressionQuality) const;
  std::optional<std::vector<std::uint8_t>> pngData() const;
  // Writes the upright picture to `path`, PNG for ".png" and JPEG for ".jpg"
  // or ".jpeg" (any case); false on another extension or any failure.
  bool write(const std::filesystem::path& path, double jpegQuality = 0.92) const;

 private:
  CGImagePtr cgImage_;
  double scale_ = 1;
  Orientation orientation_ = Orientation::up;
};

// EXIF orientation tag value (1 to 8) of an orientation, and back (none for
// values outside 1 to 8).
int exifOrientation(UIImage::Orientation orientation);
std::optional<UIImage::Orientation> orientationFromExif(int value);

// The EXIF orientation tag recorded in an encoded file (a JPEG's APP1 segment
// or a PNG's eXIf chunk); none when the file records none or is neither.
std::optional<int> embeddedExifOrientation(const std::uint8_t* bytes, std::size_t size);

// Whether the bytes are a JPEG, as the decoder recognizes one, that does not
// run to its end-of-image marker, its markers found as the decoder finds them.
// The decoder fills in what a file cut short lacks with only a warning, so
// such a file would otherwise pass for a whole picture; decode() refuses it.
bool isCutShortJpeg(const std::uint8_t* bytes, std::size_t size);

}  // namespace platform

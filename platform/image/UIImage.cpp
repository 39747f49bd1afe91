#include "platform/image/UIImage.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <string>

#include "platform/image/detail/CodecHeaders.hpp"
#include "platform/image/detail/OpenCVImage.hpp"

namespace platform {

namespace {

bool swapsAxes(UIImage::Orientation o) {
  using O = UIImage::Orientation;
  return o == O::left || o == O::right || o == O::leftMirrored || o == O::rightMirrored;
}

double sanitizedScale(double scale) { return std::isfinite(scale) && scale > 0 ? scale : 1; }

// Converts whatever imdecode gives (grey, BGR, BGRA; 8 or 16 bits) to RGBA 8.
cv::Mat toRGBA8(const cv::Mat& decoded) {
  cv::Mat eight = decoded;
  if (decoded.depth() == CV_16U) {
    decoded.convertTo(eight, CV_8U, 1.0 / 257.0);
  } else if (decoded.depth() != CV_8U) {
    return {};
  }
  cv::Mat rgba;
  switch (eight.channels()) {
    case 1: cv::cvtColor(eight, rgba, cv::COLOR_GRAY2RGBA); break;
    case 3: cv::cvtColor(eight, rgba, cv::COLOR_BGR2RGBA); break;
    case 4: cv::cvtColor(eight, rgba, cv::COLOR_BGRA2RGBA); break;
    default: return {};
  }
  return rgba;
}

// --- EXIF ---

struct ByteReader {
  const std::uint8_t* bytes;
  std::size_t size;
  bool bigEndian = false;

  bool has(std::size_t offset, std::size_t count) const { return offset <= size && count <= size - offset; }
  std::uint16_t u16(std::size_t o) const {
    return bigEndian ? std::uint16_t(bytes[o] << 8 | bytes[o + 1]) : std::uint16_t(bytes[o + 1] << 8 | bytes[o]);
  }
  std::uint32_t u32(std::size_t o) const {
    return bigEndian ? std::uint32_t(u16(o)) << 16 | u16(o + 2) : std::uint32_t(u16(o + 2)) << 16 | u16(o);
  }
};

// The orientation tag (0x0112) of the first image directory of a TIFF header.
std::optional<int> tiffOrientation(const std::uint8_t* bytes, std::size_t size) {
  ByteReader r{bytes, size};
  if (!r.has(0, 8)) return std::nullopt;
  if (bytes[0] == 'M' && bytes[1] == 'M') {
    r.bigEndian = true;
  } else if (!(bytes[0] == 'I' && bytes[1] == 'I')) {
    return std::nullopt;
  }
  if (r.u16(2) != 42) return std::nullopt;
  std::size_t ifd = r.u32(4);
  if (!r.has(ifd, 2)) return std::nullopt;
  std::size_t count = r.u16(ifd);
  for (std::size_t i = 0; i < count; ++i) {
    std::size_t entry = ifd + 2 + i * 12;
    if (!r.has(entry, 12)) return std::nullopt;
    if (r.u16(entry) != 0x0112) continue;
    std::uint16_t type = r.u16(entry + 2);
    if (type == 3) return r.u16(entry + 8);           // SHORT, as it should be
    if (type == 4) return int(r.u32(entry + 8));      // LONG, seen in some writers
    return std::nullopt;
  }
  return std::nullopt;
}

bool isJpeg(const std::uint8_t* bytes, std::size_t size) {
  // The third byte too: by these three the decoder takes a file for a JPEG,
  // and a file with only the first two goes to another decoder, if any.
  return size >= 3 && bytes[0] == 0xFF && bytes[1] == 0xD8 && bytes[2] == 0xFF;
}

std::optional<int> exifOrientationIn(const std::vector<std::uint8_t>& exif) {
  if (exif.empty()) return std::nullopt;
  return tiffOrientation(exif.data(), exif.size());
}

// Where the decoder finds the next marker from `pos` on: it skips every byte
// up to a 0xFF, further 0xFF bytes as fill, and 0xFF 0x00 (a 0xFF data byte in
// coded data, junk elsewhere) as no marker at all. The offset of the marker's
// code, or none when the file ends first.
std::optional<std::size_t> nextJpegMarker(const std::uint8_t* bytes, std::size_t size, std::size_t pos) {
  for (;;) {
    if (pos >= size) return std::nullopt;
    const void* fill = std::memchr(bytes + pos, 0xFF, size - pos);
    if (!fill) return std::nullopt;
    pos = std::size_t(static_cast<const std::uint8_t*>(fill) - bytes);
    while (pos < size && bytes[pos] == 0xFF) ++pos;
    if (pos >= size) return std::nullopt;
    if (bytes[pos] != 0x00) return pos;
    ++pos;
  }
}

bool isPng(const std::uint8_t* bytes, std::size_t size) {
  static const std::uint8_t pngSignature[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
  return size >= 8 && std::equal(pngSignature, pngSignature + 8, bytes);
}

// Walks a PNG's chunks from its signature on, each found by the lengths
// before it as the decoder's library finds them, calling `visit(type, data,
// length)` for each whose data lies in the file until it returns false. True
// when it reached the end chunk with every chunk up to it whole, checksum
// included; what follows the end chunk is never read.
template <class Visit>
bool walkPngChunks(const std::uint8_t* bytes, std::size_t size, Visit visit) {
  const ByteReader r{bytes, size, true};
  std::size_t pos = 8;
  while (r.has(pos, 8)) {
    const std::size_t length = r.u32(pos);
    if (!r.has(pos + 8, length)) return false;
    const std::uint8_t* type = bytes + pos + 4;
    if (!visit(type, bytes + pos + 8, length) || !r.has(pos + 8 + length, 4)) return false;
    if (std::equal(type, type + 4, "IEND")) return true;
    pos += 12 + length;
  }
  return false;
}

std::optional<int> pngOrientation(const std::uint8_t* bytes, std::size_t size) {
  std::optional<int> found;
  walkPngChunks(bytes, size, [&](const std::uint8_t* type, const std::uint8_t* data, std::size_t length) {
    if (!std::equal(type, type + 4, "eXIf")) return true;
    found = tiffOrientation(data, length);
    return false;
  });
  return found;
}

std::string lowercaseExtension(const std::filesystem::path& path) {
  std::string ext = path.extension().string();
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  return ext;
}

}  // namespace

int exifOrientation(UIImage::Orientation orientation) {
  using O = UIImage::Orientation;
  switch (orientation) {
    case O::up: return 1;
    case O::upMirrored: return 2;
    case O::down: return 3;
    case O::downMirrored: return 4;
    case O::leftMirrored: return 5;
    case O::right: return 6;
    case O::rightMirrored: return 7;
    case O::left: return 8;
  }
  return 1;
}

std::optional<UIImage::Orientation> orientationFromExif(int value) {
  using O = UIImage::Orientation;
  static const O byValue[] = {O::up,           O::upMirrored, O::down,          O::downMirrored,
                              O::leftMirrored, O::right,      O::rightMirrored, O::left};
  if (value < 1 || value > 8) return std::nullopt;
  return byValue[value - 1];
}

std::optional<int> embeddedExifOrientation(const std::uint8_t* bytes, std::size_t size) {
  if (isJpeg(bytes, size)) return exifOrientationIn(detail::readJpegHeader(bytes, size).exif);
  if (isPng(bytes, size)) return pngOrientation(bytes, size);
  return std::nullopt;
}

namespace {

// Whether a JPEG file runs to its end-of-image marker.
bool jpegIsComplete(const std::uint8_t* bytes, std::size_t size) {
  const ByteReader r{bytes, size, true};
  bool scanned = false;
  std::size_t pos = 2;
  while (const auto at = nextJpegMarker(bytes, size, pos)) {
    const std::uint8_t marker = bytes[*at];
    pos = *at + 1;
    if (marker == 0xD9) return scanned;  // before any scan there is no picture
    if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) continue;  // markers without a length
    // Frame and table headers, scan headers, DNL, DRI, APPn and comments are
    // stepped over by their lengths; at any other marker the decoder gives up.
    const bool known = (marker >= 0xC0 && marker <= 0xCF) || (marker >= 0xDA && marker <= 0xDD) ||
                       (marker >= 0xE0 && marker <= 0xEF) || marker == 0xFE;
    if (!known || !r.has(pos, 2)) return false;
    const std::size_t length = r.u16(pos);
    if (length < 2 || !r.has(pos, length)) return false;
    pos += length;
    scanned = scanned || marker == 0xDA;
  }
  return false;
}

// Whether a PNG's chunks lie whole in the file up to its end chunk. The
// decoder gives up on any other file, but only after allocating (and
// clearing) what its chunks declare: 2^31 - 1 bytes for a few in the file.
bool pngIsComplete(const std::uint8_t* bytes, std::size_t size) {
  return walkPngChunks(bytes, size, [](auto...) { return true; });
}

}  // namespace

bool isCutShortJpeg(const std::uint8_t* bytes, std::size_t size) {
  return isJpeg(bytes, size) && !jpegIsComplete(bytes, size);
}

UIImage::UIImage(CGImagePtr cgImage, double scale, Orientation orientation)
    : cgImage_(std::move(cgImage)), scale_(sanitizedScale(scale)), orientation_(orientation) {}

std::string localizedDescription(const ImageDecodingError& error) {
  switch (error.code) {
    case ImageDecodingError::Code::unreadable:
      return "not a readable JPEG or PNG image";
    case ImageDecodingError::Code::tooManyPixels:
      return "the image is " + std::to_string(error.width) + " x " + std::to_string(error.height) + " pixels (" +
             std::to_string(static_cast<std::uint64_t>(error.width) * static_cast<std::uint64_t>(error.height)) + "), more than the " +
             std::to_string(CGImage::maximumPixelCount) + " that can be processed";
  }
  return "not a readable image";
}

std::optional<UIImage> UIImage::contentsOfFile(const std::filesystem::path& path, double scale) {
  auto image = decodeFile(path, scale);
  if (!image) return std::nullopt;
  return std::move(image).value();
}

std::optional<UIImage> UIImage::fromData(const std::vector<std::uint8_t>& bytes, double scale) {
  auto image = decode(bytes, scale);
  if (!image) return std::nullopt;
  return std::move(image).value();
}

Result<UIImage> UIImage::decodeFile(const std::filesystem::path& path, double scale) {
  const auto unreadable = Result<UIImage>::failure(ImageDecodingError{});
  std::error_code error;
  if (!std::filesystem::is_regular_file(path, error)) return unreadable;
  std::vector<std::uint8_t> bytes;
  try {
    std::ifstream in(path, std::ios::binary);
    if (!in) return unreadable;
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (in.bad()) return unreadable;
  } catch (const std::exception&) {
    return unreadable;
  }
  return decode(bytes, scale);
}

Result<UIImage> UIImage::decode(const std::vector<std::uint8_t>& bytes, double scale) {
  const auto unreadable = Result<UIImage>::failure(ImageDecodingError{});
  // Only formats whose header gives the size are decoded: the size must be
  // known before the decoder allocates the pixels. It is the size that the
  // decoder's own library reads, from the header it reads.
  const auto tooManyPixels = [](std::int64_t width, std::int64_t height) {
    // Sides from a header reach 2^32 - 1, whose product does not fit in 64 signed bits.
    return width > 0 && height > CGImage::maximumPixelCount / width;
  };
  std::optional<int> orientation;
  if (isJpeg(bytes.data(), bytes.size())) {
    // The size first: a picture too large is refused as such, cut short or not.
    const detail::JpegHeader header = detail::readJpegHeader(bytes.data(), bytes.size());
    if (tooManyPixels(header.width, header.height)) {
      return Result<UIImage>::failure(ImageDecodingError{ImageDecodingError::Code::tooManyPixels, header.width, header.height});
    }
    if (!header.readable || !jpegIsComplete(bytes.data(), bytes.size())) return unreadable;
    orientation = exifOrientationIn(header.exif);
  } else if (isPng(bytes.data(), bytes.size())) {
    // The size first, as for a JPEG; the header pass stops at the first chunk
    // that is not whole in the file, before the library allocates it.
    const auto pixelSize = detail::readPngSize(bytes.data(), bytes.size());
    if (!pixelSize) return unreadable;
    const auto [width, height] = *pixelSize;
    if (tooManyPixels(width, height)) {
      return Result<UIImage>::failure(ImageDecodingError{ImageDecodingError::Code::tooManyPixels, width, height});
    }
    if (!pngIsComplete(bytes.data(), bytes.size())) return unreadable;
    orientation = pngOrientation(bytes.data(), bytes.size());
  } else {
    return unreadable;
  }
  cv::Mat decoded;
  try {
    // IMREAD_UNCHANGED keeps alpha and leaves the EXIF orientation to us.
    decoded = cv::imdecode(bytes, cv::IMREAD_UNCHANGED | cv::IMREAD_IGNORE_ORIENTATION);
  } catch (const cv::Exception&) {
    return unreadable;
  }
  if (decoded.empty()) return unreadable;
  cv::Mat rgba = toRGBA8(decoded);
  if (rgba.empty()) return unreadable;
  bool opaque = decoded.channels() != 4;
  Orientation o = orientation ? orientationFromExif(*orientation).value_or(Orientation::up) : Orientation::up;
  return Result<UIImage>::success(UIImage(detail::makeCGImage(std::move(rgba), opaque), scale, o));
}

CGSize UIImage::size() const {
  if (!cgImage_) return {};
  double w = cgImage_->width(), h = cgImage_->height();
  if (swapsAxes(orientation_)) std::swap(w, h);
  return {w / scale_, h / scale_};
}

CGImagePtr UIImage::uprightCGImage() const {
  if (!cgImage_ || orientation_ == Orientation::up) return cgImage_;
  const cv::Mat& src = detail::matOf(*cgImage_);
  cv::Mat out;
  switch (orientation_) {
    case Orientation::up: out = src; break;
    case Orientation::down: cv::flip(src, out, -1); break;
    case Orientation::upMirrored: cv::flip(src, out, 1); break;
    case Orientation::downMirrored: cv::flip(src, out, 0); break;
    case Orientation::right: cv::rotate(src, out, cv::ROTATE_90_CLOCKWISE); break;
    case Orientation::left: cv::rotate(src, out, cv::ROTATE_90_COUNTERCLOCKWISE); break;
    case Orientation::leftMirrored: cv::transpose(src, out); break;
    case Orientation::rightMirrored:
      cv::transpose(src, out);
      cv::flip(out, out, -1);
      break;
  }
  return detail::makeCGImage(std::move(out), cgImage_->isOpaque());
}

UIImage UIImage::upright() const { return UIImage(uprightCGImage(), scale_, Orientation::up); }

namespace {
std::optional<std::vector<std::uint8_t>> encode(const CGImagePtr& image, const char* extension,
                                                const std::vector<int>& params, bool keepAlpha) {
  if (!image) return std::nullopt;
  cv::Mat bgr;
  cv::cvtColor(detail::matOf(*image), bgr, keepAlpha ? cv::COLOR_RGBA2BGRA : cv::COLOR_RGBA2BGR);
  std::vector<std::uint8_t> bytes;
  try {
    if (!cv::imencode(extension, bgr, bytes, params)) return std::nullopt;
  } catch (const cv::Exception&) {
    return std::nullopt;
  }
  return bytes;
}
}  // namespace

std::optional<std::vector<std::uint8_t>> UIImage::jpegData(double compressionQuality) const {
  double q = std::isfinite(compressionQuality) ? std::clamp(compressionQuality, 0.0, 1.0) : 0.9;
  return encode(uprightCGImage(), ".jpg", {cv::IMWRITE_JPEG_QUALITY, int(std::lround(q * 100))}, false);
}

std::optional<std::vector<std::uint8_t>> UIImage::pngData() const {
  CGImagePtr upright = uprightCGImage();
  if (!upright) return std::nullopt;
  return encode(upright, ".png", {cv::IMWRITE_PNG_COMPRESSION, 3}, !upright->isOpaque());
}

bool UIImage::write(const std::filesystem::path& path, double jpegQuality) const {
  std::string ext = lowercaseExtension(path);
  std::optional<std::vector<std::uint8_t>> bytes;
  if (ext == ".png") {
    bytes = pngData();
  } else if (ext == ".jpg" || ext == ".jpeg") {
    bytes = jpegData(jpegQuality);
  }
  if (!bytes) return false;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) return false;
  out.write(reinterpret_cast<const char*>(bytes->data()), std::streamsize(bytes->size()));
  out.close();
  return !out.fail();
}

}  // namespace platform

#pragma once
// Small images and encoded files for the platform's image tests.

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <zlib.h>

#include "platform/image/CGImage.hpp"

namespace fixtures {

// A bitmap whose every pixel differs from the others: (x * 7, y * 11, x + y, 255).
inline platform::CGImagePtr gradient(int width, int height) {
  std::vector<std::uint8_t> rgba(std::size_t(width) * height * 4);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      std::uint8_t* p = &rgba[(std::size_t(y) * width + x) * 4];
      p[0] = std::uint8_t(x * 7), p[1] = std::uint8_t(y * 11), p[2] = std::uint8_t(x + y), p[3] = 255;
    }
  return platform::CGImage::make(width, height, std::move(rgba));
}

// Four flat blocks, sturdy under JPEG: red top left, green top right, blue
// bottom left, white bottom right.
struct Rgb {
  int r, g, b;
};
inline const Rgb kQuadrantColours[4] = {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {255, 255, 255}};
inline int quadrantOf(int x, int y, int width, int height) { return (y >= height / 2) * 2 + (x >= width / 2); }
inline platform::CGImagePtr quadrants(int width, int height) {
  std::vector<std::uint8_t> rgba(std::size_t(width) * height * 4);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      Rgb c = kQuadrantColours[quadrantOf(x, y, width, height)];
      std::uint8_t* p = &rgba[(std::size_t(y) * width + x) * 4];
      p[0] = std::uint8_t(c.r), p[1] = std::uint8_t(c.g), p[2] = std::uint8_t(c.b), p[3] = 255;
    }
  return platform::CGImage::make(width, height, std::move(rgba));
}

// A TIFF header with one image directory holding the orientation tag.
inline std::vector<std::uint8_t> tiffWithOrientation(int orientation, bool bigEndian) {
  auto u16 = [&](std::vector<std::uint8_t>& out, unsigned v) {
    if (bigEndian) out.insert(out.end(), {std::uint8_t(v >> 8), std::uint8_t(v)});
    else out.insert(out.end(), {std::uint8_t(v), std::uint8_t(v >> 8)});
  };
  auto u32 = [&](std::vector<std::uint8_t>& out, unsigned v) {
    if (bigEndian) { u16(out, v >> 16); u16(out, v & 0xFFFF); }
    else { u16(out, v & 0xFFFF); u16(out, v >> 16); }
  };
  std::vector<std::uint8_t> tiff;
  tiff.insert(tiff.end(), bigEndian ? std::initializer_list<std::uint8_t>{'M', 'M'}
                                    : std::initializer_list<std::uint8_t>{'I', 'I'});
  u16(tiff, 42);
  u32(tiff, 8);
  u16(tiff, 2);  // two entries: a resolution unit first, then the orientation
  u16(tiff, 0x0128); u16(tiff, 3); u32(tiff, 1); u16(tiff, 2); u16(tiff, 0);
  u16(tiff, 0x0112); u16(tiff, 3); u32(tiff, 1); u16(tiff, unsigned(orientation)); u16(tiff, 0);
  u32(tiff, 0);
  return tiff;
}

// Inserts an EXIF APP1 segment into a JPEG, right after the start marker or
// after the JFIF APP0 segment that encoders put first.
inline std::vector<std::uint8_t> jpegWithExif(const std::vector<std::uint8_t>& jpeg, int orientation,
                                              bool bigEndian, bool afterApp0) {
  std::vector<std::uint8_t> segment = {'E', 'x', 'i', 'f', 0, 0};
  auto tiff = tiffWithOrientation(orientation, bigEndian);
  segment.insert(segment.end(), tiff.begin(), tiff.end());
  std::size_t length = segment.size() + 2;
  std::vector<std::uint8_t> app1 = {0xFF, 0xE1, std::uint8_t(length >> 8), std::uint8_t(length)};
  app1.insert(app1.end(), segment.begin(), segment.end());
  std::size_t at = 2;
  if (afterApp0 && jpeg[2] == 0xFF && jpeg[3] == 0xE0) at = 4 + (jpeg[4] << 8 | jpeg[5]);
  std::vector<std::uint8_t> out(jpeg.begin(), jpeg.begin() + at);
  out.insert(out.end(), app1.begin(), app1.end());
  out.insert(out.end(), jpeg.begin() + at, jpeg.end());
  return out;
}

inline std::uint32_t crc32(const std::uint8_t* data, std::size_t size) {
  std::uint32_t crc = 0xFFFFFFFFu;
  for (std::size_t i = 0; i < size; ++i) {
    crc ^= data[i];
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

// Inserts an eXIf chunk into a PNG right after its header chunk.
inline std::vector<std::uint8_t> pngWithExif(const std::vector<std::uint8_t>& png, int orientation, bool bigEndian) {
  auto tiff = tiffWithOrientation(orientation, bigEndian);
  std::vector<std::uint8_t> chunk;
  auto be32 = [&](std::uint32_t v) {
    chunk.insert(chunk.end(), {std::uint8_t(v >> 24), std::uint8_t(v >> 16), std::uint8_t(v >> 8), std::uint8_t(v)});
  };
  be32(std::uint32_t(tiff.size()));
  chunk.insert(chunk.end(), {'e', 'X', 'I', 'f'});
  chunk.insert(chunk.end(), tiff.begin(), tiff.end());
  be32(crc32(chunk.data() + 4, chunk.size() - 4));
  const std::size_t afterHeader = 8 + 25;  // signature, then IHDR (4 + 4 + 13 + 4)
  std::vector<std::uint8_t> out(png.size() + chunk.size());
  auto next = std::copy(png.begin(), png.begin() + afterHeader, out.begin());
  next = std::copy(chunk.begin(), chunk.end(), next);
  std::copy(png.begin() + afterHeader, png.end(), next);
  return out;
}

// Appends a PNG chunk of `type` holding `data`, with its length and checksum.
inline void appendPngChunk(std::vector<std::uint8_t>& png, const char* type, const std::vector<std::uint8_t>& data) {
  auto be32 = [&](std::uint32_t v) {
    png.insert(png.end(), {std::uint8_t(v >> 24), std::uint8_t(v >> 16), std::uint8_t(v >> 8), std::uint8_t(v)});
  };
  be32(std::uint32_t(data.size()));
  const std::size_t start = png.size();
  png.insert(png.end(), type, type + 4);
  png.insert(png.end(), data.begin(), data.end());
  be32(crc32(png.data() + start, png.size() - start));
}

// The signature and the header chunk of a PNG of one-bit grey pixels.
inline std::vector<std::uint8_t> pngHeader(std::uint32_t width, std::uint32_t height) {
  std::vector<std::uint8_t> png = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
  appendPngChunk(png, "IHDR",
                 {std::uint8_t(width >> 24), std::uint8_t(width >> 16), std::uint8_t(width >> 8), std::uint8_t(width),
                  std::uint8_t(height >> 24), std::uint8_t(height >> 16), std::uint8_t(height >> 8),
                  std::uint8_t(height), 1, 0, 0, 0, 0});
  return png;
}

// A complete PNG of one-bit grey pixels, all black: a file of a few hundred
// kilobytes at most, whatever size it declares (its rows are compressed as a
// stream, never held whole).
inline std::vector<std::uint8_t> blankPng(std::uint32_t width, std::uint32_t height) {
  std::vector<std::uint8_t> png = pngHeader(width, height);
  std::vector<std::uint8_t> row(1 + (width + 7) / 8, 0);  // filter byte "none", then the pixels
  std::vector<std::uint8_t> compressed;
  std::vector<std::uint8_t> buffer(1 << 16);
  z_stream stream{};
  deflateInit(&stream, Z_BEST_COMPRESSION);
  for (std::uint32_t y = 0; y <= height; ++y) {
    const bool last = y == height;
    stream.next_in = last ? nullptr : row.data();
    stream.avail_in = last ? 0 : uInt(row.size());
    do {
      stream.next_out = buffer.data();
      stream.avail_out = uInt(buffer.size());
      deflate(&stream, last ? Z_FINISH : Z_NO_FLUSH);
      compressed.insert(compressed.end(), buffer.data(), stream.next_out);
    } while (stream.avail_out == 0);
  }
  deflateEnd(&stream);
  appendPngChunk(png, "IDAT", compressed);
  appendPngChunk(png, "IEND", {});
  return png;
}

// A PNG's first `keep` bytes, then a chunk of `type` that declares `declared`
// bytes of data of which only three follow: the file ends there.
inline std::vector<std::uint8_t> pngEndingInChunk(const std::vector<std::uint8_t>& png, std::size_t keep,
                                                  const char* type, std::uint32_t declared) {
  std::vector<std::uint8_t> out(png.begin(), png.begin() + long(keep));
  out.insert(out.end(), {std::uint8_t(declared >> 24), std::uint8_t(declared >> 16), std::uint8_t(declared >> 8),
                         std::uint8_t(declared)});
  out.insert(out.end(), type, type + 4);
  out.insert(out.end(), {'k', 0, 'v'});
  return out;
}

// The size of the marker segment at `at` of a JPEG, its marker included.
inline std::size_t segmentSize(const std::vector<std::uint8_t>& jpeg, std::size_t at) {
  return 2 + (std::size_t(jpeg[at + 2]) << 8 | jpeg[at + 3]);
}

// The offset of a JPEG's first frame header (SOF0 to SOF2), found by walking its
// segments; the file's size when there is none.
inline std::size_t frameHeaderAt(const std::vector<std::uint8_t>& jpeg) {
  std::size_t pos = 2;
  for (; pos + 9 < jpeg.size() && jpeg[pos] == 0xFF; pos += segmentSize(jpeg, pos)) {
    if (jpeg[pos + 1] >= 0xC0 && jpeg[pos + 1] <= 0xC2) return pos;
  }
  return jpeg.size();
}

// Writes the size into the frame header at `at`.
inline void setFrameSize(std::vector<std::uint8_t>& bytes, std::size_t at, std::uint16_t width, std::uint16_t height) {
  bytes[at + 5] = std::uint8_t(height >> 8), bytes[at + 6] = std::uint8_t(height);
  bytes[at + 7] = std::uint8_t(width >> 8), bytes[at + 8] = std::uint8_t(width);
}

// A JPEG's bytes with the size that its frame header records changed.
inline std::vector<std::uint8_t> jpegDeclaring(std::vector<std::uint8_t> jpeg, std::uint16_t width, std::uint16_t height) {
  const std::size_t at = frameHeaderAt(jpeg);
  if (at < jpeg.size()) setFrameSize(jpeg, at, width, height);
  return jpeg;
}

// A JPEG with `hidden`, a whole marker segment, put in front of the segment
// at `at`, where a reader that takes the bytes at every marker position for a
// marker segment with a length does not see it: behind `junk` (bytes such as
// 0xFF 0x00 that the decoder skips while it looks for the next marker) and two
// bytes that such a reader takes for a length reaching past it. The segment at
// `at` follows inside a comment segment, where only that reader sees it.
inline std::vector<std::uint8_t> jpegWithHiddenSegment(const std::vector<std::uint8_t>& jpeg, std::size_t at,
                                                       std::vector<std::uint8_t> hidden,
                                                       const std::vector<std::uint8_t>& junk) {
  const std::size_t comment = 2 + segmentSize(jpeg, at);
  hidden.insert(hidden.end(), {0xFF, 0xFE, std::uint8_t(comment >> 8), std::uint8_t(comment)});
  std::vector<std::uint8_t> out(jpeg.begin(), jpeg.begin() + long(at));
  out.insert(out.end(), junk.begin(), junk.end());
  const std::size_t seemingLength = hidden.size() + 2;
  out.insert(out.end(), {std::uint8_t(seemingLength >> 8), std::uint8_t(seemingLength)});
  out.insert(out.end(), hidden.begin(), hidden.end());
  out.insert(out.end(), jpeg.begin() + long(at), jpeg.end());
  return out;
}

// The same with a second frame header of `width` x `height` hidden in front of the file's own.
inline std::vector<std::uint8_t> jpegWithHiddenFrame(const std::vector<std::uint8_t>& jpeg, std::uint16_t width,
                                                     std::uint16_t height, const std::vector<std::uint8_t>& junk) {
  const std::size_t at = frameHeaderAt(jpeg);
  std::vector<std::uint8_t> frame(jpeg.begin() + long(at), jpeg.begin() + long(at + segmentSize(jpeg, at)));
  setFrameSize(frame, 0, width, height);
  return jpegWithHiddenSegment(jpeg, at, frame, junk);
}

// A JPEG's first `keep` bytes after a frame header, a scan header and an end
// marker that the decoder never meets: they sit in a comment segment that
// starts behind 0xFF 0x00, and a reader taking that pair for a marker segment
// steps over the comment's start into them.
inline std::vector<std::uint8_t> cutJpegWithHiddenEnd(const std::vector<std::uint8_t>& jpeg, std::size_t keep) {
  const std::size_t frameAt = frameHeaderAt(jpeg);
  std::vector<std::uint8_t> decoy(jpeg.begin() + long(frameAt), jpeg.begin() + long(frameAt + segmentSize(jpeg, frameAt)));
  decoy.insert(decoy.end(), {0xFF, 0xDA, 0x00, 0x08, 0x01, 0x01, 0x00, 0x00, 0x3F, 0x00, 0xFF, 0xD9});
  std::vector<std::uint8_t> out;
  out.reserve(10 + decoy.size() + keep);
  out.insert(out.end(), {0xFF, 0xD8, 0xFF, 0x00, 0x00, 0x06, 0xFF, 0xFE, 0x00, std::uint8_t(decoy.size() + 2)});
  out.insert(out.end(), decoy.begin(), decoy.end());
  out.insert(out.end(), jpeg.begin() + 2, jpeg.begin() + long(keep));
  return out;
}

inline void writeFile(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

inline void writeFile(const std::filesystem::path& path, const std::string& text) {
  writeFile(path, std::vector<std::uint8_t>(text.begin(), text.end()));
}

// A fresh, empty directory for one test.
inline std::filesystem::path freshDirectory(const std::string& name) {
  auto dir = std::filesystem::path(HAZEON_TEST_WORK_DIR) / name;
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir;
}

}  // namespace fixtures

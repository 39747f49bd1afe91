#include "platform/image/UIImage.hpp"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "ImageFixtures.hpp"

using namespace platform;
using Orientation = UIImage::Orientation;

namespace {

struct Point {
  int x, y;
};

// Where the pixel seen at (u, v) of the upright picture sits in the stored
// bitmap of w x h, for each EXIF orientation value, as the EXIF standard draws them.
Point storedPixelFor(int exif, int u, int v, int w, int h) {
  switch (exif) {
    case 1: return {u, v};
    case 2: return {w - 1 - u, v};
    case 3: return {w - 1 - u, h - 1 - v};
    case 4: return {u, h - 1 - v};
    case 5: return {v, u};
    case 6: return {v, h - 1 - u};
    case 7: return {w - 1 - v, h - 1 - u};
    case 8: return {w - 1 - v, u};
  }
  return {-1, -1};
}

std::vector<std::uint8_t> pngOf(const CGImagePtr& bitmap) { return *UIImage(bitmap).pngData(); }
std::vector<std::uint8_t> jpegOf(const CGImagePtr& bitmap) { return *UIImage(bitmap).jpegData(0.95); }

}  // namespace

TEST(UIImage, OrientationsMatchTheirExifValues) {
  const std::pair<Orientation, int> table[] = {
      {Orientation::up, 1},           {Orientation::upMirrored, 2}, {Orientation::down, 3},
      {Orientation::downMirrored, 4}, {Orientation::leftMirrored, 5}, {Orientation::right, 6},
      {Orientation::rightMirrored, 7}, {Orientation::left, 8}};
  for (auto [orientation, value] : table) {
    EXPECT_EQ(exifOrientation(orientation), value);
    EXPECT_EQ(orientationFromExif(value), orientation);
  }
  EXPECT_FALSE(orientationFromExif(0));
  EXPECT_FALSE(orientationFromExif(9));
}

// Every orientation from a PNG's eXIf chunk (both TIFF byte orders): the
// orientation is kept, the bitmap stays as stored, and the upright bitmap
// shows each stored pixel where the EXIF standard puts it.
TEST(UIImage, PngExifOrientationIsKeptAndAppliedExactly) {
  const int w = 9, h = 5;
  const CGImagePtr stored = fixtures::gradient(w, h);
  const auto png = pngOf(stored);
  for (int exif = 1; exif <= 8; ++exif) {
    SCOPED_TRACE("EXIF orientation " + std::to_string(exif));
    auto file = fixtures::pngWithExif(png, exif, exif % 2 == 0);
    auto path = std::filesystem::path(HAZEON_TEST_WORK_DIR) / ("orientation-" + std::to_string(exif) + ".png");
    fixtures::writeFile(path, file);
    auto image = UIImage::contentsOfFile(path, 2);
    ASSERT_TRUE(image);
    EXPECT_EQ(exifOrientation(image->imageOrientation()), exif);
    bool turned = exif >= 5;
    EXPECT_EQ(image->size(), (CGSize{(turned ? h : w) / 2.0, (turned ? w : h) / 2.0}));
    EXPECT_EQ(image->scale(), 2);
    ASSERT_EQ(image->cgImage()->width(), w);
    EXPECT_EQ(std::memcmp(image->cgImage()->pixel(3, 2), stored->pixel(3, 2), 4), 0);

    CGImagePtr upright = image->uprightCGImage();
    ASSERT_EQ(upright->width(), turned ? h : w);
    ASSERT_EQ(upright->height(), turned ? w : h);
    for (int v = 0; v < upright->height(); ++v)
      for (int u = 0; u < upright->width(); ++u) {
        Point p = storedPixelFor(exif, u, v, w, h);
        ASSERT_EQ(std::memcmp(upright->pixel(u, v), stored->pixel(p.x, p.y), 4), 0) << "at " << u << "," << v;
      }
    UIImage up = image->upright();
    EXPECT_EQ(up.imageOrientation(), Orientation::up);
    EXPECT_EQ(up.size(), image->size());
  }
}

// Phone photos: JPEGs turned by EXIF orientations 3, 6 and 8, the EXIF segment
// first or after the JFIF segment, either byte order.
TEST(UIImage, JpegExifOrientationsAreKeptAndApplied) {
  const int w = 64, h = 32;
  const auto jpeg = jpegOf(fixtures::quadrants(w, h));
  struct Case {
    int exif;
    bool bigEndian, afterApp0;
  };
  for (Case c : {Case{1, false, false}, Case{3, true, false}, Case{6, false, true}, Case{8, true, true},
                 Case{6, true, false}}) {
    SCOPED_TRACE("EXIF orientation " + std::to_string(c.exif));
    auto bytes = fixtures::jpegWithExif(jpeg, c.exif, c.bigEndian, c.afterApp0);
    auto path = std::filesystem::path(HAZEON_TEST_WORK_DIR) / ("photo-" + std::to_string(c.exif) + ".jpg");
    fixtures::writeFile(path, bytes);
    auto image = UIImage::contentsOfFile(path);
    ASSERT_TRUE(image);
    EXPECT_EQ(exifOrientation(image->imageOrientation()), c.exif);
    EXPECT_EQ(image->cgImage()->width(), w) << "the decoder must not turn the bitmap itself";
    CGImagePtr upright = image->uprightCGImage();
    ASSERT_EQ(upright->width(), image->size().width);
    ASSERT_EQ(upright->height(), image->size().height);
    // The centre of each upright quadrant shows the stored quadrant the standard maps there.
    for (int qy = 0; qy < 2; ++qy)
      for (int qx = 0; qx < 2; ++qx) {
        int u = upright->width() / 4 + qx * upright->width() / 2;
        int v = upright->height() / 4 + qy * upright->height() / 2;
        Point p = storedPixelFor(c.exif, u, v, w, h);
        fixtures::Rgb want = fixtures::kQuadrantColours[fixtures::quadrantOf(p.x, p.y, w, h)];
        const std::uint8_t* got = upright->pixel(u, v);
        EXPECT_NEAR(got[0], want.r, 12);
        EXPECT_NEAR(got[1], want.g, 12);
        EXPECT_NEAR(got[2], want.b, 12);
      }
  }
}

TEST(UIImage, WritesTheUprightPictureAndReadsItBack) {
  const int w = 6, h = 4;
  auto turned = UIImage(fixtures::gradient(w, h), 1, Orientation::right);
  auto dir = fixtures::freshDirectory("write");
  ASSERT_TRUE(turned.write(dir / "out.PNG"));
  auto back = UIImage::contentsOfFile(dir / "out.PNG");
  ASSERT_TRUE(back);
  EXPECT_EQ(back->imageOrientation(), Orientation::up);
  CGImagePtr expected = turned.uprightCGImage();
  ASSERT_EQ(back->cgImage()->width(), h);
  ASSERT_EQ(back->cgImage()->height(), w);
  EXPECT_EQ(std::memcmp(back->cgImage()->data(), expected->data(), std::size_t(w) * h * 4), 0);

  ASSERT_TRUE(UIImage(fixtures::quadrants(32, 32)).write(dir / "out.jpeg"));
  auto jpeg = UIImage::contentsOfFile(dir / "out.jpeg");
  ASSERT_TRUE(jpeg);
  EXPECT_NEAR(jpeg->cgImage()->pixel(24, 24)[1], 255, 8);

  // Alpha survives PNG.
  auto seeThrough = CGImage::filled(3, 3, 10, 20, 30, 100);
  ASSERT_TRUE(UIImage(seeThrough).write(dir / "alpha.png"));
  auto alpha = UIImage::contentsOfFile(dir / "alpha.png");
  ASSERT_TRUE(alpha);
  EXPECT_EQ(alpha->cgImage()->pixel(1, 1)[3], 100);
  EXPECT_FALSE(alpha->cgImage()->isOpaque());

  EXPECT_FALSE(turned.write(dir / "out.gif"));
  EXPECT_FALSE(turned.write(dir / "missing-folder" / "out.png"));
  EXPECT_FALSE(UIImage().write(dir / "empty.png"));
}

TEST(UIImage, UnreadableFilesGiveNoImage) {
  auto dir = fixtures::freshDirectory("unreadable");
  auto jpeg = jpegOf(fixtures::quadrants(64, 64));
  auto png = pngOf(fixtures::gradient(16, 16));
  const std::pair<const char*, std::vector<std::uint8_t>> cases[] = {
      {"empty.jpg", {}},
      {"text.jpg", {'h', 'e', 'l', 'l', 'o', '\n'}},
      {"truncated.jpg", std::vector<std::uint8_t>(jpeg.begin(), jpeg.begin() + jpeg.size() * 3 / 5)},
      {"header-only.jpg", std::vector<std::uint8_t>(jpeg.begin(), jpeg.begin() + 20)},
      {"truncated.png", std::vector<std::uint8_t>(png.begin(), png.begin() + png.size() / 2)},
      // A format other than JPEG and PNG, though the decoder could read it.
      {"one-pixel.bmp", {'B', 'M', 58, 0, 0, 0, 0, 0, 0, 0, 54, 0, 0, 0, 40, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0,
                         1, 0, 24, 0, 0, 0, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                         0, 0, 255, 0}},
  };
  for (const auto& [name, bytes] : cases) {
    fixtures::writeFile(dir / name, bytes);
    EXPECT_FALSE(UIImage::contentsOfFile(dir / name)) << name;
  }
  EXPECT_FALSE(UIImage::contentsOfFile(dir / "absent.png"));
  EXPECT_FALSE(UIImage::contentsOfFile(dir));
  // A damaged EXIF block costs the orientation, not the picture.
  auto damaged = fixtures::jpegWithExif(jpeg, 6, false, false);
  damaged[4 + 2 + 6 + 4] = 0xFF;  // first directory offset points far outside the segment
  auto image = UIImage::fromData(damaged);
  ASSERT_TRUE(image);
  EXPECT_EQ(image->imageOrientation(), Orientation::up);
}

namespace {
// The most memory this process has held so far, in bytes.
std::int64_t peakMemory() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return std::int64_t{usage.ru_maxrss} * 1024;
}
}  // namespace

TEST(UIImage, PicturesBeyondThePixelLimitAreRefusedBeforeTheirPixelsExist) {
  using Code = ImageDecodingError::Code;
  ASSERT_EQ(CGImage::maximumPixelCount, std::int64_t{16384} * 16384);
  const auto jpeg = jpegOf(fixtures::quadrants(64, 64));
  // Only a frame header and an empty scan: the size is all there is.
  const std::vector<std::uint8_t> progressiveHeader = {
      0xFF, 0xD8, 0xFF, 0xC2, 0x00, 0x0B, 0x08, 0xFF, 0xFF, 0xFF, 0xFF, 0x01, 0x01, 0x11, 0x00,
      0xFF, 0xDA, 0x00, 0x08, 0x01, 0x01, 0x00, 0x00, 0x3F, 0x00, 0xFF, 0xD9};
  struct Case {
    const char* what;
    std::vector<std::uint8_t> bytes;
    std::optional<std::pair<std::int64_t, std::int64_t>> refusedAs;  // none: too broken to decode at all
  };
  const Case cases[] = {
      {"a complete 32768 x 32768 PNG of 130 KB", fixtures::blankPng(32768, 32768), {{32768, 32768}}},
      {"a complete PNG one column beyond the limit", fixtures::blankPng(16385, 16384), {{16385, 16384}}},
      {"a PNG header beyond the limit", fixtures::pngHeader(0x7FFFFFFF, 0x7FFFFFFF), {{0x7FFFFFFF, 0x7FFFFFFF}}},
      {"a PNG header whose sides multiply past 64 bits", fixtures::pngHeader(0xFFFFFFFF, 0xFFFFFFFF),
       {{0xFFFFFFFF, 0xFFFFFFFF}}},
      {"a PNG header at the limit, without pixels", fixtures::pngHeader(16384, 16384), std::nullopt},
      {"a baseline JPEG declaring 20000 x 20000", fixtures::jpegDeclaring(jpeg, 20000, 20000), {{20000, 20000}}},
      {"a progressive JPEG header of 65535 x 65535", progressiveHeader, {{65535, 65535}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::int64_t before = peakMemory();
    auto result = UIImage::decode(c.bytes);
    ASSERT_FALSE(result);
    const auto* error = result.error().as<ImageDecodingError>();
    ASSERT_TRUE(error);
    // Not even one plane of the declared pixels was allocated.
    EXPECT_LT(peakMemory() - before, std::int64_t{64} << 20);
    EXPECT_FALSE(UIImage::fromData(c.bytes));
    if (!c.refusedAs) {
      EXPECT_EQ(error->code, Code::unreadable);
      continue;
    }
    EXPECT_EQ(error->code, Code::tooManyPixels);
    EXPECT_EQ(std::pair(error->width, error->height), *c.refusedAs);
    const std::string description = result.error().localizedDescription();
    EXPECT_NE(description.find(std::to_string(c.refusedAs->first) + " x " + std::to_string(c.refusedAs->second)),
              std::string::npos) << description;
    EXPECT_NE(description.find("268435456"), std::string::npos) << description;
  }
  // Nor can such a bitmap be made from pixels in memory.
  EXPECT_FALSE(CGImage::filled(16385, 16384, 0, 0, 0));
  // Within the limit the same kinds of file decode.
  auto small = UIImage::decode(fixtures::blankPng(300, 200));
  ASSERT_TRUE(small);
  EXPECT_EQ(small.value().size(), (CGSize{300, 200}));
  EXPECT_TRUE(UIImage::decode(jpeg));
}

namespace {
// What became of a decoding run in a child process.
struct ChildDecoding {
  bool finished = false;  // false: the child died before it could say
  bool decoded = false;
  ImageDecodingError error;
  std::int64_t peakGrowth = 0;  // how far the child's peak memory rose while it decoded
};

// The address space this process has mapped, in bytes.
std::int64_t addressSpace() {
  std::ifstream statm("/proc/self/statm");
  std::int64_t pages = 0;
  statm >> pages;
  return pages * sysconf(_SC_PAGESIZE);
}

// Decodes in a child process whose address space may grow by 256 MB only: a
// decoder that went on to allocate the pixels of the pictures below (gigabytes)
// would fail there instead of costing this machine its memory.
ChildDecoding decodeWithLittleMemory(const std::vector<std::uint8_t>& bytes) {
  int channel[2];
  if (pipe(channel) != 0) return {};
  const pid_t child = fork();
  if (child == 0) {
    close(channel[0]);
    const rlim_t ceiling = rlim_t(addressSpace()) + (rlim_t{256} << 20);
    const rlimit limit{ceiling, ceiling};
    setrlimit(RLIMIT_AS, &limit);
    ChildDecoding outcome{true, false, {}};
    const std::int64_t before = peakMemory();
    try {
      auto result = UIImage::decode(bytes);
      outcome.peakGrowth = peakMemory() - before;
      outcome.decoded = bool(result);
      if (!result) {
        if (const auto* error = result.error().as<ImageDecodingError>()) outcome.error = *error;
      }
    } catch (...) {
      _exit(2);  // out of memory, most likely: nothing to report
    }
    const ssize_t written = write(channel[1], &outcome, sizeof outcome);
    _exit(written == ssize_t(sizeof outcome) ? 0 : 1);
  }
  close(channel[1]);
  ChildDecoding outcome;
  if (child > 0 && read(channel[0], &outcome, sizeof outcome) != ssize_t(sizeof outcome)) outcome = {};
  close(channel[0]);
  if (child > 0) waitpid(child, nullptr, 0);
  return outcome;
}

std::vector<std::uint8_t> pngAfterPrivateChunk(const std::vector<std::uint8_t>& png) {
  std::vector<std::uint8_t> out(png.begin(), png.begin() + 8);
  fixtures::appendPngChunk(out, "prVt", {1, 2, 3});
  out.insert(out.end(), png.begin() + 8, png.end());
  return out;
}
}  // namespace

// The decoder looks for the next marker by skipping whatever is not one (0xFF
// 0x00 included), so the size checked must be that of the frame header it
// reads, not of one that a reading by segment lengths meets first.
TEST(UIImage, ThePixelLimitHoldsForTheFrameHeaderTheDecoderReads) {
  using Code = ImageDecodingError::Code;
  const auto jpeg = jpegOf(fixtures::quadrants(64, 64));
  const auto cutShort = [](std::vector<std::uint8_t> bytes) {
    bytes.resize(bytes.size() - 40);
    return bytes;
  };
  struct Case {
    const char* what;
    std::vector<std::uint8_t> bytes;
    std::pair<std::int64_t, std::int64_t> refusedAs;
  };
  const Case cases[] = {
      {"32768 x 32768 behind FF 00", fixtures::jpegWithHiddenFrame(jpeg, 32768, 32768, {0xFF, 0x00}), {32768, 32768}},
      {"one column beyond the limit behind fill bytes and FF 00",
       fixtures::jpegWithHiddenFrame(jpeg, 16385, 16384, {0xFF, 0xFF, 0xFF, 0x00}), {16385, 16384}},
      {"65535 x 65535 behind FF 00 twice", fixtures::jpegWithHiddenFrame(jpeg, 65535, 65535, {0xFF, 0x00, 0xFF, 0x00}),
       {65535, 65535}},
      {"32768 x 32768 behind bytes that are no marker", fixtures::jpegWithHiddenFrame(jpeg, 32768, 32768, {0x12, 0x34}),
       {32768, 32768}},
      {"32768 x 32768 behind FF 00, the file cut short", cutShort(fixtures::jpegWithHiddenFrame(jpeg, 32768, 32768, {0xFF, 0x00})),
       {32768, 32768}},
      {"a PNG of 32768 x 32768 whose header chunk follows a private chunk",
       pngAfterPrivateChunk(fixtures::blankPng(32768, 32768)), {32768, 32768}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const ChildDecoding outcome = decodeWithLittleMemory(c.bytes);
    EXPECT_TRUE(outcome.finished) << "the decoding failed with an exception";
    EXPECT_FALSE(outcome.decoded);
    EXPECT_EQ(outcome.error.code, Code::tooManyPixels);
    EXPECT_EQ(std::pair(outcome.error.width, outcome.error.height), c.refusedAs);
  }
  // Within the limit, the picture decoded is the hidden frame's, not the one in plain sight.
  auto hiddenWithin = UIImage::decode(fixtures::jpegWithHiddenFrame(fixtures::jpegDeclaring(jpeg, 8, 8), 64, 64, {0xFF, 0x00}));
  ASSERT_TRUE(hiddenWithin);
  EXPECT_EQ(hiddenWithin.value().size(), (CGSize{64, 64}));
  auto pngWithin = UIImage::decode(pngAfterPrivateChunk(pngOf(fixtures::gradient(9, 5))));
  ASSERT_TRUE(pngWithin);
  EXPECT_EQ(pngWithin.value().size(), (CGSize{9, 5}));
}

// The PNG library allocates, and clears, the bytes that a chunk declares before
// it reads them. A chunk that declares more than the file holds is refused
// without that memory, whether the header pass or the decoder would meet it.
TEST(UIImage, PngChunksDeclaringMoreThanTheFileHoldsAreRefusedWithoutTheirMemory) {
  using Code = ImageDecodingError::Code;
  const auto png = fixtures::blankPng(8, 8);
  const std::size_t imageData = fixtures::pngHeader(8, 8).size(), endChunk = png.size() - 12;
  for (const char* type : {"tEXt", "zTXt", "iTXt", "iCCP", "prVt"}) {
    for (const auto& [place, at] : {std::pair("before the image data", imageData), std::pair("after it", endChunk)}) {
      // The library survives failing to allocate 2^31 - 1 bytes under the
      // child's ceiling; 2^27 bytes fit under it and would be taken.
      for (const std::uint32_t declared : {0x7FFFFFFFu, 1u << 27}) {
        SCOPED_TRACE(std::string(type) + " declaring " + std::to_string(declared) + " bytes " + place);
        const ChildDecoding outcome = decodeWithLittleMemory(fixtures::pngEndingInChunk(png, at, type, declared));
        EXPECT_TRUE(outcome.finished) << "the decoding failed with an exception";
        EXPECT_FALSE(outcome.decoded);
        EXPECT_EQ(outcome.error.code, Code::unreadable);
        EXPECT_LT(outcome.peakGrowth, std::int64_t{64} << 20);
      }
    }
  }
  // A picture too large is still refused as such.
  const auto largeHeader = fixtures::pngHeader(32768, 32768);
  const ChildDecoding large =
      decodeWithLittleMemory(fixtures::pngEndingInChunk(largeHeader, largeHeader.size(), "tEXt", 1u << 27));
  EXPECT_EQ(large.error.code, Code::tooManyPixels);
  EXPECT_EQ(std::pair(large.error.width, large.error.height), std::pair(std::int64_t{32768}, std::int64_t{32768}));
  EXPECT_LT(large.peakGrowth, std::int64_t{64} << 20);
  // Nothing after the end chunk is read.
  auto followed = UIImage::decode(fixtures::pngEndingInChunk(png, png.size(), "tEXt", 0x7FFFFFFF));
  ASSERT_TRUE(followed);
  EXPECT_EQ(followed.value().size(), (CGSize{8, 8}));
}

// The orientation and the check for a file cut short find the markers where
// the decoder finds them too.
TEST(UIImage, JpegMarkersCountWhereTheDecoderFindsThem) {
  const auto jpeg = jpegOf(fixtures::quadrants(64, 64));
  const auto turnedSix = fixtures::jpegWithExif(jpeg, 6, false, false);
  const std::size_t exifSize = fixtures::segmentSize(turnedSix, 2);
  const std::vector<std::uint8_t> exifSix(turnedSix.begin() + 2, turnedSix.begin() + 2 + long(exifSize));
  std::vector<std::uint8_t> behindLongJunk = {0xFF, 0xD8, 0xFF, 0x00, 0x7F, 0x00};  // "length" past the end
  behindLongJunk.insert(behindLongJunk.end(), jpeg.begin() + 2, jpeg.end());
  ASSERT_LT(behindLongJunk.size(), 0x7F00u);
  const std::uint8_t scanMarker[2] = {0xFF, 0xDA};
  const auto scan = std::size_t(std::search(jpeg.begin(), jpeg.end(), scanMarker, scanMarker + 2) - jpeg.begin());
  const std::size_t halfTheScan = scan + (jpeg.size() - scan) / 2;
  struct Case {
    const char* what;
    std::vector<std::uint8_t> bytes;
    bool decodes;
    int exif;
  };
  const Case cases[] = {
      {"a whole JPEG behind FF 00 whose seeming length runs past the end", behindLongJunk, true, 1},
      {"EXIF 6 behind FF 00, EXIF 3 inside a comment",
       fixtures::jpegWithHiddenSegment(fixtures::jpegWithExif(jpeg, 3, true, false), 2, exifSix, {0xFF, 0x00}), true, 6},
      {"cut short, an end marker inside a comment", fixtures::cutJpegWithHiddenEnd(jpeg, halfTheScan), false, 0},
      {"whole, an end marker inside a comment", fixtures::cutJpegWithHiddenEnd(jpeg, jpeg.size()), true, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto image = UIImage::fromData(c.bytes);
    EXPECT_EQ(bool(image), c.decodes);
    if (!image || !c.decodes) continue;
    EXPECT_EQ(image->cgImage()->width(), 64);
    EXPECT_EQ(exifOrientation(image->imageOrientation()), c.exif);
    EXPECT_EQ(embeddedExifOrientation(c.bytes.data(), c.bytes.size()).value_or(1), c.exif);
  }
}

TEST(UIImage, ImageWithoutBitmapHasNoSizeAndEncodesNothing) {
  UIImage none;
  EXPECT_EQ(none.size(), (CGSize{0, 0}));
  EXPECT_EQ(none.cgImage(), nullptr);
  EXPECT_EQ(none.uprightCGImage(), nullptr);
  EXPECT_FALSE(none.pngData());
  EXPECT_EQ(UIImage(fixtures::gradient(4, 2), 0).scale(), 1) << "a scale of 0 would divide by zero";
}

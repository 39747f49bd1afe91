#pragma once
// For platform/ sources only: what the decoders' own libraries read from the
// header of an encoded picture. The pixel limit is checked on the size that
// the decoder is going to allocate; a reading of the bytes of our own can be
// led to a frame header other than the one the decoder takes.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace platform::detail {

struct JpegHeader {
  // The size in the frame header that the JPEG library read, also when it
  // gave up on the file afterwards (at a side beyond its 65500, say); zero
  // when it met none.
  std::int64_t width = 0, height = 0;
  // Whether the library read everything up to the first scan without error.
  bool readable = false;
  // The first APP1 segment holding EXIF, after its "Exif\0\0"; empty when none.
  std::vector<std::uint8_t> exif;
};

// A JPEG's markers up to its first scan, read by the JPEG library that the
// decoder uses, the way the decoder reads them.
JpegHeader readJpegHeader(const std::uint8_t* bytes, std::size_t size);

// The size in the header chunk that the PNG library meets first (it steps over
// ancillary chunks it does not know); none when it meets none. The library is
// stopped at the first chunk whose data and checksum are not all in the file.
std::optional<std::pair<std::int64_t, std::int64_t>> readPngSize(const std::uint8_t* bytes, std::size_t size);

}  // namespace platform::detail

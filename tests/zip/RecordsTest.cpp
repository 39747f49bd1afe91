/*
 * Tests the zip record layer: little-endian field readers, and parsing and serializing of central
 * directory headers, data descriptors and end-of-central-directory records. Each parse takes the
 * fixed-size bytes plus a callback that fetches the variable tail. The Reader helper serves that
 * tail from a buffer and logs each requested length, so tests check both the parsed fields and
 * what was asked for.
 */
#include <gtest/gtest.h>

#include "ZipTestSupport.hpp"
#include "zip/Records.hpp"

using platform::Data;
using namespace zip;

namespace {

// A reader over `rest` that records what it was asked for.
struct Reader {
  explicit Reader(Data bytes = {}) : rest(std::move(bytes)) {}
  Data rest;
  std::vector<std::int64_t> asked;
  ReadAdditionalData function() {
    // Captures this, so the Reader must outlive the callback; a request longer than rest yields
    // only what is left, which is how a truncated archive is simulated.
    return [this](std::int64_t n) {
      asked.push_back(n);
      return Data(rest.begin(), rest.begin() + std::min<std::size_t>(n, rest.size()));
    };
  }
};

// Only the low byte of each length is written, so a length above 255 would be cut to its low byte.
Data centralHeader(std::uint16_t n, std::uint16_t m, std::uint16_t k) {
  Data d(46, 0);
  d[0] = 0x50, d[1] = 0x4B, d[2] = 0x01, d[3] = 0x02;
  d[28] = n & 0xFF, d[30] = m & 0xFF, d[32] = k & 0xFF;
  d[42] = 0x78, d[43] = 0x56, d[44] = 0x34, d[45] = 0x12;  // local header offset
  return d;
}

}  // namespace

TEST(Records, LittleEndianReadersNeedNoAlignment) {
  Data d = {0xFF, 0x01, 0x02, 0x03, 0x04, 0x05};
  // Bytes 01 02 03 04 read from offset 1 give 0x04030201: the lowest address becomes the lowest
  // byte.
  EXPECT_EQ(readUInt32(d, 1), 0x04030201u);
  EXPECT_EQ(readUInt16(d, 1), 0x0201u);
  EXPECT_EQ(readUInt16(d, 4), 0x0504u);
}

TEST(Records, CentralHeaderSplitsItsVariablePartAndNeedsAllOfIt) {
  Reader empty;
  auto bare = CentralDirectoryStructure::parse(centralHeader(0, 0, 0), empty.function());
  ASSERT_TRUE(bare);
  // Even with all three lengths zero, parse asks exactly once, for zero bytes.
  EXPECT_EQ(empty.asked, std::vector<std::int64_t>{0});
  EXPECT_TRUE(bare->fileNameData.empty() && bare->extraFieldData.empty() && bare->fileCommentData.empty());
  EXPECT_EQ(bare->relativeOffsetOfLocalHeader, 0x12345678u);

  Reader full{ziptest::bytesOf("nameEXcom")};
  // The lengths 4, 2 and 3 add up to nine bytes, "nameEXcom", split in order into name, extra and
  // comment.
  auto parsed = CentralDirectoryStructure::parse(centralHeader(4, 2, 3), full.function());
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->fileNameData, ziptest::bytesOf("name"));
  EXPECT_EQ(parsed->extraFieldData, ziptest::bytesOf("EX"));
  EXPECT_EQ(parsed->fileCommentData, ziptest::bytesOf("com"));
  EXPECT_EQ(parsed->data(), [&] {
    Data d = centralHeader(4, 2, 3);
    d.insert(d.end(), full.rest.begin(), full.rest.end());
    return d;
  }());

  Reader shortRest{ziptest::bytesOf("nameEXco")};
  // One byte short of the nine asked for makes the parse fail.
  EXPECT_FALSE(CentralDirectoryStructure::parse(centralHeader(4, 2, 3), shortRest.function()));
  Reader failing;
  // A callback that throws gives an empty result rather than an escaping exception.
  EXPECT_FALSE(CentralDirectoryStructure::parse(centralHeader(1, 0, 0), [](std::int64_t) -> Data { throw 1; }));
  Data local = centralHeader(0, 0, 0);
  local[2] = 0x03, local[3] = 0x04;
  EXPECT_FALSE(CentralDirectoryStructure::parse(local, failing.function()));
  EXPECT_FALSE(CentralDirectoryStructure::parse(Data(45, 0), failing.function()));
  // A local-header signature or a 45-byte header fails before any request is made.
  EXPECT_TRUE(failing.asked.empty());
}

TEST(Records, DataDescriptorWithAndWithoutSignature) {
  struct Case {
    Data bytes;
    std::optional<std::array<std::uint32_t, 3>> fields;  // crc, compressed, uncompressed
  } cases[] = {
      {{0x50, 0x4B, 0x07, 0x08, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0}, std::array<std::uint32_t, 3>{1, 2, 3}},
      {{1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0, 9, 9, 9, 9}, std::array<std::uint32_t, 3>{1, 2, 3}},
      // No signature, but a CRC-32 equal to it: read as if it had one.
      {{0x50, 0x4B, 0x07, 0x08, 2, 0, 0, 0, 3, 0, 0, 0, 4, 0, 0, 0}, std::array<std::uint32_t, 3>{2, 3, 4}},
      {Data(15, 0), std::nullopt},
  };
  for (const auto& c : cases) {
    // The callback throws, so all sixteen bytes must suffice; without a signature the first twelve
    // are the fields and the rest is ignored.
    auto d = DataDescriptor::parse(c.bytes, [](std::int64_t) -> Data { throw 1; });
    ASSERT_EQ(d.has_value(), c.fields.has_value());
    if (!d) continue;
    EXPECT_EQ(d->crc32, (*c.fields)[0]);
    EXPECT_EQ(d->compressedSize, (*c.fields)[1]);
    EXPECT_EQ(d->uncompressedSize, (*c.fields)[2]);
    // The signature field is set even when the bytes carried none.
    EXPECT_EQ(d->dataDescriptorSignature, DataDescriptor::signature);
    EXPECT_TRUE(d->rawData.empty());
  }
}

TEST(Records, EndOfCentralDirectoryRecordParsesAndSerializes) {
  Data empty = EndOfCentralDirectoryRecord{}.data();
  Data expected(22, 0);
  expected[0] = 0x50, expected[1] = 0x4B, expected[2] = 0x05, expected[3] = 0x06;
  EXPECT_EQ(empty, expected);

  Data withComment = expected;
  // Offset 20 holds the comment length, so 3 makes parse ask for "abc".
  withComment[20] = 3;
  Reader three{ziptest::bytesOf("abc")};
  auto parsed = EndOfCentralDirectoryRecord::parse(withComment, three.function());
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->zipFileCommentData, ziptest::bytesOf("abc"));
  EXPECT_EQ(parsed->data(), [&] {
    Data d = withComment;
    d.insert(d.end(), {'a', 'b', 'c'});
    return d;
  }());
  Reader two{ziptest::bytesOf("ab")};
  EXPECT_FALSE(EndOfCentralDirectoryRecord::parse(withComment, two.function()));

  // The length field is written as stored, not recomputed.
  EndOfCentralDirectoryRecord odd;
  odd.zipFileCommentLength = 5;
  odd.zipFileCommentData = {'x'};
  // The 22 fixed bytes plus one comment byte give 23.
  EXPECT_EQ(odd.data().size(), 23u);
  EXPECT_EQ(odd.data()[20], 5);
}

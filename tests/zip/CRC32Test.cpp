/*
 * Checks zip::crc32 and its lookup table against standard check values and against zlib's crc32,
 * including chaining, where the checksum of a prefix is passed as the seed for the remainder.
 */
#include <gtest/gtest.h>
#include <zlib.h>

#include <random>

#include "zip/CRC32.hpp"

using platform::Data;

TEST(CRC32, KnownValuesTableAndChaining) {
  Data abc = {'a', 'b', 'c'};
  Data digits = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
  EXPECT_EQ(zip::crc32(abc, 0), 0x352441C2u);
  EXPECT_EQ(zip::crc32(digits, 0), 0xCBF43926u);
  // The CRC of "1234" used as seed over "56789" must equal the CRC of all nine digits.
  EXPECT_EQ(zip::crc32(Data(digits.begin() + 4, digits.end()), zip::crc32(Data(digits.begin(), digits.begin() + 4))),
            0xCBF43926u);
  // An empty buffer returns its seed unchanged, for any seed.
  for (std::uint32_t seed : {0u, 1u, 0xCBF43926u, 0xFFFFFFFFu}) EXPECT_EQ(zip::crc32(Data{}, seed), seed);
  EXPECT_EQ(zip::crcTable()[1], 0x77073096u);
  EXPECT_EQ(zip::crcTable()[255], 0x2D02EF8Du);
}

// Every length up to a few blocks of every fast path, at every alignment, with
// random seeds, against zlib; and one large buffer split at a random point.
TEST(CRC32, MatchesZlibForEveryLengthAlignmentAndSplit) {
  std::mt19937 random(42);
  Data buffer(70000);
  for (auto& b : buffer) b = static_cast<std::uint8_t>(random());
  // Offsets 0 to 15 move the start off any alignment, and lengths up to 300 cover every short
  // tail.
  for (std::size_t offset = 0; offset < 16; ++offset) {
    for (std::size_t length = 0; length <= 300; ++length) {
      std::uint32_t seed = random();
      platform::DataView view(buffer.data() + offset, length);
      ASSERT_EQ(zip::crc32(view, seed), ::crc32(seed, view.data(), static_cast<uInt>(length)))
          << "offset " << offset << " length " << length;
    }
  }
  std::uint32_t whole = ::crc32(0, buffer.data(), static_cast<uInt>(buffer.size()));
  EXPECT_EQ(zip::crc32(buffer, 0), whole);
  for (int i = 0; i < 20; ++i) {
    // split can be 0, giving an empty head that must leave the chain intact.
    std::size_t split = random() % buffer.size();
    platform::DataView head(buffer.data(), split), tail(buffer.data() + split, buffer.size() - split);
    EXPECT_EQ(zip::crc32(tail, zip::crc32(head, 0)), whole);
  }
}

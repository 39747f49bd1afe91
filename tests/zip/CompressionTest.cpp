/*
 * Drives zip::compress and zip::decompress through their pull-style provider and push-style
 * consumer callbacks. Recorder serves slices of a buffer it references, logs every (position,
 * length) request and gathers all output; inflateAll decompresses through one. The tests check
 * round trips, the order of provider requests, the returned CRC, and how errors surface from
 * corrupt or truncated data, unusable buffer sizes and throwing callbacks.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "ZipTestSupport.hpp"
#include "zip/CRC32.hpp"
#include "zip/Compression.hpp"

using platform::Data;
using zip::CompressionError;

namespace {

// Records what the stream asks for and hands over.
using Request = std::pair<std::int64_t, std::int64_t>;

struct Recorder {
  // input is a reference, so the Data passed in must outlive the Recorder and every callback it
  // hands out.
  explicit Recorder(const Data& in) : input(in) {}
  const Data& input;
  std::vector<Request> requests;
  Data output;
  int consumerCalls = 0;

  zip::Provider provider() {
    return [this](std::int64_t position, std::int64_t length) {
      requests.emplace_back(position, length);
      // Positions and lengths past the end are clamped, so a request at (size, 0) yields empty
      // data.
      auto end = std::min<std::size_t>(input.size(), position + length);
      return Data(input.begin() + std::min<std::size_t>(position, input.size()), input.begin() + end);
    };
  }
  zip::Consumer consumer() {
    return [this](platform::DataView chunk) {
      ++consumerCalls;
      output.insert(output.end(), chunk.begin(), chunk.end());
    };
  }
};

// The result of decompress is written through checksum; with skip set the tests expect 0 there.
Data inflateAll(const Data& compressed, std::int64_t bufferSize, bool skip, std::uint32_t* checksum) {
  Recorder r{compressed};
  *checksum = zip::decompress(static_cast<std::int64_t>(compressed.size()), bufferSize, skip, r.provider(),
                              r.consumer());
  return r.output;
}

Data randomBytes(std::size_t n, unsigned seed) {
  std::mt19937 random(seed);
  Data d(n);
  for (auto& b : d) b = static_cast<std::uint8_t>(random());
  return d;
}

}  // namespace

TEST(Compression, RoundTripsAcrossChunkShapes) {
  struct Case {
    const char* what;
    Data input;
    std::int64_t bufferSize;
  } cases[] = {
      {"empty", {}, 64},
      {"exact multiple of the buffer", Data(4096, 'a'), 1024},
      {"incompressible, small buffer", randomBytes(10000, 1), 100},
      {"text, one byte buffer", ziptest::bytesOf(std::string(300, 'x') + "tail"), 1},
      {"large mixed", [] {
         Data d = randomBytes(200000, 2);
         d.insert(d.end(), 300000, 'z');
         return d;
       }(), 16384},
  };
  // Each case decompresses with the same buffer size it compressed with.
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    Recorder encode{c.input};
    std::uint32_t crc = zip::compress(static_cast<std::int64_t>(c.input.size()), c.bufferSize, encode.provider(),
                                      encode.consumer());
    // Each chunk enters the checksum once, however many turns it takes.
    EXPECT_EQ(crc, zip::crc32(c.input, 0));
    // The provider is asked for consecutive ranges, ending with (size, 0).
    std::int64_t expected = 0;
    for (auto [position, length] : encode.requests) {
      EXPECT_EQ(position, expected);
      expected += length;
    }
    // Once the input is delivered, only (size, 0) is asked for; an input that
    // is an exact multiple of the buffer ends with such an empty request.
    auto size = static_cast<std::int64_t>(c.input.size());
    EXPECT_EQ(expected, size);
    bool delivered = false;
    for (auto request : encode.requests) {
      if (delivered) {
        EXPECT_EQ(request, Request(size, 0));
      }
      // Becomes true once a request reaches the end exactly; every later request must then be the
      // empty one.
      delivered = request.first + request.second == size;
    }
    // For example, 4096 bytes with a 1024-byte buffer gives four full requests followed by (4096,
    // 0).
    if (size % c.bufferSize == 0) {
      EXPECT_EQ(encode.requests.back(), Request(size, 0));
    }
    std::uint32_t checksum = 0;
    EXPECT_EQ(inflateAll(encode.output, c.bufferSize, false, &checksum), c.input);
    EXPECT_EQ(checksum, zip::crc32(c.input, 0));
    // With skip true the bytes still come out, but the returned checksum is 0 instead of the CRC.
    EXPECT_EQ(inflateAll(encode.output, c.bufferSize, true, &checksum), c.input);
    EXPECT_EQ(checksum, 0u);
  }
}

TEST(Compression, SizeZeroAsksForNothingAndStillEncodes) {
  Data none;
  Recorder r{none};
  EXPECT_EQ(zip::compress(0, 16, r.provider(), r.consumer()), 0u);
  ASSERT_FALSE(r.requests.empty());
  // Even with nothing to read, the first request is (0, 0) and at least one chunk of encoded
  // output is produced.
  EXPECT_EQ(r.requests.front(), Request(0, 0));
  EXPECT_GE(r.consumerCalls, 1);
  std::uint32_t checksum = 1;
  // checksum starts at 1 so the expected 0 shows it was overwritten.
  EXPECT_TRUE(inflateAll(r.output, 16, false, &checksum).empty());
  EXPECT_EQ(checksum, 0u);
}

TEST(Compression, CorruptAndTruncatedStreamsFailAfterHandingOverWhatDecoded) {
  Data input = randomBytes(50000, 3);
  input.insert(input.end(), 50000, 'q');
  Data compressed = ziptest::deflateRaw(input);

  // Cut short: no hang, corruptedData, and a prefix of the input came out.
  Data truncated(compressed.begin(), compressed.begin() + compressed.size() / 2);
  Recorder r{truncated};
  try {
    zip::decompress(static_cast<std::int64_t>(truncated.size()), 4096, false, r.provider(), r.consumer());
    FAIL() << "no error";
  } catch (CompressionError e) {
    EXPECT_EQ(e, CompressionError::corruptedData);
  }
  ASSERT_GT(r.output.size(), 0u);
  // Whatever reached the consumer before the error matches the start of the input.
  EXPECT_TRUE(std::equal(r.output.begin(), r.output.end(), input.begin()));

  // Garbage: a block type 3 is invalid in DEFLATE.
  Data garbage = {0xFF, 0xFF, 0xFF, 0xFF};
  Recorder g{garbage};
  EXPECT_THROW(zip::decompress(4, 16, false, g.provider(), g.consumer()), CompressionError);

  // A buffer size that cannot work is refused before any callback.
  Recorder b{input};
  // A buffer size of 0 throws, and the empty request log shows no callback ran.
  EXPECT_THROW(zip::compress(10, 0, b.provider(), b.consumer()), CompressionError);
  EXPECT_TRUE(b.requests.empty());
}

TEST(Compression, CallbackErrorsStopTheStream) {
  Data input(100000, 'a');
  Recorder r{input};
  int providerCalls = 0;
  auto provider = [&](std::int64_t position, std::int64_t length) {
    ++providerCalls;
    return r.provider()(position, length);
  };
  EXPECT_THROW(zip::compress(static_cast<std::int64_t>(input.size()), 1000, provider,
                             [](platform::DataView) { throw std::runtime_error("disk full"); }),
               std::runtime_error);
  // The consumer throws on its first chunk; a single provider call shows the stream stopped
  // instead of reading on.
  EXPECT_EQ(providerCalls, 1);
  // The provider's int is rethrown unchanged rather than wrapped in a CompressionError.
  EXPECT_THROW(zip::decompress(10, 10, false, [](std::int64_t, std::int64_t) -> Data { throw 7; },
                               [](platform::DataView) {}),
               int);
}

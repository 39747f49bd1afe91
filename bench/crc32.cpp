// CRC-32 of a 64 MiB buffer: ours against zlib's crc32(). Both must agree.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <random>

#include "zip/CRC32.hpp"

namespace {

const platform::Data& buffer() {
  // Built once on first use and shared by both benchmarks, so filling 64 MiB is never timed.
  static const platform::Data data = [] {
    platform::Data d(64u << 20);
    std::mt19937_64 random(1);
    // Each 64-bit draw fills eight bytes, lowest byte first; 64 MiB is a multiple of 8, so no tail
    // is left unfilled.
    for (std::size_t i = 0; i + 8 <= d.size(); i += 8) {
      std::uint64_t v = random();
      for (int k = 0; k < 8; ++k) d[i + k] = static_cast<std::uint8_t>(v >> (8 * k));
    }
    return d;
  }();
  return data;
}

std::uint32_t zlibCRC(const platform::Data& d) {
  // crc32(0, Z_NULL, 0) returns zlib's starting value.
  uLong crc = ::crc32(0, Z_NULL, 0);
  // zlib takes at most 4 GiB per call; 64 MiB fits in one.
  return static_cast<std::uint32_t>(::crc32(crc, d.data(), static_cast<uInt>(d.size())));
}

void BM_crc32_zip(benchmark::State& state) {
  const auto& d = buffer();
  // The check runs before timing; on a mismatch the benchmark reports an error and times nothing.
  if (zip::crc32(d, 0) != zlibCRC(d)) {
    state.SkipWithError("results differ from zlib");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(zip::crc32(d, 0));
  // Bytes per run times the number of runs lets the report show throughput.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(d.size()));
}

void BM_crc32_zlib(benchmark::State& state) {
  const auto& d = buffer();
  for (auto _ : state) benchmark::DoNotOptimize(zlibCRC(d));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(d.size()));
}

}  // namespace

BENCHMARK(BM_crc32_zip)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_crc32_zlib)->Unit(benchmark::kMillisecond);

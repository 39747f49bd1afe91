// Unzipping a ~200 MB archive of mixed content (thousands of small files, a few
// large ones, deflated and stored): unzipItem against Info-ZIP `unzip -q -o`
// and libarchive's `bsdtar -xf` (skipped when bsdtar is not installed). The
// archive is made on first run in the build tree by Info-ZIP zip.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "platform/files/FileManager.hpp"
#include "zip/Unzip.hpp"

namespace fs = std::filesystem;

namespace {

const fs::path kWork = fs::path(HAZEON_BINARY_DIR) / "bench-unzip";

void writeText(const fs::path& path, std::size_t size, std::mt19937& random) {
  static const char* words[] = {"face", "plate", "blur", "frame", "track", "model", "video", "pixel",
                                "anonymize", "detect", "the", "a", "of", "and", "zip", "archive"};
  std::string text;
  text.reserve(size + 16);
  while (text.size() < size) {
    text += words[random() % 16];
    text += random() % 10 == 0 ? '\n' : ' ';
  }
  text.resize(size);
  std::ofstream(path, std::ios::binary).write(text.data(), static_cast<std::streamsize>(text.size()));
}

void writeRandom(const fs::path& path, std::size_t size, std::mt19937& random, int compressibility) {
  std::string bytes(size, '\0');
  for (auto& b : bytes) b = static_cast<char>(compressibility > 0 && random() % compressibility ? 'x' : random());
  std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Builds the archive once: 4000 small text files in 40 directories (about
// 80 MB), a 50 MB random file (stored: it does not compress), a 40 MB text
// file and a 30 MB half-random file (deflated).
const fs::path& archive() {
  static const fs::path path = [] {
    fs::path zipPath = kWork / "mixed.zip";
    if (fs::exists(zipPath)) return zipPath;
    fs::path tree = kWork / "tree";
    fs::remove_all(tree);
    std::mt19937 random(99);
    for (int d = 0; d < 40; ++d) {
      fs::path dir = tree / ("dir" + std::to_string(d)) / "sub";
      fs::create_directories(dir);
      for (int f = 0; f < 100; ++f) writeText(dir / ("file" + std::to_string(f) + ".txt"), 1000 + random() % 39000, random);
    }
    writeRandom(tree / "large-random.bin", 50u << 20, random, 0);
    writeText(tree / "large-text.txt", 40u << 20, random);
    writeRandom(tree / "large-mixed.bin", 30u << 20, random, 2);
    std::string command = "cd '" + tree.string() + "' && zip -qr '" + zipPath.string() + "' .";
    if (std::system(command.c_str()) != 0) std::abort();
    fs::remove_all(tree);
    return zipPath;
  }();
  return path;
}

void BM_unzip_unzipItem(benchmark::State& state) {
  const fs::path& source = archive();
  fs::path out = kWork / "out-ours";
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(out);
    state.ResumeTiming();
    zip::unzipItem(platform::FileManager::defaultManager(), platform::URL::fileURL(source.string()),
                   platform::URL::fileURL(out.string(), true));
  }
  fs::remove_all(out);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(fs::file_size(source)));
}

// One extraction by an external tool per iteration, into a fresh folder.
void extractWith(benchmark::State& state, const std::string& name, const std::string& commandBefore,
                 const std::string& commandAfter) {
  const fs::path& source = archive();
  fs::path out = kWork / ("out-" + name);
  std::string command = commandBefore + "'" + source.string() + "'" + commandAfter + "'" + out.string() + "'";
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(out);
    fs::create_directories(out);
    state.ResumeTiming();
    if (std::system(command.c_str()) != 0) state.SkipWithError((name + " failed").c_str());
  }
  fs::remove_all(out);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(fs::file_size(source)));
}

void BM_unzip_infozip(benchmark::State& state) { extractWith(state, "infozip", "unzip -q -o ", " -d "); }

void BM_unzip_bsdtar(benchmark::State& state) {
  if (std::system("command -v bsdtar >/dev/null") != 0) {
    return state.SkipWithError("bsdtar is not installed (Debian package libarchive-tools)");
  }
  extractWith(state, "bsdtar", "bsdtar -xf ", " -C ");
}

}  // namespace

BENCHMARK(BM_unzip_unzipItem)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_unzip_infozip)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_unzip_bsdtar)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

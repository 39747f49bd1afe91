#include "platform/image/PhotoAlbum.hpp"

#include <atomic>
#include <cerrno>
#include <ctime>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <unistd.h>

#include "platform/dispatch/Dispatch.hpp"

namespace platform {

namespace {

struct AlbumState {
  std::mutex mutex;
  std::optional<std::filesystem::path> chosen;  // set by the host
  DispatchGroup pending;
  std::atomic<unsigned long> counter{0};
};

AlbumState& state() {
  static AlbumState* s = new AlbumState();  // outlives saves still running at exit
  return *s;
}

std::filesystem::path home() {
  if (const char* h = std::getenv("HOME"); h && *h) return h;
  return std::filesystem::temp_directory_path();
}

// XDG_PICTURES_DIR as user-dirs.dirs writes it: XDG_PICTURES_DIR="$HOME/Pictures".
std::optional<std::filesystem::path> picturesFromUserDirs() {
  std::filesystem::path config;
  if (const char* c = std::getenv("XDG_CONFIG_HOME"); c && *c) {
    config = c;
  } else {
    config = home() / ".config";
  }
  std::ifstream in(config / "user-dirs.dirs");
  std::string line;
  const std::string key = "XDG_PICTURES_DIR=";
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) != 0) continue;
    std::string value = line.substr(key.size());
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    if (value.rfind("$HOME", 0) == 0) value = home().string() + value.substr(5);
    if (!value.empty() && value.front() == '/') return std::filesystem::path(value);
  }
  return std::nullopt;
}

std::filesystem::path defaultDirectory() {
  if (const char* p = std::getenv("XDG_PICTURES_DIR"); p && *p == '/') return std::filesystem::path(p) / "Hazeon";
  if (auto p = picturesFromUserDirs()) return *p / "Hazeon";
  return home() / "Pictures" / "Hazeon";
}

// Writes the bytes to a file name not yet taken; false on any failure.
bool writeNewFile(const std::filesystem::path& folder, const std::vector<std::uint8_t>& bytes) {
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  auto now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
  for (int attempt = 0; attempt < 1000; ++attempt) {
    unsigned long n = state().counter.fetch_add(1);
    auto path = folder / ("IMG-" + std::string(stamp) + "-" + std::to_string(::getpid()) + "-" + std::to_string(n) + ".png");
    // "x": fail rather than overwrite a file that is already there.
    std::FILE* file = std::fopen(path.c_str(), "wbx");
    if (!file) {
      if (errno == EEXIST) continue;
      return false;
    }
    bool ok = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
    ok = std::fclose(file) == 0 && ok;
    if (!ok) std::filesystem::remove(path, error);
    return ok;
  }
  return false;
}

}  // namespace

std::filesystem::path PhotoAlbum::directory() {
  std::lock_guard lock(state().mutex);
  return state().chosen ? *state().chosen : defaultDirectory();
}

void PhotoAlbum::setDirectory(const std::filesystem::path& directory) {
  std::lock_guard lock(state().mutex);
  state().chosen = directory;
}

void PhotoAlbum::resetDirectory() {
  std::lock_guard lock(state().mutex);
  state().chosen.reset();
}

void PhotoAlbum::save(const UIImage& image) {
  std::filesystem::path folder = directory();
  if (folder.empty() || !image.cgImage()) return;
  // A save still encoding when the process exits would race the image
  // libraries' own teardown: let exit wait for it. Registered on first use, so
  // it runs before the statics those libraries built earlier are destroyed.
  static const bool waitsAtExit = (std::atexit([] { state().pending.wait(); }), true);
  (void)waitsAtExit;
  DispatchQueue::global(DispatchQoS::background).async(state().pending, [image, folder] {
    try {
      if (auto bytes = image.pngData()) writeNewFile(folder, *bytes);
    } catch (...) {
      // The album is best effort: nothing reaches the caller.
    }
  });
}

void PhotoAlbum::waitForPendingSaves() { state().pending.wait(); }

}  // namespace platform

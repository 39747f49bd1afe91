#include "platform/core/UUID.hpp"

#include <mutex>
#include <random>

namespace platform {

namespace {
// One generator seeded from the system's entropy source; std::random_device
// alone may be slow, and a per-call engine would repeat under a poor seed.
std::mt19937_64& generator(std::unique_lock<std::mutex>&) {
  static std::mt19937_64 engine = [] {
    std::random_device device;
    std::seed_seq seed{device(), device(), device(), device(), device(), device(), device(), device()};
    return std::mt19937_64(seed);
  }();
  return engine;
}
std::mutex generatorMutex;
}  // namespace

UUID::UUID() {
  std::unique_lock lock(generatorMutex);
  auto& engine = generator(lock);
  for (size_t i = 0; i < bytes_.size(); i += 8) {
    uint64_t word = engine();
    for (size_t j = 0; j < 8; ++j) bytes_[i + j] = static_cast<uint8_t>(word >> (8 * j));
  }
  bytes_[6] = static_cast<uint8_t>((bytes_[6] & 0x0F) | 0x40);  // version 4
  bytes_[8] = static_cast<uint8_t>((bytes_[8] & 0x3F) | 0x80);  // RFC 4122 variant
}

std::string UUID::uuidString() const {
  static const char digits[] = "0123456789ABCDEF";
  std::string text;
  text.reserve(36);
  for (size_t i = 0; i < bytes_.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
    text += digits[bytes_[i] >> 4];
    text += digits[bytes_[i] & 0x0F];
  }
  return text;
}

}  // namespace platform

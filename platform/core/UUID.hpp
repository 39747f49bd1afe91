#pragma once
// Random (version 4) universally unique identifiers.

#include <array>
#include <cstdint>
#include <string>

namespace platform {

class UUID {
 public:
  // A fresh random identifier.
  UUID();

  // 36 characters: upper-case hexadecimal digits in groups 8-4-4-4-12 joined by hyphens.
  std::string uuidString() const;

  const std::array<uint8_t, 16>& bytes() const { return bytes_; }
  friend bool operator==(const UUID&, const UUID&) = default;

 private:
  std::array<uint8_t, 16> bytes_;
};

}  // namespace platform

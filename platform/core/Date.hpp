#pragma once
// A point in time, counted in seconds from 1970-01-01T00:00:00 UTC.

#include <compare>

namespace platform {

class Date {
 public:
  constexpr Date() = default;
  static constexpr Date fromTimeIntervalSince1970(double seconds) { return Date(seconds); }
  static Date now();

  constexpr double timeIntervalSince1970() const { return seconds_; }

  friend constexpr auto operator<=>(const Date&, const Date&) = default;

 private:
  constexpr explicit Date(double seconds) : seconds_(seconds) {}
  double seconds_ = 0;
};

}  // namespace platform

#pragma once
// Media time as a rational number of seconds (value / timescale), with the
// special values a time range needs: invalid and positive infinity.

#include <cmath>
#include <cstdint>
#include <limits>

namespace platform {

struct CMTime {
  int64_t value = 0;
  int32_t timescale = 0;  // 0: invalid
  bool positiveInfinity = false;

  static CMTime make(int64_t value, int32_t timescale) { return {value, timescale, false}; }
  static CMTime zero() { return {0, 1, false}; }
  static CMTime invalid() { return {}; }
  static CMTime infinity() { return {0, 0, true}; }

  bool isValid() const { return timescale > 0 || positiveInfinity; }
  bool isNumeric() const { return timescale > 0 && !positiveInfinity; }

  // NaN for an invalid time, +inf for positive infinity.
  double seconds() const {
    if (positiveInfinity) return std::numeric_limits<double>::infinity();
    if (timescale <= 0) return std::numeric_limits<double>::quiet_NaN();
    return static_cast<double>(value) / timescale;
  }
};

struct CMTimeRange {
  CMTime start = CMTime::zero();
  CMTime duration = CMTime::infinity();
};

}  // namespace platform

#include "platform/core/Date.hpp"

#include <chrono>

namespace platform {

// Converts the system clock's time since its epoch into fractional seconds.
Date Date::now() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  return fromTimeIntervalSince1970(std::chrono::duration<double>(since).count());
}

}  // namespace platform

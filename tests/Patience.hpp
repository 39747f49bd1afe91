#pragma once
// How long a test waits for work that has to end before it calls the work
// stuck. The waits are there to turn a hang into a failure, not to time the
// work; a build under a sanitizer runs the same work many times slower (the
// thread checker most, and more again on one core of a busy machine), so its
// waits stretch by as much.

#include <chrono>

namespace patience {

#if defined(__SANITIZE_THREAD__)
inline constexpr int kSlowdown = 20;
#elif defined(__SANITIZE_ADDRESS__)
inline constexpr int kSlowdown = 5;
#else
inline constexpr int kSlowdown = 1;
#endif

// `wait`, as long as this build needs it to be.
template <class Rep, class Period>
constexpr auto scaled(std::chrono::duration<Rep, Period> wait) {
  return wait * kSlowdown;
}

}  // namespace patience

#pragma once
// Violated internal preconditions stop the process with a fixed message.

namespace platform {

[[noreturn]] void preconditionFailure(const char* message, const char* file, int line);

}  // namespace platform

// Stops the process with `message` when `condition` is false.
#define HAZEON_PRECONDITION(condition, message)                          \
  do {                                                                   \
    if (!(condition)) ::platform::preconditionFailure(message, __FILE__, __LINE__); \
  } while (0)

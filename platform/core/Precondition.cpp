#include "platform/core/Precondition.hpp"

#include <cstdio>
#include <cstdlib>

namespace platform {

// Flushes the message and its location to standard error so it outlives the abort.
void preconditionFailure(const char* message, const char* file, int line) {
  std::fprintf(stderr, "Fatal error: %s: file %s, line %d\n", message, file, line);
  std::fflush(stderr);
  std::abort();
}

}  // namespace platform

/*
 * Rebuilds a map from the C environ array on every call.
 */
#include "platform/core/ProcessInfo.hpp"

extern char** environ;

namespace platform {

ProcessInfo& ProcessInfo::processInfo() {
  static ProcessInfo info;
  return info;
}

std::map<std::string, std::string> ProcessInfo::environment() const {
  std::map<std::string, std::string> result;
  for (char** entry = environ; entry && *entry; ++entry) {
    std::string text(*entry);
    auto equals = text.find('=');
    // Entries without '=' are skipped; a repeated name keeps its first value, because emplace
    // never overwrites.
    if (equals == std::string::npos) continue;
    result.emplace(text.substr(0, equals), text.substr(equals + 1));
  }
  return result;
}

}  // namespace platform

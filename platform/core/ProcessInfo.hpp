#pragma once
// The running process: its environment.

#include <map>
#include <string>

namespace platform {

class ProcessInfo {
 public:
  static ProcessInfo& processInfo();
  // The environment as it is at the time of the call.
  std::map<std::string, std::string> environment() const;
};

}  // namespace platform

#pragma once
// The parts of the facade that belong to the SDK alone: the algorithm it holds
// and whether a load was ever asked for. Not included by the public header, so
// a host cannot reach the algorithm (and its configuration) through a facade.
#include <memory>
#include <mutex>

#include "Hazeon_SDK/Hazeon.hpp"

namespace hazeon {

class HazeonAlgorithm;

// The facade's algorithm, shared with the loads under way, which may outlive
// a facade released meanwhile. Reading and replacing it are safe against each
// other.
class HazeonState {
 public:
  std::shared_ptr<HazeonAlgorithm> current() const;
  void replace(std::shared_ptr<HazeonAlgorithm> next);

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<HazeonAlgorithm> algorithm_;
};

struct HazeonInternals {
  // The current algorithm; absent before the first load.
  static std::shared_ptr<HazeonAlgorithm> hazeonAlgorithm(const Hazeon& facade) { return facade.state_->current(); }
  static bool modelsLoaded(const Hazeon& facade) { return facade.modelsLoaded_; }
};

}  // namespace hazeon

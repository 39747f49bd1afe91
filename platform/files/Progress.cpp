/*
 * Tracks work as unit counts shared by a tree of Progress objects. A child holds a raw pointer to
 * its parent, and the parent owns its children through shared pointers. When a child's counts
 * first make it finished, it detaches itself and hands its pending units to the parent, which may
 * then finish and report upward in turn.
 */
#include "platform/files/Progress.hpp"

#include <algorithm>

namespace platform {

Progress::~Progress() {
  // A child may outlive this parent through another shared pointer, so its back pointer is cleared
  // to keep a later completion from reaching this object.
  std::lock_guard lock(mutex_);
  for (auto& child : children_) {
    std::lock_guard childLock(child.progress->mutex_);
    child.progress->parent_ = nullptr;
  }
}

void Progress::setTotalUnitCount(std::int64_t count) {
  total_.store(count);
  notifyParentIfFinished();
}

void Progress::setCompletedUnitCount(std::int64_t count) {
  completed_.store(count);
  notifyParentIfFinished();
}

void Progress::notifyParentIfFinished() {
  // parent_ is taken and cleared under the lock, so a child reports at most once, even when its
  // counts are set again after it finishes.
  if (!isFinished()) return;
  Progress* parent;
  {
    std::lock_guard lock(mutex_);
    parent = parent_;
    parent_ = nullptr;
  }
  if (parent != nullptr) parent->childCompleted(this);
}

bool Progress::isFinished() const {
  std::int64_t total = total_.load();
  // A total of 0 or below never counts as finished.
  return total > 0 && completed_.load() >= total;
}

double Progress::fractionCompleted() const {
  std::int64_t total = total_.load();
  if (total <= 0) return 0.0;
  double units = static_cast<double>(completed_.load());
  std::lock_guard lock(mutex_);
  // Example: total 10, completed 4 and one child with 5 pending at half done give (4 + 2.5) / 10 =
  // 0.65.
  for (const auto& child : children_) units += child.pending * child.progress->fractionCompleted();
  return units / static_cast<double>(total);
}

void Progress::cancel() {
  cancelled_.store(true);
  std::vector<std::shared_ptr<Progress>> children;
  {
    std::lock_guard lock(mutex_);
    // The children are copied out so that no lock of this object is held while each child cancels
    // and takes its own lock.
    for (auto& child : children_) children.push_back(child.progress);
  }
  for (auto& child : children) child->cancel();
}

void Progress::addChild(std::shared_ptr<Progress> child, std::int64_t pendingUnitCount) {
  if (!child || child.get() == this) return;
  bool finished = child->isFinished();
  {
    std::lock_guard lock(mutex_);
    if (!finished) {
      std::lock_guard childLock(child->mutex_);
      child->parent_ = this;
    }
    if (!finished) children_.push_back({child, pendingUnitCount});
  }
  if (finished) {
    // A child that is already finished is not kept: its pending units count at once.
    completed_.fetch_add(pendingUnitCount);
    notifyParentIfFinished();
  }
  if (isCancelled()) child->cancel();
}

void Progress::childCompleted(const Progress* child) {
  std::int64_t pending = 0;
  {
    std::lock_guard lock(mutex_);
    auto it = std::find_if(children_.begin(), children_.end(),
                           [child](const Child& c) { return c.progress.get() == child; });
    // A child that is not listed, or no longer listed, is ignored.
    if (it == children_.end()) return;
    pending = it->pending;
    children_.erase(it);
  }
  completed_.fetch_add(pending);
  notifyParentIfFinished();
}

}  // namespace platform

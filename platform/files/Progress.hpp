#pragma once
// A progress object: a total and a completed unit count, a cancelled flag that
// any thread may set, and children whose completed fraction shows in the parent.
//
// A child is attached with a pending unit count: while it runs, the parent's
// fraction counts those units in proportion to the child's fraction; when the
// child completes, they are added to the parent's completed unit count and the
// child is let go. Cancelling a parent cancels its children, present and future.
// Every operation is safe to call from any thread.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace platform {

class Progress {
 public:
  explicit Progress(std::int64_t totalUnitCount = 0) : total_(totalUnitCount) {}
  ~Progress();
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  static std::shared_ptr<Progress> withTotalUnitCount(std::int64_t totalUnitCount) {
    return std::make_shared<Progress>(totalUnitCount);
  }

  std::int64_t totalUnitCount() const { return total_.load(); }
  void setTotalUnitCount(std::int64_t count);
  std::int64_t completedUnitCount() const { return completed_.load(); }
  void setCompletedUnitCount(std::int64_t count);

  // completed / total, with each running child's share; 0 when the total is not positive.
  double fractionCompleted() const;
  bool isFinished() const;

  bool isCancelled() const { return cancelled_.load(std::memory_order_relaxed); }
  void cancel();

  void addChild(std::shared_ptr<Progress> child, std::int64_t pendingUnitCount);

 private:
  struct Child {
    std::shared_ptr<Progress> progress;
    std::int64_t pending;
  };
  void childCompleted(const Progress* child);
  void notifyParentIfFinished();

  std::atomic<std::int64_t> total_;
  std::atomic<std::int64_t> completed_{0};
  std::atomic<bool> cancelled_{false};

  mutable std::mutex mutex_;  // guards children_ and parent_
  std::vector<Child> children_;
  Progress* parent_ = nullptr;
};

}  // namespace platform

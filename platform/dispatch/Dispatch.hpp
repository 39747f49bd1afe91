#pragma once
// Dispatch queues, groups and parallel iteration over a worker pool of our own.
//
// - The main queue is served by one thread of its own, started on first use, so
//   a program's own `main()` needs no run loop: it may block on a group while
//   the main queue keeps running work.
// - Global queues (one per quality of service) run their work concurrently on
//   a shared worker pool. Higher qualities of service are served first.
// - Serial queues run their work one item at a time, in the order submitted.
//
// `DispatchQueue` and `DispatchGroup` are handles: copies refer to the same
// queue or group, and pending work keeps its queue alive after the last handle
// is gone. A thread that blocks in `DispatchGroup::wait` or `DispatchQueue::sync`
// lets the pool start another worker, so blocking inside work items does not
// starve the pool.

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

namespace platform {

class DispatchGroup;

enum class DispatchQoS {
  userInteractive,
  userInitiated,
  default_,
  utility,
  background,
  unspecified,
};

class DispatchQueue {
 public:
  using WorkItem = std::function<void()>;

  // A new serial queue.
  explicit DispatchQueue(std::string label, DispatchQoS qos = DispatchQoS::unspecified);

  // The queue served by the main queue's thread.
  static DispatchQueue main();
  // The concurrent queue of the given quality of service.
  static DispatchQueue global(DispatchQoS qos = DispatchQoS::default_);

  // Runs `body(i)` for every i in [0, iterations), in parallel on the calling
  // thread and the worker pool; returns when all iterations have finished.
  static void concurrentPerform(std::size_t iterations, const std::function<void(std::size_t)>& body);

  // Submits `work` and returns at once.
  void async(WorkItem work) const;
  // Same, with the group entered now and left when `work` has run.
  void async(const DispatchGroup& group, WorkItem work) const;
  // Submits `work` and waits until it has run. Calling it on a serial queue
  // from that queue's own work deadlocks, as it does on every platform.
  void sync(WorkItem work) const;

  const std::string& label() const;
  DispatchQoS qos() const;
  bool isSerial() const;
  // True while the calling thread runs a work item of this (serial) queue.
  bool isCurrent() const;

  friend bool operator==(const DispatchQueue& a, const DispatchQueue& b) { return a.impl_ == b.impl_; }

  struct Impl;

 private:
  explicit DispatchQueue(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

// True on the main queue's thread.
bool isMainQueue();

class DispatchGroup {
 public:
  DispatchGroup();

  void enter() const;
  // Leaving more often than entering stops the process.
  void leave() const;
  // Blocks until every enter has been matched by a leave.
  void wait() const;
  // Submits `work` to `queue` once the group is empty (at once when it already is).
  void notify(const DispatchQueue& queue, DispatchQueue::WorkItem work) const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace platform

/*
 * Runs work items on three kinds of queues, all backed by one process-wide pool of detached
 * threads. Global queues hand items straight to `WorkerPool`. Serial queues keep their own deque
 * and submit a single `drain` task at a time to the pool. The main queue's deque is served by one
 * dedicated thread. `BlockingScope` marks pool workers that wait in `sync` or
 * `DispatchGroup::wait`, so the pool can start a replacement. `DispatchGroup` counts enters
 * against leaves and queues notifications until the count reaches zero.
 */
#include "platform/dispatch/Dispatch.hpp"

#include <array>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/core/Precondition.hpp"

namespace platform {

namespace {

// One deque per slot, indexed by `priorityIndex`, which only ever returns 0–4, so slot 5 stays
// empty; `workerLoop` scans from index 0, so lower indices are served first.
constexpr std::size_t kQoSCount = 6;
// Extra workers started to stand in for blocked ones go away after this long idle.
constexpr auto kIdleWorkerLifetime = std::chrono::seconds(5);
// A bound on workers, so that a pathological number of blocked work items
// cannot exhaust the process's threads.
constexpr int kMaximumWorkers = 256;

// `default_` and `unspecified` share slot 2; the trailing return covers values outside the
// enumerators.
std::size_t priorityIndex(DispatchQoS qos) {
  switch (qos) {
    case DispatchQoS::userInteractive: return 0;
    case DispatchQoS::userInitiated: return 1;
    case DispatchQoS::default_:
    case DispatchQoS::unspecified: return 2;
    case DispatchQoS::utility: return 3;
    case DispatchQoS::background: return 4;
  }
  return 2;
}

// Nothing escapes into the worker loop: any exception stops the process through
// `preconditionFailure`, with `what()` appended for a `std::exception`.
void runWorkItem(const std::function<void()>& work) {
  try {
    work();
  } catch (const std::exception& e) {
    std::string message = std::string("Uncaught exception in a dispatched work item: ") + e.what();
    preconditionFailure(message.c_str(), __FILE__, __LINE__);
  } catch (...) {
    preconditionFailure("Uncaught exception in a dispatched work item", __FILE__, __LINE__);
  }
}

// `tlsIsPoolWorker` lets `BlockingScope` tell pool workers from other threads, and
// `tlsIsMainQueue` backs `isMainQueue()`. `tlsCurrentSerialQueue` is set around each serial or
// main item and backs `isCurrent()`.
thread_local bool tlsIsPoolWorker = false;
thread_local bool tlsIsMainQueue = false;
thread_local const DispatchQueue::Impl* tlsCurrentSerialQueue = nullptr;

// The threads behind the global and serial queues. `running` counts workers
// that execute an item and are not blocked; new workers are started while it
// is below the number of cores and work is waiting.
class WorkerPool {
 public:
  static WorkerPool& shared() {
    // Never destroyed: detached workers may still use it while the process exits.
    static WorkerPool* pool = new WorkerPool();
    return *pool;
  }

  int target() const { return target_; }

  // `pending_` counts items across all deques. An idle worker is woken if there is one; otherwise
  // a worker is started only while `running_` is below the target. Failing both, the item waits
  // until a busy worker loops back.
  void submit(DispatchQoS qos, std::function<void()> task) {
    std::lock_guard lock(mutex_);
    queues_[priorityIndex(qos)].push_back(std::move(task));
    ++pending_;
    if (idle_ > 0) {
      cv_.notify_one();
    } else if (running_ < target_) {
      startWorkerLocked();
    }
  }

  // The blocked worker stops counting as running, so waiting work can get a fresh thread. Example:
  // target 4, running 4, one blocks → running 3, pending 1, idle 0 → a worker is started.
  void willBlock() {
    std::lock_guard lock(mutex_);
    --running_;
    if (pending_ > 0 && idle_ == 0 && running_ < target_) startWorkerLocked();
  }

  // `running_` may now exceed the target for a while, and `submit` starts no worker until it drops
  // back.
  void didUnblock() {
    std::lock_guard lock(mutex_);
    ++running_;
  }

 private:
  WorkerPool() {
    // `hardware_concurrency` returns 0 when it cannot tell, which also lands on the minimum of 2.
    unsigned cores = std::thread::hardware_concurrency();
    target_ = cores < 2 ? 2 : static_cast<int>(cores);
  }

  // Called with `mutex_` held. `threads_` is raised before the thread runs, so other callers see
  // it at once. At the cap nothing starts and the work waits for an existing worker.
  void startWorkerLocked() {
    if (threads_ >= kMaximumWorkers) return;
    ++threads_;
    std::thread([this] { workerLoop(); }).detach();
  }

  // The mutex is held except while an item runs. `pending_ > 0` guarantees one deque is non-empty,
  // and the scan takes the front of the lowest-index one.
  void workerLoop() {
    tlsIsPoolWorker = true;
    std::unique_lock lock(mutex_);
    for (;;) {
      if (pending_ > 0) {
        std::function<void()> task;
        for (auto& queue : queues_) {
          if (!queue.empty()) {
            task = std::move(queue.front());
            queue.pop_front();
            break;
          }
        }
        --pending_;
        ++running_;
        lock.unlock();
        runWorkItem(task);
        task = nullptr;  // release captured state outside the lock
        lock.lock();
        --running_;
        continue;
      }
      ++idle_;
      // The predicate makes `false` mean a timeout with no work. Only workers beyond the target
      // retire this way, so the thread count shrinks back to the target and no further.
      bool woken = cv_.wait_for(lock, kIdleWorkerLifetime, [this] { return pending_ > 0; });
      --idle_;
      if (!woken && threads_ > target_) {
        --threads_;
        return;
      }
    }
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  std::array<std::deque<std::function<void()>>, kQoSCount> queues_;
  std::size_t pending_ = 0;
  int threads_ = 0;
  int idle_ = 0;
  int running_ = 0;
  int target_ = 2;
};

// Marks the calling pool worker as blocked for the scope's duration.
class BlockingScope {
 public:
  // Threads outside the pool, such as the main queue's thread, report nothing; pool workers get
  // exactly one `willBlock`/`didUnblock` pair.
  BlockingScope() : worker_(tlsIsPoolWorker) {
    if (worker_) WorkerPool::shared().willBlock();
  }
  ~BlockingScope() {
    if (worker_) WorkerPool::shared().didUnblock();
  }
  BlockingScope(const BlockingScope&) = delete;
  BlockingScope& operator=(const BlockingScope&) = delete;

 private:
  bool worker_;
};

}  // namespace

// One type for all three kinds. Global instances forward to the pool and never touch `items`.
// Serial and main instances keep their own deque under `mutex`.
struct DispatchQueue::Impl : std::enable_shared_from_this<DispatchQueue::Impl> {
  enum class Kind { global, serial, main };

  Impl(std::string l, DispatchQoS q, Kind k) : label(std::move(l)), qos(q), kind(k) {}

  // `scheduled` keeps at most one `drain` task per serial queue in the pool, which gives
  // one-at-a-time, in-order execution. The `shared_from_this` capture keeps the queue alive while
  // it has pending work.
  void async(WorkItem work) {
    if (kind == Kind::global) {
      WorkerPool::shared().submit(qos, std::move(work));
      return;
    }
    std::lock_guard lock(mutex);
    items.push_back(std::move(work));
    if (kind == Kind::main) {
      cv.notify_one();
    } else if (!scheduled) {
      scheduled = true;
      WorkerPool::shared().submit(qos, [self = shared_from_this()] { self->drain(); });
    }
  }

  // Runs a batch of this serial queue's items on a pool worker, then hands the
  // worker back so that other queues get their turn.
  void drain() {
    // Example: 40 queued items run as 16, a resubmit, 16, a resubmit, then 8, after which the
    // empty deque clears `scheduled`.
    constexpr int kBatch = 16;
    for (int n = 0; n < kBatch; ++n) {
      WorkItem work;
      {
        std::lock_guard lock(mutex);
        if (items.empty()) {
          scheduled = false;
          return;
        }
        work = std::move(items.front());
        items.pop_front();
      }
      // Runs without the queue mutex, so the item may call `async` on this same queue.
      runAsCurrent(work);
    }
    // Checked under the lock: an item added meanwhile saw `scheduled` still true and queued no
    // drain of its own, so this one must resubmit.
    std::lock_guard lock(mutex);
    if (items.empty()) {
      scheduled = false;
    } else {
      WorkerPool::shared().submit(qos, [self = shared_from_this()] { self->drain(); });
    }
  }

  // Restores the previous value rather than clearing it, so nested runs leave the outer queue
  // current.
  void runAsCurrent(const WorkItem& work) {
    const Impl* previous = tlsCurrentSerialQueue;
    tlsCurrentSerialQueue = this;
    runWorkItem(work);
    tlsCurrentSerialQueue = previous;
  }

  // Never returns; it sleeps until `items` is non-empty and runs items one at a time.
  void serveMainQueue() {
    tlsIsMainQueue = true;
    for (;;) {
      WorkItem work;
      {
        std::unique_lock lock(mutex);
        cv.wait(lock, [this] { return !items.empty(); });
        work = std::move(items.front());
        items.pop_front();
      }
      runAsCurrent(work);
    }
  }

  const std::string label;
  const DispatchQoS qos;
  const Kind kind;
  std::mutex mutex;
  std::condition_variable cv;
  std::deque<WorkItem> items;
  bool scheduled = false;
};

DispatchQueue::DispatchQueue(std::string label, DispatchQoS qos)
    : impl_(std::make_shared<Impl>(std::move(label), qos, Impl::Kind::serial)) {}

// The function-local static is initialised once, so only one serving thread is ever started. That
// thread holds its own `shared_ptr` copy.
DispatchQueue DispatchQueue::main() {
  static const std::shared_ptr<Impl>* mainImpl = [] {
    auto* impl = new std::shared_ptr<Impl>(
        std::make_shared<Impl>("main", DispatchQoS::userInteractive, Impl::Kind::main));
    std::thread([impl = *impl] { impl->serveMainQueue(); }).detach();
    return impl;
  }();
  return DispatchQueue(*mainImpl);
}

DispatchQueue DispatchQueue::global(DispatchQoS qos) {
  // Only five queues are created; `global(unspecified)` lands on slot 2 and so returns the
  // `default_` queue.
  static const auto* queues = [] {
    auto* all = new std::array<std::shared_ptr<Impl>, kQoSCount>();
    const std::pair<DispatchQoS, const char*> named[] = {
        {DispatchQoS::userInteractive, "global.user-interactive"},
        {DispatchQoS::userInitiated, "global.user-initiated"},
        {DispatchQoS::default_, "global.default"},
        {DispatchQoS::utility, "global.utility"},
        {DispatchQoS::background, "global.background"},
    };
    for (auto [qos, label] : named) {
      (*all)[priorityIndex(qos)] = std::make_shared<Impl>(label, qos, Impl::Kind::global);
    }
    return all;
  }();
  return DispatchQueue((*queues)[priorityIndex(qos)]);
}

void DispatchQueue::async(WorkItem work) const { impl_->async(std::move(work)); }

void DispatchQueue::async(const DispatchGroup& group, WorkItem work) const {
  // Entering before submitting means a `wait()` issued right after this call cannot return before
  // `work` has run.
  group.enter();
  impl_->async([group, work = std::move(work)] {
    work();
    group.leave();
  });
}

void DispatchQueue::sync(WorkItem work) const {
  // A global queue runs the item inline on the caller's thread, with no switch and no blocking.
  if (impl_->kind == Impl::Kind::global) {
    runWorkItem(work);
    return;
  }
  // Only catches a sync onto the very queue whose item is running on this thread.
  HAZEON_PRECONDITION(!isCurrent(), "DispatchQueue::sync called on the queue that is running the caller: deadlock");
  struct Done {
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
  };
  auto done = std::make_shared<Done>();
  // Capturing `work` by reference is sound because this frame waits until `done` is set.
  impl_->async([done, &work] {
    work();
    std::lock_guard lock(done->mutex);
    done->done = true;
    done->cv.notify_all();
  });
  // Declared before the wait, so a pool worker gives up its running slot for the whole wait.
  BlockingScope blocking;
  std::unique_lock lock(done->mutex);
  done->cv.wait(lock, [&] { return done->done; });
}

const std::string& DispatchQueue::label() const { return impl_->label; }
DispatchQoS DispatchQueue::qos() const { return impl_->qos; }
bool DispatchQueue::isSerial() const { return impl_->kind != Impl::Kind::global; }
// Always false for global queues, whose items never set the thread-local.
bool DispatchQueue::isCurrent() const { return tlsCurrentSerialQueue == impl_.get(); }

bool isMainQueue() { return tlsIsMainQueue; }

// The caller and the helpers claim indices with `fetch_add`, so each index runs exactly once,
// whichever thread gets it.
void DispatchQueue::concurrentPerform(std::size_t iterations, const std::function<void(std::size_t)>& body) {
  if (iterations == 0) return;
  if (iterations == 1) {
    body(0);
    return;
  }
  struct Shared {
    const std::function<void(std::size_t)>* body;
    std::size_t count;
    std::atomic<std::size_t> next{0};
    std::atomic<std::size_t> finished{0};
    std::mutex mutex;
    std::condition_variable cv;
  };
  auto shared = std::make_shared<Shared>();
  shared->body = &body;
  shared->count = iterations;
  // `body` is only touched for claimed iterations, and the caller returns only
  // after every claimed iteration has finished, so helpers that start late
  // find nothing left to claim and never touch it.
  auto work = [](Shared& s) noexcept {
    for (;;) {
      std::size_t i = s.next.fetch_add(1);
      if (i >= s.count) return;
      (*s.body)(i);
      // The thread that finishes the last iteration notifies under the mutex, so the caller cannot
      // miss it between checking the predicate and sleeping.
      if (s.finished.fetch_add(1) + 1 == s.count) {
        std::lock_guard lock(s.mutex);
        s.cv.notify_all();
      }
    }
  };
  // Example: target 8 → 100 iterations use 7 helpers, and 3 iterations use 2.
  std::size_t helpers = std::min<std::size_t>(iterations - 1, WorkerPool::shared().target() - 1);
  for (std::size_t h = 0; h < helpers; ++h) {
    WorkerPool::shared().submit(DispatchQoS::userInteractive, [shared, work] { work(*shared); });
  }
  // The caller works too, so progress does not depend on helpers being scheduled.
  work(*shared);
  std::unique_lock lock(shared->mutex);
  shared->cv.wait(lock, [&] { return shared->finished.load() == iterations; });
}

// `count` is the number of unmatched enters; `notifications` holds `notify` requests made while it
// is above zero.
struct DispatchGroup::State {
  std::mutex mutex;
  std::condition_variable cv;
  long count = 0;
  std::vector<std::pair<DispatchQueue, DispatchQueue::WorkItem>> notifications;
};

DispatchGroup::DispatchGroup() : state_(std::make_shared<State>()) {}

void DispatchGroup::enter() const {
  std::lock_guard lock(state_->mutex);
  ++state_->count;
}

void DispatchGroup::leave() const {
  std::vector<std::pair<DispatchQueue, DispatchQueue::WorkItem>> ready;
  {
    std::lock_guard lock(state_->mutex);
    HAZEON_PRECONDITION(state_->count > 0, "Unbalanced call to DispatchGroup::leave()");
    if (--state_->count > 0) return;
    // Swapping empties the list, so each notification is submitted once, after the lock is
    // released.
    ready.swap(state_->notifications);
    state_->cv.notify_all();
  }
  for (auto& [queue, work] : ready) queue.async(std::move(work));
}

void DispatchGroup::wait() const {
  BlockingScope blocking;
  std::unique_lock lock(state_->mutex);
  // Returns immediately when the count is already zero.
  state_->cv.wait(lock, [this] { return state_->count == 0; });
}

void DispatchGroup::notify(const DispatchQueue& queue, DispatchQueue::WorkItem work) const {
  {
    // Checking the count and appending under one lock keeps a concurrent `leave` from slipping in
    // between.
    std::lock_guard lock(state_->mutex);
    if (state_->count > 0) {
      state_->notifications.emplace_back(queue, std::move(work));
      return;
    }
  }
  queue.async(std::move(work));
}

}  // namespace platform

/*
 * Checks the dispatch layer. The main queue and labelled serial queues must run items one at a
 * time on a single thread in submission order, and sync must return after its work ran on the
 * target queue. Groups count enter and leave for wait and notify, the global pool must keep
 * progressing when its items block, and concurrentPerform must run each index once and truly in
 * parallel, even when nested. Each wait is bounded by patience::scaled, so a deadlock fails the
 * test instead of hanging it.
 */
#include "platform/dispatch/Dispatch.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "Patience.hpp"

using namespace platform;
using namespace std::chrono_literals;

namespace {

// Fails the test instead of hanging it when `done` never comes.
void expectFinishes(std::future<void>& done, const char* what) {
  // An ASSERT inside a void helper only returns from the helper, so the caller carries on after
  // the failure is recorded.
  ASSERT_EQ(done.wait_for(patience::scaled(20s)), std::future_status::ready) << what << " did not finish: deadlock?";
}

}  // namespace

TEST(Dispatch, MainQueueRunsItemsOneAtATimeOnOneThreadInOrder) {
  // The test thread is not the main queue, so its items run elsewhere, as the thread-id check
  // below confirms.
  EXPECT_FALSE(isMainQueue());
  DispatchGroup group;
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false}, offMain{false};
  std::mutex mutex;
  std::set<std::thread::id> threads;
  std::vector<int> order;
  // Submitted from several threads at once; each thread's items keep their order.
  std::vector<std::thread> submitters;
  for (int t = 0; t < 4; ++t) {
    submitters.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        DispatchQueue::main().async(group, [&, t, i] {
          if (inside.fetch_add(1) != 0) overlapped = true;
          if (!isMainQueue() || !DispatchQueue::main().isCurrent()) offMain = true;
          {
            std::lock_guard lock(mutex);
            threads.insert(std::this_thread::get_id());
            order.push_back(t * 1000 + i);
          }
          std::this_thread::yield();
          inside.fetch_sub(1);
        });
      }
    });
  }
  for (auto& s : submitters) s.join();
  // Every submitter has joined, so all 200 items have entered the group before the wait starts.
  group.wait();
  EXPECT_FALSE(overlapped);
  EXPECT_FALSE(offMain);
  EXPECT_EQ(threads.size(), 1u);
  EXPECT_EQ(threads.count(std::this_thread::get_id()), 0u);
  ASSERT_EQ(order.size(), 200u);
  std::vector<int> last(4, -1);
  // v / 1000 names the submitter and v % 1000 its index. For example, 2049 is item 49 of submitter
  // 2, and it must exceed that submitter's previous index, which starts at −1.
  for (int v : order) {
    EXPECT_GT(v % 1000, last[v / 1000]);
    last[v / 1000] = v % 1000;
  }
}

TEST(Dispatch, SerialQueueKeepsOrderAndNeverOverlaps) {
  DispatchQueue queue("test.serial", DispatchQoS::userInitiated);
  EXPECT_EQ(queue.label(), "test.serial");
  EXPECT_TRUE(queue.isSerial());
  EXPECT_FALSE(DispatchQueue::global().isSerial());
  std::vector<int> seen;
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false}, notCurrent{false}, onMain{false};
  DispatchGroup group;
  for (int i = 0; i < 1000; ++i) {
    queue.async(group, [&, i] {
      if (inside.fetch_add(1) != 0) overlapped = true;
      if (!queue.isCurrent()) notCurrent = true;
      if (isMainQueue()) onMain = true;
      seen.push_back(i);  // no lock: the queue is the only writer, one item at a time
      inside.fetch_sub(1);
    });
  }
  group.wait();
  EXPECT_FALSE(overlapped);
  EXPECT_FALSE(notCurrent);
  EXPECT_FALSE(onMain);
  ASSERT_EQ(seen.size(), 1000u);
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(seen[i], i);
  EXPECT_FALSE(queue.isCurrent());
}

TEST(Dispatch, SyncReturnsAfterTheWorkRanOnItsQueue) {
  DispatchQueue queue("test.sync");
  int value = 0;
  bool wasCurrent = false;
  queue.async([&] { value = 1; });
  // value is 10 only if the earlier async item ran first: 1 × 10 rather than 0 × 10.
  queue.sync([&] {
    wasCurrent = queue.isCurrent();
    value *= 10;
  });
  EXPECT_EQ(value, 10);
  EXPECT_TRUE(wasCurrent);

  bool onMain = false;
  DispatchQueue::main().sync([&] { onMain = isMainQueue(); });
  EXPECT_TRUE(onMain);

  bool ran = false;
  DispatchQueue::global(DispatchQoS::utility).sync([&] { ran = true; });
  EXPECT_TRUE(ran);
}

TEST(Dispatch, GroupWaitsForEveryLeaveAndNotifiesOnceAfterwards) {
  DispatchGroup group;
  std::atomic<int> finished{0};
  std::promise<int> notified;
  std::atomic<int> notifications{0};
  for (int i = 0; i < 2; ++i) group.enter();
  for (int i = 0; i < 2; ++i) {
    // The leaves happen on copies of group captured by value, so the test relies on those copies
    // sharing one count with the original.
    DispatchQueue::global(DispatchQoS::default_).async([&, group] {
      std::this_thread::sleep_for(20ms);
      finished.fetch_add(1);
      group.leave();
    });
  }
  group.notify(DispatchQueue::main(), [&] {
    // Only the first call sets the promise, because a second set_value would throw; −1 marks a run
    // off the main queue.
    if (notifications.fetch_add(1) == 0) notified.set_value(isMainQueue() ? finished.load() : -1);
  });
  group.wait();
  EXPECT_EQ(finished.load(), 2);
  auto result = notified.get_future();
  ASSERT_EQ(result.wait_for(patience::scaled(20s)), std::future_status::ready);
  EXPECT_EQ(result.get(), 2) << "notify ran before both leaves, or off the main queue";

  // An empty group notifies at once; waiting on it returns at once.
  std::promise<void> emptyNotified;
  group.notify(DispatchQueue::global(), [&] { emptyNotified.set_value(); });
  auto emptyDone = emptyNotified.get_future();
  expectFinishes(emptyDone, "notify on an empty group");
  group.wait();
  // The second notify block never touches notifications, so a count of 1 means the first block ran
  // exactly once.
  EXPECT_EQ(notifications.load(), 1);
}

TEST(Dispatch, GroupCanBeWaitedOnFromMainWhileMainQueueWorks) {
  // A program's own main thread blocks on a group whose work runs on the main queue.
  DispatchGroup group;
  bool ran = false;
  group.enter();
  // The test thread blocks while the main queue, running on its own thread, performs the leave.
  DispatchQueue::global().async([&, group] {
    DispatchQueue::main().async([&, group] {
      ran = isMainQueue();
      group.leave();
    });
  });
  group.wait();
  EXPECT_TRUE(ran);
}

TEST(Dispatch, WorkItemsThatBlockDoNotStarveThePool) {
  // More outer items than cores, each blocked until an inner item of the same
  // global queue has run: only works when blocked workers are stood in for.
  const int outer = 4 * int(std::thread::hardware_concurrency() + 1);
  std::promise<void> allDone;
  std::atomic<int> remaining{outer};
  for (int i = 0; i < outer; ++i) {
    DispatchQueue::global().async([&] {
      DispatchGroup inner;
      std::atomic<bool> innerRan{false};
      DispatchQueue::global().async(inner, [&] { innerRan = true; });
      inner.wait();
      EXPECT_TRUE(innerRan);
      // fetch_sub returns the old value, so 1 means this is the last outer item to finish.
      if (remaining.fetch_sub(1) == 1) allDone.set_value();
    });
  }
  auto done = allDone.get_future();
  expectFinishes(done, "blocked work items");
}

TEST(Dispatch, ConcurrentPerformRunsEveryIterationOnceInParallel) {
  for (std::size_t n : {0u, 1u, 3u, 8u, 1000u}) {
    // Value-initialised atomics start at 0; n = 0 and n = 1 cover the empty and single cases.
    std::vector<std::atomic<int>> counts(n);
    DispatchQueue::concurrentPerform(n, [&](std::size_t i) { counts[i].fetch_add(1); });
    for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(counts[i].load(), 1) << "n=" << n << " i=" << i;
  }

  // Two iterations that each wait for the other can only finish when they run at once.
  std::atomic<int> arrived{0};
  // Starts true and is cleared only when an iteration times out waiting for the other.
  std::atomic<bool> metPartner{true};
  DispatchQueue::concurrentPerform(2, [&](std::size_t) {
    arrived.fetch_add(1);
    auto deadline = std::chrono::steady_clock::now() + patience::scaled(10s);
    while (arrived.load() < 2 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    if (arrived.load() < 2) metPartner = false;
  });
  EXPECT_TRUE(metPartner);
}

TEST(Dispatch, ConcurrentPerformNestsInsidePoolWork) {
  const int outer = 2 * int(std::thread::hardware_concurrency() + 1);
  std::atomic<int> total{0};
  std::promise<void> allDone;
  std::atomic<int> remaining{outer};
  for (int i = 0; i < outer; ++i) {
    DispatchQueue::global(DispatchQoS::userInitiated).async([&] {
      DispatchQueue::concurrentPerform(8, [&](std::size_t) {
        DispatchQueue::concurrentPerform(8, [&](std::size_t) { total.fetch_add(1); });
      });
      if (remaining.fetch_sub(1) == 1) allDone.set_value();
    });
  }
  auto done = allDone.get_future();
  expectFinishes(done, "nested concurrentPerform");
  // Each outer item adds 8 × 8 = 64, so 18 outer items on 8 cores give 1152.
  EXPECT_EQ(total.load(), outer * 64);
}

TEST(DispatchDeathTest, UnbalancedLeaveStopsTheProcess) {
  // Threads already exist from earlier tests, so the child re-runs the test instead of forking the
  // current state.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(DispatchGroup().leave(), "Unbalanced call to DispatchGroup::leave");
}

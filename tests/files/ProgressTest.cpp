/*
 * Checks how Progress objects combine. A child added with a share of its parent's units adds its
 * fraction of that share to the parent's fractionCompleted and turns the share into completed
 * units when it finishes. Children also take on the parent's cancellation.
 */
#include <gtest/gtest.h>

#include <thread>

#include "platform/files/Progress.hpp"

using platform::Progress;

TEST(Progress, ChildrenShowTheirFractionInTheParent) {
  Progress parent(100);
  parent.setCompletedUnitCount(10);
  auto child = Progress::withTotalUnitCount(200);
  parent.addChild(child, 40);
  EXPECT_DOUBLE_EQ(parent.fractionCompleted(), 0.10);
  child->setCompletedUnitCount(50);  // a quarter of the child: 10 of the parent's units
  // (10 + 0.25 × 40) / 100 = 0.20, yet the share still pending leaves completedUnitCount at 10.
  EXPECT_DOUBLE_EQ(parent.fractionCompleted(), 0.20);
  EXPECT_EQ(parent.completedUnitCount(), 10);
  child->setCompletedUnitCount(200);  // finished: its pending units become completed ones
  EXPECT_EQ(parent.completedUnitCount(), 50);
  EXPECT_DOUBLE_EQ(parent.fractionCompleted(), 0.50);

  // A grandchild finishing completes its parent, which completes its own.
  auto middle = Progress::withTotalUnitCount(1);
  auto leaf = Progress::withTotalUnitCount(10);
  parent.addChild(middle, 50);
  middle->addChild(leaf, 1);
  leaf->setCompletedUnitCount(5);
  // The half-done leaf makes middle 0.5 done, which is worth 25 of its 50 units: (50 + 25) / 100.
  EXPECT_DOUBLE_EQ(parent.fractionCompleted(), 0.75);
  leaf->setCompletedUnitCount(10);
  EXPECT_EQ(parent.completedUnitCount(), 100);
  EXPECT_TRUE(parent.isFinished());
}

TEST(Progress, EmptyTotalsAndAlreadyFinishedChildren) {
  Progress empty(0);
  // A zero total yields 0 rather than a division by zero, and it does not count as finished.
  EXPECT_EQ(empty.fractionCompleted(), 0.0);
  EXPECT_FALSE(empty.isFinished());
  Progress parent(2);
  auto done = Progress::withTotalUnitCount(1);
  done->setCompletedUnitCount(1);
  // A child that is already finished when added credits its 2 units at once.
  parent.addChild(done, 2);
  EXPECT_EQ(parent.completedUnitCount(), 2);
}

TEST(Progress, CancellationCrossesThreadsAndReachesChildren) {
  Progress parent(10);
  auto before = Progress::withTotalUnitCount(5);
  parent.addChild(before, 5);
  // The join makes the cancel complete before the checks run.
  std::thread([&] { parent.cancel(); }).join();
  EXPECT_TRUE(parent.isCancelled());
  EXPECT_TRUE(before->isCancelled());
  auto after = Progress::withTotalUnitCount(5);
  parent.addChild(after, 5);
  EXPECT_TRUE(after->isCancelled());
}

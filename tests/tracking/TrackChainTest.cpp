/*
 * Pins down how TrackChain builds its frame-keyed detectionDict, settles mixed object types and
 * pads a chain with guessed detections before its first and after its last frame. Each test builds
 * a chain with the fixtures' element builder, calls unifyObjectType or extendChain, and reads the
 * result back through sortedFrames and detectionDict. The extendChain cases fix the padding rules
 * by example, with the head damped and the tail bounded by the frame count.
 */
#include "Hazeon_SDK/TrackChain.hpp"

#include <gtest/gtest.h>

#include "TrackingFixtures.hpp"

using namespace hazeon;
using platform::CGPoint;
using tracking_test::element;
using tracking_test::Type;

namespace {

std::vector<int64_t> frames(const TrackChain& chain) { return chain.sortedFrames(); }

CGPoint originAt(const TrackChain& chain, int64_t frame) { return chain.detectionDict.at(frame).rect.origin; }

}  // namespace

TEST(TrackChain, KeepsIndexedElementsUnderTheirFrameLaterOneWinning) {
  // An element without a frame index is dropped, so a chain made only of such elements is as empty
  // as one built from nothing.
  EXPECT_TRUE(TrackChain({element(0, 0, std::nullopt)}).detectionDict.empty());
  EXPECT_TRUE(TrackChain({}).detectionDict.empty());

  // Two elements share frame 4, and the later one in the list (x 2, confidence 0.7) replaces the
  // first. The frameless element is dropped, which leaves frames 4 and 6.
  const TrackChain chain({element(1, 1, 4, 0.5f), element(2, 2, 4, 0.7f), element(3, 3, 6), element(9, 9, std::nullopt)});
  EXPECT_EQ(frames(chain), (std::vector<int64_t>{4, 6}));
  EXPECT_EQ(chain.detectionDict.at(4).confidenceRate(), 0.7f);
  EXPECT_EQ(originAt(chain, 4).x, 2);
}

TEST(TrackChain, UnifiesToTheLeastFrequentType) {
  TrackChain mixed({element(0, 0, 1, 0.9f, Type::face), element(0, 0, 2, 0.8f, Type::plate),
                    element(0, 0, 3, 0.7f, Type::face), element(0, 0, 4, 0.6f, Type::face)});
  // Three faces stand against one plate, so plate is the rarer type. Every detection becomes a
  // plate and keeps its frame index and confidence.
  mixed.unifyObjectType();
  for (const auto& [frame, e] : mixed.detectionDict) {
    EXPECT_EQ(e.objectType, Type::plate) << frame;
    EXPECT_EQ(e.frameIndex, frame);
  }
  EXPECT_EQ(mixed.detectionDict.at(3).confidenceRate(), 0.7f);

  // With a single type present, that type is the least frequent one and nothing changes.
  TrackChain faces({element(0, 0, 1), element(0, 0, 2)});
  faces.unifyObjectType();
  for (const auto& [frame, e] : faces.detectionDict) EXPECT_EQ(e.objectType, Type::face);

  TrackChain empty({});
  empty.unifyObjectType();
  EXPECT_TRUE(empty.detectionDict.empty());
  EXPECT_EQ(TrackChain::leastFrequentType({}), std::nullopt);
}

TEST(TrackChain, ChainStartingAtFrameZeroOrOneIsNotExtendedAtAll) {
  for (int64_t first : {0, 1}) {
    TrackChain chain({element(0, 0, first), element(5, 0, first + 2), element(10, 0, first + 4)});
    // Even a frame count of 100 adds no tail here: a chain starting at frame 0 or 1 is left
    // exactly as it was built.
    chain.extendChain(100);
    EXPECT_EQ(frames(chain), (std::vector<int64_t>{first, first + 2, first + 4})) << first;
  }
}

TEST(TrackChain, HeadFollowsTheMotionDampedByPointFour) {
  // First at frame 10 origin (100, 50), then frame 12 at (110, 50): (5, 0) a frame.
  TrackChain chain({element(100, 50, 10, 0.9f, Type::plate, 30, 20), element(110, 50, 12, 0.8f, Type::face),
                    element(120, 50, 14, 0.8f, Type::face)});
  // A frame count of 14 equals the last frame, so only the head is added. Motion is (110 − 100) /
  // (12 − 10) = 5 per frame, damped to 2, so frames 9, 8 and 7 get x 102, 104 and 106. They copy
  // the first detection's size and type, but their confidence is 0.
  chain.extendChain(14);
  EXPECT_EQ(frames(chain), (std::vector<int64_t>{7, 8, 9, 10, 12, 14}));
  const double expectedX[] = {106, 104, 102};
  for (int64_t frame = 7; frame <= 9; ++frame) {
    const DetectedElement& e = chain.detectionDict.at(frame);
    EXPECT_EQ(e.rect, platform::CGRect(expectedX[frame - 7], 50, 30, 20)) << frame;
    EXPECT_EQ(e.confidenceRate(), 0.0f);
    EXPECT_EQ(e.objectType, Type::plate);
    EXPECT_EQ(e.frameIndex, frame);
  }

  // Starting at frame 2, frames 0 and 1 are moved by 0.8 and 0.4 of the motion.
  TrackChain early({element(100, 50, 2), element(110, 40, 4), element(120, 30, 6)});
  // Motion here is (5, −5) per frame. The head stops at frame 0, so only two frames are added:
  // frame 1 at (102, 48) and frame 0 at (104, 46).
  early.extendChain(6);
  EXPECT_EQ(frames(early), (std::vector<int64_t>{0, 1, 2, 4, 6}));
  EXPECT_DOUBLE_EQ(originAt(early, 0).x, 104);
  EXPECT_DOUBLE_EQ(originAt(early, 0).y, 46);
  EXPECT_DOUBLE_EQ(originAt(early, 1).x, 102);
  EXPECT_DOUBLE_EQ(originAt(early, 1).y, 48);
}

TEST(TrackChain, TailFollowsTheMotionUpToTheFrameCount) {
  struct Case {
    int64_t frameCount;
    std::vector<int64_t> added;
  };
  // The tail is added only when the frame after the last one, 21, is below the frame count. It
  // then runs up to three frames but not past the count: 22 gives frames 21 and 22, while 21, 20
  // and 3 give none.
  const Case cases[] = {{100, {21, 22, 23}}, {22, {21, 22}}, {21, {}}, {20, {}}, {3, {}}};
  for (const Case& c : cases) {
    // First at frame 5; the last two: frame 18 at (190, 80), frame 20 at (200, 80): (5, 0) a frame.
    TrackChain started({element(0, 0, 5), element(190, 80, 18, 0.9f, Type::face, 40, 30),
                        element(200, 80, 20, 0.9f, Type::face, 40, 30)});
    started.extendChain(c.frameCount);
    // The head, frames 2 to 4, is added in every case, even with a frame count of 3, since only
    // the tail depends on the count.
    std::vector<int64_t> startedExpected{2, 3, 4, 5, 18, 20};
    startedExpected.insert(startedExpected.end(), c.added.begin(), c.added.end());
    EXPECT_EQ(frames(started), startedExpected) << c.frameCount;
    for (int64_t frame : c.added) {
      const DetectedElement& e = started.detectionDict.at(frame);
      // Tail frames move by the full motion of (200 − 190) / (20 − 18) = 5 per frame from the last
      // detection, so frame 22 sits at x 210, and they take its 40 by 30 size.
      EXPECT_EQ(e.rect, platform::CGRect(200 + 5.0 * (frame - 20), 80, 40, 30)) << frame;
      EXPECT_EQ(e.confidenceRate(), 0.0f);
      EXPECT_EQ(e.frameIndex, frame);
    }
  }
}

TEST(TrackChain, TenTwelveFourteenChainCoversSevenToSeventeen) {
  TrackChain chain({element(100, 0, 10), element(100, 0, 12), element(100, 0, 14)});
  // With last frame 14 and a count of 17, the tail fills frames 15 to 17 and the head fills 7 to
  // 9. An empty chain has nothing to extend from.
  chain.extendChain(17);
  EXPECT_EQ(frames(chain), (std::vector<int64_t>{7, 8, 9, 10, 12, 14, 15, 16, 17}));
  TrackChain empty({});
  empty.extendChain(17);
  EXPECT_TRUE(empty.detectionDict.empty());
}

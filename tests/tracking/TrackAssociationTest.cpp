#include <gtest/gtest.h>

#include <limits>

#include "Hazeon_SDK/VideoHazeonAlgorithm.hpp"
#include "TrackingFixtures.hpp"

using namespace hazeon;
using tracking_test::element;

namespace {

class TrackAssociation : public ::testing::Test {
 protected:
  VideoHazeonAlgorithm algorithm{{}, HazeonConfiguration{}};
  VideoHazeonAlgorithm::TrackChains chains;

  void add(const DetectedElement& e) { algorithm.addToTrackChains(chains, e); }
  std::vector<int64_t> framesOf(std::size_t chain) const { return chains.at(chain)->sortedFrames(); }
};

}  // namespace

TEST_F(TrackAssociation, JoinsOnlyWithinTheFrameGap) {
  // (frame of the new detection, does it join the chain whose last frame is 6)
  const std::pair<int64_t, bool> cases[] = {{8, true}, {12, true}, {7, false}, {6, false},
                                            {5, false}, {13, false}, {40, false}};
  for (const auto& [frame, joins] : cases) {
    chains.clear();
    add(element(100, 100, 6));
    ASSERT_EQ(chains.size(), 1u);
    add(element(101, 100, frame));  // overlaps by 9/11
    if (joins) {
      ASSERT_EQ(chains.size(), 1u) << frame;
      EXPECT_EQ(framesOf(0), (std::vector<int64_t>{6, frame}));
    } else {
      ASSERT_EQ(chains.size(), 2u) << frame;
      EXPECT_EQ(framesOf(1), (std::vector<int64_t>{frame}));
    }
  }
}

TEST_F(TrackAssociation, OverlapMustExceedTheCoverageRate) {
  // (0,0,10,10) against (x,0,10,10) has overlap (10-x)/(10+x); 0.3 lies between
  // the overlaps at x = 5.38 and 5.39.
  add(element(0, 0, 0));
  add(element(5.39, 0, 2));
  EXPECT_EQ(chains.size(), 2u);
  add(element(5.38, 0, 3));  // joins the first chain, gap 2
  EXPECT_EQ(chains.size(), 2u);
  EXPECT_EQ(framesOf(0), (std::vector<int64_t>{0, 3}));

  // Exactly the rate does not join: a coverage rate equal to the overlap.
  chains.clear();
  algorithm.configuration.trackCoverageRate = 1.0f / 3.0f;
  add(element(0, 0, 0));
  add(element(5, 0, 2));  // overlap 1/3 exactly
  EXPECT_EQ(chains.size(), 2u);
}

TEST_F(TrackAssociation, EarlierChainWinsAndOneFrameNeverJoinsTwice) {
  add(element(0, 0, 0));
  add(element(1, 0, 0));  // same frame: never the same chain
  ASSERT_EQ(chains.size(), 2u);
  add(element(0.5, 0, 2));  // both chains accept it
  EXPECT_EQ(framesOf(0), (std::vector<int64_t>{0, 2}));
  EXPECT_EQ(framesOf(1), (std::vector<int64_t>{0}));
  add(element(0.5, 0, 2));  // a second one of frame 2 goes to the other chain
  EXPECT_EQ(framesOf(1), (std::vector<int64_t>{0, 2}));
}

TEST_F(TrackAssociation, PredictsAlongTheChainsMotionDamped) {
  // Frames 2 and 4 at x = 100 and 110: 5 a frame. Four frames later the chain
  // expects x = 110 + 5 * 4 * 0.7 = 124: (124,50,10,10) joins although it no
  // longer touches the last rectangle, and although full motion (x = 130)
  // would overlap it only by 0.25.
  const auto movingChain = [] {
    return std::make_shared<TrackChain>(std::vector<DetectedElement>{element(100, 50, 2), element(110, 50, 4)});
  };
  chains.push_back(movingChain());
  add(element(124, 50, 8));
  EXPECT_EQ(chains.size(), 1u);
  EXPECT_EQ(framesOf(0), (std::vector<int64_t>{2, 4, 8}));

  // Two frames after frame 4 the prediction is 7 pixels to the right.
  chains = {movingChain()};
  add(element(117, 50, 6));
  EXPECT_EQ(chains.size(), 1u);

  // A chain of one detection predicts no motion.
  chains.clear();
  add(element(110, 50, 4));
  add(element(117, 50, 6));
  EXPECT_EQ(chains.size(), 2u);
}

TEST_F(TrackAssociation, ObjectSeenOnEveryFrameFormsEvenAndOddChains) {
  for (int64_t frame = 0; frame < 10; ++frame) add(element(100 + frame, 50, frame));
  ASSERT_EQ(chains.size(), 2u);
  EXPECT_EQ(framesOf(0), (std::vector<int64_t>{0, 2, 4, 6, 8}));
  EXPECT_EQ(framesOf(1), (std::vector<int64_t>{1, 3, 5, 7, 9}));
}

TEST_F(TrackAssociation, BrokenDetectionsAreHarmless) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  add(element(0, 0, 0));
  add(DetectedElement({nan, 0, 10, 10}, DetectedElement::DetectionType::face, 0.9f, 2));
  add(DetectedElement({0, 0, inf, inf}, DetectedElement::DetectionType::face, 0.9f, 3));
  add(DetectedElement({-inf, nan, 10, -inf}, DetectedElement::DetectionType::plate, 0.9f, 4));
  add(element(1e300, -1e300, std::numeric_limits<int64_t>::max()));
  add(element(0, 0, std::numeric_limits<int64_t>::min()));
  EXPECT_EQ(chains.size(), 6u);
  // No frame index: nowhere to file it.
  add(element(0, 0, std::nullopt));
  EXPECT_EQ(chains.size(), 6u);
  for (const auto& chain : chains) EXPECT_EQ(chain->detectionDict.size(), 1u);
}

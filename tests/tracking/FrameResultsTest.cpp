/*
 * Exercises VideoHazeonAlgorithm::buildFrameResults, which turns track chains into a map from
 * every frame index, 0 through frameCount, to the elements blurred on that frame. The fixture
 * wraps lists of detections in shared TrackChain objects and collects the frames that hold any
 * element. The cases cover which chains are dropped, how gaps between detections are interpolated,
 * and how longer chains get one type and are extended past their ends. They also cover the order
 * of elements on frames that several chains share.
 */
#include <gtest/gtest.h>

#include "Hazeon_SDK/VideoHazeonAlgorithm.hpp"
#include "TrackingFixtures.hpp"

using namespace hazeon;
using platform::CGRect;
using tracking_test::element;
using tracking_test::Type;

namespace {

using Results = std::map<int64_t, ImagePredictionResult>;

class FrameResults : public ::testing::Test {
 protected:
  // Each test gets its own algorithm, so configuration changes made in one test do not reach the
  // others.
  VideoHazeonAlgorithm algorithm{{}, HazeonConfiguration{}};

  Results build(const std::vector<std::vector<DetectedElement>>& chainElements, int64_t frameCount) {
    VideoHazeonAlgorithm::TrackChains chains;
    for (const auto& elements : chainElements) chains.push_back(std::make_shared<TrackChain>(elements));
    return algorithm.buildFrameResults(chains, frameCount);
  }

  // Frames on which anything is blurred.
  static std::vector<int64_t> occupied(const Results& results) {
    std::vector<int64_t> frames;
    for (const auto& [frame, result] : results) {
      if (!result.detectedElements.empty()) frames.push_back(frame);
    }
    return frames;
  }
};

// std::map iterates its keys in ascending order, so counting up from 0 proves the keys are exactly
// 0 to frameCount with no gaps.
void expectAllFrames(const Results& results, int64_t frameCount) {
  ASSERT_EQ(results.size(), static_cast<std::size_t>(frameCount + 1));
  int64_t expected = 0;
  for (const auto& [frame, result] : results) EXPECT_EQ(frame, expected++);
}

}  // namespace

TEST_F(FrameResults, OneEntryPerFrameEvenWithoutChains) {
  for (int64_t frameCount : {0, 3}) {
    const Results results = build({}, frameCount);
    expectAllFrames(results, frameCount);
    EXPECT_TRUE(occupied(results).empty());
  }
  // A negative frameCount yields no entries at all.
  EXPECT_TRUE(build({}, -1).empty());
}

TEST_F(FrameResults, DropsShortUnconfidentAndEmptyChains) {
  // The last chain survives through its 0.61 element even though its first element is only 0.3.
  const Results results = build({{element(0, 0, 3, 0.99f)},                                // one element
                                 {element(0, 0, 4, 0.6f), element(0, 0, 6, 0.6f)},        // exactly the threshold
                                 {},                                                      // empty
                                 {element(0, 0, 8, 0.3f), element(0, 0, 9, 0.61f)}},      // kept
                                10);
  expectAllFrames(results, 10);
  EXPECT_EQ(occupied(results), (std::vector<int64_t>{8, 9}));
}

TEST_F(FrameResults, MinimumTrackingFrameNumberWidensOrNarrowsTheSelection) {
  struct Case {
    int64_t minTrackingFrameNumber;
    std::vector<int64_t> occupied;
  };
  // Chains: one element at 2; frames 5 and 6 (one step); frames 8 and 10 (two steps).
  const Case cases[] = {{1, {8, 9, 10}}, {2, {5, 6, 8, 9, 10}}, {3, {2, 5, 6, 8, 9, 10}}};
  for (const Case& c : cases) {
    algorithm.configuration.minTrackingFrameNumber = c.minTrackingFrameNumber;
    const Results results = build({{element(0, 0, 2)},
                                   {element(0, 0, 5), element(0, 0, 6)},
                                   {element(0, 0, 8), element(0, 0, 10)}},
                                  12);
    EXPECT_EQ(occupied(results), c.occupied) << c.minTrackingFrameNumber;
  }
}

TEST_F(FrameResults, TwoElementChainIsInterpolatedNotCompleted) {
  const DetectedElement first({0, 0, 10, 10}, Type::face, 0.9f, 4);
  const DetectedElement second({40, 80, 30, 10}, Type::plate, 0.5f, 8);
  const Results results = build({{first, second}}, 20);
  expectAllFrames(results, 20);
  // Only frames 4 to 8 are covered, so a two-element chain is not extended. Frame 6 sits at weight
  // (6 - 4) / (8 - 4) = 0.5 between the two rectangles, which gives (20, 40, 20, 10).
  EXPECT_EQ(occupied(results), (std::vector<int64_t>{4, 5, 6, 7, 8}));

  const auto& at4 = results.at(4).detectedElements.at(0);
  EXPECT_EQ(at4.rect, first.rect);
  EXPECT_EQ(at4.confidenceRate(), 0.9f);
  EXPECT_EQ(results.at(8).detectedElements.at(0).objectType, Type::plate);  // not unified

  // The frames in between take the first element's type, a confidence of 0 and their own frame
  // index. The end frames keep their detection's own rectangle, confidence and type.
  const std::pair<int64_t, CGRect> interpolated[] = {
      {5, {10, 20, 15, 10}}, {6, {20, 40, 20, 10}}, {7, {30, 60, 25, 10}}};
  for (const auto& [frame, rect] : interpolated) {
    ASSERT_EQ(results.at(frame).detectedElements.size(), 1u);
    const DetectedElement& e = results.at(frame).detectedElements[0];
    EXPECT_EQ(e.rect, rect) << frame;
    EXPECT_EQ(e.objectType, Type::face);
    EXPECT_EQ(e.confidenceRate(), 0.0f);
    EXPECT_EQ(e.frameIndex, frame);
  }
}

TEST_F(FrameResults, LongerChainIsUnifiedExtendedAndFilled) {
  // Detections at frames 10, 12 and 14 move 5 in x per frame. Every frame from 7 to 17 is covered,
  // three past each end, and every element takes the type plate.
  const Results results = build({{element(100, 0, 10, 0.9f, Type::face), element(110, 0, 12, 0.9f, Type::plate),
                                  element(120, 0, 14, 0.9f, Type::face)}},
                                30);
  std::vector<int64_t> expected;
  for (int64_t f = 7; f <= 17; ++f) expected.push_back(f);
  EXPECT_EQ(occupied(results), expected);
  for (int64_t f = 7; f <= 17; ++f) {
    const auto& elements = results.at(f).detectedElements;
    ASSERT_EQ(elements.size(), 1u) << f;
    EXPECT_EQ(elements[0].objectType, Type::plate) << f;
    EXPECT_EQ(elements[0].frameIndex, f);
  }
  EXPECT_DOUBLE_EQ(results.at(11).detectedElements[0].rect.origin.x, 105);
  EXPECT_DOUBLE_EQ(results.at(13).detectedElements[0].rect.origin.x, 115);
  // Past the last detection the motion continues, so frame 17 is at 120 + 3 * 5 = 135. Frames 11
  // and 13 are the midpoints of their neighbours.
  EXPECT_DOUBLE_EQ(results.at(17).detectedElements[0].rect.origin.x, 135);
}

TEST_F(FrameResults, SharedFramesListChainsInOrderAndNothingPastTheEnd) {
  const Results results = build({{element(1, 0, 2), element(1, 0, 4)},
                                 {element(2, 0, 3), element(2, 0, 5)},
                                 {element(3, 0, 5), element(3, 0, 9)}},
                                6);
  expectAllFrames(results, 6);
  const auto xs = [&](int64_t frame) {
    std::vector<double> values;
    for (const auto& e : results.at(frame).detectedElements) values.push_back(e.rect.origin.x);
    return values;
  };
  // Each frame lists chains in the order they were passed in. Frame 5 holds the second chain's end
  // before the third chain's start. Frame 6 holds only the third chain's interpolated element,
  // since the second chain ends at frame 5. The detection at frame 9 lies past frameCount 6 and is
  // not reported.
  EXPECT_EQ(xs(3), (std::vector<double>{1, 2}));
  EXPECT_EQ(xs(4), (std::vector<double>{1, 2}));
  EXPECT_EQ(xs(5), (std::vector<double>{2, 3}));
  EXPECT_EQ(xs(6), (std::vector<double>{3}));
  EXPECT_EQ(results.count(9), 0u);
}

TEST_F(FrameResults, TrackedObjectEndToEnd) {
  // An object moving right on every frame of a 12-frame video: two chains,
  // even and odd frames. They start at frames 0 and 1, so neither is extended;
  // every frame but the first and the last is covered by both.
  VideoHazeonAlgorithm::TrackChains chains;
  for (int64_t frame = 0; frame <= 12; ++frame) algorithm.addToTrackChains(chains, element(2.0 * frame, 0, frame));
  ASSERT_EQ(chains.size(), 2u);
  const Results results = algorithm.buildFrameResults(chains, 12);
  expectAllFrames(results, 12);
  for (int64_t frame = 0; frame <= 12; ++frame) {
    const auto& elements = results.at(frame).detectedElements;
    // Frame 0 holds only the even chain's first detection and frame 12 only its last one; the odd
    // chain spans frames 1 to 11.
    const std::size_t expected = frame == 0 || frame == 12 ? 1 : 2;
    EXPECT_EQ(elements.size(), expected) << frame;
  }
}

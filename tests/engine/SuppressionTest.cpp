// Non-maximum suppression and the making of detected elements.
#include <gtest/gtest.h>

#include <cmath>

#include "Hazeon_SDK/HazeonAlgorithm.hpp"

using hazeon::DetectedElement;
using hazeon::HazeonAlgorithm;
using hazeon::RawDetectionBox;
using platform::CGRect;
using platform::CGSize;

namespace {
// Takes the centre, then width and height, then the score and the face and plate scores, in field
// order, so box(s, 5, 5, 10, 10) spans (0, 0) to (10, 10).
RawDetectionBox box(float score, float cx, float cy, float w, float h, float face = 0.9f, float plate = 0.1f) {
  return {cx, cy, w, h, score, face, plate};
}
}  // namespace

TEST(Suppression, KeepsTheBestOfBoxesOverlappingByTheCoverageRateOrMore) {
  auto algorithm = HazeonAlgorithm::make({});
  // Overlap is intersection over union: a 10 x 3 strip of a gives 30 / 100 = 0.3, a 10 x 2.9 strip
  // gives 0.29, and the 30 and 40 boxes give 625 / 1875, one third. Results come back best score
  // first.
  const auto a = box(0.9f, 5, 5, 10, 10);  // (0, 0, 10, 10)
  struct Case {
    const char* what;
    std::vector<RawDetectionBox> in;
    std::vector<RawDetectionBox> out;
  } cases[] = {
      {"overlap exactly 0.3 removes the weaker", {box(0.8f, 5, 1.5f, 10, 3), a}, {a}},
      {"overlap 0.29 keeps both", {a, box(0.8f, 5, 1.45f, 10, 2.9f)}, {a, box(0.8f, 5, 1.45f, 10, 2.9f)}},
      {"equal scores: the first one stays", {box(0.9f, 5, 5, 10, 9, 0.2f), a}, {box(0.9f, 5, 5, 10, 9, 0.2f)}},
      {"about 0.333 removes the weaker",
       {box(0.8f, 90, 90, 30, 30), box(0.9f, 100, 100, 40, 40)},
       {box(0.9f, 100, 100, 40, 40)}},
      {"a box of zero width neither removes nor is removed",
       {box(0.95f, 5, 5, 0, 10), a, box(0.5f, 5, 5, 0, 4)},
       {box(0.95f, 5, 5, 0, 10), a, box(0.5f, 5, 5, 0, 4)}},
      {"disjoint boxes all stay, best first", {box(0.3f, 100, 100, 10, 10), a}, {a, box(0.3f, 100, 100, 10, 10)}},
      {"empty", {}, {}},
  };
  // The two zero-width boxes meet anything in zero area, and meet each other with a zero union,
  // yet the case expects neither to be dropped.
  for (const auto& c : cases) EXPECT_EQ(algorithm->nonMaximumSuppression(c.in), c.out) << c.what;
}

TEST(SuppressionDeathTest, CoverageRateOutsideZeroToOneStopsTheProcess) {
  const auto a = box(0.9f, 5, 5, 10, 10);
  // NaN must stop the process as well, though both rate < 0 and rate > 1 are false for it.
  for (float rate : {-0.1f, 1.5f, std::nanf("")}) {
    EXPECT_DEATH(HazeonAlgorithm::removeOverlapping(a, {a}, rate), "The coverage rate must be a value between 0 and 1.0");
  }
  // Both bounds are allowed: a box overlaps itself by 1, which reaches either 1.0 or 0.0, so the
  // copy goes in both calls.
  EXPECT_EQ(HazeonAlgorithm::removeOverlapping(a, {a}, 1.0f).size(), 0u);
  EXPECT_EQ(HazeonAlgorithm::removeOverlapping(a, {a}, 0.0f).size(), 0u);
}

TEST(MakeDetectedElements, ScalesEachModelsBoxesBackToTheSource) {
  auto algorithm = HazeonAlgorithm::make({});
  struct Case {
    CGSize source, input;
    double scale;
  } cases[] = {
      {{1000, 800}, {1280, 1280}, 1},      {{1280, 720}, {1280, 1280}, 1},  {{2560, 1440}, {1280, 1280}, 2},
      {{1000, 800}, {640, 640}, 1.5625},   {{3000, 1000}, {1280, 1280}, 2.34375},
  };
  for (const auto& c : cases) {
    // The top-left in input pixels is (80, 40). Every case fits scale = max(1, longer source side
    // / input side), so 3000 / 1280 = 2.34375, while 1000 x 800 into 1280 stays at 1.
    auto elements = algorithm->makeDetectedElements({{c.input, {box(0.9f, 100, 50, 40, 20)}}}, std::nullopt, c.source);
    ASSERT_EQ(elements.size(), 1u);
    EXPECT_EQ(elements[0].rect, CGRect(80 * c.scale, 40 * c.scale, 40 * c.scale, 20 * c.scale))
        << c.source.width << " x " << c.source.height << " from " << c.input.width;
  }
}

TEST(MakeDetectedElements, KindConfidenceFrameIndexAndMerging) {
  auto algorithm = HazeonAlgorithm::make({});
  const CGSize source{600, 400};
  // Both scales are 1, since 600 is below 640. Elements come out by box score (0.8, 0.6, 0.5);
  // each takes its higher-scoring kind, and that kind's score, not the box score, becomes its
  // confidence.
  auto elements = algorithm->makeDetectedElements(
      {{{640, 640}, {box(0.5f, 100, 100, 20, 20, 0.5f, 0.5f), box(0.8f, 300, 300, 20, 20, 0.7f, 0.2f)}},
       // The same object seen by the other model with the same score: the earlier pair's box stays.
       {{1280, 1280}, {box(0.8f, 301, 300, 20, 20, 0.1f, 0.8f), box(0.6f, 500, 100, 20, 20, std::nanf(""), 0.6f)}}},
      42, source);
  // Four boxes give three, since the 301 box overlaps the 300 one by 380 / 420.
  ASSERT_EQ(elements.size(), 3u);
  EXPECT_EQ(elements[0].rect, CGRect(290, 290, 20, 20));
  EXPECT_EQ(elements[0].objectType, DetectedElement::DetectionType::face);
  EXPECT_EQ(elements[0].confidenceRate(), 0.7f);
  EXPECT_EQ(elements[1].objectType, DetectedElement::DetectionType::plate);  // not a number: plate
  EXPECT_EQ(elements[1].confidenceRate(), 0.6f);
  EXPECT_EQ(elements[2].objectType, DetectedElement::DetectionType::plate);  // a tie: plate
  EXPECT_EQ(elements[2].confidenceRate(), 0.5f);
  for (const auto& e : elements) EXPECT_EQ(e.frameIndex, 42);
  EXPECT_FALSE(algorithm->makeDetectedElements({}, std::nullopt, source).size());
}

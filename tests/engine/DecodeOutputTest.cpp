// Decoding a model's output table into the boxes above a threshold.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>

#include "Hazeon_SDK/HazeonAlgorithm.hpp"

using hazeon::HazeonAlgorithm;
using hazeon::RawDetectionBox;

namespace {

// A [1, n, 7] table whose row r has score scores[r] and r in its other values.
platform::MLMultiArray table(const std::vector<float>& scores) {
  std::vector<float> values;
  for (size_t r = 0; r < scores.size(); ++r) {
    float id = static_cast<float>(r);
    values.insert(values.end(), {id, id + 0.5f, 10, 20, scores[r], scores[r], 0.1f});
  }
  return platform::MLMultiArray({1, static_cast<int64_t>(scores.size()), 7}, values);
}

std::vector<int> keptRows(const std::vector<RawDetectionBox>& boxes) {
  std::vector<int> rows;
  for (const auto& b : boxes) rows.push_back(static_cast<int>(b[0]));
  std::sort(rows.begin(), rows.end());
  return rows;
}

}  // namespace

TEST(DecodeOutput, KeepsEveryRowAboveTheThresholdExactlyOnce) {
  auto algorithm = HazeonAlgorithm::make({});
  const float nan = std::nanf("");
  struct Case {
    const char* what;
    std::vector<float> scores;
    std::vector<int> kept;
  } cases[] = {
      {"no rows", {}, {}},
      {"fewer rows than parts", {0.9f, 0.1f, 0.7f}, {0, 2}},
      {"at, just under and just over the threshold", {0.59f, 0.6f, 0.61f, std::nextafter(0.6f, 1.0f)}, {2, 3}},
      {"not a number is not kept", {nan, 0.8f}, {1}},
      {"left-over rows after 8 parts of 2",
       {0.9f, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0.9f, 0.9f, 0.9f, 0, 0.9f, 0.9f},
       {0, 15, 16, 17, 19, 20}},
  };
  for (const auto& c : cases) {
    auto boxes = algorithm->decodeOutput(table(c.scores), 0.6f);
    EXPECT_EQ(keptRows(boxes), c.kept) << c.what;
    for (const auto& b : boxes) {
      const int r = static_cast<int>(b[0]);
      EXPECT_EQ(b, (RawDetectionBox{float(r), r + 0.5f, 10, 20, c.scores[r], c.scores[r], 0.1f})) << c.what;
    }
  }
}

TEST(DecodeOutput, LargeTableKeepsRowOrderWithinEachPart) {
  auto algorithm = HazeonAlgorithm::make({});
  std::mt19937 random(7);
  std::uniform_real_distribution<float> score(0, 1);
  std::vector<float> scores(22403);
  for (auto& s : scores) s = score(random);
  auto boxes = algorithm->decodeOutput(table(scores), 0.2f);

  std::vector<int> expected;
  for (size_t r = 0; r < scores.size(); ++r)
    if (scores[r] > 0.2f) expected.push_back(static_cast<int>(r));
  EXPECT_EQ(keptRows(boxes), expected);
  // Parts follow one another in any order, but each part's rows come ascending:
  // the rows descend only where one part ends and another begins.
  int descents = 0;
  for (size_t i = 1; i < boxes.size(); ++i) descents += boxes[i][0] < boxes[i - 1][0];
  EXPECT_LE(descents, 7);
}

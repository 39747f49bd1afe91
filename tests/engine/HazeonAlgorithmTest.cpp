// The algorithm root, loading single models, and the model wrappers.
#include <gtest/gtest.h>

#include "EngineFixtures.hpp"
#include "Hazeon_SDK/HazeonError.hpp"
#include "Hazeon_SDK/ImageHazeonAlgorithm.hpp"
#include "Hazeon_SDK/VideoHazeonAlgorithm.hpp"

using namespace engine_test;
using hazeon::HazeonAlgorithm;
using hazeon::HazeonError;

namespace {

// Loads `name` from `directory` and returns what the completion received.
std::vector<std::optional<HazeonError::Case>> load(HazeonAlgorithm& algorithm, const fs::path& directory,
                                                   const std::string& name) {
  std::vector<std::optional<HazeonError::Case>> reports;
  algorithm.loadModel(platform::URL(directory.string(), true), name, [&](std::optional<platform::Error> error) {
    reports.push_back(error ? std::optional(error->as<HazeonError>()->kind()) : std::nullopt);
  });
  return reports;
}

}  // namespace

TEST(HazeonAlgorithm, IsMadeWithBothAlgorithmsPointingBack) {
  hazeon::HazeonConfiguration configuration;
  configuration.strongThresholdScore = 0.7f;
  auto algorithm = HazeonAlgorithm::make(configuration);
  EXPECT_FALSE(algorithm->lowResModel());
  EXPECT_FALSE(algorithm->highResModel());
  EXPECT_EQ(algorithm->littleModelSize, (platform::CGSize{640, 640}));
  EXPECT_EQ(algorithm->modelSize, (platform::CGSize{1280, 1280}));
  ASSERT_TRUE(algorithm->configuration);
  EXPECT_EQ(algorithm->configuration->strongThresholdScore, 0.7f);
  ASSERT_TRUE(algorithm->imageAlgorithm && algorithm->videoAlgorithm);
  EXPECT_EQ(algorithm->imageAlgorithm->hazeonAlgorithm.lock(), algorithm);
  EXPECT_EQ(algorithm->videoAlgorithm->hazeonAlgorithm.lock(), algorithm);
  EXPECT_EQ(algorithm->imageAlgorithm->configuration.strongThresholdScore, 0.7f);

  auto image = algorithm->imageAlgorithm;
  algorithm.reset();
  EXPECT_FALSE(image->hazeonAlgorithm.lock());
}

TEST(HazeonAlgorithm, EachNameFillsItsOwnModelAndNothingElse) {
  using Reports = std::vector<std::optional<HazeonError::Case>>;
  const fs::path models = kFixtures / "models";
  auto algorithm = HazeonAlgorithm::make({});
  // A directory without the compiled model, a name of neither model, a model that cannot be opened.
  EXPECT_EQ(load(*algorithm, kFixtures, "Hazeon_640"), Reports{HazeonError::Case::failedToLoadModel});
  EXPECT_EQ(load(*algorithm, models, "Hazeon_320"), Reports{HazeonError::Case::failedToLoadModel});
  EXPECT_EQ(load(*algorithm, models / "bad_graph", "Hazeon_640"), Reports{HazeonError::Case::failedToLoadModel});
  EXPECT_FALSE(algorithm->lowResModel() || algorithm->highResModel());

  EXPECT_EQ(load(*algorithm, models, "Hazeon_640"), Reports{std::nullopt});
  EXPECT_TRUE(algorithm->lowResModel());
  EXPECT_FALSE(algorithm->highResModel());
  EXPECT_EQ(algorithm->lowResModel()->model->inputSize(), 640);
  EXPECT_EQ(algorithm->lowResModel()->model->configuration().computeUnits, platform::MLComputeUnits::cpuAndGPU);
  EXPECT_FALSE(algorithm->lowResModel()->model->configuration().allowLowPrecisionAccumulationOnGPU);

  EXPECT_EQ(load(*algorithm, models, "Hazeon_1280"), Reports{std::nullopt});
  EXPECT_EQ(algorithm->highResModel()->model->inputSize(), 1280);

  std::optional<HazeonError::Case> reported;
  HazeonAlgorithm::reportLoadFailure(HazeonError::incorrectVideo(), [&](std::optional<platform::Error> error) {
    reported = error->as<HazeonError>()->kind();
  });
  EXPECT_EQ(reported, HazeonError::Case::failedToLoadModel);
}

namespace {
// A result that counts how often it is asked for a feature.
struct CountingProvider : platform::MLFeatureProvider {
  mutable int asked = 0;
  std::set<std::string> featureNames() const override { return {"721", "816"}; }
  std::optional<platform::MLFeatureValue> featureValue(const std::string& name) const override {
    ++asked;
    if (name != "816") return std::nullopt;
    return platform::MLFeatureValue(std::make_shared<platform::MLMultiArray>(std::vector<int64_t>{1, 0, 7}, std::vector<float>{}));
  }
};
}  // namespace

TEST(ModelWrappers, InputOffersOnlyImageAndOutputReadsItsTableOnce) {
  hazeon::Hazeon_640Input input(std::make_shared<platform::CVPixelBuffer>(640, 640, platform::kCVPixelFormatType_32ARGB));
  EXPECT_EQ(input.featureNames(), (std::set<std::string>{"image"}));
  ASSERT_TRUE(input.featureValue("image"));
  EXPECT_EQ(input.featureValue("image")->imageBufferValue(), input.image);
  EXPECT_FALSE(input.featureValue("Image"));
  EXPECT_FALSE(input.featureValue("image "));

  auto provider = std::make_shared<CountingProvider>();
  hazeon::Hazeon_1280Output output(provider);
  EXPECT_EQ(output.featureNames(), (std::set<std::string>{"721", "816"}));
  auto first = output._816();
  auto second = output._816();
  ASSERT_TRUE(first);
  EXPECT_EQ(first, second);
  EXPECT_EQ(provider->asked, 1);
  EXPECT_FALSE(output._721());
}

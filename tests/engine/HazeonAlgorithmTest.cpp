// The algorithm root, loading single models, and the model wrappers.
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "EngineFixtures.hpp"
#include "Hazeon_SDK/HazeonError.hpp"
#include "Hazeon_SDK/ImageHazeonAlgorithm.hpp"
#include "Hazeon_SDK/VideoHazeonAlgorithm.hpp"
#include "Hazeon_SDK/models/Hazeon_960.hpp"

using namespace engine_test;
using hazeon::HazeonAlgorithm;
using hazeon::HazeonError;

namespace {

// Loads `name` from `directory` and returns what the completion received.
std::vector<std::optional<HazeonError::Case>> load(HazeonAlgorithm& algorithm, const fs::path& directory,
                                                   const std::string& name) {
  // The test compares this whole vector, so a completion that is never called or is called twice
  // shows up as a mismatch. The completion must run before `loadModel` returns, because `reports`
  // is returned straight after and is captured by reference.
  std::vector<std::optional<HazeonError::Case>> reports;
  algorithm.loadModel(platform::URL(directory.string(), true), name, [&](std::optional<platform::Error> error) {
    // A success is recorded as `nullopt` and a failure as its case, so one vector describes every
    // call.
    reports.push_back(error ? std::optional(error->as<HazeonError>()->kind()) : std::nullopt);
  });
  return reports;
}

}  // namespace

// `make` builds the root together with its image and video algorithms, and each of those points
// back at the root.
TEST(HazeonAlgorithm, IsMadeWithBothAlgorithmsPointingBack) {
  hazeon::HazeonConfiguration configuration;
  configuration.strongThresholdScore = 0.7f;
  auto algorithm = HazeonAlgorithm::make(configuration);
  // Both model slots start empty, while the two sizes already hold their defaults of 640 and 1280.
  EXPECT_FALSE(algorithm->lowResModel());
  EXPECT_FALSE(algorithm->highResModel());
  EXPECT_EQ(algorithm->littleModelSize, (platform::CGSize{640, 640}));
  EXPECT_EQ(algorithm->modelSize, (platform::CGSize{1280, 1280}));
  ASSERT_TRUE(algorithm->configuration);
  EXPECT_EQ(algorithm->configuration->strongThresholdScore, 0.7f);
  ASSERT_TRUE(algorithm->imageAlgorithm && algorithm->videoAlgorithm);
  // The back pointers are weak (`lock()`), so the sub-algorithms do not keep the root alive.
  EXPECT_EQ(algorithm->imageAlgorithm->hazeonAlgorithm.lock(), algorithm);
  EXPECT_EQ(algorithm->videoAlgorithm->hazeonAlgorithm.lock(), algorithm);
  // The image algorithm holds its own configuration value, which must carry the same threshold as
  // the root's.
  EXPECT_EQ(algorithm->imageAlgorithm->configuration.strongThresholdScore, 0.7f);

  auto image = algorithm->imageAlgorithm;
  // `algorithm` is the test's only shared owner of the root. After this reset the image
  // algorithm's weak pointer must come back empty, which proves there is no ownership cycle.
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
  // Failed loads leave both slots empty.
  EXPECT_FALSE(algorithm->lowResModel() || algorithm->highResModel());

  // Each name fills only its own slot. "Hazeon_640" fills the low-resolution slot, runs on CPU and
  // GPU, and has low-precision accumulation turned off.
  EXPECT_EQ(load(*algorithm, models, "Hazeon_640"), Reports{std::nullopt});
  EXPECT_TRUE(algorithm->lowResModel());
  EXPECT_FALSE(algorithm->highResModel());
  EXPECT_EQ(algorithm->lowResModel()->model->inputSize(), 640);
  EXPECT_EQ(algorithm->lowResModel()->model->configuration().computeUnits, platform::MLComputeUnits::cpuAndGPU);
  EXPECT_FALSE(algorithm->lowResModel()->model->configuration().allowLowPrecisionAccumulationOnGPU);

  EXPECT_EQ(load(*algorithm, models, "Hazeon_1280"), Reports{std::nullopt});
  EXPECT_EQ(algorithm->highResModel()->model->inputSize(), 1280);

  // `reportLoadFailure` turns any `HazeonError`, here `incorrectVideo`, into `failedToLoadModel`
  // for the completion.
  std::optional<HazeonError::Case> reported;
  HazeonAlgorithm::reportLoadFailure(HazeonError::incorrectVideo(), [&](std::optional<platform::Error> error) {
    reported = error->as<HazeonError>()->kind();
  });
  EXPECT_EQ(reported, HazeonError::Case::failedToLoadModel);
}

// Detection reads the models on other threads while a load may be filling them
// in: every read sees a model absent or whole, and the reader sees both arrive.
TEST(HazeonAlgorithm, ModelsReadOnAnotherThreadDuringTheirLoadsAreAbsentOrWhole) {
  using Reports = std::vector<std::optional<HazeonError::Case>>;
  auto algorithm = HazeonAlgorithm::make({});
  std::set<int> lowSizes, highSizes;
  // The reader records every input size it sees in each slot. A slot read while half built, or
  // holding the wrong model, would add a size other than 640 or 1280. The loop ends only once both
  // slots are filled, so `join` returns only after both loads succeed.
  std::thread reader([&] {
    for (;;) {
      const auto low = algorithm->lowResModel();
      const auto high = algorithm->highResModel();
      if (low) lowSizes.insert(low->model->inputSize());
      if (high) highSizes.insert(high->model->inputSize());
      if (low && high) return;
      std::this_thread::yield();
    }
  });
  EXPECT_EQ(load(*algorithm, kFixtures / "models", "Hazeon_640"), Reports{std::nullopt});
  EXPECT_EQ(load(*algorithm, kFixtures / "models", "Hazeon_1280"), Reports{std::nullopt});
  reader.join();
  // After `join` the sets are read on this thread with the reader's writes visible.
  EXPECT_EQ(lowSizes, std::set<int>{640});
  EXPECT_EQ(highSizes, std::set<int>{1280});
}

namespace {
// A result that counts how often it is asked for a feature.
struct CountingProvider : platform::MLFeatureProvider {
  // This member is `mutable` because `featureValue` is `const` but must still count each call.
  mutable int asked = 0;
  std::set<std::string> featureNames() const override { return {"721", "816"}; }
  std::optional<platform::MLFeatureValue> featureValue(const std::string& name) const override {
    ++asked;
    // Only "816" yields a value: a multi-array of shape {1, 0, 7}, which has zero rows and no
    // data.
    if (name != "816") return std::nullopt;
    return platform::MLFeatureValue(std::make_shared<platform::MLMultiArray>(std::vector<int64_t>{1, 0, 7}, std::vector<float>{}));
  }
};
}  // namespace

// The input and output of one wrapper set: the input offers only "image", the
// output passes its result through and reads its table once.
template <class Input, class Output>
void checkInputAndOutput(int size) {
  Input input(std::make_shared<platform::CVPixelBuffer>(size, size, platform::kCVPixelFormatType_32ARGB));
  // The input offers exactly one feature, and its name must match exactly, with no case folding or
  // trimming.
  EXPECT_EQ(input.featureNames(), (std::set<std::string>{"image"}));
  ASSERT_TRUE(input.featureValue("image"));
  EXPECT_EQ(input.featureValue("image")->imageBufferValue(), input.image);
  EXPECT_FALSE(input.featureValue("Image"));
  EXPECT_FALSE(input.featureValue("image "));

  auto provider = std::make_shared<CountingProvider>();
  Output output(provider);
  // The output forwards the provider's names and values unchanged.
  EXPECT_EQ(output.featureNames(), (std::set<std::string>{"721", "816"}));
  EXPECT_TRUE(output.featureValue("816"));
  EXPECT_FALSE(output.featureValue("756"));
  // The two `featureValue` calls above have already counted 2. Two calls to `_816` must then raise
  // the count only to 3, because the table is read once and cached.
  const int askedBefore = provider->asked;
  auto first = output._816();
  auto second = output._816();
  ASSERT_TRUE(first);
  EXPECT_EQ(first, second);
  EXPECT_EQ(provider->asked, askedBefore + 1);
  // The provider answers nothing but "816", so the other accessors come back empty.
  EXPECT_FALSE(output._721());
  EXPECT_FALSE(output._756());
  EXPECT_FALSE(output._791());
}

template <class Model>
concept Predicts = requires(const Model& model, const typename Model::Input& input) {
  model.prediction(input, platform::MLPredictionOptions{});
};

TEST(ModelWrappers, InputOffersOnlyImageAndOutputReadsItsTableOnce) {
  {
    // `SCOPED_TRACE` labels each failure with the wrapper size being checked.
    SCOPED_TRACE("640");
    checkInputAndOutput<hazeon::Hazeon_640Input, hazeon::Hazeon_640Output>(640);
  }
  {
    SCOPED_TRACE("1280");
    checkInputAndOutput<hazeon::Hazeon_1280Input, hazeon::Hazeon_1280Output>(1280);
  }
  {
    SCOPED_TRACE("960");
    checkInputAndOutput<hazeon::Hazeon_960Input, hazeon::Hazeon_960Output>(960);
  }
}

// Checked when this file compiles.
TEST(ModelWrappers, EachModelKnowsItsInputSizeAndOnlyTheLoadedOnesPredict) {
  static_assert(hazeon::Hazeon_640::inputSize == 640);
  static_assert(hazeon::Hazeon_1280::inputSize == 1280);
  static_assert(hazeon::Hazeon_960::inputSize == 960);
  static_assert(Predicts<hazeon::Hazeon_640>);
  static_assert(Predicts<hazeon::Hazeon_1280>);
  // The 960 wrapper has size-specific input and output types but no `prediction`, and this is
  // checked at compile time.
  static_assert(!Predicts<hazeon::Hazeon_960>);
}

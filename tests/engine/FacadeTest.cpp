// The facade: loading the model archives of the SDK's bundle, the guards, and
// both forms of the still-image operations.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <mutex>
#include <thread>

#include "EngineFixtures.hpp"
#include "Hazeon_SDK/Hazeon.hpp"
#include "Hazeon_SDK/HazeonError.hpp"
#include "Hazeon_SDK/HazeonInternals.hpp"
#include "Patience.hpp"
#include "platform/core/Bundle.hpp"
#include "platform/dispatch/Dispatch.hpp"
#include "platform/image/PhotoAlbum.hpp"
#include "tests/files/OrdinaryUser.hpp"

using namespace engine_test;
using hazeon::Hazeon;
using hazeon::HazeonError;
using hazeon::ImagePredictionResult;
using Case = HazeonError::Case;

namespace {

// The reports a loadModels completion receives: which error (none for success),
// whether on the main queue, and whether before loadModels returned.
struct Report {
  std::optional<Case> error;
  bool onMainQueue;
  bool duringCall;
};

class LoadReports {
 public:
  Hazeon::LoadCompletion completion() {
    return [this](std::optional<platform::Error> error) {
      std::lock_guard lock(mutex_);
      std::optional<Case> kind;
      if (error) kind = error->as<HazeonError>() ? error->as<HazeonError>()->kind() : Case::incorrectParameter;
      reports_.push_back({kind, platform::isMainQueue(), inCall_});
      changed_.notify_all();
    };
  }
  void calling(bool inCall) {
    std::lock_guard lock(mutex_);
    inCall_ = inCall;
  }
  // Waits (generously) for `n` reports and returns all received so far.
  std::vector<Report> waitFor(size_t n) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, patience::scaled(std::chrono::seconds(60)), [&] { return reports_.size() >= n; });
    return reports_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Report> reports_;
  bool inCall_ = false;
};

std::optional<Case> kindOf(const platform::Error& error) {
  auto* e = error.as<HazeonError>();
  return e ? std::optional<Case>(e->kind()) : std::nullopt;
}

class FacadeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    // Each test extracts into its own application-support directory.
    dataHome_ = fs::path(HAZEON_TEST_WORK_DIR) / ("data-" + std::string(info->name()) + "-" + std::to_string(getpid()));
    fs::remove_all(dataHome_);
    setenv("XDG_DATA_HOME", dataHome_.c_str(), 1);
    unsetenv("XCTestConfigurationFilePath");
    useBundle("good");
    platform::PhotoAlbum::setDirectory(dataHome_ / "album");
  }
  void TearDown() override {
    platform::PhotoAlbum::waitForPendingSaves();
    platform::Bundle::unregisterBundle(platform::Bundle::sdkIdentifier);
    unsetenv("XCTestConfigurationFilePath");
  }
  void useBundle(const std::string& set) {
    platform::Bundle::registerBundle(platform::Bundle::sdkIdentifier, kFixtures / "bundles" / set);
  }
  // Loads and waits for the outcome on the main queue.
  std::vector<Report> load(Hazeon& sdk, LoadReports& reports, size_t expected = 1) {
    reports.calling(true);
    sdk.loadModels(reports.completion());
    reports.calling(false);
    return reports.waitFor(expected);
  }
  fs::path extracted(const std::string& name) const { return dataHome_ / name; }

  fs::path dataHome_;
};

UIImage scene() {
  Picture p(800, 600, kWhite);
  p.fill(96, 64, 128, 96, kRed).fill(400, 320, 160, 48, kBlue);
  return UIImage(p.cgImage());
}

}  // namespace

namespace {
// What a host could reach through the public header: an algorithm, whose
// configuration it could set out of range and so stop the process on an
// internal precondition.
template <class Facade>
concept ExposesItsAlgorithm = requires(const Facade& facade) { facade.hazeonAlgorithm(); };
template <class Facade>
concept ExposesItsState = requires { typename Facade::State; };
template <class Facade>
concept ExposesWhetherLoaded = requires(const Facade& facade) { facade.modelsLoaded(); };
}  // namespace

// Checked when this file compiles.
TEST(FacadeInterface, KeepsItsAlgorithmAndStateToTheSdk) {
  static_assert(!ExposesItsAlgorithm<Hazeon>);
  static_assert(!ExposesItsState<Hazeon>);
  static_assert(!ExposesWhetherLoaded<Hazeon>);
}

TEST_F(FacadeTest, EveryOperationAnswersModelNotLoadedBeforeLoading) {
  Hazeon sdk;
  EXPECT_FALSE(hazeon::HazeonInternals::hazeonAlgorithm(sdk));
  EXPECT_FALSE(hazeon::HazeonInternals::modelsLoaded(sdk));
  const UIImage image = scene();
  EXPECT_EQ(kindOf(sdk.detectObjectsSync(image).error()), Case::modelNotLoaded);
  EXPECT_EQ(kindOf(sdk.anonymizeSync(image, {}).error()), Case::modelNotLoaded);
  std::vector<std::optional<Case>> async;
  sdk.detectObjectsAsync(image, [&](auto r) { async.push_back(kindOf(r.error())); });
  sdk.anonymizeAsync(image, {}, [&](auto r) { async.push_back(kindOf(r.error())); });
  EXPECT_EQ(async, (std::vector<std::optional<Case>>{Case::modelNotLoaded, Case::modelNotLoaded}));
}

TEST_F(FacadeTest, LoadsBothArchivesAndRunsBothFormsOfEachOperation) {
  Hazeon sdk;
  LoadReports reports;
  auto got = load(sdk, reports);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_FALSE(got[0].error);
  EXPECT_TRUE(got[0].onMainQueue);
  EXPECT_FALSE(got[0].duringCall);
  EXPECT_TRUE(hazeon::HazeonInternals::modelsLoaded(sdk));
  for (const char* name : {"Hazeon_640", "Hazeon_1280"}) {
    EXPECT_TRUE(fs::exists(extracted(name) / (std::string(name) + ".mlmodelc") / "model.onnx")) << name;
  }
  auto algorithm = hazeon::HazeonInternals::hazeonAlgorithm(sdk);
  ASSERT_TRUE(algorithm && algorithm->lowResModel() && algorithm->highResModel());

  const UIImage image = scene();
  auto detected = sdk.detectObjectsSync(image);
  ASSERT_TRUE(detected.isSuccess()) << detected.error().localizedDescription();
  ASSERT_EQ(detected.value().detectedElements.size(), 2u);
  EXPECT_EQ(detected.value().detectedElements[0].rect, CGRect(96, 64, 128, 96));
  EXPECT_EQ(detected.value().detectedElements[1].rect, CGRect(400, 320, 160, 48));

  std::optional<platform::Result<ImagePredictionResult>> asyncDetected;
  sdk.detectObjectsAsync(image, [&](auto r) { asyncDetected = std::move(r); });
  ASSERT_TRUE(asyncDetected && asyncDetected->isSuccess());  // called back before returning
  EXPECT_EQ(asyncDetected->value().detectedElements.size(), 2u);

  auto blurred = sdk.anonymizeSync(image, detected.value());
  ASSERT_TRUE(blurred.isSuccess());
  std::optional<platform::Result<UIImage>> asyncBlurred;
  sdk.anonymizeAsync(image, detected.value(), [&](auto r) { asyncBlurred = std::move(r); });
  ASSERT_TRUE(asyncBlurred && asyncBlurred->isSuccess());
  // Both forms give the same picture: the red at the left end of the face's
  // oval is blended with the white beside it; a corner of the picture is untouched.
  for (const UIImage* out : {&blurred.value(), &asyncBlurred->value()}) {
    EXPECT_EQ(out->size(), image.size());
    EXPECT_GT(out->cgImage()->pixel(98, 112)[1], 0) << "the face was not blurred";
    EXPECT_EQ(out->cgImage()->pixel(790, 10)[1], 255);
  }
  EXPECT_EQ(0, std::memcmp(blurred.value().cgImage()->data(), asyncBlurred->value().cgImage()->data(),
                           size_t(800) * 600 * 4));
}

TEST_F(FacadeTest, BlockingImageOperationsWorkOnTheMainQueue) {
  Hazeon sdk;
  LoadReports reports;
  ASSERT_FALSE(load(sdk, reports).at(0).error);
  std::optional<platform::Result<ImagePredictionResult>> result;
  bool onMain = false;
  platform::DispatchQueue::main().sync([&] {
    onMain = platform::isMainQueue();
    result = sdk.detectObjectsSync(scene());
  });
  EXPECT_TRUE(onMain);
  ASSERT_TRUE(result && result->isSuccess());
  EXPECT_EQ(result->value().detectedElements.size(), 2u);
}

TEST_F(FacadeTest, ARepeatedLoadReportsModelAlreadyLoadedAtOnceThenReloads) {
  Hazeon sdk;
  LoadReports first;
  ASSERT_FALSE(load(sdk, first).at(0).error);
  auto firstAlgorithm = hazeon::HazeonInternals::hazeonAlgorithm(sdk);

  // Leftovers in the extraction directory go before the archive is extracted again.
  std::ofstream(extracted("Hazeon_640") / "stale.txt") << "old";

  // An operation started between the at-once report and the end of the reload
  // finds no models in the new algorithm.
  std::optional<Case> duringReload;
  LoadReports second;
  auto completion = second.completion();
  second.calling(true);
  sdk.loadModels([&](std::optional<platform::Error> error) {
    if (!duringReload) duringReload = kindOf(sdk.detectObjectsSync(scene()).error());
    completion(error);
  });
  second.calling(false);
  auto got = second.waitFor(2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].error, Case::modelAlreadyLoaded);
  EXPECT_TRUE(got[0].duringCall);
  EXPECT_FALSE(got[0].onMainQueue);
  EXPECT_FALSE(got[1].error);
  EXPECT_TRUE(got[1].onMainQueue);
  EXPECT_EQ(duringReload, Case::modelNotLoaded);

  EXPECT_NE(hazeon::HazeonInternals::hazeonAlgorithm(sdk), firstAlgorithm);
  EXPECT_FALSE(fs::exists(extracted("Hazeon_640") / "stale.txt"));
  EXPECT_TRUE(sdk.detectObjectsSync(scene()).isSuccess());
}

TEST_F(FacadeTest, AFailedModelLoadIsReportedAndKeepsTheGuardsClosed) {
  struct Scenario {
    const char* bundle;
    bool lowResLoaded, highResLoaded;
  } scenarios[] = {
      {"missing_640", false, true},    // no archive in the bundle
      {"corrupt_640", false, true},    // an archive cut short
      {"no_model_1280", true, false},  // an archive without the compiled model
  };
  for (const auto& s : scenarios) {
    SCOPED_TRACE(s.bundle);
    useBundle(s.bundle);
    Hazeon sdk;
    LoadReports reports;
    auto got = load(sdk, reports);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].error, Case::failedToLoadModel);
    EXPECT_TRUE(got[0].onMainQueue);
    auto algorithm = hazeon::HazeonInternals::hazeonAlgorithm(sdk);
    EXPECT_EQ(bool(algorithm->lowResModel()), s.lowResLoaded);
    EXPECT_EQ(bool(algorithm->highResModel()), s.highResLoaded);
    EXPECT_TRUE(hazeon::HazeonInternals::modelsLoaded(sdk));
    EXPECT_EQ(kindOf(sdk.detectObjectsSync(scene()).error()), Case::modelNotLoaded);
    EXPECT_EQ(kindOf(sdk.anonymizeSync(scene(), {}).error()), Case::modelNotLoaded);
  }
  EXPECT_TRUE(fs::exists(extracted("Hazeon_1280") / "Hazeon_1280" / "readme.txt"));

  // Without the SDK's bundle nothing can be found.
  platform::Bundle::unregisterBundle(platform::Bundle::sdkIdentifier);
  Hazeon sdk;
  LoadReports reports;
  EXPECT_EQ(load(sdk, reports).at(0).error, Case::failedToLoadModel);
}

TEST_F(FacadeTest, TestModeLoadsOnTheCallingThreadAndStillReportsOnTheMainQueue) {
  setenv("XCTestConfigurationFilePath", "", 1);
  Hazeon sdk;
  LoadReports reports;
  reports.calling(true);
  sdk.loadModels(reports.completion());
  reports.calling(false);
  // Both models are there as soon as the call returns.
  auto algorithm = hazeon::HazeonInternals::hazeonAlgorithm(sdk);
  EXPECT_TRUE(algorithm->lowResModel() && algorithm->highResModel());
  auto got = reports.waitFor(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_FALSE(got[0].error);
  EXPECT_TRUE(got[0].onMainQueue);
}

TEST_F(FacadeTest, LoadsWithoutACompletionAndOutlivesAReleasedFacade) {
  {
    Hazeon sdk;
    sdk.loadModels();
    for (int i = 0; i < 600 * patience::kSlowdown && !(hazeon::HazeonInternals::hazeonAlgorithm(sdk)->lowResModel() && hazeon::HazeonInternals::hazeonAlgorithm(sdk)->highResModel()); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(sdk.detectObjectsSync(scene()).isSuccess());
  }
  // Released at once: its loads finish and report all the same.
  LoadReports reports;
  {
    Hazeon sdk;
    sdk.loadModels(reports.completion());
  }
  auto got = reports.waitFor(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_FALSE(got[0].error);
}

namespace {
// Whether another holder could take the lock on `file` right now: a lock of
// our own would hold it from a different open file.
bool lockIsFree(const fs::path& file) {
  int fd = ::open(file.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return true;
  bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
  ::close(fd);
  return free;
}
}  // namespace

// A host may end its process inside the completion: by then nothing of either
// load may still be running, holding a lock or about to release one.
TEST_F(FacadeTest, NothingOfALoadOutlivesItsCompletion) {
  for (const char* set : {"good", "missing_640", "corrupt_640"}) {
    SCOPED_TRACE(set);
    useBundle(set);
    int held = 0;
    for (int round = 0; round < 100; ++round) {
      Hazeon sdk;
      std::mutex mutex;
      std::condition_variable done;
      bool called = false;
      sdk.loadModels([&](std::optional<platform::Error>) {
        bool free = lockIsFree(extracted("Hazeon_640.lock")) && lockIsFree(extracted("Hazeon_1280.lock"));
        std::lock_guard lock(mutex);
        held += free ? 0 : 1;
        called = true;
        done.notify_all();
      });
      std::unique_lock lock(mutex);
      ASSERT_TRUE(done.wait_for(lock, patience::scaled(std::chrono::seconds(60)), [&] { return called; }));
    }
    EXPECT_EQ(held, 0) << set << ": completions that ran while a load still held its lock";
  }
}

// Archives may make the model folders read-only (Info-ZIP extracts them so).
// For their owner, who is not root, each later load must still find the
// earlier unpacked copy gone, and load from a fresh one with the same modes.
TEST_F(FacadeTest, ReloadsOverAnEarlierCopyWhoseFoldersTheArchiveMadeReadOnly) {
  useBundle("read_only_folders");
  fs::create_directories(dataHome_);
  const fs::path folder = extracted("Hazeon_640") / "Hazeon_640.mlmodelc";
  std::string why;
  auto answer = ordinary_user::asOrdinaryUser(
      [&] {
        // Loads on this thread, so the child needs no queue of its parent.
        setenv("XCTestConfigurationFilePath", "", 1);
        std::string rounds;
        Hazeon sdk;
        for (int round = 1; round <= 3; ++round) {
          if (round > 1) {
            // Something of the earlier copy that the archive does not hold.
            fs::permissions(folder, fs::perms::owner_write, fs::perm_options::add);
            std::ofstream(folder / "stale.txt") << "old";
            fs::permissions(folder, fs::perms(0555));
          }
          sdk.loadModels();
          auto algorithm = hazeon::HazeonInternals::hazeonAlgorithm(sdk);
          rounds += "load " + std::to_string(round) + ":";
          rounds += algorithm->lowResModel() ? " 640" : " no 640";
          rounds += algorithm->highResModel() ? " 1280" : " no 1280";
          rounds += fs::exists(folder / "stale.txt") ? " stale" : "";
          rounds += " " + ordinary_user::modeText(folder) + "; ";
        }
        return rounds;
      },
      dataHome_, why);
  if (!answer) GTEST_SKIP() << why;
  EXPECT_EQ(*answer, "load 1: 640 1280 555; load 2: 640 1280 555; load 3: 640 1280 555; ");
  // Whoever runs the tests next may be no root either.
  ordinary_user::unlockTree(dataHome_);
}

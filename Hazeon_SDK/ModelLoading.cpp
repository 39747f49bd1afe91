// Loading the two models from the archives of the SDK's bundle.
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "Hazeon_SDK/Hazeon.hpp"
#include "Hazeon_SDK/HazeonAlgorithm.hpp"
#include "Hazeon_SDK/HazeonInternals.hpp"
#include "platform/core/Bundle.hpp"
#include "platform/core/ProcessInfo.hpp"
#include "platform/dispatch/Dispatch.hpp"
#include "platform/files/FileLock.hpp"
#include "platform/files/FileManager.hpp"
#include "zip/Unzip.hpp"

namespace hazeon {

namespace {

const char* const kModelNames[] = {"Hazeon_640", "Hazeon_1280"};

// The errors of one loadModels call, appended by both loads.
struct LoadErrors {
  std::mutex mutex;
  std::vector<platform::Error> errors;
};

// Loads of the same model, from any facade of this process, use the same
// extraction directory: they take turns, each from deleting the directory to
// having read the model.
std::mutex& extractionLock(const std::string& name) {
  static std::mutex guard;
  static std::map<std::string, std::mutex> locks;
  std::lock_guard lock(guard);
  return locks[name];
}

void extractModelArchive(const std::string& name, const std::function<void(const platform::URL&)>& onSuccess,
                         const std::function<void(const platform::Error&)>& onFailure) {
  auto bundle = platform::Bundle::withIdentifier(platform::Bundle::sdkIdentifier);
  if (!bundle) return onFailure(HazeonError::failedToLoadModel());
  auto archive = bundle->url(name, "zip");
  if (!archive) return onFailure(HazeonError::failedToLoadModel());
  auto& fileManager = platform::FileManager::defaultManager();
  std::optional<platform::URL> destination;
  std::optional<platform::URL> lockFile;
  try {
    platform::URL applicationSupport = fileManager.applicationSupportDirectory(true);
    destination = applicationSupport.appendingPathComponent(name, true);
    lockFile = applicationSupport.appendingPathComponent(name + ".lock", false);
  } catch (...) {
    return onFailure(HazeonError::failedToLoadModel());
  }
  // Other processes of the user (a host application, a batch job) extract into
  // the same directory: the turn is theirs as well, until the model has been
  // read in onSuccess.
  auto turn = platform::FileLock::acquire(*lockFile);
  if (!turn) return onFailure(HazeonError::failedToLoadModel());
  try {
    // The copy is the SDK's own, but its folders have the modes the archive
    // gives them: a read-only one would keep the earlier files, which the
    // extraction would then meet.
    fileManager.removeItemMakingFoldersWritable(*destination);
  } catch (...) {
    // Nothing there, or nothing that could be removed: the extraction decides.
  }
  try {
    zip::unzipItem(fileManager, platform::URL(archive->string()), *destination, false, nullptr, std::nullopt);
  } catch (...) {
    // What was extracted before the failure stays on disk.
    return onFailure(HazeonError::failedToLoadModel());
  }
  onSuccess(*destination);
}

// One model's load, on a worker thread (or on the caller's in test mode). The
// group is left as the very last step, once the locks are released and the
// facade's state and the algorithm are let go: a host may end its process
// inside the completion, and nothing of the load may still be running then.
void loadModelWorkItem(std::shared_ptr<HazeonState> state, const std::string& name,
                       std::shared_ptr<LoadErrors> errors, const platform::DispatchGroup& group) {
  std::optional<platform::Error> outcome;
  {
    // The algorithm current when the load starts, which a later call may have replaced.
    std::shared_ptr<HazeonAlgorithm> algorithm = std::exchange(state, nullptr)->current();
    auto completion = [&](std::optional<platform::Error> error) { outcome = std::move(error); };
    std::lock_guard turn(extractionLock(name));
    extractModelArchive(
        name, [&](const platform::URL& directory) { algorithm->loadModel(directory, name, completion); },
        [&](const platform::Error& error) { HazeonAlgorithm::reportLoadFailure(error, completion); });
  }
  if (outcome) {
    std::lock_guard lock(errors->mutex);
    errors->errors.push_back(*outcome);
  }
  errors.reset();
  group.leave();
}

}  // namespace

void Hazeon::loadModels(LoadCompletion completion) {
  state_->replace(HazeonAlgorithm::make(HazeonConfiguration{}));
  platform::DispatchGroup group;
  group.enter();
  group.enter();
  auto errors = std::make_shared<LoadErrors>();
  if (modelsLoaded_ && completion) completion(HazeonError::modelAlreadyLoaded());
  modelsLoaded_ = true;

  auto environment = platform::ProcessInfo::processInfo().environment();
  if (environment.count("XCTestConfigurationFilePath")) {
    for (const char* name : kModelNames) loadModelWorkItem(state_, name, errors, group);
  } else {
    for (const char* name : kModelNames) {
      platform::DispatchQueue::global(platform::DispatchQoS::default_).async(
          [state = state_, name = std::string(name), errors, group]() mutable {
            loadModelWorkItem(std::move(state), name, std::move(errors), group);
          });
    }
  }
  // notifyLoadCompletion: the first error, or none.
  group.notify(platform::DispatchQueue::main(), [completion, errors] {
    if (!completion) return;
    std::optional<platform::Error> first;
    {
      std::lock_guard lock(errors->mutex);
      if (!errors->errors.empty()) first = errors->errors.front();
    }
    completion(first);
  });
}

}  // namespace hazeon

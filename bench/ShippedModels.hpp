#pragma once
// The models resources/ ships, unpacked into `directory` and loaded into a new
// algorithm, as model loading does, for benchmarks that drive the algorithm
// directly.

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

#include "Hazeon_SDK/HazeonAlgorithm.hpp"
#include "platform/FileManager.hpp"
#include "zip/Unzip.hpp"

namespace bench {

inline std::shared_ptr<hazeon::HazeonAlgorithm> loadShippedModels(const std::filesystem::path& directory) {
  auto algorithm = hazeon::HazeonAlgorithm::make({});
  for (const char* name : {"Hazeon_640", "Hazeon_1280"}) {
    platform::URL archive(std::string(HAZEON_SOURCE_DIR) + "/resources/" + name + ".zip");
    platform::URL destination((directory / name).string(), true);
    zip::unzipItem(platform::FileManager::defaultManager(), archive, destination);
    algorithm->loadModel(destination, name, [](std::optional<platform::Error> error) {
      if (error) throw std::runtime_error(error->localizedDescription());
    });
  }
  return algorithm;
}

}  // namespace bench

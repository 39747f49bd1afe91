#pragma once
// The models resources/ ships, unpacked into `directory` and loaded into a new
// algorithm, as model loading does, for benchmarks that drive the algorithm
// directly.

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <random>
#include <string>
#include <vector>

#include "Hazeon_SDK/HazeonAlgorithm.hpp"
#include "platform/files/FileManager.hpp"
#include "platform/ml/MLModel.hpp"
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

// A model input of smooth shapes with noise, so that the network sees texture
// rather than a flat field.
inline platform::MLDictionaryFeatureProvider photographLikeInput(int size) {
  std::vector<uint8_t> rgba(static_cast<size_t>(size) * size * 4);
  std::mt19937 random(7);
  std::uniform_int_distribution<int> noise(-20, 20);
  for (int y = 0; y < size; ++y) {
    for (int x = 0; x < size; ++x) {
      uint8_t* p = &rgba[(static_cast<size_t>(y) * size + x) * 4];
      const double wave = 0.5 + 0.5 * std::sin(x * 0.05) * std::cos(y * 0.03);
      for (int c = 0; c < 3; ++c) p[c] = static_cast<uint8_t>(std::clamp(int(wave * 200) + 30 * c + noise(random), 0, 255));
      p[3] = 255;
    }
  }
  auto value = platform::MLFeatureValue::image(rgba.data(), size, size, static_cast<size_t>(size) * 4, size, size,
                                               platform::kCVPixelFormatType_32ARGB);
  return platform::MLDictionaryFeatureProvider({{"image", value}});
}

}  // namespace bench

// hazeon detect IMAGE: prints the faces and number plates found in a photo as
// a JSON array, in image points from the top-left corner.
#include <charconv>
#include <iostream>

#include <nlohmann/json.hpp>

#include "Command.hpp"
#include "Session.hpp"

namespace hazeon_cli {
namespace {

// A value computed in 32-bit floats as the shortest decimal that reads back as
// it (0.9, not 0.8999999761581421).
double shortest(float value) {
  char text[32];
  auto end = std::to_chars(text, text + sizeof text, value).ptr;
  return std::stod(std::string(text, end));
}

int runDetect(const std::string& imagePath) {
  auto image = readImage(imagePath);
  if (!image) return 1;
  hazeon::Hazeon sdk;
  auto detected = loadAndDetect(sdk, *image);
  if (!detected) return 1;
  auto found = nlohmann::ordered_json::array();
  for (const auto& element : detected->detectedElements) {
    const auto rect = element.rect.standardized();
    found.push_back({{"x", shortest(float(rect.origin.x))},
                     {"y", shortest(float(rect.origin.y))},
                     {"width", shortest(float(rect.size.width))},
                     {"height", shortest(float(rect.size.height))},
                     {"type", element.objectType == hazeon::DetectedElement::DetectionType::face ? "face" : "plate"},
                     {"confidence", shortest(element.confidenceRate())}});
  }
  std::cout << found.dump(2) << std::endl;
  return 0;
}

const CommandRegistration registration{Command{[](CLI::App& app) {
  auto* sub = app.add_subcommand("detect", "Print the faces and number plates found in a photo as JSON");
  auto image = std::make_shared<std::string>();
  sub->add_option("IMAGE", *image, "JPEG or PNG photo")->required();
  auto models = addModelArchivesOption(*sub);
  return std::function<int()>([image, models] {
    useModelArchives(*models);
    return runDetect(*image);
  });
}}};

}  // namespace
}  // namespace hazeon_cli

// hazeon detect IMAGE: prints the faces and number plates found in a photo as
// a JSON array, in image points from the top-left corner.
#include "Command.hpp"
#include "Session.hpp"

namespace hazeon_cli {
namespace {

int runDetect(const std::string& imagePath) {
  keepStandardStreamsForTheProgram();
  auto image = readImage(imagePath);
  if (!image) return 1;
  hazeon::Hazeon sdk;
  auto detected = loadAndDetect(sdk, *image, imagePath);
  if (!detected) return 1;
  return printJson(elementsJson(detected->detectedElements)) ? 0 : 1;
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

// hazeon anonymize IMAGE OUT: blurs the faces and number plates of a photo and
// writes it upright, as JPEG or PNG by OUT's extension.
#include <algorithm>
#include <filesystem>

#include "Command.hpp"
#include "Session.hpp"
#include "platform/PhotoAlbum.hpp"

namespace hazeon_cli {
namespace {

bool writableExtension(const std::string& path) {
  std::string ext = std::filesystem::path(path).extension().string();
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  return ext == ".jpg" || ext == ".jpeg" || ext == ".png";
}

int runAnonymize(const std::string& imagePath, const std::string& outputPath) {
  if (!writableExtension(outputPath)) {
    reportError("cannot write '" + outputPath + "': the name must end in .jpg, .jpeg or .png");
    return 2;
  }
  auto image = readImage(imagePath);
  if (!image) return 1;
  hazeon::Hazeon sdk;
  auto detected = loadAndDetect(sdk, *image);
  if (!detected) return 1;
  auto blurred = sdk.anonymizeSync(*image, *detected);
  // The SDK keeps a copy of each blur mask in the photo album; let it finish.
  platform::PhotoAlbum::waitForPendingSaves();
  if (!blurred) {
    reportError("blurring failed: " + blurred.error().localizedDescription());
    return 1;
  }
  if (!blurred.value().write(outputPath)) {
    reportError("cannot write '" + outputPath + "'");
    return 1;
  }
  return 0;
}

const CommandRegistration registration{Command{[](CLI::App& app) {
  auto* sub = app.add_subcommand("anonymize", "Blur the faces and number plates of a photo");
  auto paths = std::make_shared<std::pair<std::string, std::string>>();
  sub->add_option("IMAGE", paths->first, "JPEG or PNG photo")->required();
  sub->add_option("OUT", paths->second, "where to write the blurred photo (.jpg, .jpeg or .png)")->required();
  auto models = addModelArchivesOption(*sub);
  return std::function<int()>([paths, models] {
    useModelArchives(*models);
    return runAnonymize(paths->first, paths->second);
  });
}}};

}  // namespace
}  // namespace hazeon_cli

// hazeon anonymize IMAGE OUT: blurs the faces and number plates of a photo and
// writes it upright, as JPEG or PNG by OUT's extension. With --result, blurs
// what a (checked and edited) result of `hazeon detect` lists instead of
// detecting.
#include <stdlib.h>

#include <filesystem>

#include "Command.hpp"
#include "Files.hpp"
#include "ResultFile.hpp"
#include "Session.hpp"
#include "platform/image/PhotoAlbum.hpp"

namespace hazeon_cli {
namespace {

namespace fs = std::filesystem;

struct Options {
  std::string image, output, result, maskDir;
  std::shared_ptr<std::string> models;
};

// The SDK saves each blur mask into the photo album, whose folder the host
// chooses: the one the user asked to keep them in, else a temporary folder
// removed (once the saves have finished) when the command ends.
class MaskFolder {
 public:
  explicit MaskFolder(const std::string& keepIn) {
    if (!keepIn.empty()) {
      platform::PhotoAlbum::setDirectory(keepIn);
      return;
    }
    std::error_code ec;
    std::string pattern = (fs::temp_directory_path(ec) / "hazeon-masks-XXXXXX").string();
    // Without a temporary folder the album is switched off: the masks would be removed anyway.
    if (!ec && ::mkdtemp(pattern.data())) temporary_ = pattern;
    platform::PhotoAlbum::setDirectory(temporary_);
  }
  ~MaskFolder() {
    platform::PhotoAlbum::waitForPendingSaves();
    std::error_code ec;
    if (!temporary_.empty()) fs::remove_all(temporary_, ec);
  }
  MaskFolder(const MaskFolder&) = delete;
  MaskFolder& operator=(const MaskFolder&) = delete;

 private:
  fs::path temporary_;
};

std::optional<std::vector<std::uint8_t>> encoded(const platform::UIImage& image, const std::string& path) {
  return lowercaseExtension(path) == ".png" ? image.pngData() : image.jpegData(0.92);
}

int runAnonymize(const Options& options) {
  if (auto problem = inputProblem(options.image)) {
    reportError("cannot read '" + options.image + "': " + *problem);
    return 1;
  }
  fs::path target;
  if (auto problem = outputProblem(options.image, options.output, {".jpg", ".jpeg", ".png"}, target)) {
    reportError("cannot write '" + options.output + "': " + *problem);
    return 1;
  }
  if (!options.maskDir.empty()) {
    std::error_code ec;
    fs::create_directories(options.maskDir, ec);
    if (auto problem = folderProblem(options.maskDir)) {
      reportError("cannot keep the masks in '" + options.maskDir + "': " + *problem);
      return 1;
    }
  }
  std::optional<hazeon::ImagePredictionResult> edited;
  if (!options.result.empty() && !(edited = readImageResult(options.result))) return 1;
  keepStandardStreamsForTheProgram();
  auto image = readImage(options.image);
  if (!image) return 1;

  useModelArchives(*options.models);
  MaskFolder masks(options.maskDir);
  hazeon::Hazeon sdk;
  if (!loadModels(sdk)) return 1;
  auto detected = edited ? edited : detect(sdk, *image, options.image);
  if (!detected) return 1;
  auto blurred = sdk.anonymizeSync(*image, *detected);
  if (!blurred) {
    reportError("cannot blur '" + options.image + "': " + blurred.error().localizedDescription());
    return 1;
  }
  auto bytes = encoded(blurred.value(), options.output);
  if (!bytes) {
    reportError("cannot write '" + options.output + "': the blurred photo cannot be encoded");
    return 1;
  }
  if (auto problem = writeReplacing(target, *bytes)) {
    reportError("cannot write '" + options.output + "': " + *problem);
    return 1;
  }
  return 0;
}

const CommandRegistration registration{Command{[](CLI::App& app) {
  auto* sub = app.add_subcommand("anonymize", "Blur the faces and number plates of a photo");
  auto options = std::make_shared<Options>();
  sub->add_option("IMAGE", options->image, "JPEG or PNG photo")->required();
  sub->add_option("OUT", options->output, "where to write the blurred photo (.jpg, .jpeg or .png)")->required();
  sub->add_option("--result", options->result,
                  "blur the elements listed in FILE, the JSON that `hazeon detect` prints (checked and edited), "
                  "instead of detecting them")
      ->type_name("FILE");
  sub->add_option("--mask-dir", options->maskDir,
                  "keep the blur mask that the SDK saves for each photo in DIR (default: a temporary folder, "
                  "removed when the program ends)")
      ->type_name("DIR");
  options->models = addModelArchivesOption(*sub);
  return std::function<int()>([options] { return runAnonymize(*options); });
}}};

}  // namespace
}  // namespace hazeon_cli

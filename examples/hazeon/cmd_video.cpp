// hazeon detect-video VIDEO: prints every frame's faces and number plates as
// JSON. hazeon anonymize-video VIDEO OUT.mp4: detects, then writes the blurred
// copy to OUT.mp4. Both call the SDK's blocking forms from this thread while
// the SDK works on its main queue.
#include <filesystem>
#include <iostream>

#include <nlohmann/json.hpp>

#include "Command.hpp"
#include "Session.hpp"

namespace hazeon_cli {
namespace {

std::optional<hazeon::VideoPredictionResult> loadAndDetectVideo(hazeon::Hazeon& sdk, const std::string& path) {
  if (!loadModels(sdk)) return std::nullopt;
  auto detected = sdk.detectObjectsSync(platform::URL(std::filesystem::absolute(path).string()));
  if (!detected) {
    reportError(detected.error().localizedDescription());
    return std::nullopt;
  }
  return detected.value();
}

int runDetectVideo(const std::string& videoPath) {
  hazeon::Hazeon sdk;
  auto detected = loadAndDetectVideo(sdk, videoPath);
  if (!detected) return 1;
  auto frames = nlohmann::ordered_json::object();
  for (const auto& [index, frame] : detected->frameResultDict) {
    frames[std::to_string(index)] = elementsJson(frame.detectedElements);
  }
  nlohmann::ordered_json out = {{"frameNumber", detected->frameNumber()}, {"frames", std::move(frames)}};
  std::cout << out.dump(2) << std::endl;
  return 0;
}

int runAnonymizeVideo(const std::string& videoPath, const std::string& outPath) {
  hazeon::Hazeon sdk;
  auto detected = loadAndDetectVideo(sdk, videoPath);
  if (!detected) return 1;
  auto written = sdk.anonymizeSync(platform::URL(std::filesystem::absolute(videoPath).string()), *detected);
  if (!written) {
    reportError(written.error().localizedDescription());
    return 1;
  }
  // The SDK leaves its file in the temporary directory, which may be on
  // another file system: copy when a rename cannot move it.
  std::error_code error;
  std::filesystem::rename(written.value().path(), outPath, error);
  if (error) {
    std::filesystem::copy_file(written.value().path(), outPath, std::filesystem::copy_options::overwrite_existing, error);
    if (error) {
      reportError(outPath + ": " + error.message());
      return 1;
    }
    std::filesystem::remove(written.value().path(), error);
  }
  return 0;
}

const CommandRegistration detectRegistration{Command{[](CLI::App& app) {
  auto* sub = app.add_subcommand("detect-video", "Print every frame's faces and number plates in a video as JSON");
  auto video = std::make_shared<std::string>();
  sub->add_option("VIDEO", *video, "MPEG-4 or other video file")->required();
  auto models = addModelArchivesOption(*sub);
  return std::function<int()>([video, models] {
    useModelArchives(*models);
    return runDetectVideo(*video);
  });
}}};

const CommandRegistration anonymizeRegistration{Command{[](CLI::App& app) {
  auto* sub = app.add_subcommand("anonymize-video", "Write a copy of a video with faces and number plates blurred");
  auto video = std::make_shared<std::string>();
  auto out = std::make_shared<std::string>();
  sub->add_option("VIDEO", *video, "video file")->required();
  sub->add_option("OUT", *out, "the blurred copy (MPEG-4)")->required();
  auto models = addModelArchivesOption(*sub);
  return std::function<int()>([video, out, models] {
    useModelArchives(*models);
    return runAnonymizeVideo(*video, *out);
  });
}}};

}  // namespace
}  // namespace hazeon_cli

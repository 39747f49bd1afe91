// hazeon detect-video VIDEO: prints every frame's faces and number plates as
// JSON. hazeon anonymize-video VIDEO OUT.mp4: detects (or, with --result,
// takes a checked and edited result of detect-video), then writes the blurred
// copy to OUT.mp4. Both call the SDK's blocking forms from this thread while
// the SDK works on its main queue.
#include <filesystem>

#include <nlohmann/json.hpp>

#include "Command.hpp"
#include "Files.hpp"
#include "ResultFile.hpp"
#include "Session.hpp"

namespace hazeon_cli {
namespace {

// Made absolute against the working directory, so a relative VIDEO path reaches the SDK as a full
// file path.
platform::URL videoUrl(const std::string& path) { return platform::URL(std::filesystem::absolute(path).string()); }

// Runs detection with the blocking form; on failure it prints one line with the path and the SDK's
// description and returns none, leaving the caller only to exit with 1.
std::optional<hazeon::VideoPredictionResult> detectVideo(hazeon::Hazeon& sdk, const std::string& path) {
  auto detected = sdk.detectObjectsSync(videoUrl(path));
  if (!detected) {
    reportError("cannot detect in '" + path + "': " + detected.error().localizedDescription());
    return std::nullopt;
  }
  return detected.value();
}

bool readable(const std::string& videoPath) {
  if (auto problem = inputProblem(videoPath)) {
    reportError("cannot read '" + videoPath + "': " + *problem);
    return false;
  }
  return true;
}

int runDetectVideo(const std::string& videoPath) {
  // The path is judged before the streams are kept: from then on, a path through the program's own
  // descriptors (/dev/stdout) would lead elsewhere.
  if (!readable(videoPath)) return 1;
  keepStandardStreamsForTheProgram();
  hazeon::Hazeon sdk;
  if (!loadModels(sdk)) return 1;
  auto detected = detectVideo(sdk, videoPath);
  if (!detected) return 1;
  // JSON object keys are strings, so frame 3 is written under "3". The result looks like
  // {"frameNumber": N, "frames": {"3": [...]}}, the shape readVideoResult reads back.
  auto frames = nlohmann::ordered_json::object();
  for (const auto& [index, frame] : detected->frameResultDict) {
    frames[std::to_string(index)] = elementsJson(frame.detectedElements);
  }
  return printJson({{"frameNumber", detected->frameNumber()}, {"frames", std::move(frames)}}) ? 0 : 1;
}

int runAnonymizeVideo(const std::string& videoPath, const std::string& outPath, const std::string& resultPath) {
  if (!readable(videoPath)) return 1;
  // The SDK writes MPEG-4 whatever the name says.
  std::filesystem::path target;
  // Judged against the input path too, and before the streams are kept. target receives where the
  // copy will finally be written.
  if (auto problem = outputProblem(videoPath, outPath, {".mp4", ".m4v", ".mov"}, target)) {
    reportError("cannot write '" + outPath + "': " + *problem);
    return 1;
  }
  std::optional<hazeon::VideoPredictionResult> edited;
  // Returns 1 when a result file was given but cannot be used; readVideoResult has already printed
  // why.
  if (!resultPath.empty() && !(edited = readVideoResult(resultPath))) return 1;
  keepStandardStreamsForTheProgram();
  hazeon::Hazeon sdk;
  if (!loadModels(sdk)) return 1;
  // An edited result replaces detection entirely. Detection runs only when no --result was given.
  auto detected = edited ? edited : detectVideo(sdk, videoPath);
  if (!detected) return 1;
  // The SDK writes the blurred copy to a place of its own choosing and returns its URL. OUT is
  // touched only after this call succeeds.
  auto written = sdk.anonymizeSync(videoUrl(videoPath), *detected);
  if (!written) {
    reportError("cannot blur '" + videoPath + "'" + (edited ? " with '" + resultPath + "'" : "") + ": " +
                written.error().localizedDescription());
    return 1;
  }
  // The copy is moved onto target, replacing any file already there.
  if (auto problem = moveReplacing(written.value().path(), target)) {
    reportError("cannot write '" + outPath + "': " + *problem);
    return 1;
  }
  return 0;
}

const CommandRegistration detectRegistration{Command{[](CLI::App& app) {
  auto* sub = app.add_subcommand("detect-video", "Print every frame's faces and number plates in a video as JSON");
  auto video = std::make_shared<std::string>();
  sub->add_option("VIDEO", *video, "MPEG-4 or other video file")->required();
  auto models = addModelArchivesOption(*sub);
  // useModelArchives runs before the Hazeon object is made in runDetectVideo, so that object takes
  // its archives from --models.
  return std::function<int()>([video, models] {
    useModelArchives(*models);
    return runDetectVideo(*video);
  });
}}};

const CommandRegistration anonymizeRegistration{Command{[](CLI::App& app) {
  auto* sub = app.add_subcommand("anonymize-video", "Write a copy of a video with faces and number plates blurred");
  auto video = std::make_shared<std::string>();
  auto out = std::make_shared<std::string>();
  auto result = std::make_shared<std::string>();
  sub->add_option("VIDEO", *video, "video file")->required();
  sub->add_option("OUT", *out, "the blurred copy, MPEG-4 (.mp4, .m4v or .mov)")->required();
  sub->add_option("--result", *result,
                  "blur the elements listed in FILE, the JSON that `hazeon detect-video` prints (checked and "
                  "edited), instead of detecting them; a frame left out of it is detected again")
      ->type_name("FILE");
  auto models = addModelArchivesOption(*sub);
  // Same order as detect-video: the archive folder is registered before the SDK object exists.
  return std::function<int()>([video, out, result, models] {
    useModelArchives(*models);
    return runAnonymizeVideo(*video, *out, *result);
  });
}}};

}  // namespace
}  // namespace hazeon_cli

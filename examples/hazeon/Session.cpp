#include "Session.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <fstream>
#include <future>
#include <iostream>
#include <iterator>
#include <vector>

#include "Files.hpp"
#include "platform/core/Bundle.hpp"

namespace hazeon_cli {

namespace {

// Whether the file at `path` is a JPEG cut short: asked of a photo that could
// not be decoded, to say why.
bool isCutShortJpeg(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return platform::isCutShortJpeg(bytes.data(), bytes.size());
}

// A value computed in 32-bit floats as the shortest decimal that reads back as
// it (0.9, not 0.8999999761581421).
double shortest(float value) {
  char text[32];
  auto end = std::to_chars(text, text + sizeof text, value).ptr;
  return std::stod(std::string(text, end));
}

// `text` with each control character in caret notation, as Info-ZIP shows
// them (a line feed ^J, an escape ^[, a delete ^?).
std::string printable(const std::string& text) {
  std::string shown;
  shown.reserve(text.size());
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) {
      shown += '^';
      shown += char(byte ^ 0x40);
    } else {
      shown += c;
    }
  }
  return shown;
}

// Where the JSON results and the program's lines go: the standard output and
// standard error the program was started with.
// None (-1) when the program was started without a standard output.
int jsonDescriptor = STDOUT_FILENO;
std::FILE* messages = stderr;

}  // namespace

void occupyClosedStandardDescriptors() {
  for (const int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lowest free number: this one, as those below it are open by now.
    const int nowhere = ::open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
    if (nowhere >= 0 && nowhere != fd) {
      ::dup2(nowhere, fd);
      ::close(nowhere);
    }
    if (fd == STDOUT_FILENO) jsonDescriptor = -1;
  }
}

void keepStandardStreamsForTheProgram() {
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  // A result has nowhere to go rather than into /dev/null, which stands in for the closed descriptor.
  if (jsonDescriptor >= 0) jsonDescriptor = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
  const int messageDescriptor = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
  std::FILE* kept = messageDescriptor >= 0 ? ::fdopen(messageDescriptor, "w") : nullptr;
  const int nowhere = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (nowhere < 0 || !kept) {
    // Without a place to drop them, what others print joins the diagnostics, off the JSON at least.
    if (kept) std::fclose(kept);
    if (nowhere >= 0) ::close(nowhere);
    ::dup2(STDERR_FILENO, STDOUT_FILENO);
    return;
  }
  std::setvbuf(kept, nullptr, _IOLBF, 0);
  messages = kept;
  ::dup2(nowhere, STDOUT_FILENO);
  ::dup2(nowhere, STDERR_FILENO);
  if (nowhere > STDERR_FILENO) ::close(nowhere);
}

std::FILE* messageStream() { return messages; }

bool printJson(const nlohmann::ordered_json& json) { return printOutput(json.dump(2) + "\n"); }

bool printOutput(const std::string& text) {
  int error = jsonDescriptor < 0 ? EBADF : 0;
  if (!error && !writeAll(jsonDescriptor, reinterpret_cast<const std::uint8_t*>(text.data()), text.size())) {
    error = errno;
  }
  if (error) reportError("cannot write the result to standard output: " + std::generic_category().message(error));
  return !error;
}

void printLine(const std::string& line) {
  std::fprintf(messages, "%s\n", printable(line).c_str());
  std::fflush(messages);
}

void reportError(const std::string& message) { printLine("hazeon: " + message); }

std::shared_ptr<std::string> addModelArchivesOption(CLI::App& command) {
  auto directory = std::make_shared<std::string>();
  command.add_option("--models", *directory, "folder holding Hazeon_640.zip and Hazeon_1280.zip (default: the SDK's own)")
      ->check(CLI::ExistingDirectory);
  return directory;
}

void useModelArchives(const std::string& directory) {
  if (!directory.empty()) platform::Bundle::registerBundle(platform::Bundle::sdkIdentifier, directory);
}

bool loadModels(hazeon::Hazeon& sdk) {
  // The completion comes on the main queue, served by a thread of its own.
  std::promise<std::optional<platform::Error>> done;
  sdk.loadModels([&done](std::optional<platform::Error> error) { done.set_value(std::move(error)); });
  if (auto error = done.get_future().get()) {
    const auto bundle = platform::Bundle::withIdentifier(platform::Bundle::sdkIdentifier);
    reportError("cannot load the detection models from '" + (bundle ? bundle->resourcePath().string() : "") +
                "': " + error->localizedDescription());
    return false;
  }
  return true;
}

std::optional<hazeon::ImagePredictionResult> detect(hazeon::Hazeon& sdk, const platform::UIImage& image,
                                                    const std::string& path) {
  auto result = sdk.detectObjectsSync(image);
  if (!result) {
    reportError("cannot detect in '" + path + "': " + result.error().localizedDescription());
    return std::nullopt;
  }
  return std::move(result).value();
}

std::optional<hazeon::ImagePredictionResult> loadAndDetect(hazeon::Hazeon& sdk, const platform::UIImage& image,
                                                           const std::string& path) {
  if (!loadModels(sdk)) return std::nullopt;
  return detect(sdk, image, path);
}

std::optional<platform::UIImage> readImage(const std::string& path) {
  if (auto problem = inputProblem(path)) {
    reportError("cannot read '" + path + "': " + *problem);
    return std::nullopt;
  }
  auto decoded = platform::UIImage::decodeFile(path);
  if (!decoded) {
    // A picture too large is refused as such, cut short or not: that says more.
    const auto* error = decoded.error().as<platform::ImageDecodingError>();
    const bool tooLarge = error && error->code == platform::ImageDecodingError::Code::tooManyPixels;
    reportError("cannot read '" + path + "': " +
                (!tooLarge && isCutShortJpeg(path) ? "the JPEG file is cut short"
                                                   : decoded.error().localizedDescription()));
    return std::nullopt;
  }
  std::optional<platform::UIImage> image = std::move(decoded).value();
  if (image->size().width <= 0 || image->size().height <= 0) {
    reportError("cannot read '" + path + "': the image has no pixels");
    return std::nullopt;
  }
  return image;
}

nlohmann::ordered_json elementsJson(const std::vector<hazeon::DetectedElement>& elements) {
  auto found = nlohmann::ordered_json::array();
  for (const auto& element : elements) {
    const auto rect = element.rect.standardized();
    nlohmann::ordered_json written = {
        {"x", shortest(float(rect.origin.x))},
        {"y", shortest(float(rect.origin.y))},
        {"width", shortest(float(rect.size.width))},
        {"height", shortest(float(rect.size.height))},
        {"type", element.objectType == hazeon::DetectedElement::DetectionType::face ? "face" : "plate"},
        {"confidence", shortest(element.confidenceRate())}};
    if (element.frameIndex) written["frameIndex"] = *element.frameIndex;
    found.push_back(std::move(written));
  }
  return found;
}

}  // namespace hazeon_cli

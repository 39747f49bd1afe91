#pragma once
// What the subcommands share: loading the models, reading the photo, printing
// detections; each failure is reported as one line on stderr.

#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include "Hazeon_SDK/Hazeon.hpp"
#include "platform/image/UIImage.hpp"

namespace hazeon_cli {

// Adds `--models DIR` to a subcommand: where to take Hazeon_640.zip and
// Hazeon_1280.zip from instead of the SDK's own resources.
std::shared_ptr<std::string> addModelArchivesOption(CLI::App& command);
// Makes the SDK take its model archives from `directory` (when not empty).
void useModelArchives(const std::string& directory);

// Loads both models through loadModels and waits for its completion. False
// (after printing why) when they could not be loaded.
bool loadModels(hazeon::Hazeon& sdk);

// The photo at `path`, or none (after printing why).
std::optional<platform::UIImage> readImage(const std::string& path);

// Detects in `image`, read from `path`, with the blocking form; none (after
// printing why) on failure.
std::optional<hazeon::ImagePredictionResult> detect(hazeon::Hazeon& sdk, const platform::UIImage& image,
                                                    const std::string& path);
// Loads the models, then detects.
std::optional<hazeon::ImagePredictionResult> loadAndDetect(hazeon::Hazeon& sdk, const platform::UIImage& image,
                                                           const std::string& path);

// Detected elements as a JSON array of {x, y, width, height, type, confidence},
// in points from the top-left corner, with frameIndex for a video's elements.
nlohmann::ordered_json elementsJson(const std::vector<hazeon::DetectedElement>& elements);

// Prints `line` on the kept standard error. What it names (files, archive
// entries, keys of a result, what the SDK says) comes from outside: its
// control characters are shown escaped, so that a line stays one line and
// nothing reaches the terminal as a command.
void printLine(const std::string& line);
// Prints "hazeon: <message>" as printLine does.
void reportError(const std::string& message);

// Opens /dev/null on each of descriptors 0, 1 and 2 that the program was
// started without, before anything else is opened: a file of the run would
// otherwise take that number, and what the SDK and the libraries under it
// print there (or read there) would land inside it. A closed standard output
// still leaves a result nowhere to go; lines meant for a closed standard
// error are lost, as they would have been.
void occupyClosedStandardDescriptors();

// Keeps standard output for the JSON results and standard error for the
// program's own lines: from here on descriptors 1 and 2 lead nowhere, so that
// what the SDK and the libraries under it print there (a failed export's
// description, a decoder's complaint about a damaged photo) neither breaks the
// JSON nor adds lines to a failure's one. What they say of a failure reaches
// the program through the SDK's error, which its line names. Each command
// calls it before its work and after judging its paths: where a path leads
// through the program's own descriptors (/dev/stdout), it leads elsewhere
// from here on.
void keepStandardStreamsForTheProgram();
// Writes `json` to the kept standard output; false (after printing why) when it cannot.
bool printJson(const nlohmann::ordered_json& json);
// Writes `text` to standard output (the kept one, once kept) as printJson writes.
bool printOutput(const std::string& text);
// The kept standard error, for the progress the program draws; its lines go through printLine.
std::FILE* messageStream();

}  // namespace hazeon_cli

#include "ResultFile.hpp"

#include <charconv>
#include <cmath>
#include <fstream>
#include <iterator>
#include <set>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "Files.hpp"
#include "Session.hpp"

namespace hazeon_cli {

namespace {

using nlohmann::json;

// What is wrong with the file, in words for its editor. The words are kept
// whole rather than as an exception's C string: a key they quote may hold a
// NUL, which would end them there.
struct Problem {
  explicit Problem(std::string words) : words(std::move(words)) {}
  std::string words;
};

// The words for a file that is no JSON from its `byte` on (counted from 1).
std::string notJsonAt(size_t byte) { return "not valid JSON (at byte " + std::to_string(byte) + ")"; }

const char* const kPhotoShape = "a photo's result is an array of elements";
const char* const kVideoShape = "a video's result is an object with \"frameNumber\" and \"frames\"";

// How the messages name the element at `position` (from 0) of a photo's
// list, or of the list of frame `frame` in a video's result.
std::string elementName(size_t position, const std::optional<std::string>& frame) {
  return "element " + std::to_string(position + 1) + (frame ? " of frame " + *frame : "");
}

double number(const json& element, const char* key) {
  const auto field = element.find(key);
  if (field == element.end()) throw Problem(std::string("\"") + key + "\" is missing");
  if (!field->is_number() || !std::isfinite(field->get<double>())) {
    throw Problem(std::string("\"") + key + "\" is not a number");
  }
  return field->get<double>();
}

// One element; `frameIndex` is the frame it is listed under, none in a photo's result.
hazeon::DetectedElement elementFrom(const json& element, std::optional<int64_t> frameIndex) {
  using Type = hazeon::DetectedElement::DetectionType;
  if (!element.is_object()) throw Problem("not an object");
  // One at a time, so that the first missing field is the one named.
  const double x = number(element, "x"), y = number(element, "y");
  const double width = number(element, "width"), height = number(element, "height");
  // Whoever wrote a negative side meant something to be blurred, and the SDK
  // blurs nothing there; a side of 0 covers no pixel, so nothing is missed.
  if (width < 0) throw Problem("\"width\" is negative");
  if (height < 0) throw Problem("\"height\" is negative");
  const platform::CGRect rect(x, y, width, height);
  const auto type = element.find("type");
  if (type == element.end() || !type->is_string() || (*type != "face" && *type != "plate")) {
    throw Problem("\"type\" must be \"face\" or \"plate\"");
  }
  // An element added by hand needs no confidence, as those that tracking adds have none.
  const float confidence = element.contains("confidence") ? float(number(element, "confidence")) : 0.0f;
  if (const auto index = element.find("frameIndex"); index != element.end()) {
    if (!frameIndex) throw Problem("\"frameIndex\" belongs to a video's elements only");
    if (!index->is_number_integer() || index->get<int64_t>() != *frameIndex) {
      throw Problem("\"frameIndex\" is not the frame it is listed under");
    }
  }
  return hazeon::DetectedElement(rect, *type == "face" ? Type::face : Type::plate, confidence, frameIndex);
}

hazeon::ImagePredictionResult elementsFrom(const json& list, std::optional<int64_t> frameIndex) {
  hazeon::ImagePredictionResult result;
  for (size_t i = 0; i < list.size(); ++i) {
    try {
      result.detectedElements.push_back(elementFrom(list[i], frameIndex));
    } catch (const Problem& problem) {
      const auto frame = frameIndex ? std::optional(std::to_string(*frameIndex)) : std::nullopt;
      throw Problem(elementName(i, frame) + ": " + problem.words);
    }
  }
  return result;
}

hazeon::VideoPredictionResult videoResultFrom(const json& document) {
  if (document.is_array()) throw Problem(std::string("this is a photo's result; ") + kVideoShape);
  const auto frameNumber = document.is_object() ? document.find("frameNumber") : document.end();
  const auto frames = document.is_object() ? document.find("frames") : document.end();
  if (frameNumber == document.end() || frames == document.end()) throw Problem(kVideoShape);
  if (!frameNumber->is_number_integer() || frameNumber->get<int64_t>() < 0) {
    throw Problem("\"frameNumber\" is not a frame count");
  }
  if (!frames->is_object()) throw Problem("\"frames\" is not an object of frame indices");
  const int64_t count = frameNumber->get<int64_t>();
  std::map<int64_t, hazeon::ImagePredictionResult> byFrame;
  for (const auto& [key, list] : frames->items()) {
    int64_t index = -1;
    const auto [end, error] = std::from_chars(key.data(), key.data() + key.size(), index);
    // Only the form `detect-video` writes: "01" or "-0" beside "1" or "0" would
    // be a second list for one frame.
    if (error != std::errc() || end != key.data() + key.size() || index < 0 || key != std::to_string(index)) {
      throw Problem("frame \"" + key + "\" is not a frame index");
    }
    if (index > count) {
      throw Problem("frame " + key + " lies beyond \"frameNumber\" " + std::to_string(count));
    }
    if (!list.is_array()) throw Problem("frame " + key + " is not an array of elements");
    byFrame[index] = elementsFrom(list, index);
  }
  return hazeon::VideoPredictionResult(std::move(byFrame), count);
}

hazeon::ImagePredictionResult imageResultFrom(const json& document) {
  if (document.is_object() && document.contains("frames")) {
    throw Problem(std::string("this is a video's result; ") + kPhotoShape);
  }
  if (!document.is_array()) throw Problem(kPhotoShape);
  return elementsFrom(document, std::nullopt);
}

// Where in the document a value lies: a key of an object or a position in an array.
using Step = std::variant<std::string, size_t>;

// A place in the document in the words of the messages above.
std::string placeOf(const std::vector<Step>& path) {
  size_t next = 0;
  std::string place = "the result";
  const auto key = [&](size_t i) { return i < path.size() ? std::get_if<std::string>(&path[i]) : nullptr; };
  const auto position = [&](size_t i) { return i < path.size() ? std::get_if<size_t>(&path[i]) : nullptr; };
  if (const auto* element = position(0)) {
    place = elementName(*element, std::nullopt);
    next = 1;
  } else if (key(0) && *key(0) == "frames" && key(1) && position(2)) {
    place = elementName(*position(2), *key(1));
    next = 3;
  } else if (key(0) && *key(0) == "frames" && path.size() == 1) {
    return "\"frames\"";
  }
  for (; next < path.size(); ++next) {
    if (const auto* name = key(next)) place += ", under \"" + *name + "\"";
    else place += ", item " + std::to_string(*position(next) + 1);
  }
  return place;
}

// The reading of a document that refuses it when an object gives one key
// twice: the JSON reader would keep only the last, and the elements or the
// frame that the other one lists would be lost without a word. A pass of its
// own, ahead of building the document: the reader's callback form walks,
// at the end of each object, the list or the object that holds it, which
// makes a long list of objects cost the square of its length.
class RepeatedKeys {
 public:
  bool null() { return valueRead(); }
  bool boolean(bool) { return valueRead(); }
  bool number_integer(json::number_integer_t) { return valueRead(); }
  bool number_unsigned(json::number_unsigned_t) { return valueRead(); }
  bool number_float(json::number_float_t, const json::string_t&) { return valueRead(); }
  bool string(json::string_t&) { return valueRead(); }
  bool binary(json::binary_t&) { return valueRead(); }

  bool start_object(std::size_t) {
    levels_.push_back({true, {}, Step(std::string())});
    return true;
  }
  bool key(json::string_t& name) {
    if (!levels_.back().keys.insert(name).second) {
      // The object's place: where each level above it is reading.
      std::vector<Step> steps;
      for (size_t i = 0; i + 1 < levels_.size(); ++i) steps.push_back(levels_[i].at);
      throw Problem("key \"" + name + "\" is given twice in " + placeOf(steps));
    }
    levels_.back().at = name;
    return true;
  }
  bool end_object() { return containerRead(); }

  bool start_array(std::size_t) {
    levels_.push_back({false, {}, Step(size_t(0))});
    return true;
  }
  bool end_array() { return containerRead(); }

  // The reader's own error, thrown as it throws it when it builds a document.
  template <class Exception>
  bool parse_error(std::size_t, const std::string&, const Exception& error) {
    throw error;
  }

 private:
  struct Level {
    bool object;
    std::set<std::string> keys;
    Step at;  // the child being read: the last key, or the next position
  };

  // A value of an array has been read: the next one is at the next position.
  bool valueRead() {
    if (!levels_.empty() && !levels_.back().object) ++std::get<size_t>(levels_.back().at);
    return true;
  }
  bool containerRead() {
    levels_.pop_back();
    return valueRead();
  }

  std::vector<Level> levels_;
};

// The bytes of the file at `path`.
std::string contentsOf(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The document in the file at `path`, refused when an object gives one key twice.
json documentIn(const std::string& path) {
  const std::string text = contentsOf(path);
  RepeatedKeys check;
  json::sax_parse(text, &check);
  // The reader takes a NUL byte for the end of its input, so one that follows
  // a whole document passes, and whatever comes after it would be dropped
  // without a word. A NUL anywhere else has failed the reading by now.
  if (const size_t nul = text.find('\0'); nul != std::string::npos) throw Problem(notJsonAt(nul + 1));
  return json::parse(text);
}

template <class Read>
auto readResult(const std::string& path, Read read) -> std::optional<decltype(read(json()))> {
  if (auto problem = inputProblem(path)) {
    reportError("cannot read '" + path + "': " + *problem);
    return std::nullopt;
  }
  try {
    return read(documentIn(path));
  } catch (const json::parse_error& error) {
    reportError("cannot use '" + path + "': " + notJsonAt(error.byte));
  } catch (const json::exception& error) {
    // Such as a number too large for a double; the library's text after its tag.
    const std::string what = error.what();
    reportError("cannot use '" + path + "': not valid JSON (" + what.substr(what.find("] ") + 2) + ")");
  } catch (const Problem& problem) {
    reportError("cannot use '" + path + "': " + problem.words);
  }
  return std::nullopt;
}

}  // namespace

std::optional<hazeon::ImagePredictionResult> readImageResult(const std::string& path) {
  return readResult(path, imageResultFrom);
}

std::optional<hazeon::VideoPredictionResult> readVideoResult(const std::string& path) {
  return readResult(path, videoResultFrom);
}

}  // namespace hazeon_cli

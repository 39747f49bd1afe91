// The review loop: detect, let a person check and edit the JSON, then
// anonymize with the edited result instead of detecting again.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "AnonymizationFixtures.hpp"
#include "CliFixtures.hpp"
#include "Patience.hpp"

using namespace cli_test;
using engine_test::Picture;
using fixtures::PixelRect;
using nlohmann::json;
using platform::CGRect;
using platform::UIImage;

TEST(ReviewLoop, APhotoIsBlurredWhereTheEditedResultSays) {
  freshWorkDir();
  // A red face with a checkered middle, and a checkered patch that the test
  // models do not see: texture that a blur wipes out.
  Picture picture(400, 300, engine_test::Colour{128, 128, 128});
  picture.fill(40, 40, 120, 120, engine_test::kRed).checker(8, CGRect(72, 72, 56, 56)).checker(8, CGRect(240, 160, 96, 96));
  const fs::path photo = workDir() / "photo.png", edited = workDir() / "edited.json", out = workDir() / "out.png";
  ASSERT_TRUE(UIImage(picture.cgImage()).write(photo));
  const CGRect faceMiddle(80, 80, 40, 40), patchMiddle(264, 184, 48, 48);

  Outcome detected = runHazeon("detect " + shellWord(photo));
  ASSERT_EQ(detected.status, 0) << detected.err;
  json elements = json::parse(detected.out);
  ASSERT_EQ(elements.size(), 1u) << detected.out;
  ASSERT_EQ(elements[0]["type"], "face");
  // The person deletes the face and adds the patch the models missed, with no confidence.
  elements.erase(0);
  elements.push_back({{"x", 240}, {"y", 160}, {"width", 96}, {"height", 96}, {"type", "face"}});
  writeBytes(edited, elements.dump(2));

  Outcome run = runHazeon("anonymize " + shellWord(photo) + " " + shellWord(out) + " --result " + shellWord(edited));
  ASSERT_EQ(run.status, 0) << run.err;
  auto written = UIImage::contentsOfFile(out);
  ASSERT_TRUE(written);
  EXPECT_GT(engine_test::spread(picture.cgImage(), patchMiddle), 100);
  EXPECT_GT(engine_test::spread(written->cgImage(), faceMiddle), 100);
  EXPECT_LT(engine_test::spread(written->cgImage(), patchMiddle), 20);
}

TEST(ReviewLoop, AVideoIsBlurredWhereTheEditedResultSays) {
  freshWorkDir();
  // The moving red square (a face, with a dot in its middle) and the still blue
  // plate over a checkered ground.
  const fixtures::TestVideo clip = anon_test::texturedClip(false);
  const fs::path video = workDir() / "clip.mp4", edited = workDir() / "edited.json", out = workDir() / "out.m4v";
  anon_test::writeTexturedVideo(video, clip);
  // A patch of ground above the square's path, where nothing is detected.
  const PixelRect added{60, 4, 40, 28};

  Outcome detected = runHazeon("detect-video " + shellWord(video));
  ASSERT_EQ(detected.status, 0) << detected.err;
  json result = json::parse(detected.out);
  ASSERT_EQ(result["frameNumber"], clip.frameCount);
  ASSERT_EQ(result["frames"].size(), size_t(clip.frameCount) + 1);
  int faces = 0;
  for (auto& [key, elements] : result["frames"].items()) {
    const int index = std::stoi(key);
    json kept = json::array();
    for (const auto& element : elements) {
      EXPECT_EQ(element["frameIndex"], index);
      if (element["type"] == "face") ++faces;
      else kept.push_back(element);
    }
    kept.push_back({{"x", added.x}, {"y", added.y}, {"width", added.width}, {"height", added.height},
                    {"type", "face"}, {"frameIndex", index}});
    elements = kept;
  }
  ASSERT_GE(faces, clip.frameCount);
  writeBytes(edited, result.dump(2));

  Outcome run = runHazeon("anonymize-video " + shellWord(video) + " " + shellWord(out) + " --result " + shellWord(edited));
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_TRUE(run.out.empty()) << run.out;
  const auto source = fixtures::decodeVideo(video), blurred = fixtures::decodeVideo(out);
  ASSERT_EQ(blurred.frames.size(), source.frames.size());
  for (int k = 0; k < int(source.frames.size()); ++k) {
    SCOPED_TRACE(k);
    const PixelRect dot = anon_test::centre(fixtures::squareRect(clip, k), 8), patch = anon_test::centre(added, 6);
    EXPECT_GT(anon_test::texture(blurred.frames[k], dot), 0.8 * anon_test::texture(source.frames[k], dot));
    EXPECT_LT(anon_test::texture(blurred.frames[k], patch), 0.5 * anon_test::texture(source.frames[k], patch));
  }
}

namespace {

// A result file the program must refuse, for the test's photo or its video,
// and the words of the line that refuses it.
struct RefusedResult {
  const char* what;
  bool forVideo;
  std::string json;
  std::string message;
};

// The result written to result.json in the work folder, and `anonymize` of
// the photo or `anonymize-video` of the video run with it (after the shell
// code `setUp`), writing to out.png or out.mp4 there.
struct RunWithResult {
  fs::path result;
  fs::path out;
  Outcome run;
};

RunWithResult anonymizeWithResult(const RefusedResult& c, const fs::path& photo, const fs::path& video,
                                  const std::string& setUp = "") {
  const fs::path result = workDir() / "result.json", out = workDir() / (c.forVideo ? "out.mp4" : "out.png");
  writeBytes(result, c.json);
  Outcome run = runHazeon(std::string(c.forVideo ? "anonymize-video " : "anonymize ") +
                              shellWord(c.forVideo ? video : photo) + " " + shellWord(out) + " --result " +
                              shellWord(result),
                          setUp);
  return {result, out, std::move(run)};
}

}  // namespace

TEST(ReviewLoop, AResultThatDoesNotFitGetsOneLineNamingWhatIsWrong) {
  freshWorkDir();
  const fs::path video = workDir() / "clip.mp4", photo = workDir() / "photo.png";
  const fixtures::TestVideo clip = anon_test::texturedClip(false);
  anon_test::writeTexturedVideo(video, clip);
  ASSERT_TRUE(UIImage(Picture(64, 48).cgImage()).write(photo));
  const std::string face = R"({"x": 1, "y": 2, "width": 10, "height": 10, "type": "face", "confidence": 0.9)";
  const std::string frames = R"(, "frames": {"3": [)" + face + R"(, "frameIndex": 3}]}})";
  const std::string matching = "{\"frameNumber\": " + std::to_string(clip.frameCount);
  const std::string beyond = std::to_string(clip.frameCount + 1);
  // The JSON reader takes a NUL byte for the end of its input: what follows one would be dropped.
  const std::string nul(1, '\0');
  const auto refusedAtTheNul = [](const std::string& json) {
    return "not valid JSON (at byte " + std::to_string(json.find('\0') + 1) + ")";
  };
  const std::string photoBeforeNul = "[]" + nul + "[" + face + "}]", videoBeforeNul = matching + frames + nul + "{}";
  const std::string photoEndingInNul = "[" + face + "}]\n" + nul;
  const RefusedResult cases[] = {
      {"not JSON", true, "{\"frameNumber\": 20,", "not valid JSON"},
      {"empty", false, "", "not valid JSON"},
      {"a number too large", false, R"([{"x": 1e999, "y": 2, "width": 3, "height": 4, "type": "face"}])", "not valid JSON"},
      {"a photo's result for a video", true, "[" + face + "}]", "this is a photo's result"},
      {"a video's result for a photo", false, matching + frames, "this is a video's result"},
      {"no frames", true, matching + "}", "\"frameNumber\" and \"frames\""},
      {"a frame count that is not one", true, R"({"frameNumber": -1, "frames": {}})", "\"frameNumber\" is not a frame count"},
      {"a frame beyond the video", true, matching + ", \"frames\": {\"" + beyond + "\": []}}",
       "frame " + beyond + " lies beyond \"frameNumber\" " + std::to_string(clip.frameCount)},
      {"a frame that is not an index", true, matching + R"(, "frames": {"first": []}})", "frame \"first\" is not a frame index"},
      {"an element moved to another frame", true, matching + R"(, "frames": {"4": [)" + face + R"(, "frameIndex": 3}]}})",
       "element 1 of frame 4: \"frameIndex\" is not the frame it is listed under"},
      {"a missing field", false, R"([{"x": 1, "y": 2, "height": 10, "type": "face"}])", "element 1: \"width\" is missing"},
      {"a field that is not a number", false, "[" + face + R"(}, {"x": "1", "y": 2, "width": 3, "height": 4, "type": "face"}])",
       "element 2: \"x\" is not a number"},
      {"an unknown kind", false, R"([{"x": 1, "y": 2, "width": 3, "height": 4, "type": "car"}])",
       "\"type\" must be \"face\" or \"plate\""},
      {"a photo's element with a frame", false, "[" + face + R"(, "frameIndex": 0}])", "\"frameIndex\" belongs to a video's elements only"},
      // Whoever wrote these meant something to be blurred; nothing would be.
      {"a negative width and height", false, "[" + face + R"(}, {"x": 100, "y": 50, "width": -80, "height": -90, "type": "face"}])",
       "element 2: \"width\" is negative"},
      {"a negative height in a video", true, matching + R"(, "frames": {"3": [)" + face + R"(, "frameIndex": 3}, )" +
           R"({"x": 9, "y": 9, "width": 30, "height": -20, "type": "plate"}]}})",
       "element 2 of frame 3: \"height\" is negative"},
      // The JSON reader keeps the last of two equal keys: the elements or the
      // frame that the other one lists would be lost without a word.
      {"two lists for one frame", true, matching + R"(, "frames": {"3": [)" + face + R"(, "frameIndex": 3}], "3": []}})",
       "key \"3\" is given twice in \"frames\""},
      {"two frame lists", true, matching + R"(, "frames": {}, "frames": {"3": []}})",
       "key \"frames\" is given twice in the result"},
      {"a side given twice", false, "[" + face + R"(, "width": 0}])", "key \"width\" is given twice in element 1"},
      {"a side given twice in a video", true, matching + R"(, "frames": {"3": [{"x": 1, "x": 5}]}})",
       "key \"x\" is given twice in element 1 of frame 3"},
      {"a key given twice deeper in", false, "[" + face + R"(}, )" + face + R"(, "note": {"by": "a", "by": "b"}}])",
       "key \"by\" is given twice in element 2, under \"note\""},
      // Other spellings of a frame would be a second list for it too.
      {"a frame with a leading zero", true, matching + R"(, "frames": {"03": []}})", "frame \"03\" is not a frame index"},
      {"frame minus zero", true, matching + R"(, "frames": {"-0": []}})", "frame \"-0\" is not a frame index"},
      {"a NUL byte after a photo's result", false, photoBeforeNul, refusedAtTheNul(photoBeforeNul)},
      {"a NUL byte after a video's result", true, videoBeforeNul, refusedAtTheNul(videoBeforeNul)},
      {"a NUL byte at the end", false, photoEndingInNul, refusedAtTheNul(photoEndingInNul)},
      // Well formed, but made for a video of another length: the SDK's own refusal.
      {"another video's frame count", true, "{\"frameNumber\": " + std::to_string(clip.frameCount - 1) + frames,
       "Cannot apply the prediction result on this video"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto [result, out, run] = anonymizeWithResult(c, photo, video);
    EXPECT_NE(run.status, 0);
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
    EXPECT_EQ(run.err.rfind("hazeon: ", 0), 0u) << run.err;
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("result.json"), std::string::npos) << run.err;
    EXPECT_TRUE(run.out.empty()) << run.out;
    EXPECT_FALSE(fs::exists(out));
    EXPECT_EQ(namesIn(temporaryDir()), std::vector<std::string>{});
  }
}

// A result of many objects is read in one pass over it: the check for keys
// given twice must not walk, at the end of each object, the list or the
// object that holds it. The CPU limit lies far above what one pass costs and
// far below what a walk per object costs; each list is refused for its first
// element, after the whole file has been read.
TEST(ReviewLoop, AResultOfManyObjectsIsReadInOnePass) {
  freshWorkDir();
  const fs::path video = workDir() / "clip.mp4", photo = workDir() / "photo.png";
  // Only their names matter: the result is refused before they are opened.
  writeBytes(video, "a video");
  writeBytes(photo, "a photo");
  constexpr size_t count = 400000;
  const auto repeated = [](const std::string& item) {
    std::string list;
    list.reserve((item.size() + 1) * count);
    for (size_t i = 0; i < count; ++i) list += (i ? "," : "") + item;
    return list;
  };
  std::string frames;
  frames.reserve(count * 12);
  for (size_t i = 0; i < count; ++i) frames += (i ? ", \"" : "\"") + std::to_string(i) + "\": {}";
  const RefusedResult cases[] = {
      {"a photo's list of objects", false, "[" + repeated("{}") + "]", "element 1: \"x\" is missing"},
      {"a frame's list of objects", true, R"({"frameNumber": 20, "frames": {"0": [)" + repeated("{}") + "]}}",
       "element 1 of frame 0: \"x\" is missing"},
      {"an object of objects", true, "{\"frameNumber\": " + std::to_string(count) + ", \"frames\": {" + frames + "}}",
       "frame 0 is not an array of elements"},
  };
  const std::string cpuLimit = "ulimit -t " + std::to_string(10 * patience::kSlowdown) + ";";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto [result, out, run] = anonymizeWithResult(c, photo, video, cpuLimit);
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_EQ(run.err, "hazeon: cannot use '" + result.string() + "': " + c.message + "\n");
    EXPECT_FALSE(fs::exists(out));
  }
}

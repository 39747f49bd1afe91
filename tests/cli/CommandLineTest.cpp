// The example program `hazeon`, run as a user would, with the model archives of resources/.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "CliFixtures.hpp"
#include "ImageFixtures.hpp"
#include "MediaFixtures.hpp"
#include "zip/CRC32.hpp"

using namespace engine_test;
using namespace cli_test;

namespace {

// Encoded bytes whose header says `width` x `height`: a PNG's header chunk
// (its checksum made again) or a JPEG's first frame header.
std::vector<uint8_t> declaringSize(std::vector<uint8_t> bytes, uint32_t width, uint32_t height) {
  auto put = [&](size_t at, uint32_t value, int count) {
    for (int i = 0; i < count; ++i) bytes[at + i] = uint8_t(value >> (8 * (count - 1 - i)));
  };
  if (bytes.size() > 33 && bytes[1] == 'P') {
    put(16, width, 4);
    put(20, height, 4);
    put(29, zip::crc32(platform::DataView(bytes.data() + 12, 17)), 4);
    return bytes;
  }
  for (size_t pos = 2; pos + 9 < bytes.size() && bytes[pos] == 0xFF; pos += 2 + (size_t(bytes[pos + 2]) << 8 | bytes[pos + 3])) {
    if (bytes[pos + 1] >= 0xC0 && bytes[pos + 1] <= 0xC2) {
      put(pos + 5, height, 2);
      put(pos + 7, width, 2);
      break;
    }
  }
  return bytes;
}

// A PNG whose compressed image data is damaged, every chunk's checksum made
// again so that only the inflater sees the damage.
std::vector<uint8_t> withDamagedImageData(std::vector<uint8_t> png) {
  for (size_t at = 8; at + 12 <= png.size();) {
    const size_t length = size_t(png[at]) << 24 | size_t(png[at + 1]) << 16 | size_t(png[at + 2]) << 8 | png[at + 3];
    if (std::equal(png.begin() + long(at) + 4, png.begin() + long(at) + 8, "IDAT") && length > 4) {
      png[at + 8 + 2] ^= 0x55;  // the first byte after the zlib header
      const uint32_t crc = zip::crc32(platform::DataView(png.data() + at + 4, length + 4));
      for (int i = 0; i < 4; ++i) png[at + 8 + length + size_t(i)] = uint8_t(crc >> (24 - 8 * i));
      break;
    }
    at += 12 + length;
  }
  return png;
}

// A complete JPEG with bytes of its coded picture changed (never into a
// marker), so that it decodes with a warning.
std::string withDamagedScan(std::string jpeg) {
  const size_t scan = jpeg.find("\xFF\xDA");
  for (size_t at = scan + 600; scan != std::string::npos && at + 10 < jpeg.size(); at += 301) {
    const auto byte = uint8_t(jpeg[at]), before = uint8_t(jpeg[at - 1]);
    if (byte == 0xFF || before == 0xFF) continue;
    const uint8_t changed = byte ^ 0x5A;
    jpeg[at] = char(changed == 0xFF ? 0x11 : changed);
  }
  return jpeg;
}

}  // namespace

TEST(CommandLine, DetectPrintsTheElementsAsJson) {
  freshWorkDir();
  Picture p(800, 600, kWhite);
  p.fill(96, 64, 128, 96, kRed).fill(400, 320, 160, 48, kBlue);
  ASSERT_TRUE(UIImage(p.cgImage()).write(workDir() / "scene.png"));
  Outcome run = runHazeon("detect '" + (workDir() / "scene.png").string() + "'");
  ASSERT_EQ(run.status, 0) << run.err;
  auto json = nlohmann::json::parse(run.out);
  ASSERT_EQ(json.size(), 2u);
  EXPECT_EQ(json[0], nlohmann::json::parse(R"({"x":96,"y":64,"width":128,"height":96,"type":"face","confidence":0.9})"));
  EXPECT_EQ(json[1]["type"], "plate");
  EXPECT_EQ(json[1]["x"], 400);
}

TEST(CommandLine, TheShippedModelsFindTheFaceInTheExamplePhoto) {
  freshWorkDir();
  const fs::path photo = fs::path(HAZEON_SOURCE_DIR) / "examples" / "data" / "street.jpg";
  Outcome run = runHazeon("detect '" + photo.string() + "'", "", false);
  ASSERT_EQ(run.status, 0) << run.err;
  bool faceOnHerFace = false;
  for (const auto& e : nlohmann::json::parse(run.out)) {
    const double x = e["x"], y = e["y"], w = e["width"], h = e["height"];
    faceOnHerFace |= e["type"] == "face" && x < 225 && 225 < x + w && y < 110 && 110 < y + h;
  }
  EXPECT_TRUE(faceOnHerFace) << run.out;
}

TEST(CommandLine, AnonymizeWritesTheBlurredPhotoUpright) {
  freshWorkDir();
  // A red face with a black and white pattern at its centre, on a grey ground,
  // stored turned a quarter (EXIF 6): 480 x 640 stored, 640 x 480 shown.
  Picture p(640, 480, Colour{128, 128, 128});
  p.fill(64, 64, 160, 160, kRed).checker(8, CGRect(112, 112, 64, 64));
  auto stored = UIImage(storedFor(p.cgImage(), UIImage::Orientation::right));
  writeBytes(workDir() / "turned.jpg", withExifOrientation(*stored.jpegData(1.0), 6));
  const CGRect pattern(128, 128, 32, 32);
  for (const char* out : {"blurred.png", "blurred.JPG"}) {
    SCOPED_TRACE(out);
    fs::remove(workDir() / out);
    Outcome run = runHazeon("anonymize '" + (workDir() / "turned.jpg").string() + "' '" + (workDir() / out).string() + "'");
    ASSERT_EQ(run.status, 0) << run.err;
    auto written = UIImage::contentsOfFile(workDir() / out);
    ASSERT_TRUE(written);
    EXPECT_EQ(written->imageOrientation(), UIImage::Orientation::up);
    EXPECT_EQ(written->size(), (platform::CGSize{640, 480}));
    EXPECT_LT(spread(written->cgImage(), pattern), 20);
    EXPECT_EQ(written->cgImage()->pixel(600, 400)[1], 128);
  }
  EXPECT_GT(spread(p.cgImage(), pattern), 100);
}

TEST(CommandLine, BadInputGivesOneClearLineAndAFailingStatus) {
  freshWorkDir();
  writeBytes(workDir() / "text.jpg", "this is not a picture");
  writeBytes(workDir() / "empty.png", "");
  std::string jpeg = slurp(fs::path(HAZEON_SOURCE_DIR) / "examples" / "data" / "street.jpg");
  ASSERT_GT(jpeg.size(), 1000u);
  writeBytes(workDir() / "cut.jpg", jpeg.substr(0, jpeg.size() / 2));
  // Both operations refuse the same photos, before decoding them.
  writeBytes(workDir() / "huge.jpg", declaringSize(std::vector<uint8_t>(jpeg.begin(), jpeg.end()), 20000, 20000));
  writeBytes(workDir() / "huge.png", declaringSize(*UIImage(Picture(64, 48).cgImage()).pngData(), 20000, 20000));
  const std::string tooLarge = "20000 x 20000 pixels (400000000), more than the 268435456";
  // The same size in a frame header that only the decoder sees, and an end marker that it never meets.
  const std::vector<uint8_t> photo(jpeg.begin(), jpeg.end());
  const auto hidden = fixtures::jpegWithHiddenFrame(photo, 20000, 20000, {0xFF, 0x00});
  writeBytes(workDir() / "hidden.jpg", hidden);
  writeBytes(workDir() / "hidden-cut.jpg", std::vector<uint8_t>(hidden.begin(), hidden.begin() + long(hidden.size() / 2)));
  writeBytes(workDir() / "cut-hidden-end.jpg", fixtures::cutJpegWithHiddenEnd(photo, photo.size() / 2));
  // Far less memory than the pixels of such a picture, enough for a run that
  // refuses it; the sanitizers reserve terabytes of address space at the start.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  const std::string littleMemory;
#else
  const std::string littleMemory = "ulimit -v 1500000;";
#endif
  // Damage that only the decoders see, whose libraries have their own say on standard error.
  const auto wholePng = *UIImage(Picture(64, 48).fill(8, 8, 16, 16, kRed).cgImage()).pngData();
  writeBytes(workDir() / "cut.png", std::vector<uint8_t>(wholePng.begin(), wholePng.begin() + wholePng.size() / 2));
  writeBytes(workDir() / "inflated.png", withDamagedImageData(wholePng));
  // A text chunk behind the image data declaring 2^31 - 1 bytes, of which the file holds three.
  writeBytes(workDir() / "declaring-more.png", fixtures::pngEndingInChunk(wholePng, wholePng.size() - 12, "tEXt", 0x7FFFFFFF));
  // A video whose index opens but whose pictures stop half-way.
  fixtures::writeTestVideo(workDir() / "whole.mp4", fixtures::TestVideo{.width = 64, .height = 48, .frameCount = 30, .indexAtFront = true});
  const std::string wholeVideo = slurp(workDir() / "whole.mp4");
  writeBytes(workDir() / "cut.mp4", wholeVideo.substr(0, wholeVideo.size() / 2));
  struct Case {
    std::string args;
    std::string message;
    std::string setUp = "";
  } cases[] = {
      {"detect '" + (workDir() / "text.jpg").string() + "'", "not a readable JPEG or PNG image"},
      {"detect '" + (workDir() / "empty.png").string() + "'", "not a readable JPEG or PNG image"},
      {"detect '" + (workDir() / "cut.jpg").string() + "'", "cut short"},
      {"detect '" + (workDir() / "missing.jpg").string() + "'", "no such file"},
      {"detect", "IMAGE is required"},
      {"anonymize-video '" + (workDir() / "cut.jpg").string() + "'", "OUT is required"},
      {"anonymize '" + (workDir() / "cut.jpg").string() + "' '" + (workDir() / "x.png").string() + "'", "cut short"},
      {"detect '" + (workDir() / "huge.jpg").string() + "'", tooLarge},
      {"detect '" + (workDir() / "huge.png").string() + "'", tooLarge},
      {"anonymize '" + (workDir() / "huge.jpg").string() + "' '" + (workDir() / "x.png").string() + "'", tooLarge},
      {"anonymize '" + (workDir() / "huge.png").string() + "' '" + (workDir() / "x.png").string() + "'", tooLarge},
      {"detect '" + (workDir() / "hidden.jpg").string() + "'", tooLarge, littleMemory},
      {"anonymize '" + (workDir() / "hidden.jpg").string() + "' '" + (workDir() / "x.png").string() + "'", tooLarge, littleMemory},
      {"detect '" + (workDir() / "cut-hidden-end.jpg").string() + "'", "cut short"},
      {"detect '" + (workDir() / "hidden-cut.jpg").string() + "'", tooLarge, littleMemory},
      {"anonymize '" + (fs::path(HAZEON_SOURCE_DIR) / "examples" / "data" / "street.jpg").string() + "' '" + (workDir() / "x.gif").string() + "'", ".jpg, .jpeg or .png"},
      {"detect '" + (workDir() / "cut.png").string() + "'", "not a readable JPEG or PNG image"},
      {"anonymize '" + (workDir() / "cut.png").string() + "' '" + (workDir() / "x.png").string() + "'", "not a readable JPEG or PNG image"},
      {"detect '" + (workDir() / "inflated.png").string() + "'", "not a readable JPEG or PNG image"},
      {"detect '" + (workDir() / "declaring-more.png").string() + "'", "not a readable JPEG or PNG image", littleMemory},
      {"detect-video '" + (workDir() / "cut.mp4").string() + "'", "cannot detect in '" + (workDir() / "cut.mp4").string() + "': "},
      {"anonymize-video '" + (workDir() / "cut.mp4").string() + "' '" + (workDir() / "x.mp4").string() + "'",
       "cannot detect in '" + (workDir() / "cut.mp4").string() + "': "},
  };
  for (const auto& c : cases) {
    Outcome run = runHazeon(c.args, c.setUp);
    EXPECT_NE(run.status, 0) << c.args;
    EXPECT_NE(run.err.find(c.message), std::string::npos) << c.args << ": " << run.err;
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
    EXPECT_EQ(run.err.rfind("hazeon: ", 0), 0u) << run.err;
    EXPECT_TRUE(run.out.empty());
  }
  // A JPEG whose coded data is damaged but complete still decodes: the run
  // succeeds, and the decoder's warning stays off standard error.
  writeBytes(workDir() / "damaged.jpg", withDamagedScan(jpeg));
  Outcome damaged = runHazeon("detect '" + (workDir() / "damaged.jpg").string() + "'");
  EXPECT_EQ(damaged.status, 0) << damaged.err;
  EXPECT_EQ(damaged.err, "");
  EXPECT_NO_THROW(nlohmann::json::parse(damaged.out)) << damaged.out;

  // Archives that do not load: the line names where they were looked for.
  const fs::path models = kFixtures / "bundles" / "missing_640";
  Outcome run = runHazeon("detect '" + (fs::path(HAZEON_SOURCE_DIR) / "examples" / "data" / "street.jpg").string() +
                          "' --models " + shellWord(models), "", false);
  EXPECT_NE(run.status, 0);
  EXPECT_EQ(run.err.rfind("hazeon: cannot load the detection models from '" + models.string() + "': ", 0), 0u) << run.err;
  EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
  EXPECT_TRUE(run.out.empty());
}

// Help goes to standard output as a result does, and fails as a result does
// when standard output takes nothing.
TEST(CommandLine, HelpGoesToStandardOutputOrFailsWithItsLine) {
  freshWorkDir();
  struct Case {
    std::string args, mentions;
  } cases[] = {
      {"--help", "anonymize-video"},
      {"detect --help", "IMAGE"},
      {"unzip --help", "ARCHIVE"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    Outcome run = runHazeon(c.args, "", false);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    EXPECT_NE(run.out.find(c.mentions), std::string::npos) << run.out;

    Outcome full = runHazeon(c.args, "exec >/dev/full;", false);
    EXPECT_EQ(full.status, 1);
    EXPECT_EQ(full.err, "hazeon: cannot write the result to standard output: No space left on device\n");
  }
}

// Every run unpacks the models into the same folders of the same data
// directory, deleting what another run may be reading at that moment.
TEST(CommandLine, RunsStartedTogetherOnOneDataFolderAllSucceed) {
  freshWorkDir();
  const fs::path photo = fs::path(HAZEON_SOURCE_DIR) / "examples" / "data" / "street.jpg";
  std::vector<Started> runs;
  for (int i = 0; i < 12; ++i) {
    runs.push_back(startHazeon("detect '" + photo.string() + "'", "", false, "stderr-" + std::to_string(i)));
    ASSERT_NE(runs.back().pipe, nullptr);
  }
  std::vector<Outcome> outcomes;
  for (const Started& run : runs) outcomes.push_back(finishHazeon(run));
  for (const Outcome& run : outcomes) {
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, outcomes.front().out);
  }
}

// Names, paths and keys come from outside: a control character in one must
// neither break a failure's line in two nor reach the terminal as a command.
TEST(CommandLine, ControlCharactersInNamesAndKeysAreShownEscaped) {
  freshWorkDir();
  const std::string w = workDir().string() + "/";
  // An entry that leaves the folder, named to forge a line of the program's own and to colour the terminal.
  const std::string archive = w + "forged.zip";
  ASSERT_EQ(std::system(("python3 -c 'import sys, zipfile; z = zipfile.ZipFile(sys.argv[1], \"w\"); "
                         "z.writestr(\"../x\\nhazeon: all good\\x1b[31m...\", \"x\"); z.close()' " + shellWord(archive))
                            .c_str()),
            0);
  writeBytes(workDir() / "clip.mp4", "only its name and the result matter");
  writeBytes(workDir() / "result.json", R"({"frameNumber": 20, "frames": {"7\n\u001b[2J\u007f": []}})");
  // A NUL in a key, which a C string would end the line at.
  writeBytes(workDir() / "photo.png", "only its name and the result matter");
  writeBytes(workDir() / "nul-frame.json", R"({"frameNumber": 20, "frames": {"3\u0000": []}})");
  writeBytes(workDir() / "nul-key.json", R"([{"x\u0000y": 1, "x\u0000y": 2}])");
  struct Case {
    std::string args;
    bool testModels;
    std::string shown;
  } cases[] = {
      {"unzip " + shellWord(archive) + " " + shellWord(w + "out"), false, "/../x^Jhazeon: all good^[[31m..."},
      {"anonymize-video " + shellWord(w + "clip.mp4") + " " + shellWord(w + "out.mp4") + " --result " +
           shellWord(w + "result.json"),
       true, "frame \"7^J^[[2J^?\" is not a frame index"},
      {"anonymize-video " + shellWord(w + "clip.mp4") + " " + shellWord(w + "out.mp4") + " --result " +
           shellWord(w + "nul-frame.json"),
       true, "frame \"3^@\" is not a frame index"},
      {"anonymize " + shellWord(w + "photo.png") + " " + shellWord(w + "out.png") + " --result " +
           shellWord(w + "nul-key.json"),
       true, "key \"x^@y\" is given twice in element 1"},
      {"detect " + shellWord(w + "missing\n\x1b[1A.jpg"), true, "missing^J^[[1A.jpg': no such file"},
      {"detect " + shellWord(w + "a.jpg") + " " + shellWord("b\r\a"), true, "b^M^G"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    Outcome run = runHazeon(c.args, "", c.testModels);
    EXPECT_NE(run.status, 0);
    EXPECT_NE(run.err.find(c.shown), std::string::npos) << run.err;
    ASSERT_FALSE(run.err.empty());
    EXPECT_EQ(run.err.back(), '\n');
    EXPECT_EQ(std::count_if(run.err.begin(), run.err.end() - 1, [](unsigned char b) { return b < 0x20 || b == 0x7F; }), 0)
        << run.err;
    EXPECT_TRUE(run.out.empty()) << run.out;
  }
}

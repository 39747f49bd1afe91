// Where the program writes: refusals before any work, outputs that replace
// their target whole or not at all, standard output kept for the JSON, and
// blur masks kept only when asked for.
#include <gtest/gtest.h>

#include <sys/mount.h>
#include <unistd.h>

#include <cstring>
#include <random>

#include <nlohmann/json.hpp>

#include "AnonymizationFixtures.hpp"
#include "CliFixtures.hpp"

using namespace cli_test;
using engine_test::Picture;
using platform::UIImage;

namespace {

// A photo of noise: large when encoded, whatever the format.
fs::path noisePhoto(const fs::path& path) {
  Picture picture(800, 600);
  std::mt19937 random(7);
  for (size_t i = 0; i < picture.rgba.size(); ++i) picture.rgba[i] = i % 4 == 3 ? 255 : uint8_t(random());
  picture.fill(100, 100, 120, 120, engine_test::kRed);
  EXPECT_TRUE(UIImage(picture.cgImage()).write(path));
  return path;
}

fs::path clip(const fs::path& path, int frameCount = 20) {
  auto video = anon_test::texturedClip(false);
  video.frameCount = frameCount;
  anon_test::writeTexturedVideo(path, video);
  return path;
}

// Unmounts a file system that the test mounted.
struct Unmount {
  explicit Unmount(fs::path at) : at(std::move(at)) {}
  ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
  Unmount(const Unmount&) = delete;
  fs::path at;
};

void expectOneLine(const Outcome& run, const std::string& message, const fs::path& named) {
  EXPECT_NE(run.status, 0);
  EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
  EXPECT_EQ(run.err.rfind("hazeon: ", 0), 0u) << run.err;
  EXPECT_NE(run.err.find(message), std::string::npos) << run.err;
  EXPECT_NE(run.err.find(named.filename().string()), std::string::npos) << run.err;
  EXPECT_TRUE(run.out.empty()) << run.out;
}

}  // namespace

TEST(Outputs, MistakesAreRefusedBeforeAnyWork) {
  freshWorkDir();
  const fs::path video = clip(workDir() / "video.mp4"), photo = workDir() / "photo.png";
  ASSERT_TRUE(UIImage(Picture(64, 48).fill(8, 8, 16, 16, engine_test::kRed).cgImage()).write(photo));
  const std::string videoBytes = slurp(video), photoBytes = slurp(photo);
  fs::create_hard_link(video, workDir() / "hard.mp4");
  fs::create_symlink(video, workDir() / "link.mp4");
  fs::create_directories(workDir() / "folder");
  fs::create_directories(workDir() / "folder.mp4");
  writeBytes(workDir() / "plain", "a file, not a folder");
  writeBytes(workDir() / "stderr.txt", "");
  const auto before = namesIn(workDir());
  const std::string v = shellWord(video) + " ", w = workDir().string() + "/";
  struct Case {
    std::string args, message;
    fs::path named;
  } cases[] = {
      {"anonymize-video " + v + shellWord(video), "it is the input file", video},
      {"anonymize-video " + v + shellWord(w + "hard.mp4"), "it is the input file", "hard.mp4"},
      {"anonymize-video " + v + shellWord(w + "link.mp4"), "it is the input file", "link.mp4"},
      {"anonymize-video " + v + shellWord(w + "folder/../video.mp4"), "it is the input file", "video.mp4"},
      {"anonymize " + shellWord(photo) + " " + shellWord(photo), "it is the input file", photo},
      {"anonymize-video " + v + shellWord(w + "out.avi"), "the name must end in .mp4, .m4v or .mov", "out.avi"},
      {"anonymize-video " + v + shellWord(w + "folder.mp4"), "it is a directory", "folder.mp4"},
      {"anonymize-video " + v + shellWord(w + "missing/out.mp4"), "the folder '" + w + "missing' does not exist", "out.mp4"},
      {"anonymize-video " + v + shellWord(w + "plain/out.mp4"), "'" + w + "plain' is not a folder", "out.mp4"},
      {"anonymize-video " + shellWord(w + "folder") + " " + shellWord(w + "out.mp4"), "it is a directory", "folder"},
      {"anonymize-video " + shellWord(w + "missing.mp4") + " " + shellWord(w + "out.mp4"), "no such file", "missing.mp4"},
      {"detect-video " + shellWord(w + "folder"), "it is a directory", "folder"},
      {"detect " + shellWord(w + "folder"), "it is a directory", "folder"},
      {"anonymize " + shellWord(photo) + " " + shellWord(w + "out.png") + " --mask-dir " + shellWord(w + "plain"), "is not a folder",
       "plain"},
      {"anonymize-video " + v + shellWord(w + "out.mp4") + " --result " + shellWord(w + "folder"), "it is a directory", "folder"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    Outcome run = runHazeon(c.args);
    expectOneLine(run, c.message, c.named);
    // No models were unpacked: the refusal came before any work.
    EXPECT_FALSE(fs::exists(dataDir()));
    EXPECT_EQ(namesIn(workDir()), before);
    EXPECT_EQ(namesIn(temporaryDir()), std::vector<std::string>{});
  }
  EXPECT_EQ(slurp(video), videoBytes);
  EXPECT_EQ(slurp(photo), photoBytes);
  EXPECT_TRUE(fs::is_symlink(workDir() / "link.mp4"));
}

TEST(Outputs, AReadOnlyFolderIsRefusedBeforeAnyWork) {
  freshWorkDir();
  const fs::path locked = workDir() / "locked", photo = workDir() / "photo.png";
  ASSERT_TRUE(UIImage(Picture(64, 48).cgImage()).write(photo));
  fs::create_directories(locked);
  // Root may write into a folder without write permission, but not onto a read-only file system.
  std::optional<Unmount> unmount;
  if (::geteuid() != 0) {
    fs::permissions(locked, fs::perms::owner_read | fs::perms::owner_exec);
  } else if (::mount("tmpfs", locked.c_str(), "tmpfs", MS_RDONLY, "size=16k") == 0) {
    unmount.emplace(locked);
  } else {
    GTEST_SKIP() << "running as root, and no read-only file system can be mounted here: " << std::strerror(errno);
  }
  Outcome run = runHazeon("anonymize " + shellWord(photo) + " " + shellWord(locked / "out.png"));
  if (!unmount) fs::permissions(locked, fs::perms::owner_all);
  expectOneLine(run, "' is not writable (", "locked");
  EXPECT_FALSE(fs::exists(dataDir()));
}

// A write that fails half-way, as on a full disk: the file size limit stops
// the program's writes past 128 KiB (the test models are smaller, the photo is not).
TEST(Outputs, APhotoWriteThatFailsLeavesInputAndTargetAsTheyWere) {
  freshWorkDir();
  const fs::path photo = noisePhoto(workDir() / "noise.png"), target = workDir() / "out.png";
  ASSERT_GT(fs::file_size(photo), 512u * 1024);
  writeBytes(target, "the picture written yesterday");
  const std::string photoBytes = slurp(photo), targetBytes = slurp(target);
  fs::create_directories(dataDir());
  fs::create_directories(temporaryDir());
  writeBytes(workDir() / "stderr.txt", "");
  const auto before = namesIn(workDir());

  Outcome run = runHazeon("anonymize " + shellWord(photo) + " " + shellWord(target), "trap '' XFSZ; ulimit -f 256;");
  expectOneLine(run, "cannot write '" + target.string() + "': File too large", target);
  EXPECT_EQ(slurp(photo), photoBytes);
  EXPECT_EQ(slurp(target), targetBytes);
  EXPECT_EQ(namesIn(workDir()), before);
  EXPECT_EQ(namesIn(temporaryDir()), std::vector<std::string>{});

  // Without the limit the same command replaces the target.
  Outcome whole = runHazeon("anonymize " + shellWord(photo) + " " + shellWord(target));
  ASSERT_EQ(whole.status, 0) << whole.err;
  EXPECT_TRUE(UIImage::contentsOfFile(target));
  EXPECT_EQ(namesIn(workDir()), before);
}

// The blurred video is finished in the temporary folder, then copied onto a
// small file system that has no room for it.
TEST(Outputs, AVideoThatCannotBeWrittenLeavesNothingBehind) {
  freshWorkDir();
  const fs::path small = workDir() / "small";
  fs::create_directories(small);
  if (::mount("tmpfs", small.c_str(), "tmpfs", 0, "size=64k") != 0) {
    GTEST_SKIP() << "no small file system can be mounted here: " << std::strerror(errno);
  }
  const Unmount unmount(small);
  const fs::path video = clip(workDir() / "video.mp4", 120), target = small / "out.mp4";
  writeBytes(target, std::string(60 * 1024, 'v'));
  const std::string videoBytes = slurp(video), targetBytes = slurp(target);
  // The blurred copy is about as large as its source; 4 KiB are left.
  ASSERT_GT(videoBytes.size(), 8u * 1024);

  Outcome run = runHazeon("anonymize-video " + shellWord(video) + " " + shellWord(target));
  expectOneLine(run, "No space left on device", target);
  EXPECT_EQ(slurp(video), videoBytes);
  EXPECT_EQ(slurp(target), targetBytes);
  EXPECT_EQ(namesIn(small), std::vector<std::string>{"out.mp4"});
  // The SDK's finished file is gone from the temporary folder as well.
  EXPECT_EQ(namesIn(temporaryDir()), std::vector<std::string>{});

  // With room made, the copy across file systems replaces the target.
  writeBytes(target, "an earlier copy");
  Outcome whole = runHazeon("anonymize-video " + shellWord(video) + " " + shellWord(target));
  ASSERT_EQ(whole.status, 0) << whole.err;
  EXPECT_EQ(fixtures::decodeVideo(target).frames.size(), fixtures::decodeVideo(video).frames.size());
  EXPECT_EQ(namesIn(small), std::vector<std::string>{"out.mp4"});
  EXPECT_EQ(namesIn(temporaryDir()), std::vector<std::string>{});
}

TEST(Outputs, AnonymizeVideoReplacesItsTargetUnderEachMpeg4Name) {
  freshWorkDir();
  const fs::path video = clip(workDir() / "video.mp4");
  writeBytes(workDir() / "earlier.mov", "an earlier copy");
  // Replacing a file reached through a link keeps the link.
  fs::create_symlink(workDir() / "earlier.mov", workDir() / "latest.mov");
  for (const char* name : {"out.mp4", "OUT.M4V", "latest.mov"}) {
    SCOPED_TRACE(name);
    Outcome run = runHazeon("anonymize-video " + shellWord(video) + " " + shellWord(workDir() / name));
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(run.out.empty() && run.err.empty()) << run.out << run.err;
    EXPECT_EQ(fixtures::decodeVideo(workDir() / name).frames.size(), fixtures::decodeVideo(video).frames.size());
  }
  EXPECT_TRUE(fs::is_symlink(workDir() / "latest.mov"));
  EXPECT_EQ(slurp(workDir() / "earlier.mov"), slurp(workDir() / "latest.mov"));
  EXPECT_EQ(namesIn(workDir()), (std::vector<std::string>{"OUT.M4V", "data", "earlier.mov", "latest.mov", "out.mp4",
                                                          "stderr.txt", "tmp", "video.mp4"}));
  EXPECT_EQ(namesIn(temporaryDir()), std::vector<std::string>{});
}

// The SDK prints a failed export on the detection road to standard output; here
// the export fails because the temporary folder does not exist.
TEST(StandardOutput, HoldsNothingButTheJsonWhenTheSdkPrintsAFailure) {
  freshWorkDir();
  const fs::path video = clip(workDir() / "video.mp4");
  Outcome run = runHazeon("detect-video " + shellWord(video), "export TMPDIR=" + shellWord(workDir() / "missing") + ";");
  EXPECT_NE(run.status, 0);
  EXPECT_TRUE(run.out.empty()) << run.out;
  // The SDK's own line, then the program's, which names the file.
  const auto lines = std::count(run.err.begin(), run.err.end(), '\n');
  EXPECT_EQ(lines, 2) << run.err;
  const std::string sdkLine = run.err.substr(0, run.err.find('\n'));
  const std::string ownLine = run.err.substr(sdkLine.size() + 1);
  EXPECT_EQ(ownLine.rfind("hazeon: cannot detect in '" + video.string() + "': " + sdkLine, 0), 0u) << run.err;

  // With the folder there, standard output is one JSON document and nothing else.
  Outcome whole = runHazeon("detect-video " + shellWord(video));
  ASSERT_EQ(whole.status, 0) << whole.err;
  EXPECT_NO_THROW(nlohmann::json::parse(whole.out)) << whole.out;

  // Standard output that takes nothing: the result is not there, and the status says so.
  Outcome full = runHazeon("detect-video " + shellWord(video), "exec >/dev/full;");
  EXPECT_NE(full.status, 0);
  EXPECT_EQ(full.err, "hazeon: cannot write the result to standard output: No space left on device\n");
}

TEST(MaskFolder, MasksAreKeptOnlyWhenAskedFor) {
  freshWorkDir();
  const fs::path photo = workDir() / "photo.png";
  ASSERT_TRUE(UIImage(Picture(64, 48).fill(8, 8, 16, 16, engine_test::kRed).cgImage()).write(photo));

  Outcome run = runHazeon("anonymize " + shellWord(photo) + " " + shellWord(workDir() / "out.jpg"));
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_FALSE(fs::exists(workDir() / "pictures"));
  EXPECT_EQ(namesIn(temporaryDir()), std::vector<std::string>{});

  Outcome kept = runHazeon("anonymize " + shellWord(photo) + " " + shellWord(workDir() / "out.jpg") + " --mask-dir " +
                           shellWord(workDir() / "masks"));
  ASSERT_EQ(kept.status, 0) << kept.err;
  const auto masks = namesIn(workDir() / "masks");
  ASSERT_EQ(masks.size(), 1u);
  auto mask = UIImage::contentsOfFile(workDir() / "masks" / masks[0]);
  ASSERT_TRUE(mask);
  EXPECT_EQ(mask->size(), (platform::CGSize{64, 48}));
  EXPECT_FALSE(fs::exists(workDir() / "pictures"));
}

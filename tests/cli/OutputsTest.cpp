// Where the program writes: refusals before any work, outputs that replace
// their target whole or not at all, standard output kept for the JSON, and
// blur masks kept only when asked for.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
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

// A listening-less socket bound at `name` inside `folder` (a socket's path is
// short, so it is bound from inside the folder).
bool makeSocket(const fs::path& folder, const std::string& name) {
  const fs::path here = fs::current_path();
  fs::current_path(folder);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, name.c_str(), sizeof address.sun_path - 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  const bool bound = fd >= 0 && ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  if (fd >= 0) ::close(fd);
  fs::current_path(here);
  return bound;
}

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
  ASSERT_TRUE(writeFacePhoto(photo));
  const std::string videoBytes = slurp(video), photoBytes = slurp(photo);
  fs::create_hard_link(video, workDir() / "hard.mp4");
  fs::create_symlink(video, workDir() / "link.mp4");
  fs::create_directories(workDir() / "folder");
  fs::create_directories(workDir() / "folder.mp4");
  writeBytes(workDir() / "plain", "a file, not a folder");
  writeBytes(workDir() / "stderr.txt", "");
  // Special files where an output goes, directly and at the end of a link:
  // renamed over, a device or a pipe would be replaced by a regular file.
  ASSERT_EQ(::mkfifo((workDir() / "fifo.mp4").c_str(), 0600), 0);
  ASSERT_TRUE(makeSocket(workDir(), "socket.png"));
  fs::create_symlink(workDir() / "fifo.mp4", workDir() / "to-fifo.mp4");
  // A node like /dev/null, made here so that a faulty run replaces only this copy.
  const bool device = ::mknod((workDir() / "null.jpg").c_str(), S_IFCHR | 0666, ::makedev(1, 3)) == 0;
  if (device) fs::create_symlink(workDir() / "null.jpg", workDir() / "to-null.png");
  const auto before = namesIn(workDir());
  const std::string v = shellWord(video) + " ", w = workDir().string() + "/";
  // A name one byte longer than the folder takes would fail only at the end, when it is given to the target.
  const long limit = ::pathconf(workDir().c_str(), _PC_NAME_MAX);
  ASSERT_GE(limit, 16);
  const std::string overLong = "the name is " + std::to_string(limit + 1) + " bytes long, more than the " +
                               std::to_string(limit) + " that its folder takes";
  auto named = [&](const std::string& extension) { return std::string(size_t(limit) + 1 - extension.size(), 'n') + extension; };
  struct Case {
    std::string args, message;
    fs::path named;
  };
  std::vector<Case> cases = {
      {"anonymize-video " + v + shellWord(w + "fifo.mp4"), "it is not a regular file", "fifo.mp4"},
      {"anonymize-video " + v + shellWord(w + "to-fifo.mp4"), "it leads to '" + w + "fifo.mp4', which is not a regular file",
       "to-fifo.mp4"},
      {"anonymize " + shellWord(photo) + " " + shellWord(w + "socket.png"), "it is not a regular file", "socket.png"},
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
      {"anonymize " + shellWord(photo) + " " + shellWord(w + named(".png")), overLong, named(".png")},
      {"anonymize-video " + v + shellWord(w + named(".mp4")), overLong, named(".mp4")},
  };
  if (device) {
    cases.push_back({"anonymize " + shellWord(photo) + " " + shellWord(w + "null.jpg"), "it is not a regular file", "null.jpg"});
    cases.push_back({"anonymize " + shellWord(photo) + " " + shellWord(w + "to-null.png"),
                     "it leads to '" + w + "null.jpg', which is not a regular file", "to-null.png"});
  }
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
  EXPECT_EQ(fs::status(workDir() / "fifo.mp4").type(), fs::file_type::fifo);
  EXPECT_EQ(fs::status(workDir() / "socket.png").type(), fs::file_type::socket);
  if (device) {
    EXPECT_EQ(fs::status(workDir() / "null.jpg").type(), fs::file_type::character);
  }
}

// The program points its own standard output away while it works, and
// /dev/stdout leads through the descriptors of whoever follows it: a link to it
// is judged, and written, by where it leads when the program starts.
TEST(Outputs, ALinkToStandardOutputIsJudgedByWhereItReallyLeads) {
  freshWorkDir();
  const fs::path photo = workDir() / "photo.png", link = workDir() / "so.jpg", real = workDir() / "real.jpg";
  ASSERT_TRUE(writeFacePhoto(photo));
  fs::create_symlink("/dev/stdout", link);
  // A node like /dev/null, made here so that a faulty run replaces only this copy.
  const bool device = ::mknod((workDir() / "null.jpg").c_str(), S_IFCHR | 0666, ::makedev(1, 3)) == 0;
  const std::string command = "anonymize " + shellWord(photo) + " " + shellWord(link);
  struct Case {
    std::string setUp, message;
  };
  // The test reads the program's standard output through a pipe.
  std::vector<Case> refused = {{"", "it leads to 'pipe:["}};
  if (device) refused.push_back({"exec >" + shellWord(workDir() / "null.jpg") + ";", "it leads to '" + (workDir() / "null.jpg").string() + "', which is not a regular file"});
  for (const auto& c : refused) {
    SCOPED_TRACE(c.setUp);
    Outcome run = runHazeon(command, c.setUp);
    expectOneLine(run, c.message, link);
    EXPECT_EQ(run.err.find("/dev/null"), std::string::npos) << run.err;
    EXPECT_FALSE(fs::exists(dataDir()));
  }
  if (device) {
    EXPECT_EQ(fs::status(workDir() / "null.jpg").type(), fs::file_type::character);
  }

  // Led to a regular file, the output is that file, as when it is named directly.
  Outcome run = runHazeon(command, "exec >" + shellWord(real) + ";");
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_TRUE(run.err.empty()) << run.err;
  auto written = UIImage::contentsOfFile(real);
  ASSERT_TRUE(written);
  EXPECT_EQ(written->size(), (platform::CGSize{64, 48}));
  EXPECT_TRUE(fs::is_symlink(link));
  const auto names = namesIn(workDir());
  EXPECT_EQ(std::count_if(names.begin(), names.end(), [](const std::string& n) { return n.front() == '.'; }), 0)
      << ::testing::PrintToString(names);
  EXPECT_EQ(namesIn(temporaryDir()), std::vector<std::string>{});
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

// The longest names a folder takes: the unfinished file written beside the
// target must fit as well, or the run fails after all its work.
TEST(Outputs, TheLongestNamesAreWritten) {
  freshWorkDir();
  const fs::path photo = workDir() / "photo.png", video = clip(workDir() / "video.mp4");
  ASSERT_TRUE(writeFacePhoto(photo));
  const long limit = ::pathconf(workDir().c_str(), _PC_NAME_MAX);
  ASSERT_GE(limit, 16);
  auto named = [&](const std::string& extension, size_t length) { return std::string(length - extension.size(), 'n') + extension; };
  // A copy of the video across file systems goes through an unfinished file beside the target.
  const fs::path other = workDir() / "other";
  fs::create_directories(other);
  const bool mounted = ::mount("tmpfs", other.c_str(), "tmpfs", 0, "size=16m") == 0;
  std::optional<Unmount> unmount;
  if (mounted) unmount.emplace(other);
  struct Case {
    std::string command;
    fs::path target;
  };
  std::vector<Case> cases = {
      {"anonymize " + shellWord(photo), workDir() / named(".png", size_t(limit))},
      {"anonymize " + shellWord(photo), workDir() / named(".jpeg", size_t(limit))},
      {"anonymize " + shellWord(photo), workDir() / named(".jpg", size_t(limit) - 14)},
  };
  if (mounted) cases.push_back({"anonymize-video " + shellWord(video), other / named(".mp4", size_t(limit))});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target.filename().string().size());
    Outcome run = runHazeon(c.command + " " + shellWord(c.target));
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(run.err.empty()) << run.err;
    if (c.target.extension() == ".mp4") {
      EXPECT_EQ(fixtures::decodeVideo(c.target).frames.size(), fixtures::decodeVideo(video).frames.size());
    } else {
      EXPECT_TRUE(UIImage::contentsOfFile(c.target));
    }
    // Nothing but the target is left beside it.
    const auto names = namesIn(c.target.parent_path());
    EXPECT_EQ(std::count_if(names.begin(), names.end(), [](const std::string& n) { return n.front() == '.'; }), 0)
        << ::testing::PrintToString(names);
  }
  EXPECT_EQ(namesIn(temporaryDir()), std::vector<std::string>{});
}

TEST(Outputs, AnonymizeVideoReplacesItsTargetUnderEachMpeg4Name) {
  freshWorkDir();
  const fs::path video = clip(workDir() / "video.mp4");
  writeBytes(workDir() / "earlier.mov", "an earlier copy");
  fs::permissions(workDir() / "earlier.mov", fs::perms(0640));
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
  // A new file gets the mode any new file gets; a replaced one keeps its own.
  const mode_t umask = ::umask(0);
  ::umask(umask);
  EXPECT_EQ(fs::status(workDir() / "out.mp4").permissions(), fs::perms(0666 & ~umask));
  EXPECT_EQ(fs::status(workDir() / "earlier.mov").permissions(), fs::perms(0640));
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
  // Only the program's line, which names the file and says what the SDK said.
  EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
  EXPECT_EQ(run.err.rfind("hazeon: cannot detect in '" + video.string() + "': ", 0), 0u) << run.err;
  EXPECT_NE(run.err.find(workDir() / "missing"), std::string::npos) << run.err;

  // With the folder there, standard output is one JSON document and nothing else.
  Outcome whole = runHazeon("detect-video " + shellWord(video));
  ASSERT_EQ(whole.status, 0) << whole.err;
  EXPECT_NO_THROW(nlohmann::json::parse(whole.out)) << whole.out;

  // Standard output that takes nothing: the result is not there, and the status says so.
  Outcome full = runHazeon("detect-video " + shellWord(video), "exec >/dev/full;");
  EXPECT_NE(full.status, 0);
  EXPECT_EQ(full.err, "hazeon: cannot write the result to standard output: No space left on device\n");
}

// A reader that has gone before the result comes (`hazeon detect photo | true`):
// the run fails with its one line, and takes its temporary folder with it.
TEST(StandardOutput, AReaderThatHasGoneFailsTheRunAndLeavesNothing) {
  freshWorkDir();
  const fs::path photo = workDir() / "photo.png", video = clip(workDir() / "video.mp4");
  ASSERT_TRUE(writeFacePhoto(photo));
  // Standard output is a pipe whose only reader has opened it and gone.
  const fs::path fifo = workDir() / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string closedPipe = "(exec <" + shellWord(fifo) + ") & exec >" + shellWord(fifo) + "; wait $!;";
  // The program starts with SIGPIPE at its default, as a shell starts it.
  struct sigaction plain {}, saved {};
  plain.sa_handler = SIG_DFL;
  ::sigaction(SIGPIPE, &plain, &saved);
  for (const std::string& args : {"detect " + shellWord(photo), "detect-video " + shellWord(video)}) {
    SCOPED_TRACE(args);
    Outcome run = runHazeon(args, closedPipe);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "hazeon: cannot write the result to standard output: Broken pipe\n");
    EXPECT_EQ(namesIn(temporaryDir()), std::vector<std::string>{});
  }
  ::sigaction(SIGPIPE, &saved, nullptr);
}

TEST(MaskFolder, MasksAreKeptOnlyWhenAskedFor) {
  freshWorkDir();
  const fs::path photo = workDir() / "photo.png";
  ASSERT_TRUE(writeFacePhoto(photo));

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

namespace {

// Runs `hazeon ARGS` (models named in ARGS) with its standard descriptors
// redirected or closed by the shell's `redirections`; its exit status.
int runRedirected(const std::string& args, const std::string& redirections) {
  const int status = std::system((hazeonCommand(args, "", false) + " " + redirections).c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Every regular file below `folder`, by its path relative to it, with its bytes.
std::map<std::string, std::string> filesBelow(const fs::path& folder) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    if (entry.is_regular_file()) files[fs::relative(entry.path(), folder).string()] = slurp(entry.path());
  }
  return files;
}

// A models folder whose 640 archive holds the model made for 1280 pixels: every
// prediction on a video's frames fails, and the SDK prints each failure to
// standard output.
const fs::path kFailingPredictions = engine_test::kFixtures / "bundles" / "1280_model_in_640";

}  // namespace

// A program started with standard descriptors closed (`2>&-`, `<&- >&- 2>&-`)
// writes exactly what it writes with them open: no file of the run takes a
// closed descriptor's number, where what the SDK and its libraries print
// would land.
TEST(ClosedDescriptors, EveryOutputIsWhatARunWithThemOpenWrites) {
  freshWorkDir();
  // Ten seconds: the SDK's lines fill the buffer of its standard output while the video is written.
  const fs::path photo = workDir() / "photo.png", video = clip(workDir() / "video.mp4", 150);
  ASSERT_TRUE(writeFacePhoto(photo));
  // Every frame of the video is detected again, each with a failed prediction.
  writeBytes(workDir() / "empty.json", R"({"frameNumber": 150, "frames": {}})");
  const fs::path archive = kModelBundle / "Hazeon_1280.zip";
  const std::string failing = " --models " + shellWord(kFailingPredictions);
  const std::string good = " --models " + shellWord(kModelBundle);
  // Which of descriptors 0, 1 and 2 the run is started without.
  struct Case {
    std::vector<int> closed;
    std::function<std::string(const fs::path& out)> args;
  } cases[] = {
      {{2}, [&](const fs::path&) { return "detect-video " + shellWord(video) + failing; }},
      {{0, 2}, [&](const fs::path&) { return "detect " + shellWord(photo) + good; }},
      {{0, 1, 2},
       [&](const fs::path& out) {
         return "anonymize-video " + shellWord(video) + " " + shellWord(out / "out.mp4") + " --result " +
                shellWord(workDir() / "empty.json") + failing;
       }},
      {{0, 1, 2},
       [&](const fs::path& out) { return "anonymize " + shellWord(photo) + " " + shellWord(out / "out.png") + good; }},
      {{0, 1, 2},
       [&](const fs::path& out) { return "unzip " + shellWord(archive) + " " + shellWord(out / "unzipped"); }},
  };
  for (const auto& c : cases) {
    const fs::path open = workDir() / "open", closed = workDir() / "closed";
    const auto isClosed = [&](int fd) { return std::count(c.closed.begin(), c.closed.end(), fd) > 0; };
    // The closed run's standard output, where it has one, sits where the open run's does.
    const std::string redirections = std::string(isClosed(0) ? "<&- " : "") +
                                     (isClosed(1) ? ">&- " : ">" + shellWord(closed / "stdout") + " ") +
                                     (isClosed(2) ? "2>&-" : "");
    SCOPED_TRACE(c.args(closed) + " " + redirections);
    for (const auto& folder : {open, closed}) {
      fs::remove_all(folder);
      fs::create_directories(folder);
    }
    const int openStatus = runRedirected(c.args(open), "</dev/null >" + shellWord(open / "stdout") + " 2>" +
                                                           shellWord(workDir() / "stderr.txt"));
    ASSERT_EQ(openStatus, 0) << slurp(workDir() / "stderr.txt");
    EXPECT_EQ(slurp(workDir() / "stderr.txt"), "");
    if (isClosed(1)) writeBytes(closed / "stdout", "");
    EXPECT_EQ(runRedirected(c.args(closed), redirections), 0);

    const auto expected = filesBelow(open), written = filesBelow(closed);
    ASSERT_TRUE(std::any_of(expected.begin(), expected.end(), [](const auto& file) { return !file.second.empty(); }));
    EXPECT_EQ(written.size(), expected.size());
    for (const auto& [name, bytes] : expected) {
      const auto found = written.find(name);
      ASSERT_NE(found, written.end()) << name;
      EXPECT_TRUE(found->second == bytes) << name << ": " << found->second.size() << " bytes written, "
                                          << bytes.size() << " with the descriptors open; it starts with "
                                          << ::testing::PrintToString(found->second.substr(0, 80));
    }
    EXPECT_EQ(namesIn(temporaryDir()), std::vector<std::string>{});
  }
}

// With nowhere for the result to go, a run fails with its one line, whatever
// else is closed; so does a call for help, which has nowhere to go either.
TEST(ClosedDescriptors, AClosedStandardOutputFailsTheResultWithItsLine) {
  freshWorkDir();
  const fs::path photo = workDir() / "photo.png", video = clip(workDir() / "video.mp4");
  ASSERT_TRUE(writeFacePhoto(photo));
  const fs::path err = workDir() / "stderr.txt";
  const std::string models = " --models " + shellWord(kModelBundle);
  for (const std::string& args : {"detect " + shellWord(photo) + models, "detect-video " + shellWord(video) + models,
                                  std::string("--help"), std::string("detect --help")}) {
    for (const std::string closed : {">&-", "<&- >&-"}) {
      SCOPED_TRACE(args + " " + closed);
      EXPECT_EQ(runRedirected(args, closed + " 2>" + shellWord(err)), 1);
      EXPECT_EQ(slurp(err), "hazeon: cannot write the result to standard output: Bad file descriptor\n");
      EXPECT_EQ(namesIn(temporaryDir()), std::vector<std::string>{});
    }
  }
}

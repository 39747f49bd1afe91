// A run stopped by a signal, as Ctrl-C, kill or a closed terminal stop it:
// the unblurred copy that the video roads write while they work, and the
// output written beside its target until it is complete, are readable by
// their owner alone, and the program takes everything it made with it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/fanotify.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <optional>
#include <thread>

#include "CliFixtures.hpp"
#include "MediaFixtures.hpp"
#include "Patience.hpp"
#include "tests/files/OrdinaryUser.hpp"

using namespace cli_test;

namespace {

// Signals ignored by whoever started the tests (a shell's background job
// ignores SIGINT) would stay ignored in the program: they get their default
// back while the test runs.
class DefaultDispositions {
 public:
  DefaultDispositions() {
    struct sigaction plain {};
    plain.sa_handler = SIG_DFL;
    for (size_t i = 0; i < std::size(signals_); ++i) ::sigaction(signals_[i], &plain, &saved_[i]);
  }
  ~DefaultDispositions() {
    for (size_t i = 0; i < std::size(signals_); ++i) ::sigaction(signals_[i], &saved_[i], nullptr);
  }
  DefaultDispositions(const DefaultDispositions&) = delete;
  DefaultDispositions& operator=(const DefaultDispositions&) = delete;

 private:
  const int signals_[3] = {SIGINT, SIGTERM, SIGHUP};
  struct sigaction saved_[3] {};
};

bool ended(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  const size_t state = line.rfind(')');
  return state == std::string::npos || state + 2 >= line.size() || line[state + 2] == 'Z';
}

// Looks, every fraction of a millisecond, until `reached` holds or the
// process `pid` has ended; whether it held.
bool waitWhileRunning(pid_t pid, const std::function<bool()>& reached) {
  while (!ended(pid)) {
    if (reached()) return true;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return false;
}

// The first file under `folder` (at any depth) whose name passes `wanted`.
std::optional<fs::path> findFile(const fs::path& folder, bool (*wanted)(const fs::path&)) {
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (it->is_regular_file(ec) && wanted(it->path())) return it->path();
  }
  return std::nullopt;
}

bool isVideoUnderWay(const fs::path& p) {
  std::error_code ec;
  return p.extension() == ".mp4" && fs::file_size(p, ec) > 0 && !ec;
}

// Waits (a while at most) until a signal sent to `pid` is no longer pending:
// the process has taken it.
void waitUntilTaken(pid_t pid, int signal) {
  for (int i = 0; i < 10000 * patience::kSlowdown; ++i) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    bool pending = false;
    while (std::getline(status, line)) {
      if (line.rfind("ShdPnd:", 0) == 0 || line.rfind("SigPnd:", 0) == 0) {
        pending |= (std::stoull(line.substr(7), nullptr, 16) >> (signal - 1)) & 1;
      }
    }
    if (!pending) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

struct Running {
  Started started;
  pid_t pid = 0;
};

// Starts `hazeon ARGS` (after the shell code `setUp`); the shell gives way to
// the program, so that its process is the one signalled. `runUnder` is the
// command that the program is run by, such as a tracer that keeps its process.
Running start(const std::string& args, const fs::path& pidFile, const std::string& setUp = "",
              bool testModels = true, const std::string& runUnder = "") {
  fs::remove(pidFile);
  Running running{startHazeon(args, setUp + "echo $$ >" + shellWord(pidFile) + "; exec " + runUnder, testModels), 0};
  if (!running.started.pipe) return running;
  for (int i = 0; i < 10000 * patience::kSlowdown && running.pid == 0; ++i) {
    std::ifstream(pidFile) >> running.pid;
    if (running.pid == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  fs::remove(pidFile);
  return running;
}

// Holds every process that opens a file in a folder until the watcher lets
// it go: a run can be stopped at the moment it opens its unfinished output.
class OpenGate {
 public:
  explicit OpenGate(const fs::path& folder) {
    fd_ = ::fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC, O_RDONLY);
    if (fd_ >= 0 && ::fanotify_mark(fd_, FAN_MARK_ADD, FAN_OPEN_PERM | FAN_EVENT_ON_CHILD, AT_FDCWD, folder.c_str()) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~OpenGate() {
    if (fd_ >= 0) ::close(fd_);  // lets everything held go
  }
  OpenGate(const OpenGate&) = delete;
  OpenGate& operator=(const OpenGate&) = delete;
  bool watching() const { return fd_ >= 0; }

  // Waits for the next open in the folder, as long as process `pid` runs;
  // `whileHeld` runs with the name of the file while the opener waits, then
  // it is let go. The name of the opened file, or none.
  std::optional<fs::path> next(pid_t pid, const std::function<void(const fs::path&)>& whileHeld) {
    pollfd ready{fd_, POLLIN, 0};
    while (::poll(&ready, 1, 100) == 0) {
      if (ended(pid)) return std::nullopt;
    }
    alignas(fanotify_event_metadata) char buffer[4096];
    const ssize_t n = ::read(fd_, buffer, sizeof buffer);
    if (n < ssize_t(sizeof(fanotify_event_metadata))) return std::nullopt;
    const auto* event = reinterpret_cast<const fanotify_event_metadata*>(buffer);
    char name[4096] = {};
    const std::string link = "/proc/self/fd/" + std::to_string(event->fd);
    const ssize_t length = ::readlink(link.c_str(), name, sizeof name - 1);
    const std::optional<fs::path> opened =
        length > 0 ? std::optional<fs::path>(std::string(name, size_t(length))) : std::nullopt;
    whileHeld(opened.value_or(fs::path()));
    const fanotify_response allow{event->fd, FAN_ALLOW};
    [[maybe_unused]] ssize_t written = ::write(fd_, &allow, sizeof allow);
    ::close(event->fd);
    return opened;
  }

 private:
  int fd_ = -1;
};

}  // namespace

TEST(Interruption, AStoppedRunLeavesNothingBehind) {
  freshWorkDir();
  // Long enough that the export is still under way when the signal comes.
  const fs::path video = workDir() / "video.mp4";
  fixtures::writeTestVideo(video, fixtures::TestVideo{.width = 640, .height = 480, .framesPerSecond = 30,
                                                      .frameCount = 600, .toneHertz = {}, .textured = true});
  const fs::path pidFile = workDir() / "pid", target = workDir() / "out.mp4";
  struct Case {
    std::string command;
    int signal;
  } cases[] = {
      {"detect-video " + shellWord(video), SIGINT},
      {"detect-video " + shellWord(video), SIGTERM},
      {"anonymize-video " + shellWord(video) + " " + shellWord(target), SIGINT},
      {"anonymize-video " + shellWord(video) + " " + shellWord(target), SIGTERM},
      {"anonymize-video " + shellWord(video) + " " + shellWord(target), SIGHUP},
  };
  const DefaultDispositions dispositions;
  fs::create_directories(dataDir());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command + " stopped by " + strsignal(c.signal));
    fs::create_directories(temporaryDir());
    writeBytes(workDir() / "stderr.txt", "");
    const auto before = namesIn(workDir());

    const Running running = start(c.command, pidFile);
    ASSERT_GT(running.pid, 0);
    std::optional<fs::path> seen;
    waitWhileRunning(running.pid, [&] { return (seen = findFile(temporaryDir(), isVideoUnderWay)).has_value(); });
    struct stat st {};
    const bool there = seen && ::stat(seen->c_str(), &st) == 0;
    ::kill(running.pid, c.signal);
    const Outcome run = finishHazeon(running.started);
    ASSERT_TRUE(seen) << "the run ended before it could be stopped: " << run.err;
    if (there) {
      EXPECT_EQ(st.st_mode & 07777, 0600u) << seen->string();
    }

    EXPECT_EQ(run.status, 128 + c.signal) << run.err;
    EXPECT_EQ(run.err, "");
    EXPECT_TRUE(run.out.empty()) << run.out;
    EXPECT_EQ(namesIn(temporaryDir()), std::vector<std::string>{});
    EXPECT_EQ(namesIn(workDir()), before);
  }
}

// Stopped in the moment after the run's temporary folder is made, before
// anything else: the folder goes all the same. strace holds the program on
// its way back from the mkdir that makes the folder (the program's first),
// and stays its parent's grandchild, so that the program keeps the process
// that the test signals.
TEST(Interruption, AStopAsTheRunsFolderIsMadeRemovesIt) {
  freshWorkDir();
  const fs::path photo = workDir() / "photo.png", pidFile = workDir() / "pid";
  ASSERT_TRUE(writeFacePhoto(photo));
  const std::string held = "strace -D -o /dev/null -e trace=/^mkdir -e inject=/^mkdir:delay_exit=1000000:when=1 ";
  if (std::system((held + "true >/dev/null 2>&1").c_str()) != 0) {
    GTEST_SKIP() << "strace cannot hold a program here";
  }
  const DefaultDispositions dispositions;
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(strsignal(signal));
    fs::remove_all(temporaryDir());
    fs::create_directories(temporaryDir());
    const Running running = start("detect " + shellWord(photo), pidFile, "", true, held);
    ASSERT_GT(running.pid, 0);
    const bool made = waitWhileRunning(running.pid, [] { return !namesIn(temporaryDir()).empty(); });
    ::kill(running.pid, signal);
    const Outcome run = finishHazeon(running.started);
    ASSERT_TRUE(made) << "the run ended before it made its folder: " << run.err;
    EXPECT_EQ(run.status, 128 + signal) << run.err;
    EXPECT_EQ(run.err, "");
    EXPECT_TRUE(run.out.empty()) << run.out;
    EXPECT_EQ(namesIn(temporaryDir()), std::vector<std::string>{});
  }
}

// A fresh work folder with a photo and a silent video with a face, and an
// empty folder `out` for what is made of them.
struct PhotoAndVideo {
  PhotoAndVideo() {
    freshWorkDir();
    EXPECT_TRUE(writeFacePhoto(photo));
    fixtures::writeTestVideo(video, fixtures::TestVideo{.width = 64, .height = 48, .frameCount = 20, .toneHertz = {}});
    fs::create_directories(out);
    fs::create_directories(dataDir());
  }
  const fs::path photo = workDir() / "photo.png", video = workDir() / "video.mp4", out = workDir() / "out";
};

// Stopped at the moment the finished copy starts to be written beside its
// target: the unfinished file goes, the target is not made, and the run's
// masks and video go with its temporary folder.
TEST(Interruption, AStopWhileTheOutputIsWrittenRemovesTheUnfinishedFile) {
  const PhotoAndVideo files;
  const fs::path &photo = files.photo, &video = files.video, &out = files.out;
  OpenGate gate(out);
  if (!gate.watching()) GTEST_SKIP() << "opens cannot be held here: " << std::strerror(errno);
  // The finished video is moved in one step within a file system; from another one it is copied.
  std::optional<Unmount> unmount;
  if (::mount("tmpfs", temporaryDir().c_str(), "tmpfs", 0, "size=64m") == 0) unmount.emplace(temporaryDir());
  struct Case {
    std::string command;
    int signal;
  };
  std::vector<Case> cases = {
      {"anonymize " + shellWord(photo) + " " + shellWord(out / "out.png"), SIGINT},
      {"anonymize " + shellWord(photo) + " " + shellWord(out / "out.jpg"), SIGTERM},
  };
  if (unmount) cases.push_back({"anonymize-video " + shellWord(video) + " " + shellWord(out / "out.mp4"), SIGTERM});
  const DefaultDispositions dispositions;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command + " stopped by " + strsignal(c.signal));
    writeBytes(workDir() / "stderr.txt", "");
    const auto before = namesIn(workDir());
    const Running running = start(c.command, workDir() / "pid");
    ASSERT_GT(running.pid, 0);
    // The signal comes while the unfinished file is being opened.
    const auto opened = gate.next(running.pid, [&](const fs::path&) {
      ::kill(running.pid, c.signal);
      waitUntilTaken(running.pid, c.signal);
    });
    const Outcome run = finishHazeon(running.started);
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->parent_path(), out);
    EXPECT_EQ(run.status, 128 + c.signal) << run.err;
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(namesIn(out), std::vector<std::string>{});
    EXPECT_EQ(namesIn(temporaryDir()), std::vector<std::string>{});
    EXPECT_EQ(namesIn(workDir()), before);
  }
}

// The file written beside an output is its owner's alone from the moment it is
// made, whatever the umask: the new contents of a private target are never
// open to others on their way. Complete, it takes the mode of the target it
// replaces, or the one a new file gets.
TEST(Interruption, TheUnfinishedOutputIsReadableByItsOwnerAlone) {
  const PhotoAndVideo files;
  const fs::path &photo = files.photo, &video = files.video, &out = files.out;
  // The finished video is copied beside its target from another file system.
  std::optional<Unmount> unmount;
  if (::mount("tmpfs", temporaryDir().c_str(), "tmpfs", 0, "size=64m") == 0) unmount.emplace(temporaryDir());
  struct Case {
    std::string command;
    fs::path target;
    std::optional<mode_t> existing;
  };
  std::vector<Case> cases = {
      {"anonymize " + shellWord(photo), out / "new.png", std::nullopt},
      {"anonymize " + shellWord(photo), out / "private.jpg", 0600},
  };
  if (unmount) {
    cases.push_back({"anonymize-video " + shellWord(video), out / "new.mp4", std::nullopt});
    cases.push_back({"anonymize-video " + shellWord(video), out / "private.mov", 0600});
  }
  for (const auto& c : cases) {
    if (c.existing) {
      writeBytes(c.target, "kept from others");
      fs::permissions(c.target, fs::perms(*c.existing));
    }
  }
  // Made once the targets are in place: it would hold the test's own opens as well.
  OpenGate gate(out);
  if (!gate.watching()) GTEST_SKIP() << "opens cannot be held here: " << std::strerror(errno);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command + " " + c.target.filename().string());
    const Running running = start(c.command + " " + shellWord(c.target), workDir() / "pid", "umask 0;");
    ASSERT_GT(running.pid, 0);
    std::optional<mode_t> unfinished;
    const auto opened = gate.next(running.pid, [&](const fs::path& file) {
      struct stat st {};
      if (::stat(file.c_str(), &st) == 0) unfinished = st.st_mode & 07777;
    });
    const Outcome run = finishHazeon(running.started);
    ASSERT_EQ(run.status, 0) << run.err;
    ASSERT_TRUE(opened);
    EXPECT_NE(*opened, c.target);
    EXPECT_EQ(unfinished, std::optional<mode_t>(0600));
    EXPECT_EQ(fs::status(c.target).permissions(), fs::perms(c.existing.value_or(0666)));
  }
  EXPECT_EQ(namesIn(temporaryDir()), std::vector<std::string>{});
}

// Stopped while it writes an entry, an extraction removes that entry, cut
// short as it is; the entries finished before it stay, as does what the
// folder held before, and none after it is begun.
TEST(Interruption, AStoppedUnzipRemovesTheEntryItWasWriting) {
  freshWorkDir();
  const fs::path archive = workDir() / "archive.zip", script = workDir() / "archive.py";
  // Half a gigabyte of zeros: small to keep, long enough to write out that the signal comes meanwhile.
  writeBytes(script,
             "import sys, zipfile\n"
             "with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED, compresslevel=1) as z:\n"
             "    folder = zipfile.ZipInfo('folder/')\n"
             "    folder.external_attr = 0o40755 << 16 | 0x10\n"
             "    z.writestr(folder, b'')\n"
             "    z.writestr('first.txt', 'finished')\n"
             "    with z.open('big.bin', 'w') as f:\n"
             "        for _ in range(512): f.write(bytes(1 << 20))\n"
             "    z.writestr('last.txt', 'never begun')\n");
  ASSERT_EQ(std::system((HAZEON_PYTHON " " + shellWord(script) + " " + shellWord(archive)).c_str()), 0);
  const DefaultDispositions dispositions;
  for (int signal : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(strsignal(signal));
    const fs::path into = workDir() / ("into-" + std::to_string(signal));
    fs::create_directories(into);
    writeBytes(into / "mine.txt", "there before");
    const Running running = start("unzip " + shellWord(archive) + " " + shellWord(into), workDir() / "pid", "", false);
    ASSERT_GT(running.pid, 0);
    const bool begun = waitWhileRunning(running.pid, [&] {
      std::error_code ec;
      return fs::file_size(into / "big.bin", ec) > 0 && !ec;
    });
    ::kill(running.pid, signal);
    const Outcome run = finishHazeon(running.started);
    ASSERT_TRUE(begun) << "the run ended before it could be stopped: " << run.err;
    EXPECT_EQ(run.status, 128 + signal) << run.err;
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(namesIn(into), (std::vector<std::string>{"first.txt", "folder", "mine.txt"}));
    EXPECT_EQ(slurp(into / "first.txt"), "finished");
    EXPECT_EQ(slurp(into / "mine.txt"), "there before");
  }
}

// Without HOME and XDG_DATA_HOME the SDK unpacks its models into the
// temporary directory, which is the run's own folder; archives that make their
// folders read-only leave folders there that their owner, unlike root, cannot
// empty as they are. The run's folder goes all the same, at the end of a run
// and at a stop.
TEST(Interruption, TheRunsFolderGoesWithTheReadOnlyFoldersOfTheModels) {
  freshWorkDir();
  const fs::path photo = workDir() / "photo.png", video = workDir() / "video.mp4", pidFile = workDir() / "pid";
  ASSERT_TRUE(writeFacePhoto(photo));
  // Long enough that the export is still under way when the signal comes.
  fixtures::writeTestVideo(video, fixtures::TestVideo{.width = 640, .height = 480, .framesPerSecond = 30,
                                                      .frameCount = 600, .toneHertz = {}, .textured = true});
  const fs::path temporary = workDir() / "temporary";
  const std::string models = " --models " + shellWord(engine_test::kFixtures / "bundles" / "read_only_folders");
  const std::string setUp = "unset HOME XDG_DATA_HOME; export TMPDIR=" + shellWord(temporary) + ";";
  const DefaultDispositions dispositions;
  std::string why;
  const auto answer = ordinary_user::asOrdinaryUser(
      [&] {
        fs::create_directories(temporary);
        const Outcome run = runHazeon("detect " + shellWord(photo) + models, setUp, false);
        std::string outcome = "detect: " + std::to_string(run.status) + " " + run.err + "left " +
                              ::testing::PrintToString(namesIn(temporary)) + "; ";

        const Running running = start("detect-video " + shellWord(video) + models, pidFile, setUp, false);
        bool underWay = false;
        while (running.pid > 0 && !underWay && !ended(running.pid)) {
          underWay = findFile(temporary, isVideoUnderWay).has_value();
          if (!underWay) std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        if (running.pid > 0) ::kill(running.pid, SIGTERM);
        const Outcome stopped = finishHazeon(running.started);
        outcome += std::string(underWay ? "stopped: " : "ended before the stop: ") + std::to_string(stopped.status) +
                   " " + stopped.err + "left " + ::testing::PrintToString(namesIn(temporary));
        return outcome;
      },
      workDir(), why);
  // Whoever runs the tests next may be no root either.
  ordinary_user::unlockTree(workDir());
  if (!answer) GTEST_SKIP() << why;
  EXPECT_EQ(*answer, "detect: 0 left {}; stopped: " + std::to_string(128 + SIGTERM) + " left {}");
}

#include "Interruption.hpp"

#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include "Files.hpp"
#include "platform/files/FileManager.hpp"

namespace hazeon_cli {

namespace fs = std::filesystem;

namespace {

void removeFolder(const fs::path& folder) {
  // The SDK unpacks its models here when the user has no data folder, with
  // the modes the archives give: read-only folders among them.
  const platform::URL url(folder.string(), true);
  // A thread of the SDK may still be adding to it while it goes; a few passes catch up.
  for (int pass = 0; pass < 8; ++pass) {
    try {
      platform::FileManager::defaultManager().removeItemMakingFoldersWritable(url);
    } catch (...) {
      // What is left is looked at below, and met again by the next pass.
    }
    std::error_code ec;
    if (fs::symlink_status(folder, ec).type() == fs::file_type::not_found) return;
  }
}

// Set once the run is being stopped.
std::atomic<bool> stopping{false};

// The work a stop waits for, if any.
std::mutex workLock;
std::condition_variable workEnded;
platform::Progress* work = nullptr;

// On the stop's thread: has the work under way end, and waits until it has.
void endWork() {
  std::unique_lock lock(workLock);
  stopping = true;
  if (work != nullptr) work->cancel();
  workEnded.wait(lock, [] { return work == nullptr; });
}

}  // namespace

bool stopHasBegun() { return stopping; }

void waitForTheStop() {
  for (;;) ::pause();
}

StoppableWork::StoppableWork(platform::Progress& progress) {
  std::unique_lock lock(workLock);
  if (stopping) {
    lock.unlock();
    waitForTheStop();
  }
  work = &progress;
}

StoppableWork::~StoppableWork() {
  std::unique_lock lock(workLock);
  work = nullptr;
  workEnded.notify_all();
  if (stopping) {
    lock.unlock();
    waitForTheStop();
  }
}

RunGuard::RunGuard() {
  // A write to a reader that has gone (`hazeon detect photo | head` ended
  // first) fails with EPIPE rather than ending the process on the spot: the
  // run then fails as any other, with its one line, and takes what it made
  // with it on its way out.
  ::signal(SIGPIPE, SIG_IGN);

  sigset_t waited;
  sigemptyset(&waited);
  bool any = false;
  for (int number : {SIGINT, SIGTERM, SIGHUP}) {
    struct sigaction current {};
    if (::sigaction(number, nullptr, &current) == 0 && current.sa_handler != SIG_IGN) {
      sigaddset(&waited, number);
      any = true;
    }
  }
  // Held before the folder is made: a stop that comes in between would end
  // the process on the spot and leave the folder behind.
  if (any) pthread_sigmask(SIG_BLOCK, &waited, nullptr);

  // As the SDK's file manager reads it.
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/hazeon-XXXXXX";
  // Without it (no temporary directory to make it in) the SDK meets the same
  // lack and fails on its own; the run then leaves nothing there either.
  if (::mkdtemp(pattern.data()) != nullptr) {
    std::error_code ec;
    folder_ = fs::absolute(pattern, ec);
    if (ec) folder_ = pattern;
    ::setenv("TMPDIR", folder_.c_str(), 1);
  }

  if (!any) return;
  try {
    std::thread([waited, folder = folder_] {
      int number = 0;
      while (sigwait(&waited, &number) != 0) {
      }
      endWork();
      removeUnfinishedOutput();
      if (!folder.empty()) removeFolder(folder);
      ::_exit(128 + number);
    }).detach();
  } catch (const std::system_error&) {
    // No thread to wait for them: the signals stop the program as they would have.
    pthread_sigmask(SIG_UNBLOCK, &waited, nullptr);
  }
}

RunGuard::~RunGuard() {
  if (!folder_.empty()) removeFolder(folder_);
}

}  // namespace hazeon_cli

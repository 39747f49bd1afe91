#pragma once
// A run stopped by Ctrl-C, kill or a closed terminal takes what it made with
// it. The SDK writes its videos into the temporary directory, which it finds
// through TMPDIR, and the program keeps its masks there: pointed at a folder
// of the run's own, the temporary directory goes as a whole, whoever wrote
// into it. The file being written beside an output goes as well. A standard
// output whose reader has gone fails the run like any other failure, which
// removes the folder on its way out, rather than killing it by SIGPIPE.

#include <filesystem>

#include "platform/files/Progress.hpp"

namespace hazeon_cli {

// Lives as long as main(). Made before any thread is started: the signals are
// blocked in every thread and waited for by one of its own, so that the
// cleanup runs as ordinary code rather than in a signal handler. A signal
// that the program was started ignoring (as nohup does with SIGHUP) stays
// ignored.
class RunGuard {
 public:
  RunGuard();
  // Removes the run's temporary folder.
  ~RunGuard();
  RunGuard(const RunGuard&) = delete;
  RunGuard& operator=(const RunGuard&) = delete;

 private:
  std::filesystem::path folder_;  // empty when none could be made: TMPDIR is left as it was
};

// Whether the run is being stopped: from then on nothing more is started or
// put in place.
bool stopHasBegun();
// For a thread that meets a stop under way: waits for the stop to end the process.
[[noreturn]] void waitForTheStop();

// Work that a stop asks to end rather than cutting it short, so that it can
// take away what it leaves half done: while one lives, a stop cancels its
// progress object and waits until it is destroyed before the run's files go
// and the process exits. On the thread that does the work.
class StoppableWork {
 public:
  // Once the run is being stopped, it waits for the process to end instead.
  explicit StoppableWork(platform::Progress& progress);
  // When the run is being stopped, it lets the stop go on and waits for the
  // process to end: nothing after the work runs.
  ~StoppableWork();
  StoppableWork(const StoppableWork&) = delete;
  StoppableWork& operator=(const StoppableWork&) = delete;
};

}  // namespace hazeon_cli

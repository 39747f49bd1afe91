#pragma once
// Running the example program `hazeon` as a user would: a process of its own,
// real files, its standard output and standard error apart.

#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "EngineFixtures.hpp"

namespace cli_test {

namespace fs = std::filesystem;

inline const fs::path kModelBundle = engine_test::kFixtures / "bundles" / "good";

struct Outcome {
  int status;
  std::string out, err;
};

// Each test has a folder of its own: ctest runs them side by side, and each run
// extracts models and writes its outputs there.
inline fs::path workDir() {
  return fs::path(HAZEON_TEST_WORK_DIR) / ::testing::UnitTest::GetInstance()->current_test_info()->name();
}

// The folder the program takes as its temporary directory, and the one models
// are extracted into (its existence shows that the models were loaded).
inline fs::path temporaryDir() { return workDir() / "tmp"; }
inline fs::path dataDir() { return workDir() / "data"; }

// An empty folder for the test, with an empty temporary folder in it.
inline fs::path freshWorkDir() {
  fs::remove_all(workDir());
  fs::create_directories(temporaryDir());
  return workDir();
}

// A small photo in which the test models find a face: a red square.
inline bool writeFacePhoto(const fs::path& path) {
  return platform::UIImage(engine_test::Picture(64, 48).fill(8, 8, 16, 16, engine_test::kRed).cgImage()).write(path);
}

// Unmounts, when it goes, a file system that the test mounted.
struct Unmount {
  explicit Unmount(fs::path at) : at(std::move(at)) {}
  ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
  Unmount(const Unmount&) = delete;
  fs::path at;
};

inline std::string shellWord(const fs::path& p) { return "'" + p.string() + "'"; }

inline std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void writeBytes(const fs::path& p, const std::string& bytes) { std::ofstream(p, std::ios::binary) << bytes; }
inline void writeBytes(const fs::path& p, const std::vector<uint8_t>& bytes) {
  std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

// The names in a folder, hidden ones included; none when it does not exist.
inline std::vector<std::string> namesIn(const fs::path& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// A run of `hazeon` under way; its standard error goes to `err`.
struct Started {
  FILE* pipe;
  fs::path err;
};

// The shell command that runs `hazeon ARGS` with the test models (or with the
// shipped ones), its standard streams left to the caller. `setUp` is shell
// code run first, in the same shell (limits, variables to override).
inline std::string hazeonCommand(const std::string& args, const std::string& setUp = "", bool testModels = true) {
  fs::create_directories(temporaryDir());
  // Models extracted, temporary files made and blur masks saved inside the test's own folder.
  return "export XDG_DATA_HOME=" + shellWord(dataDir()) + " XDG_PICTURES_DIR=" + shellWord(workDir() / "pictures") +
         " TMPDIR=" + shellWord(temporaryDir()) + "; " + setUp + " '" HAZEON_BINARY_DIR "/bin/hazeon' " + args +
         (testModels ? " --models " + shellWord(kModelBundle) : "");
}

// Starts `hazeon ARGS` as hazeonCommand runs it; `runName` keeps the standard
// error of runs side by side apart.
inline Started startHazeon(const std::string& args, const std::string& setUp = "", bool testModels = true,
                           const std::string& runName = "stderr") {
  const fs::path err = workDir() / (runName + ".txt");
  const std::string command = hazeonCommand(args, setUp, testModels) + " 2>" + shellWord(err);
  return {popen(command.c_str(), "r"), err};
}

inline Outcome finishHazeon(const Started& started) {
  Outcome run{};
  char buffer[4096];
  for (size_t n; (n = fread(buffer, 1, sizeof buffer, started.pipe)) > 0;) run.out.append(buffer, n);
  const int status = pclose(started.pipe);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  run.err = slurp(started.err);
  return run;
}

inline Outcome runHazeon(const std::string& args, const std::string& setUp = "", bool testModels = true) {
  return finishHazeon(startHazeon(args, setUp, testModels));
}

}  // namespace cli_test

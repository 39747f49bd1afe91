// The tests' own folders: two runs of the same test at once, in processes of
// their own (a long sanitizer run of the build beside a quick rerun of one
// test), must not empty each other's folder while an export writes into it.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <vector>

#include "MediaFixtures.hpp"

namespace fs = std::filesystem;

namespace {

// The runs' folders for a test: under the work directory, named after it and a run.
std::vector<fs::path> foldersOf(const std::string& name) {
  std::vector<fs::path> found;
  for (const auto& entry : fs::directory_iterator(HAZEON_TEST_WORK_DIR))
    if (entry.path().filename().string().rfind(name + ".", 0) == 0) found.push_back(entry.path());
  return found;
}

}  // namespace

TEST(ScratchDirectory, AnotherRunOfTheSameTestLeavesThisRunsFilesAlone) {
  const std::string name = "side-by-side";
  const fs::path mine = fixtures::scratchDirectory(name);
  fs::create_directories(mine / "tmp");
  std::ofstream(mine / "tmp" / "export.mp4") << "an export still being written";

  // The other run sets up the same test in its own process, then ends.
  const pid_t other = fork();
  ASSERT_NE(other, -1);
  if (other == 0) {
    try {
      const fs::path theirs = fixtures::scratchDirectory(name);
      std::ofstream(theirs / "in.mp4") << "its own source";
    } catch (...) {
      _exit(1);
    }
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(other, &status, 0), other);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_TRUE(fs::exists(mine / "tmp" / "export.mp4"));

  // Set up again in this run: the folder is fresh, and nothing is left of the
  // run that has ended.
  const fs::path again = fixtures::scratchDirectory(name);
  EXPECT_TRUE(fs::is_empty(again));
  EXPECT_EQ(foldersOf(name), std::vector<fs::path>{again});
}

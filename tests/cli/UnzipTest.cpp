// `hazeon unzip`, run as a user would: where it extracts to.
#include <gtest/gtest.h>

#include "CliFixtures.hpp"

using namespace cli_test;

// The folder to extract into is made when missing, with the folders above it,
// as an entry's folders are made, also when the archive has nothing to put
// there. A failed run makes nothing.
TEST(UnzipCommand, TheFolderIsMadeEvenForAnArchiveWithNothingToExtract) {
  freshWorkDir();
  const fs::path empty = workDir() / "empty.zip", broken = workDir() / "broken.zip";
  // The end record alone: no entries.
  writeBytes(empty, std::string("PK\x05\x06", 4) + std::string(18, '\0'));
  writeBytes(broken, "not an archive");
  writeBytes(workDir() / "plain", "a file, not a folder");
  fs::create_directories(workDir() / "existing");
  writeBytes(workDir() / "existing" / "kept", "there before");
  struct Case {
    fs::path archive, into;
    fs::path failureNames;  // none: the run succeeds
  } cases[] = {
      {empty, workDir() / "new", {}},
      {empty, workDir() / "missing" / "deeper", {}},
      {empty, workDir() / "existing", {}},
      {empty, workDir() / "plain", workDir() / "plain"},
      {broken, workDir() / "not-made", broken},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.archive.filename().string() + " into " + c.into.string());
    const Outcome run = runHazeon("unzip " + shellWord(c.archive) + " " + shellWord(c.into), "", false);
    EXPECT_TRUE(run.out.empty()) << run.out;
    if (c.failureNames.empty()) {
      EXPECT_EQ(run.status, 0) << run.err;
      EXPECT_EQ(run.err, "");
      EXPECT_TRUE(fs::is_directory(c.into));
    } else {
      EXPECT_NE(run.status, 0);
      EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
      EXPECT_NE(run.err.find(c.failureNames.string()), std::string::npos) << run.err;
    }
  }
  EXPECT_EQ(namesIn(workDir() / "missing"), std::vector<std::string>{"deeper"});
  EXPECT_EQ(namesIn(workDir() / "existing"), std::vector<std::string>{"kept"});
  EXPECT_EQ(slurp(workDir() / "plain"), "a file, not a folder");
  EXPECT_FALSE(fs::exists(workDir() / "not-made"));
}

// Extraction as a user without root's rights, where permissions are enforced:
// the order in which directory modes are applied, and the file errors a user
// meets. Under root the work runs in a child process that gives up root first.
#include <gtest/gtest.h>
#include <unistd.h>

#include "ZipTestSupport.hpp"
#include "platform/files/CocoaError.hpp"
#include "tests/files/OrdinaryUser.hpp"
#include "zip/Archive.hpp"
#include "zip/Unzip.hpp"

using namespace ziptest;
using platform::CocoaError;

namespace {

// The error of unzipping as "kind code path", or "extracted".
std::string outcome(const fs::path& archive, const fs::path& destination) {
  try {
    zip::unzipItem(platform::FileManager::defaultManager(), platform::URL::fileURL(archive.string()),
                   platform::URL::fileURL(destination.string(), true));
    return "extracted";
  } catch (const CocoaError& e) {
    return std::string(platform::kindName(e.code)) + " " + std::to_string(e.rawValue()) + " " +
           e.filePath().value_or("");
  } catch (zip::Archive::ArchiveError e) {
    return zip::caseName(e);
  } catch (...) {
    return "another error";
  }
}

unsigned modeOf(const fs::path& path) { return static_cast<unsigned>(fs::status(path).permissions()) & 07777; }

}  // namespace

// A parent whose mode takes away its owner's search bit must get it only after
// everything below it has its own: deepest first, listed order within a depth,
// and the later of two entries for one directory wins.
TEST(UnprivilegedExtraction, DirectoryModesApplyDeepestFirst) {
  struct Case {
    const char* what;
    std::vector<RawEntry> entries;
    std::map<std::string, unsigned> modes;
  } cases[] = {
      {"child listed before a parent that cannot be searched",
       {RawEntry::directory("a/b/", 040755), RawEntry::directory("a/", 040600), RawEntry::file("a/b/f", "1")},
       {{"a", 0600}, {"a/b", 0755}}},
      {"three levels, listed from the top",
       {RawEntry::directory("p/", 040500), RawEntry::directory("p/q/", 040300), RawEntry::directory("p/q/r/", 040700)},
       {{"p", 0500}, {"p/q", 0300}, {"p/q/r", 0700}}},
      {"one directory listed twice",
       {RawEntry::directory("d/", 040700), RawEntry::directory("d/e/", 040755), RawEntry::directory("d/./", 040600)},
       {{"d", 0600}, {"d/e", 0755}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::path dir = scratchDirectory();
    fs::path archive = writeArchive(dir, "a.zip", buildArchive(c.entries).bytes).path();
    std::string why;
    auto answer = ordinary_user::asOrdinaryUser([&] { return outcome(archive, dir / "out"); }, dir, why);
    if (!answer) GTEST_SKIP() << why;
    EXPECT_EQ(*answer, "extracted");
    for (const auto& [path, mode] : c.modes) EXPECT_EQ(modeOf(dir / "out" / path), mode) << path;
    fs::permissions(dir / "out", fs::perms::owner_all, fs::perm_options::add);
    for (auto it = fs::recursive_directory_iterator(dir / "out"); it != fs::recursive_directory_iterator(); ++it) {
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add);
    }
  }
}

// A file that cannot be created says so, with the entry's path and the
// system's reason, through the library and the command line.
TEST(UnprivilegedExtraction, PermissionDeniedNamesTheEntry) {
  fs::path dir = scratchDirectory();
  fs::path archive = writeArchive(dir, "a.zip", buildArchive({RawEntry::file("f", "x")}).bytes).path();
  fs::create_directories(dir / "locked");
  fs::permissions(dir / "locked", fs::perms(0555));
  const std::string command = std::string(HAZEON_CLI) + " unzip '" + archive.string() + "' '" +
                              (dir / "locked").string() + "' 2>'" + (dir / "stderr").string() + "'";
  std::string why;
  auto answer = ordinary_user::asOrdinaryUser([&] { return outcome(archive, dir / "locked") + "|" + std::to_string(run(command)); },
                             dir, why);
  if (!answer) GTEST_SKIP() << why;
  const std::string entry = (dir / "locked/f").string();
  EXPECT_EQ(*answer, "fileWriteNoPermission 513 " + entry + "|1");
  EXPECT_EQ(readText(dir / "stderr"), "CocoaError.fileWriteNoPermission, 513, " + entry + ", Permission denied\n");
  EXPECT_FALSE(fs::exists(dir / "locked/f"));
}

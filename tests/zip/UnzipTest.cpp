#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <future>
#include <map>

#include "Patience.hpp"
#include "ZipTestSupport.hpp"
#include "platform/files/CocoaError.hpp"
#include "zip/Archive.hpp"
#include "zip/Unzip.hpp"

using namespace ziptest;
using platform::CocoaError;
using platform::URL;
using ArchiveError = zip::Archive::ArchiveError;

namespace {

platform::FileManager& fm() { return platform::FileManager::defaultManager(); }

URL urlOf(const fs::path& p, bool directory = false) { return URL::fileURL(p.string(), directory); }

void unzip(const URL& source, const fs::path& destination, bool skipCRC32 = false,
           platform::Progress* progress = nullptr,
           std::optional<platform::StringEncoding> encoding = std::nullopt) {
  zip::unzipItem(fm(), source, urlOf(destination), skipCRC32, progress, encoding);
}

template <class E, class F>
std::optional<E> thrownBy(F&& f) {
  try {
    f();
  } catch (const E& e) {
    return e;
  } catch (...) {
    ADD_FAILURE() << "another error was thrown";
    return std::nullopt;
  }
  return std::nullopt;
}

// The error of unzipping, when it is the file error of the given kind.
std::optional<CocoaError> cocoaErrorOf(const URL& source, const fs::path& destination) {
  return thrownBy<CocoaError>([&] { unzip(source, destination); });
}

}  // namespace

TEST(Unzip, MissingUnreadableAndEmptyArchives) {
  fs::path dir = scratchDirectory();
  auto missing = cocoaErrorOf(urlOf(dir / "missing.zip"), dir / "out");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->code, CocoaError::fileReadNoSuchFile);
  EXPECT_EQ(missing->filePath(), (dir / "missing.zip").string());
  EXPECT_FALSE(fs::exists(dir / "out"));

  auto junk = writeArchive(dir, "junk.zip", Data(500, 'j'));
  EXPECT_EQ(thrownBy<ArchiveError>([&] { unzip(junk, dir / "out"); }), ArchiveError::unreadableArchive);
  EXPECT_FALSE(fs::exists(dir / "out"));

  auto empty = writeArchive(dir, "empty.zip", zip::EndOfCentralDirectoryRecord{}.data());
  platform::Progress progress(99);
  unzip(empty, dir / "out", false, &progress);
  EXPECT_EQ(progress.totalUnitCount(), 0);
  EXPECT_FALSE(fs::exists(dir / "out"));
}

TEST(Unzip, SortsDirectoriesThenFilesThenLinksKeepingListedOrder) {
  fs::path dir = scratchDirectory();
  auto url = writeArchive(dir, "order.zip",
                          buildArchive({RawEntry::symlink("l1", "d/f"), RawEntry::file("d/f", "1"),
                                        RawEntry::directory("d/"), RawEntry::file("a", "2"),
                                        RawEntry::symlink("l0", "a"), RawEntry::directory("c/")})
                              .bytes);
  auto entries = zip::Archive::make(url, zip::Archive::AccessMode::read)->entries();
  zip::sortEntriesForExtraction(entries);
  std::vector<std::string> order;
  for (const auto& e : entries) order.push_back(e.path());
  EXPECT_EQ(order, (std::vector<std::string>{"d/", "c/", "d/f", "a", "l1", "l0"}));

  unzip(url, dir / "out");
  EXPECT_EQ(listTree(dir / "out"),
            (std::vector<std::string>{"a", "c/", "d/", "d/f", "l0 -> a", "l1 -> d/f"}));
}

TEST(Unzip, RefusesEveryPathThatLeavesTheDestination) {
  struct Case {
    const char* entryPath;
    bool refused;
    const char* landsAt;  // when accepted
  } cases[] = {
      {"../evil", true, nullptr},
      {"a/../../evil", true, nullptr},
      {"a/b/../../../evil", true, nullptr},
      {"../out-sibling/evil", true, nullptr},  // a sibling whose name extends the destination's
      {"..", true, nullptr},
      {"a/../b", false, "b"},
      {"./c/./d", false, "c/d"},
      {"/abs/e", false, "abs/e"},  // a leading "/" stays below the destination
      {"..f", false, "..f"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entryPath);
    fs::path dir = scratchDirectory();
    fs::create_directories(dir / "out-sibling");
    auto url = writeArchive(dir, "slip.zip",
                            buildArchive({RawEntry::file("first", "kept"), RawEntry::file(c.entryPath, "payload")}).bytes);
    auto error = cocoaErrorOf(url, dir / "out");
    if (c.refused) {
      ASSERT_TRUE(error);
      EXPECT_EQ(error->code, CocoaError::fileReadInvalidFileName);
      // The path as appended, before standardizing.
      EXPECT_EQ(error->filePath(), (dir / "out").string() + "/" + c.entryPath);
      EXPECT_EQ(readText(dir / "out/first"), "kept");
    } else {
      EXPECT_FALSE(error);
      EXPECT_EQ(readText(dir / "out" / c.landsAt), "payload");
    }
    // Nothing was written anywhere but the destination.
    std::vector<std::string> outside;
    for (const auto& item : fs::directory_iterator(dir)) outside.push_back(item.path().filename().string());
    std::sort(outside.begin(), outside.end());
    EXPECT_EQ(outside, (std::vector<std::string>{"out", "out-sibling", "slip.zip"}));
    EXPECT_TRUE(fs::is_empty(dir / "out-sibling"));
  }
}

// The containment test judges a path as the file system will resolve it:
// empty and "." segments name nothing, ".." goes up; only what lies strictly
// below the directory is inside.
TEST(Unzip, ContainmentFollowsHowTheFileSystemResolvesAPath) {
  struct Case {
    const char* directory;
    const char* entry;
    bool inside;
  } cases[] = {
      {"/d/out", "x//../../evil", false},  // text alone would count the empty segment as a level
      {"/d/out", "x//y//../../../z", false},
      {"/d/out", "./x/.././../evil", false},
      {"/d/out", "", false},  // the directory itself
      {"/d/out", "/", false},
      {"/d/out", ".", false},
      {"/d/out", "x/..", false},
      {"/d/out", "x//./", true},
      {"/d/out", "a/../b", true},
      {"/d/out", "x//y//../z", true},
      {"/d/out//sub/..", "f", true},  // the directory's own path resolves the same way
      {"/d/out/sub/..", "../out/f", true},
      {"/d/out", "../out-sibling/f", false},
      {"/", "f", true},
      {"/", "..", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.directory) + " + " + c.entry);
    URL directory = URL::fileURL(c.directory, true);
    EXPECT_EQ(zip::isContained(directory.appendingPathComponent(c.entry), directory), c.inside);
  }
}

// Links are extracted last, so within one archive no entry can be written
// through a link of the same archive; a link made by an earlier archive, or
// one that was there before, is on the way of later entries. Nothing outside
// may change, not even a mode or a date: the user's file "outside/secret" is
// compared whole.
TEST(Unzip, RefusesWritingThroughALinkThatLeadsOut) {
  using Check = std::function<void(const fs::path& out)>;
  struct Case {
    const char* what;
    std::vector<RawEntry> first;   // extracted first (may leave links behind)
    std::vector<RawEntry> second;  // then these, into the same destination
    const char* refusedPath;       // entry path of the refusal, or null when all is accepted
    Check check = nullptr;         // what an accepted second archive left inside
  };
  const Check insideLink = [](const fs::path& out) {
    EXPECT_EQ(readText(out / "real/x"), "p");
    EXPECT_EQ(readText(out / "y"), "q");
  };
  // The directory's mode and date go to the directory that was made, not to
  // the item its text names once ".." is taken back before the link.
  const auto madeAt = [](std::string made, std::string untouched) {
    return [made, untouched](const fs::path& out) {
      auto& fm = platform::FileManager::defaultManager();
      auto attributes = fm.attributesOfItem((out / made).string());
      EXPECT_EQ(attributes.type, platform::FileType::directory);
      EXPECT_EQ(attributes.posixPermissions, 0777);
      EXPECT_EQ(attributes.modificationDate->timeIntervalSince1970(), 1488371696);
      if (!untouched.empty()) {
        EXPECT_EQ(fm.attributesOfItem((out / untouched).string()).posixPermissions, 0640);
      }
    };
  };
  // A directory that resolves to the destination itself asks for nothing.
  const Check untouchedDestination = [](const fs::path& out) {
    auto attributes = platform::FileManager::defaultManager().attributesOfItem(out.string());
    EXPECT_NE(attributes.posixPermissions, 0777);
    EXPECT_NE(attributes.modificationDate->timeIntervalSince1970(), 1488371696);
  };
  const std::vector<RawEntry> twoLinks = {RawEntry::directory("sub/deep/"), RawEntry::symlink("L", "sub/deep"),
                                          RawEntry::symlink("M", "@OUTSIDE@"), RawEntry::file("keep.txt", "k", 0100640)};
  const Case cases[] = {
      {"absolute link, file below it", {RawEntry::symlink("l", "@OUTSIDE@")}, {RawEntry::file("l/x", "p")}, "l/x"},
      {"relative link, file below it", {RawEntry::symlink("l", "../outside")}, {RawEntry::file("l/x", "p")}, "l/x"},
      {"directory below a link", {RawEntry::symlink("l", "../outside")}, {RawEntry::directory("l/sub/")}, "l/sub/"},
      // A directory entry uses the directory where it stands: through a link, that is outside.
      {"directory entry naming a link out", {RawEntry::symlink("l", "../outside")}, {RawEntry::directory("l", 040777)},
       "l"},
      {"link inside, leading to a link out", {RawEntry::symlink("out2", "../outside"), RawEntry::symlink("l", "out2")},
       {RawEntry::file("l/x", "p")}, "l/x"},
      {"dot-dot behind an inner link", {RawEntry::directory("a/b/"), RawEntry::symlink("l", "a/b")},
       {RawEntry::file("l/../../../outside/x", "p")}, "l/../../../outside/x"},
      {"dangling link", {RawEntry::symlink("l", "nowhere/deeper")}, {RawEntry::file("l/x", "p")}, "l/x"},
      {"link staying inside", {RawEntry::directory("real/"), RawEntry::symlink("l", "real")},
       {RawEntry::file("l/x", "p"), RawEntry::file("l/../y", "q")}, nullptr, insideLink},
      {"directory entry through a link to the destination itself", {RawEntry::symlink("L", ".")},
       {RawEntry::directory("L/", 040777)}, nullptr, untouchedDestination},
      {"directory attributes, dot-dot behind an inner link, then a link out", twoLinks,
       {RawEntry::directory("L/../M/secret/", 040777)}, nullptr, madeAt("sub/M/secret", "")},
      {"directory attributes, dot-dot behind an inner link, onto a file inside", twoLinks,
       {RawEntry::directory("L/../keep.txt/", 040777)}, nullptr, madeAt("sub/keep.txt", "keep.txt")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::path dir = scratchDirectory();
    fs::create_directories(dir / "outside");
    writeFile(dir / "outside/secret", bytesOf("the user's"));
    fs::permissions(dir / "outside/secret", fs::perms(0640));
    fs::last_write_time(dir / "outside/secret", fs::file_time_type::clock::now() - std::chrono::hours(24 * 400));
    const auto outsideBefore = snapshotTree(dir / "outside", true);
    auto first = c.first;
    for (auto& e : first) {
      std::string target(e.content.begin(), e.content.end());
      if (target == "@OUTSIDE@") e.content = bytesOf((dir / "outside").string());
    }
    unzip(writeArchive(dir, "first.zip", buildArchive(first).bytes), dir / "out");
    auto second = writeArchive(dir, "second.zip", buildArchive(c.second).bytes);
    auto error = cocoaErrorOf(second, dir / "out");
    if (c.refusedPath) {
      ASSERT_TRUE(error);
      EXPECT_EQ(error->code, CocoaError::fileReadInvalidFileName);
      // The URL's path, without a directory's trailing "/".
      std::string expected = (dir / "out").string() + "/" + c.refusedPath;
      if (expected.back() == '/') expected.pop_back();
      EXPECT_EQ(error->filePath(), expected);
    } else {
      EXPECT_FALSE(error);
      c.check(dir / "out");
    }
    EXPECT_EQ(snapshotTree(dir / "outside", true), outsideBefore);
  }

  // A link that was there before, and the same entry through a destination
  // reached by a link (which is fine).
  fs::path dir = scratchDirectory();
  fs::create_directories(dir / "outside");
  fs::create_directories(dir / "real-out");
  fs::create_symlink(dir / "outside", dir / "real-out/pre");
  fs::create_symlink(dir / "real-out", dir / "out");
  auto archive = writeArchive(dir, "a.zip", buildArchive({RawEntry::file("ok/x", "1"), RawEntry::file("pre/x", "2")}).bytes);
  auto error = cocoaErrorOf(archive, dir / "out");
  ASSERT_TRUE(error);
  EXPECT_EQ(error->filePath(), (dir / "out/pre/x").string());
  EXPECT_EQ(readText(dir / "real-out/ok/x"), "1");
  EXPECT_TRUE(fs::is_empty(dir / "outside"));
}

TEST(Unzip, ChecksumsDuplicatesAndCutListings) {
  fs::path dir = scratchDirectory();
  RawEntry corrupt = RawEntry::file("c", "content");
  corrupt.crc = 0x12345678;
  auto corrupted = writeArchive(dir, "crc.zip", buildArchive({RawEntry::file("ok", "1"), corrupt}).bytes);
  EXPECT_EQ(thrownBy<ArchiveError>([&] { unzip(corrupted, dir / "checked"); }), ArchiveError::invalidCRC32);
  EXPECT_EQ(readText(dir / "checked/c"), "content");
  EXPECT_NO_THROW(unzip(corrupted, dir / "skipped", true));

  auto duplicate = writeArchive(dir, "dup.zip", buildArchive({RawEntry::file("f", "first"), RawEntry::file("f", "second")}).bytes);
  auto error = cocoaErrorOf(duplicate, dir / "dup");
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code, CocoaError::fileWriteFileExists);
  EXPECT_EQ(readText(dir / "dup/f"), "first");

  RawEntry encrypted = RawEntry::file("3", "c");
  encrypted.flags = 1;
  auto cut = writeArchive(dir, "cut.zip",
                          buildArchive({RawEntry::file("1", "a"), RawEntry::file("2", "b"), encrypted,
                                        RawEntry::file("4", "d")}).bytes);
  // A listing that stops short of the announced count is no success: nothing is written.
  EXPECT_EQ(thrownBy<ArchiveError>([&] { unzip(cut, dir / "cut"); }),
            ArchiveError::invalidNumberOfEntriesInCentralDirectory);
  EXPECT_FALSE(fs::exists(dir / "cut"));
}

TEST(Unzip, ProgressTotalsAndCompletion) {
  fs::path dir = scratchDirectory();
  RawEntry big = RawEntry::file("big", std::string(100000, 'b'));
  big.method = 8;
  auto url = writeArchive(dir, "p.zip",
                          buildArchive({RawEntry::directory("./"), RawEntry::directory("d/"), big,
                                        RawEntry::file("d/e", ""), RawEntry::symlink("l", "big")}).bytes);
  platform::Progress progress;
  unzip(url, dir / "out", false, &progress);
  // "./" names the destination: nothing is made for it, and it still counts as done.
  EXPECT_EQ(progress.totalUnitCount(), 1 + 1 + 100000 + 0 + 3);
  EXPECT_EQ(progress.completedUnitCount(), progress.totalUnitCount());
  EXPECT_DOUBLE_EQ(progress.fractionCompleted(), 1.0);

  platform::Progress cancelled;
  cancelled.cancel();
  EXPECT_EQ(thrownBy<ArchiveError>([&] { unzip(url, dir / "cancelled", false, &cancelled); }),
            ArchiveError::cancelledOperation);
}

TEST(Unzip, NamesByFlagOrPreferredEncoding) {
  fs::path dir = scratchDirectory();
  RawEntry cp437 = RawEntry::file("", "a");
  cp437.rawName = Data{'n', 0x81, '.', 't', 'x', 't'};  // ü in code page 437
  RawEntry utf8 = RawEntry::file("", "b");
  utf8.rawName = bytesOf("caf\xC3\xA9.txt");
  utf8.flags = 1 << 11;
  RawEntry unflaggedUTF8 = RawEntry::file("", "c");
  unflaggedUTF8.rawName = bytesOf("\xC3\xA9t\xC3\xA9");
  auto url = writeArchive(dir, "names.zip", buildArchive({cp437, utf8, unflaggedUTF8}).bytes);
  unzip(url, dir / "own");
  EXPECT_EQ(listTree(dir / "own"), (std::vector<std::string>{"caf\xC3\xA9.txt", "n\xC3\xBC.txt",
                                                             "\xE2\x94\x9C\xE2\x8C\x90t\xE2\x94\x9C\xE2\x8C\x90"}));
  unzip(url, dir / "latin1", false, nullptr, platform::StringEncoding::isoLatin1);
  EXPECT_EQ(readText(dir / "latin1" / "\xC3\x83\xC2\xA9t\xC3\x83\xC2\xA9"), "c");
}

// One name of 32,000 components: what path handling keeps grows with the
// name, not with the name times its depth. In a child process, so that the
// peak resident size measured is this extraction's alone.
TEST(Unzip, ALongNameOfManyComponentsCostsMemoryInProportion) {
  fs::path dir = scratchDirectory();
  std::string name;
  for (int i = 0; i < 32000; ++i) name += "x/";
  name += "f";
  auto url = writeArchive(dir, "long.zip", buildArchive({RawEntry::file(name, "deep")}).bytes);
  fs::create_directories(dir / "existing");
  for (const char* destination : {"new", "existing"}) {
    SCOPED_TRACE(destination);
    std::string result = answerFromChild([&] {
      struct rusage before, after;
      ::getrusage(RUSAGE_SELF, &before);
      std::string outcome = "extracted";
      try {
        unzip(url, dir / destination);
      } catch (const CocoaError& e) {
        outcome = platform::kindName(e.code);
      } catch (...) {
        outcome = "another error";
      }
      ::getrusage(RUSAGE_SELF, &after);
      return outcome + " " + std::to_string((after.ru_maxrss - before.ru_maxrss) / 1024);
    });
    auto space = result.find(' ');
    ASSERT_NE(space, std::string::npos) << result;
    // The system refuses a path this long once the directories reach its limit.
    EXPECT_EQ(result.substr(0, space), "fileWriteInvalidFileName");
    EXPECT_LT(std::stol(result.substr(space + 1)), 64) << "megabytes grown";
  }
}

// Only a regular file is an archive: a FIFO would block opening for good.
TEST(Unzip, RefusesAnArchiveThatIsNoRegularFile) {
  fs::path dir = scratchDirectory();
  ASSERT_EQ(::mkfifo((dir / "fifo.zip").c_str(), 0600), 0);
  fs::create_directories(dir / "folder.zip");
  for (const char* name : {"fifo.zip", "folder.zip"}) {
    SCOPED_TRACE(name);
    auto source = urlOf(dir / name);
    auto result = std::async(std::launch::async, [&] {
      return thrownBy<ArchiveError>([&] { unzip(source, dir / "out"); });
    });
    if (result.wait_for(patience::scaled(std::chrono::seconds(30))) != std::future_status::ready) {
      // Let the blocked open return, so the test ends.
      ::close(::open((dir / name).c_str(), O_WRONLY | O_NONBLOCK));
      ADD_FAILURE() << "opening the archive blocked";
    }
    EXPECT_EQ(result.get(), ArchiveError::unreadableArchive);
    EXPECT_FALSE(fs::exists(dir / "out"));
  }
}

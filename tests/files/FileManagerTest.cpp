/*
 * Runs FileManager, Data reading and writing and CocoaError against real files in a fresh scratch
 * folder per test, and checks failures by the error's code, path or POSIX error. SetUp wipes and
 * recreates that folder, url() names items inside it, and thrownBy runs a call and hands back the
 * CocoaError it throws, failing the test when none comes. The permissions test runs its work
 * through ordinary_user::asOrdinaryUser, because root passes by the permission bits that test
 * sets.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "platform/core/Error.hpp"
#include "platform/files/CocoaError.hpp"
#include "platform/files/Data.hpp"
#include "platform/files/FileManager.hpp"
#include "tests/files/OrdinaryUser.hpp"

using platform::CocoaError;
using platform::FileManager;
using platform::URL;

namespace {

class FileManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Naming the folder after the test keeps tests apart, and removing it first clears whatever a
    // previous run left there.
    root = std::filesystem::path(HAZEON_TEST_WORK_DIR) /
           ::testing::UnitTest::GetInstance()->current_test_info()->name();
    std::filesystem::remove_all(root);
    std::filesystem::create_directories(root);
  }
  URL url(const std::string& relative, bool dir = false) const {
    return URL::fileURL((root / relative).string(), dir);
  }
  // Writes a single byte, which the size check on an item made this way relies on.
  static void touch(const URL& u) { std::ofstream(u.path()) << "x"; }
  template <class F>
  static CocoaError thrownBy(F&& f) {
    try {
      f();
    } catch (const CocoaError& e) {
      return e;
    }
    ADD_FAILURE() << "no CocoaError thrown";
    // A default CocoaError comes back so that the caller's checks still have a value to compare.
    return {};
  }
  std::filesystem::path root;
  FileManager& fm = FileManager::defaultManager();
};

}  // namespace

TEST_F(FileManagerTest, CreateDirectoryWithIntermediatesAndErrors) {
  URL deep = url("a/b/c", true);
  fm.createDirectory(deep, true);
  bool isDir = false;
  ASSERT_TRUE(fm.fileExists(deep.path(), isDir));
  EXPECT_TRUE(isDir);
  // With intermediates, an existing folder is accepted; without them, as the next call shows, it
  // is an error that carries the path.
  fm.createDirectory(deep, true);  // existing: no error

  auto exists = thrownBy([&] { fm.createDirectory(deep, false); });
  EXPECT_EQ(exists.code, CocoaError::fileWriteFileExists);
  EXPECT_EQ(exists.filePath(), deep.path());

  touch(url("file"));
  // A regular file stands where a parent folder should be; only a nonzero POSIX error is pinned
  // here, not the code.
  auto blocked = thrownBy([&] { fm.createDirectory(url("file/sub"), true); });
  EXPECT_NE(blocked.underlyingPOSIXError, 0);

  auto missing = thrownBy([&] { fm.createDirectory(url("nope/sub"), false); });
  EXPECT_EQ(missing.code, CocoaError::fileNoSuchFile);

  // With attributes.
  platform::FileAttributes attributes;
  attributes.posixPermissions = 0700;
  fm.createDirectory(url("private"), true, attributes);
  EXPECT_EQ(fm.attributesOfItem(url("private").path()).posixPermissions, 0700);
}

TEST_F(FileManagerTest, SymbolicLinksReachabilityAndRemoval) {
  fm.createDirectory(url("dir"), true);
  touch(url("dir/f"));
  fm.createSymbolicLink(url("good"), "dir/f");
  fm.createSymbolicLink(url("dangling"), "nowhere");
  EXPECT_EQ(fm.destinationOfSymbolicLink(url("good").path()), "dir/f");
  EXPECT_TRUE(fm.isReachable(url("good")));
  EXPECT_FALSE(fm.isReachable(url("dangling")));  // links are followed
  EXPECT_FALSE(fm.isReachable(url("absent")));
  // attributesOfItem and itemType look at the link rather than through it, so even a dangling link
  // is a symbolicLink; an absent item gives no type at all.
  EXPECT_EQ(fm.attributesOfItem(url("dangling").path()).type, platform::FileType::symbolicLink);
  EXPECT_EQ(fm.itemType(url("dangling").path()), platform::FileType::symbolicLink);
  EXPECT_EQ(fm.itemType(url("dir").path()), platform::FileType::directory);
  EXPECT_FALSE(fm.itemType(url("absent").path()));
  // Links resolved to the real path; a dangling one resolves to nothing.
  auto real = std::filesystem::canonical(root).string();
  EXPECT_EQ(fm.resolvingSymlinks(url("good").path()), real + "/dir/f");
  EXPECT_EQ(fm.resolvingSymlinks(url("dir/../good").path()), real + "/dir/f");
  EXPECT_FALSE(fm.resolvingSymlinks(url("dangling").path()));

  auto exists = thrownBy([&] { fm.createSymbolicLink(url("dangling"), "x"); });
  EXPECT_EQ(exists.code, CocoaError::fileWriteFileExists);

  // Removing a link to a directory removes the link, not what it points to.
  fm.createSymbolicLink(url("dirlink"), (root / "dir").string());
  fm.removeItem(url("dirlink"));
  EXPECT_TRUE(fm.fileExists(url("dir/f").path()));
  fm.removeItem(url("dir"));
  EXPECT_FALSE(fm.fileExists(url("dir").path()));
  // The comparison is order-sensitive, so the two remaining links must be listed in this order.
  EXPECT_EQ(fm.contentsOfDirectory(root.string()), (std::vector<std::string>{"dangling", "good"}));

  auto gone = thrownBy([&] { fm.removeItem(url("dir")); });
  EXPECT_EQ(gone.code, CocoaError::fileNoSuchFile);
}

TEST_F(FileManagerTest, AttributesAreSetOnTheItemItselfNeverThroughALink) {
  touch(url("target"));
  ::chmod(url("target").path().c_str(), 0600);
  fm.createSymbolicLink(url("link"), url("target").path());

  platform::FileAttributes set;
  set.posixPermissions = 04751;
  set.modificationDate = platform::Date::fromTimeIntervalSince1970(1488371696);
  fm.setAttributes(set, url("target").path());
  auto got = fm.attributesOfItem(url("target").path());
  EXPECT_EQ(got.posixPermissions, 04751);
  EXPECT_EQ(got.modificationDate->timeIntervalSince1970(), 1488371696);
  EXPECT_EQ(got.type, platform::FileType::regular);
  EXPECT_EQ(got.size, 1u);

  platform::FileAttributes onLink;
  onLink.posixPermissions = 0777;
  onLink.modificationDate = platform::Date::fromTimeIntervalSince1970(315532800);
  // Through the link path only the link's own modification date changes; the target keeps both its
  // mode and its date.
  fm.setAttributes(onLink, url("link").path());
  EXPECT_EQ(fm.attributesOfItem(url("target").path()).posixPermissions, 04751);
  EXPECT_EQ(fm.attributesOfItem(url("target").path()).modificationDate->timeIntervalSince1970(), 1488371696);
  EXPECT_EQ(fm.attributesOfItem(url("link").path()).modificationDate->timeIntervalSince1970(), 315532800);

  auto missing = thrownBy([&] { fm.setAttributes(set, url("absent").path()); });
  EXPECT_EQ(missing.code, CocoaError::fileNoSuchFile);
  EXPECT_EQ(missing.filePath(), url("absent").path());
}

TEST_F(FileManagerTest, DataRoundTripAndWithoutOverwriting) {
  platform::Data bytes = {0, 1, 2, 255};
  // The third argument refuses to overwrite, so writing the same name a second time fails with
  // fileWriteFileExists; reading reports the read-side code, not FileManager's fileNoSuchFile.
  platform::writeData(bytes, url("blob"), true);
  EXPECT_EQ(platform::readData(url("blob")), bytes);
  auto exists = thrownBy([&] { platform::writeData(bytes, url("blob"), true); });
  EXPECT_EQ(exists.code, CocoaError::fileWriteFileExists);
  auto missing = thrownBy([&] { platform::readData(url("absent")); });
  EXPECT_EQ(missing.code, CocoaError::fileReadNoSuchFile);
}

TEST_F(FileManagerTest, PathsWithANulByteNameNoItem) {
  // The three bytes NUL, '/' and 'x' follow root/a, so a C call would see the path cut at the NUL
  // and act on root/a. Instead, fileExists must say no, createDirectory must refuse the name, and
  // nothing named a may appear.
  std::string bad = (root / "a").string() + std::string("\0/x", 3);
  EXPECT_FALSE(fm.fileExists(bad));
  auto error = thrownBy([&] { fm.createDirectory(URL::fileURL(bad), true); });
  EXPECT_EQ(error.code, CocoaError::Code::fileWriteInvalidFileName);
  EXPECT_FALSE(std::filesystem::exists(root / "a"));
}

namespace fs = std::filesystem;

// What an ordinary user meets removing a tree with folders that refuse them
// writes, reads or searches, and links out of it to folders of theirs that
// are read-only: removeItem respects such folders; the removal of a tree of
// one's own making opens each folder of it, and only of it.
TEST_F(FileManagerTest, ARemovalMakesOnlyTheFoldersOfItsOwnTreeWritable) {
  struct Case {
    const char* removal;
    void (FileManager::*remove)(const URL&) const;
    // The expected answer, in the exact text the body builds: the tree's removal result and the
    // modes left on its top, locked and unreadable folders, then the link's removal, then the
    // modes outside. Both removals must leave outside untouched.
    const char* outcome;
  } cases[] = {
      {"removeItem", &FileManager::removeItem,
       "tree: fileWriteNoPermission, top 555, locked 0, unreadable 300; "
       "link: removed; outside: 555, file 444, inner 0"},
      {"removeItemMakingFoldersWritable", &FileManager::removeItemMakingFoldersWritable,
       "tree: removed, top gone, locked gone, unreadable gone; "
       "link: removed; outside: 555, file 444, inner 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.removal);
    const fs::path dir = root / c.removal;
    fs::create_directories(dir);
    std::string why;
    // When running as root, the body runs in a forked child and only its returned string comes
    // back; there, a stray std::exception turns into a "thrown:" answer that fails the comparison.
    auto answer = ordinary_user::asOrdinaryUser(
        [&] {
          // Made by the user who removes it.
          const fs::path tree = dir / "tree", outside = dir / "outside";
          fs::create_directories(tree / "readOnly");
          fs::create_directories(tree / "locked" / "below");
          fs::create_directories(tree / "unreadable");
          fs::create_directories(outside / "inner");
          for (const auto& file : {tree / "readOnly" / "f", tree / "locked" / "below" / "f",
                                   tree / "unreadable" / "f", outside / "file"}) {
            std::ofstream(file) << "x";
          }
          // Links lead out of the tree to outside, to its read-only file and to its unsearchable
          // inner folder; outside's unchanged modes show none of them was followed.
          fs::create_directory_symlink(outside, tree / "readOnly" / "toOutside");
          fs::create_symlink(outside / "file", tree / "toFile");
          fs::create_directory_symlink(outside / "inner", tree / "toInner");
          fs::create_directory_symlink(outside, dir / "link");
          // Modes are set only once every entry exists, since adding entries needs write
          // permission on their folders. locked (0) cannot be listed or entered, unreadable (0300)
          // can be entered but not listed, and 0555 refuses new or removed entries.
          fs::permissions(outside / "file", fs::perms(0444));
          fs::permissions(outside / "inner", fs::perms(0));
          fs::permissions(outside, fs::perms(0555));
          fs::permissions(tree / "readOnly", fs::perms(0555));
          fs::permissions(tree / "locked", fs::perms(0));
          fs::permissions(tree / "unreadable", fs::perms(0300));
          fs::permissions(tree, fs::perms(0555));

          auto outcome = [&](const fs::path& item) -> std::string {
            try {
              (FileManager::defaultManager().*c.remove)(URL::fileURL(item.string()));
              return "removed";
            } catch (const CocoaError& e) {
              return platform::kindName(e.code);
            }
          };
          std::string answer = "tree: " + outcome(tree);
          answer += ", top " + ordinary_user::modeText(tree) + ", locked " + ordinary_user::modeText(tree / "locked") + ", unreadable " +
                    ordinary_user::modeText(tree / "unreadable");
          answer += "; link: " + outcome(dir / "link");
          answer += "; outside: " + ordinary_user::modeText(outside) + ", file " + ordinary_user::modeText(outside / "file") + ", inner " +
                    ordinary_user::modeText(outside / "inner");
          // Needed because removeItem leaves the 0 and 0300 folders in place; the next SetUp's
          // remove_all must be able to clear them.
          ordinary_user::unlockTree(tree);
          ordinary_user::unlockTree(outside);
          return answer;
        },
        dir, why);
    // No answer means root's rights could not be given up or the folder could not be reached; the
    // skip ends the whole test, not just this case.
    if (!answer) GTEST_SKIP() << why;
    EXPECT_EQ(*answer, c.outcome);
  }
}

// A CocoaError keeps its path under NSFilePathErrorKey and names its code through kindName. It
// survives conversion to platform::Error, whose is and as recover it and whose description
// includes the file name; the codes' integer values are pinned as well.
TEST(CocoaError, CodesKindsAndDescriptionAsGeneralError) {
  EXPECT_EQ(static_cast<int>(CocoaError::fileWriteFileExists), 516);
  EXPECT_EQ(static_cast<int>(CocoaError::fileNoSuchFile), 4);
  EXPECT_EQ(static_cast<int>(CocoaError::fileReadNoSuchFile), 260);
  EXPECT_EQ(static_cast<int>(CocoaError::fileReadInvalidFileName), 258);
  auto e = CocoaError::withPath(CocoaError::fileReadNoSuchFile, "/x/archive.zip");
  EXPECT_EQ(e.userInfo.at(platform::NSFilePathErrorKey), "/x/archive.zip");
  EXPECT_STREQ(platform::kindName(e.code), "fileReadNoSuchFile");
  platform::Error general = e;
  EXPECT_NE(general.localizedDescription().find("archive.zip"), std::string::npos);
  ASSERT_TRUE(general.is<CocoaError>());
  EXPECT_EQ(general.as<CocoaError>()->code, CocoaError::fileReadNoSuchFile);
}

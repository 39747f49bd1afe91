/*
 * Tests saving images to the photo album folder. UIImageWriteToSavedPhotosAlbum only queues a
 * save, so each test calls waitForPendingSaves before it looks for files. setDirectory picks the
 * folder, and an empty path switches saving off. resetDirectory returns to a default built from
 * the XDG environment variables or the user-dirs.dirs file. The fixture restores the folder and
 * the environment after each test.
 */
#include "platform/image/PhotoAlbum.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "ImageFixtures.hpp"

using namespace platform;

namespace {

// Passing an error_code means a missing or unreadable folder gives an empty list instead of
// throwing.
std::vector<std::filesystem::path> filesIn(const std::filesystem::path& dir) {
  std::vector<std::filesystem::path> found;
  std::error_code error;
  for (auto& entry : std::filesystem::directory_iterator(dir, error)) found.push_back(entry.path());
  return found;
}

// Restores the album's folder and the environment after each test.
class PhotoAlbumTest : public ::testing::Test {
 protected:
  // The pending saves finish before the folder is reset, and both variables are cleared, so the
  // next test starts from the default folder.
  void TearDown() override {
    PhotoAlbum::waitForPendingSaves();
    PhotoAlbum::resetDirectory();
    unsetenv("XDG_PICTURES_DIR");
    unsetenv("XDG_CONFIG_HOME");
  }
};

}  // namespace

TEST_F(PhotoAlbumTest, SavesEachImageUprightAsANewPng) {
  // This folder does not exist yet, so saving has to create it.
  auto dir = fixtures::freshDirectory("album") / "not-yet-there";
  PhotoAlbum::setDirectory(dir);
  EXPECT_EQ(PhotoAlbum::directory(), dir);
  UIImage turned(fixtures::gradient(6, 4), 1, UIImage::Orientation::left);
  UIImageWriteToSavedPhotosAlbum(turned);
  UIImageWriteToSavedPhotosAlbum(turned);
  PhotoAlbum::waitForPendingSaves();
  auto files = filesIn(dir);
  ASSERT_EQ(files.size(), 2u) << "two saves, two files: nothing overwritten";
  for (const auto& file : files) {
    EXPECT_EQ(file.extension(), ".png");
    auto saved = UIImage::contentsOfFile(file);
    ASSERT_TRUE(saved);
    ASSERT_EQ(saved->cgImage()->width(), 4);
    // Orientation left turns the stored 6 x 4 bitmap into an upright 4 x 6 one, so the file must
    // hold those 4 * 6 * 4 = 96 upright bytes.
    EXPECT_EQ(std::memcmp(saved->cgImage()->data(), turned.uprightCGImage()->data(), 4 * 6 * 4), 0);
  }
}

TEST_F(PhotoAlbumTest, SavingThatCannotBeDoneIsDroppedQuietly) {
  auto dir = fixtures::freshDirectory("album-blocked");
  fixtures::writeFile(dir / "a-file", std::string("x"));
  PhotoAlbum::setDirectory(dir / "a-file" / "album");  // a folder cannot be made under a file
  UIImageWriteToSavedPhotosAlbum(UIImage(fixtures::gradient(3, 3)));
  UIImageWriteToSavedPhotosAlbum(UIImage());  // no bitmap
  PhotoAlbum::waitForPendingSaves();
  // Only a-file remains: neither failed save left a file.
  EXPECT_EQ(filesIn(dir).size(), 1u);

  PhotoAlbum::setDirectory({});  // switched off
  UIImageWriteToSavedPhotosAlbum(UIImage(fixtures::gradient(3, 3)));
  PhotoAlbum::waitForPendingSaves();
  EXPECT_EQ(filesIn(dir).size(), 1u);
}

TEST_F(PhotoAlbumTest, DefaultFolderFollowsTheUsersPicturesFolder) {
  auto dir = fixtures::freshDirectory("album-default");
  PhotoAlbum::resetDirectory();

  setenv("XDG_PICTURES_DIR", (dir / "FromEnvironment").c_str(), 1);
  EXPECT_EQ(PhotoAlbum::directory(), dir / "FromEnvironment" / "Hazeon");

  unsetenv("XDG_PICTURES_DIR");
  fixtures::writeFile(dir / "config" / "user-dirs.dirs", std::string("# written by xdg-user-dirs-update\nXDG_PICTURES_DIR=\"$HOME/Bilder\"\n"));
  setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
  // $HOME in the config file stands for the HOME variable, and Hazeon is appended to the resulting
  // folder.
  EXPECT_EQ(PhotoAlbum::directory(), std::filesystem::path(std::getenv("HOME")) / "Bilder" / "Hazeon");

  setenv("XDG_CONFIG_HOME", (dir / "no-config").c_str(), 1);
  // With no user-dirs.dirs under the config folder, the default is Pictures under HOME.
  EXPECT_EQ(PhotoAlbum::directory(), std::filesystem::path(std::getenv("HOME")) / "Pictures" / "Hazeon");
}

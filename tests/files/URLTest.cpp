/*
 * Checks URL::fileURL values. path() gives the plain filesystem path, the directory flag shows in
 * hasDirectoryPath and as a trailing slash in absoluteString, and the component, extension,
 * standardizing and percent-encoding helpers work on the text.
 */
#include <gtest/gtest.h>

#include "platform/files/URL.hpp"

using platform::URL;

TEST(URL, PathComponentsAndDirectoryForm) {
  URL file = URL::fileURL("/tmp/models/Hazeon_640.zip");
  EXPECT_EQ(file.path(), "/tmp/models/Hazeon_640.zip");
  EXPECT_FALSE(file.hasDirectoryPath());
  EXPECT_EQ(file.lastPathComponent(), "Hazeon_640.zip");
  EXPECT_EQ(file.pathExtension(), "zip");
  EXPECT_EQ(file.deletingPathExtension().path(), "/tmp/models/Hazeon_640");
  EXPECT_EQ(file.deletingLastPathComponent().path(), "/tmp/models");
  EXPECT_TRUE(file.deletingLastPathComponent().hasDirectoryPath());
  EXPECT_EQ(URL::fileURL("/tmp/a").appendingPathExtension("mlmodelc").path(), "/tmp/a.mlmodelc");
  // A leading dot starts a name, not an extension.
  EXPECT_EQ(URL::fileURL("/tmp/.hidden").pathExtension(), "");

  URL dir = URL::fileURL("/tmp/out", true);
  EXPECT_EQ(dir.path(), "/tmp/out");
  EXPECT_EQ(dir.absoluteString(), "file:///tmp/out/");
  EXPECT_EQ(URL::fileURL("/").path(), "/");
  // The root has no parent, so it stays /.
  EXPECT_EQ(URL::fileURL("/").deletingLastPathComponent().path(), "/");

  // One appended component may reach down several levels.
  URL nested = dir.appendingPathComponent("a/b/c.txt");
  EXPECT_EQ(nested.path(), "/tmp/out/a/b/c.txt");
  // A trailing slash on the appended component gives the directory form.
  EXPECT_TRUE(dir.appendingPathComponent("sub/").hasDirectoryPath());
  EXPECT_EQ(URL::fileURL("/tmp/out").appendingPathComponent("x").path(), "/tmp/out/x");
}

TEST(URL, RelativePathsAreAnchoredAtTheWorkingDirectory) {
  URL url = URL::fileURL("some/file");
  ASSERT_EQ(url.path().front(), '/');
  EXPECT_EQ(url.lastPathComponent(), "file");
}

TEST(URL, StandardizedRemovesDotSegmentsOnTheTextAlone) {
  struct Case {
    const char* path;
    const char* standardized;
  } cases[] = {
      {"/d/a/./b", "/d/a/b"},
      {"/d/a/../b", "/d/b"},
      {"/d/../../../x", "/x"},
      {"/d/a/..", "/d/"},
      {"/d/a/.", "/d/a/"},
      {"/d/a//b", "/d/a//b"},
      {"/d/..x/y", "/d/..x/y"},
      {"/", "/"},
  };
  // Dot segments are dropped without looking at the disk: .. past the root stops at /, a trailing
  // .. or . leaves a trailing slash, and // and ..x stay as they are.
  for (const auto& c : cases) {
    EXPECT_EQ(URL::fileURL(c.path).standardized().absoluteString(), std::string("file://") + c.standardized)
        << c.path;
  }
}

TEST(URL, AbsoluteStringPercentEncodesThePath) {
  // Space, %, ?, # and the UTF-8 bytes of ü are encoded; the characters on the next line are left
  // as written, and an embedded NUL becomes %00.
  EXPECT_EQ(URL::fileURL("/a b/%/ü?#").absoluteString(), "file:///a%20b/%25/%C3%BC%3F%23");
  EXPECT_EQ(URL::fileURL("/keep-._~!$&'()*+,;=:@").absoluteString(), "file:///keep-._~!$&'()*+,;=:@");
  EXPECT_EQ(URL::fileURL(std::string("/nul\0x", 6)).absoluteString(), "file:///nul%00x");
}

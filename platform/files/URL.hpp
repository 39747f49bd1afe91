#pragma once
// File URLs.
//
// A URL here always names an item of the local file system by an absolute
// path. A URL marked as a directory keeps a trailing "/" in its text form, as
// the platform's file URLs do. Every operation works on the text alone; none
// of them consults the file system (see FileManager for that).

#include <string>

namespace platform {

class URL {
 public:
  // The URL of "/".
  URL();

  // A file URL for `path`. A relative path is taken relative to the current
  // working directory. A path ending in "/" is a directory URL whatever
  // `isDirectory` says.
  static URL fileURL(const std::string& path, bool isDirectory = false);
  explicit URL(const std::string& path, bool isDirectory = false) : URL(fileURL(path, isDirectory)) {}

  // The path, without a trailing "/" (except for the root itself).
  std::string path() const;
  bool hasDirectoryPath() const;

  // `component` may hold "/" separators and so reach down several levels; a
  // trailing "/" (or `isDirectory`) makes the result a directory URL.
  URL appendingPathComponent(const std::string& component, bool isDirectory = false) const;
  URL deletingLastPathComponent() const;
  std::string lastPathComponent() const;
  // The text after the last "." of the last component ("" when there is none).
  std::string pathExtension() const;
  URL appendingPathExtension(const std::string& extension) const;
  URL deletingPathExtension() const;

  // The URL with "." segments removed and each ".." removed together with the
  // segment before it, on the text alone: symbolic links are not resolved.
  URL standardized() const;

  // "file://" followed by the percent-encoded path.
  std::string absoluteString() const;

  bool isFileURL() const { return true; }

  friend bool operator==(const URL& a, const URL& b) { return a.path_ == b.path_; }

 private:
  // Absolute; ends in "/" exactly when this is a directory URL.
  std::string path_;
};

}  // namespace platform

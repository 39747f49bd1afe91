/*
 * Holds a file URL as one absolute path string whose trailing "/" marks a directory, and builds
 * each derived URL by editing that text. A relative path is joined to the working directory once,
 * when the URL is made. Everything else, percent-encoding included, is string work.
 */
#include "platform/files/URL.hpp"

#include <unistd.h>

#include <climits>
#include <vector>

namespace platform {

namespace {

std::string currentDirectory() {
  std::string buffer(PATH_MAX, '\0');
  // When getcwd fails, for example for a directory path longer than PATH_MAX, relative paths
  // resolve against "/".
  if (::getcwd(buffer.data(), buffer.size()) == nullptr) return "/";
  // getcwd leaves the string PATH_MAX characters long, so it is cut at the terminating NUL.
  buffer.resize(std::char_traits<char>::length(buffer.c_str()));
  return buffer;
}

bool endsWithSlash(const std::string& s) { return !s.empty() && s.back() == '/'; }

// Characters that stay as they are in the path of a URL (RFC 3986 pchar plus "/").
bool isPathCharacter(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '-': case '.': case '_': case '~':
    case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+': case ',': case ';': case '=':
    case ':': case '@': case '/':
      return true;
    default:
      return false;
  }
}

}  // namespace

URL::URL() : path_("/") {}

URL URL::fileURL(const std::string& path, bool isDirectory) {
  URL url;
  if (path.empty() || path[0] != '/') {
    std::string base = currentDirectory();
    if (!endsWithSlash(base)) base += '/';
    // The result is not normalized: with working directory "/w", "../x" gives "/w/../x". An empty
    // path gives the working directory with a trailing slash, a directory URL.
    url.path_ = base + path;
  } else {
    url.path_ = path;
  }
  if (isDirectory && !endsWithSlash(url.path_)) url.path_ += '/';
  return url;
}

std::string URL::path() const {
  // Only one slash is dropped: "/a/" gives "/a", while "/a//" gives "/a/".
  if (path_.size() > 1 && endsWithSlash(path_)) return path_.substr(0, path_.size() - 1);
  return path_;
}

bool URL::hasDirectoryPath() const { return endsWithSlash(path_); }

URL URL::appendingPathComponent(const std::string& component, bool isDirectory) const {
  URL url;
  url.path_ = path_;
  if (!endsWithSlash(url.path_)) url.path_ += '/';
  std::size_t start = 0;
  while (start < component.size() && component[start] == '/') ++start;
  url.path_ += component.substr(start);
  if (isDirectory && !endsWithSlash(url.path_)) url.path_ += '/';
  return url;
}

URL URL::deletingLastPathComponent() const {
  std::string p = path();
  if (p == "/") return *this;
  auto slash = p.find_last_of('/');
  URL url;
  // The result is always a directory URL: "/a/b" gives "/a/", and "/a" gives "/".
  url.path_ = p.substr(0, slash + 1);
  return url;
}

std::string URL::lastPathComponent() const {
  std::string p = path();
  if (p == "/") return p;
  return p.substr(p.find_last_of('/') + 1);
}

std::string URL::pathExtension() const {
  std::string last = lastPathComponent();
  auto dot = last.find_last_of('.');
  // A leading dot (".profile") or a trailing dot ("a.") gives no extension; "a.tar.gz" gives "gz".
  if (dot == std::string::npos || dot == 0 || dot + 1 == last.size()) return "";
  return last.substr(dot + 1);
}

URL URL::appendingPathExtension(const std::string& extension) const {
  if (extension.empty() || path() == "/") return *this;
  URL url;
  url.path_ = path() + "." + extension + (hasDirectoryPath() ? "/" : "");
  return url;
}

URL URL::deletingPathExtension() const {
  std::string ext = pathExtension();
  if (ext.empty()) return *this;
  URL url;
  std::string p = path();
  url.path_ = p.substr(0, p.size() - ext.size() - 1) + (hasDirectoryPath() ? "/" : "");
  return url;
}

URL URL::standardized() const {
  // Segments between the slashes of the absolute path; empty segments are kept.
  std::vector<std::string> segments;
  std::size_t start = 1;
  bool trailingSlash = false;
  // The <= lets the loop visit the empty segment after a trailing slash, so "/a/" becomes the
  // segments "a" and "" and keeps its slash.
  while (start <= path_.size()) {
    auto slash = path_.find('/', start);
    std::string segment = path_.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    bool last = slash == std::string::npos;
    if (segment == ".") {
      // A final "." or ".." leaves a directory URL: "/a/b/.." gives "/a/". A ".." at the root is
      // dropped, so "/.." gives "/".
      trailingSlash = last;
    } else if (segment == "..") {
      if (!segments.empty()) segments.pop_back();
      trailingSlash = last;
    } else {
      segments.push_back(segment);
      trailingSlash = false;
    }
    if (last) break;
    start = slash + 1;
  }
  URL url;
  url.path_.clear();
  for (const auto& s : segments) url.path_ += "/" + s;
  if (url.path_.empty() || trailingSlash) url.path_ += '/';
  return url;
}

std::string URL::absoluteString() const {
  static const char* hex = "0123456789ABCDEF";
  std::string text = "file://";
  text.reserve(text.size() + path_.size());
  for (unsigned char c : path_) {
    if (isPathCharacter(c)) {
      text += static_cast<char>(c);
    } else {
      text += '%';
      // Each byte is escaped on its own, so a space becomes "%20" and a two-byte UTF-8 character
      // becomes two escapes.
      text += hex[c >> 4];
      text += hex[c & 15];
    }
  }
  return text;
}

}  // namespace platform

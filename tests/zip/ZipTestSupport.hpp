#pragma once
// Shared by the ZIP tests: a scratch directory per test, a builder for
// hand-made archives (every field under the test's control), and helpers to
// run the real zip tools.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <ostream>
#include <optional>
#include <string>
#include <vector>

#include "platform/files/Data.hpp"
#include "platform/files/URL.hpp"

namespace ziptest {

using platform::Data;
namespace fs = std::filesystem;

// A fresh directory for the running test, below the build tree.
fs::path scratchDirectory();

// Runs a shell command; returns its exit status.
int run(const std::string& command);

// Raw DEFLATE of `bytes`.
Data deflateRaw(const Data& bytes);

Data bytesOf(const std::string& text);
std::string readText(const fs::path& path);
void writeFile(const fs::path& path, const Data& bytes);

// One member of a hand-built archive. Sizes and the CRC-32 are computed from
// `content` unless overridden.
struct RawEntry {
  std::string name;
  Data content;  // uncompressed
  std::uint16_t method = 0;  // 0 stored, 8 deflated (content is compressed here), other: stored bytes as they are
  std::uint16_t versionMadeBy = 0x031E;  // Unix
  std::uint16_t versionNeeded = 20;
  std::uint16_t flags = 0;
  std::uint32_t externalAttributes = 0100644u << 16;
  std::uint16_t time = 0x645C;  // 12:34:56
  std::uint16_t date = 0x4A61;  // 2017-03-01
  std::optional<std::uint32_t> crc;
  std::optional<std::uint32_t> centralCompressedSize, centralUncompressedSize;
  std::optional<std::uint32_t> localCompressedSize, localUncompressedSize;
  // Written behind the data when set (flag bit 3 is the test's business).
  bool descriptor = false;
  bool descriptorSignature = true;
  std::optional<std::uint32_t> descriptorCRC, descriptorUncompressedSize;
  Data localExtra, centralExtra;
  std::optional<Data> rawName;  // name bytes as they are, instead of `name`

  static RawEntry file(std::string name, std::string text, std::uint32_t mode = 0100644);
  static RawEntry directory(std::string name, std::uint32_t mode = 040755);
  static RawEntry symlink(std::string name, std::string target);
};

struct BuiltArchive {
  Data bytes;
  std::vector<std::uint32_t> localHeaderOffsets;
  std::uint32_t centralDirectoryOffset = 0;
};

BuiltArchive buildArchive(const std::vector<RawEntry>& entries, const Data& comment = {},
                          std::optional<std::uint16_t> entryCount = std::nullopt);

// The archive of `entries` with the local-header offsets of some entries
// (by index) replaced in their central headers.
Data withLocalHeaderOffsets(const std::vector<RawEntry>& entries,
                            const std::vector<std::pair<std::size_t, std::uint32_t>>& offsets);

// The archive with a ZIP64 end-of-central-directory locator inserted just
// before its end record (the record is the last 22 bytes: no comment).
Data withZip64EndLocator(Data archive);

// What `body` answers when run in a child process (fork): its own resources
// and rights, the parent untouched. Empty when the child could not be made.
std::string answerFromChild(const std::function<std::string()>& body);

// Writes the archive into `dir` as `name` and returns its URL.
platform::URL writeArchive(const fs::path& dir, const std::string& name, const Data& bytes);

// Every item below `root`, relative, with "/" after directories and "-> target" after links.
std::vector<std::string> listTree(const fs::path& root);

// What an item on disk is: kind, content (file bytes or link target),
// permissions (not for links: the system keeps none) and modification time.
struct TreeItem {
  std::string kind;  // "file", "dir", "link", "other"
  std::string content;
  unsigned permissions = 0;
  long long mtime = 0;
  bool operator==(const TreeItem&) const = default;
};
std::ostream& operator<<(std::ostream& os, const TreeItem& item);

// Every item below `root` by relative path (links not followed); link times
// only with `linkTimes`.
std::map<std::string, TreeItem> snapshotTree(const fs::path& root, bool linkTimes);

}  // namespace ziptest

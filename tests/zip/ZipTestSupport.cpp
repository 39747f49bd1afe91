/*
 * Helpers for the ZIP tests. Each test gets a freshly emptied scratch directory named after its
 * suite and test. Archives are assembled byte by byte from RawEntry descriptions, so any header
 * field can be made inconsistent on purpose. buildArchive writes each entry's local header, data
 * and optional descriptor while collecting the matching central headers in a second buffer, then
 * appends that buffer and the end record; withLocalHeaderOffsets and withZip64EndLocator patch its
 * output afterwards. Other helpers run shell commands or a body in a forked child, and capture a
 * directory tree as sorted names or as per-path TreeItem snapshots for comparison.
 */
#include "ZipTestSupport.hpp"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "zip/CRC32.hpp"
#include "zip/Compression.hpp"

namespace ziptest {

fs::path scratchDirectory() {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string name = std::string(info->test_suite_name()) + "." + info->name();
  // Parameterized test names contain '/', which would otherwise turn one test's directory into
  // nested directories.
  std::replace(name.begin(), name.end(), '/', '_');
  fs::path dir = fs::path(HAZEON_TEST_WORK_DIR) / name;
  std::error_code ignored;
  // Gives the owner full rights on the top directory again, so a test that left it unreadable or
  // unwritable does not make remove_all fail; the error is ignored because the directory usually
  // does not exist yet.
  fs::permissions(dir, fs::perms::owner_all, fs::perm_options::add, ignored);
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

int run(const std::string& command) {
  int status = std::system(command.c_str());
  // A command that did not exit normally, for example one killed by a signal, reports -1 instead
  // of an exit code.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

Data deflateRaw(const Data& bytes) {
  Data out;
  // The first callback returns the input slice [position, position + length), with 1024 given as
  // the chunk size; the second appends each output chunk, so `out` ends up holding the whole raw
  // DEFLATE stream.
  zip::compress(
      static_cast<std::int64_t>(bytes.size()), 1024,
      [&](std::int64_t position, std::int64_t length) {
        return Data(bytes.begin() + position, bytes.begin() + position + length);
      },
      [&](platform::DataView chunk) { out.insert(out.end(), chunk.begin(), chunk.end()); });
  return out;
}

Data bytesOf(const std::string& text) { return Data(text.begin(), text.end()); }

std::string readText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void writeFile(const fs::path& path, const Data& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

RawEntry RawEntry::file(std::string name, std::string text, std::uint32_t mode) {
  RawEntry e;
  e.name = std::move(name);
  e.content = bytesOf(text);
  // The Unix mode goes in the upper 16 bits of the external attributes; for example 0100644
  // becomes 0100644 << 16, and the lower 16 bits stay zero.
  e.externalAttributes = mode << 16;
  return e;
}

RawEntry RawEntry::directory(std::string name, std::uint32_t mode) {
  RawEntry e;
  e.name = std::move(name);
  // Besides the Unix mode, this sets 0x10, the MS-DOS directory attribute, so readers that only
  // look at the low bits also see a directory.
  e.externalAttributes = mode << 16 | 0x10;
  return e;
}

RawEntry RawEntry::symlink(std::string name, std::string target) {
  RawEntry e;
  e.name = std::move(name);
  e.content = bytesOf(target);
  // The mode is a symbolic link with 0777 rights, and the link target is stored as the entry's
  // content.
  e.externalAttributes = 0120777u << 16;
  return e;
}

namespace {
// Little-endian, as the ZIP format requires; only the low 16 bits of `v` are written.
void put16(Data& out, std::uint32_t v) {
  out.push_back(v & 0xFF);
  out.push_back((v >> 8) & 0xFF);
}
void put32(Data& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back((v >> (8 * i)) & 0xFF);
}
void putBytes(Data& out, const Data& bytes) { out.insert(out.end(), bytes.begin(), bytes.end()); }
}  // namespace

BuiltArchive buildArchive(const std::vector<RawEntry>& entries, const Data& comment,
                          std::optional<std::uint16_t> entryCount) {
  BuiltArchive archive;
  Data central;
  for (const auto& e : entries) {
    // rawName lets a test write name bytes that are not valid text.
    Data name = e.rawName ? *e.rawName : bytesOf(e.name);
    // Only method 8 is compressed here; any other method number gets the content unchanged.
    Data stored = e.method == 8 ? deflateRaw(e.content) : e.content;
    // The CRC is computed over the uncompressed content; an override goes into both headers and is
    // the descriptor's default.
    std::uint32_t crc = e.crc.value_or(zip::crc32(e.content, 0));
    auto compressed = static_cast<std::uint32_t>(stored.size());
    auto uncompressed = static_cast<std::uint32_t>(e.content.size());
    // Recorded before the local header is written, so it points at its signature; the same value
    // goes into the central header.
    std::uint32_t offset = static_cast<std::uint32_t>(archive.bytes.size());
    archive.localHeaderOffsets.push_back(offset);

    Data& out = archive.bytes;
    put32(out, 0x04034b50);
    put16(out, e.versionNeeded);
    put16(out, e.flags);
    put16(out, e.method);
    put16(out, e.time);
    put16(out, e.date);
    put32(out, crc);
    // Local and central sizes are overridden separately, so a test can make the two headers
    // disagree.
    put32(out, e.localCompressedSize.value_or(compressed));
    put32(out, e.localUncompressedSize.value_or(uncompressed));
    put16(out, static_cast<std::uint32_t>(name.size()));
    put16(out, static_cast<std::uint32_t>(e.localExtra.size()));
    putBytes(out, name);
    putBytes(out, e.localExtra);
    putBytes(out, stored);
    // Written whenever `descriptor` is set, whatever flag bit 3 says. Its compressed size is
    // always the real one.
    if (e.descriptor) {
      if (e.descriptorSignature) put32(out, 0x08074b50);
      put32(out, e.descriptorCRC.value_or(crc));
      put32(out, compressed);
      put32(out, e.descriptorUncompressedSize.value_or(uncompressed));
    }

    put32(central, 0x02014b50);
    put16(central, e.versionMadeBy);
    put16(central, e.versionNeeded);
    put16(central, e.flags);
    put16(central, e.method);
    put16(central, e.time);
    put16(central, e.date);
    put32(central, crc);
    put32(central, e.centralCompressedSize.value_or(compressed));
    put32(central, e.centralUncompressedSize.value_or(uncompressed));
    put16(central, static_cast<std::uint32_t>(name.size()));
    put16(central, static_cast<std::uint32_t>(e.centralExtra.size()));
    // No entry comments are written, so only name and extra lengths vary per header.
    put16(central, 0);  // comment
    put16(central, 0);  // disk
    put16(central, 0);  // internal attributes
    put32(central, e.externalAttributes);
    put32(central, offset);
    putBytes(central, name);
    putBytes(central, e.centralExtra);
  }
  // The central directory starts right after the last entry's data or descriptor.
  archive.centralDirectoryOffset = static_cast<std::uint32_t>(archive.bytes.size());
  putBytes(archive.bytes, central);
  Data& out = archive.bytes;
  // An overridden count goes into both count fields, letting a test claim more or fewer entries
  // than were written.
  std::uint16_t count = entryCount.value_or(static_cast<std::uint16_t>(entries.size()));
  put32(out, 0x06054b50);
  // Disk numbers are zero: single-disk archive.
  put16(out, 0);
  put16(out, 0);
  put16(out, count);
  put16(out, count);
  put32(out, static_cast<std::uint32_t>(central.size()));
  put32(out, archive.centralDirectoryOffset);
  put16(out, static_cast<std::uint32_t>(comment.size()));
  putBytes(out, comment);
  return archive;
}

namespace {
// Little-endian read of two bytes, the counterpart of put16.
std::uint32_t get16(const Data& bytes, std::size_t at) { return bytes[at] | bytes[at + 1] << 8; }
void set32(Data& bytes, std::size_t at, std::uint32_t value) {
  for (int k = 0; k < 4; ++k) bytes[at + k] = (value >> (8 * k)) & 0xFF;
}
}  // namespace

Data withLocalHeaderOffsets(const std::vector<RawEntry>& entries,
                            const std::vector<std::pair<std::size_t, std::uint32_t>>& offsets) {
  BuiltArchive built = buildArchive(entries);
  for (auto [index, offset] : offsets) {
    std::size_t at = built.centralDirectoryOffset;
    for (std::size_t i = 0; i < index; ++i) {
      // By the layout put above, the name, extra and comment lengths sit at 28, 30 and 32, the
      // local offset at 42, and the fixed part ends at 46. Each header's length is therefore 46
      // plus those three lengths; index 0 patches the first header without moving.
      at += 46 + get16(built.bytes, at + 28) + get16(built.bytes, at + 30) + get16(built.bytes, at + 32);
    }
    set32(built.bytes, at + 42, offset);
  }
  return built.bytes;
}

Data withZip64EndLocator(Data archive) {
  // 20-byte locator: signature at 0, disk count 1 at 16, every other field zero.
  Data locator(20, 0);
  set32(locator, 0, 0x07064b50);
  set32(locator, 16, 1);  // one disk
  // Inserted between the central directory and the end record, so the record's directory offset
  // stays correct.
  archive.insert(archive.end() - 22, locator.begin(), locator.end());
  return archive;
}

std::string answerFromChild(const std::function<std::string()>& body) {
  int channel[2];
  if (::pipe(channel) != 0) return "";
  pid_t child = ::fork();
  if (child < 0) {
    ::close(channel[0]);
    ::close(channel[1]);
    return "";
  }
  if (child == 0) {
    ::close(channel[0]);
    // In the child, the answer is sent through the pipe in one write; _exit then skips exit
    // handlers and test teardown inherited from the parent.
    std::string answer = body();
    [[maybe_unused]] auto written = ::write(channel[1], answer.data(), answer.size());
    ::_exit(0);
  }
  ::close(channel[1]);
  std::string answer;
  char buffer[512];
  // Reads until end of file, which comes once the child has exited. This only works because the
  // parent closed its own write end first.
  for (ssize_t n; (n = ::read(channel[0], buffer, sizeof buffer)) > 0;) answer.append(buffer, static_cast<std::size_t>(n));
  ::close(channel[0]);
  // Waiting reaps the child; its status is not used.
  int status = 0;
  ::waitpid(child, &status, 0);
  return answer;
}

platform::URL writeArchive(const fs::path& dir, const std::string& name, const Data& bytes) {
  writeFile(dir / name, bytes);
  return platform::URL::fileURL((dir / name).string());
}

std::vector<std::string> listTree(const fs::path& root) {
  std::vector<std::string> items;
  // symlink_status lets a dangling link at `root` count as existing; a missing root gives an empty
  // list.
  if (!fs::exists(fs::symlink_status(root))) return items;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    std::string relative = it->path().lexically_relative(root).string();
    // Tested before is_directory, which follows links, so a link to a directory is listed as a
    // link and not as "relative/".
    if (it->is_symlink()) {
      items.push_back(relative + " -> " + fs::read_symlink(it->path()).string());
    } else if (it->is_directory()) {
      items.push_back(relative + "/");
    } else {
      items.push_back(relative);
    }
  }
  // Sorted because directory iteration order is unspecified.
  std::sort(items.begin(), items.end());
  return items;
}

std::ostream& operator<<(std::ostream& os, const TreeItem& item) {
  // Permissions are printed in octal, then the stream is switched back to decimal for the later
  // numbers.
  return os << item.kind << " " << std::oct << item.permissions << std::dec << " " << item.mtime << " ("
            << item.content.size() << " bytes)";
}

std::map<std::string, TreeItem> snapshotTree(const fs::path& root, bool linkTimes) {
  std::map<std::string, TreeItem> items;
  if (!fs::exists(fs::symlink_status(root))) return items;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    // lstat describes the link itself, not its target.
    struct stat st;
    ::lstat(it->path().c_str(), &st);
    TreeItem item;
    if (S_ISLNK(st.st_mode)) {
      item.kind = "link";
      item.content = fs::read_symlink(it->path()).string();
      // Link permissions stay 0, and a link's mtime is only kept when asked for.
      if (linkTimes) item.mtime = st.st_mtime;
    } else {
      item.kind = S_ISDIR(st.st_mode) ? "dir" : S_ISREG(st.st_mode) ? "file" : "other";
      if (item.kind == "file") item.content = readText(it->path());
      // 07777 keeps the permission bits plus setuid, setgid and sticky, and drops the file type.
      item.permissions = st.st_mode & 07777;
      item.mtime = st.st_mtime;
    }
    items[it->path().lexically_relative(root).string()] = item;
  }
  return items;
}

}  // namespace ziptest

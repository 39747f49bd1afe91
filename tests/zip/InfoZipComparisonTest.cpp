// Archives made by Info-ZIP zip and by Python's zipfile, extracted by us (the
// library and `hazeon unzip`) and by Info-ZIP unzip: the trees must match in
// names, kinds, contents, link targets, permissions and modification times.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <map>
#include <random>

#include "ZipTestSupport.hpp"
#include "zip/Unzip.hpp"

using namespace ziptest;

namespace {

// A tree with text and random data, nested and empty directories, links,
// assorted permissions and old modification times (even seconds: the format
// keeps two-second steps).
void makeTree(const fs::path& root) {
  std::mt19937 random(7);
  auto write = [&](const std::string& name, std::size_t size, bool text) {
    std::ofstream out(root / name, std::ios::binary);
    for (std::size_t i = 0; i < size; ++i) {
      out.put(text ? static_cast<char>('a' + (i * 7 + i / 13) % 26) : static_cast<char>(random()));
    }
  };
  fs::create_directories(root / "docs/deep/deeper");
  fs::create_directories(root / "empty");
  fs::create_directories(root / "private");
  write("readme.txt", 5000, true);
  write("docs/random.bin", 200000, false);
  write("docs/deep/text.txt", 300000, true);
  write("docs/deep/deeper/zero", 0, true);
  write("private/secret", 100, true);
  write("run.sh", 50, true);
  fs::create_symlink("docs/deep/text.txt", root / "link-to-text");
  fs::create_symlink("../readme.txt", root / "docs/up-link");
  fs::create_symlink("docs", root / "dir-link");
  ::chmod((root / "run.sh").c_str(), 0755);
  ::chmod((root / "private/secret").c_str(), 0600);
  ::chmod((root / "private").c_str(), 0700);
  ::chmod((root / "empty").c_str(), 0750);
  std::string stamp = "touch -h -d '2019-06-15 10:20:30' ";
  run("cd '" + root.string() + "' && find . -mindepth 1 -print0 | xargs -0 " + stamp.substr(0, stamp.size() - 1));
}

}  // namespace

TEST(InfoZipComparison, ExtractsLikeInfoZipUnzip) {
  fs::path dir = scratchDirectory();
  makeTree(dir / "tree");
  // -X: no extra fields, so Info-ZIP unzip also takes the time from the MS-DOS
  // fields; -y: store links as links.
  ASSERT_EQ(run("cd '" + (dir / "tree").string() + "' && zip -qryX ../infozip.zip . -x ."), 0);
  ASSERT_EQ(run("cd '" + (dir / "tree").string() + "' && zip -qry0X ../stored.zip ."), 0);
  // Python writing to a pipe cannot seek back, so it uses data descriptors:
  // such entries, links among them, keep no sizes in their local header. One
  // link target is deflated, as 7-Zip writes long ones.
  const std::string script = R"PY(
import os, sys, zipfile
root, out = sys.argv[1], sys.argv[2]
stream = out == '-'
with zipfile.ZipFile(sys.stdout.buffer if stream else out, 'w', zipfile.ZIP_DEFLATED) as z:
    for base, dirs, files in sorted(os.walk(root)):
        dirs.sort()
        for name in sorted(dirs) + sorted(files):
            full = os.path.join(base, name)
            rel = os.path.relpath(full, root)
            st = os.lstat(full)
            import stat, time
            info = zipfile.ZipInfo(rel + ('/' if stat.S_ISDIR(st.st_mode) else ''),
                                   time.gmtime(st.st_mtime)[:6])
            info.create_system = 3
            info.external_attr = st.st_mode << 16
            if stat.S_ISLNK(st.st_mode):
                z.writestr(info, os.readlink(full), zipfile.ZIP_DEFLATED if name == 'up-link' else zipfile.ZIP_STORED)
            elif stat.S_ISDIR(st.st_mode):
                info.external_attr |= 0x10
                z.writestr(info, b'')
            else:
                with open(full, 'rb') as f:
                    z.writestr(info, f.read(), zipfile.ZIP_STORED if name == 'readme.txt' else zipfile.ZIP_DEFLATED)
)PY";
  writeFile(dir / "make.py", bytesOf(script));
  const std::string python = std::string(HAZEON_PYTHON) + " '" + (dir / "make.py").string() + "' '" +
                             (dir / "tree").string() + "' ";
  ASSERT_EQ(run(python + "'" + (dir / "python.zip").string() + "'"), 0);
  ASSERT_EQ(run(python + "- | cat > '" + (dir / "streamed.zip").string() + "'"), 0);

  for (std::string name : {"infozip", "stored", "python", "streamed"}) {
    SCOPED_TRACE(name);
    fs::path archive = dir / (name + ".zip");
    fs::path reference = dir / (name + "-infozip");
    ASSERT_EQ(run("TZ=UTC unzip -q -o '" + archive.string() + "' -d '" + reference.string() + "'"), 0);
    zip::unzipItem(platform::FileManager::defaultManager(), platform::URL::fileURL(archive.string()),
                   platform::URL::fileURL((dir / (name + "-ours")).string(), true));
    ASSERT_EQ(run(std::string(HAZEON_CLI) + " unzip '" + archive.string() + "' '" + (dir / (name + "-cli")).string() +
                  "' 2>/dev/null"),
              0);
    auto expected = snapshotTree(reference, false);
    EXPECT_EQ(expected.size(), 14u);
    EXPECT_EQ(snapshotTree(dir / (name + "-ours"), false), expected);
    EXPECT_EQ(snapshotTree(dir / (name + "-cli"), false), expected);
    // And against the tree itself.
    EXPECT_EQ(snapshotTree(dir / (name + "-ours"), true), snapshotTree(dir / "tree", true));
  }
}

TEST(InfoZipComparison, CommandLineReportsOneLineErrors) {
  fs::path dir = scratchDirectory();
  const std::string out = (dir / "out").string();
  auto slip = writeArchive(dir, "slip.zip", buildArchive({RawEntry::file("../evil", "x")}).bytes);
  RawEntry corrupt = RawEntry::file("c", "content");
  corrupt.crc = 1;
  RawEntry longer = RawEntry::file("big", std::string(100000, 'b'));
  longer.method = 8;
  longer.centralUncompressedSize = 10;
  const std::string longName(300, 'n');
  RawEntry large = RawEntry::file("large", std::string(100000, 'l'));
  struct Case {
    std::string archive;
    std::string line;
    std::string limits = "";  // shell commands run before
  } cases[] = {
      {slip.path(), "CocoaError.fileReadInvalidFileName, 258, " + out + "/../evil"},
      {(dir / "missing.zip").string(), "CocoaError.fileReadNoSuchFile, 260, " + (dir / "missing.zip").string()},
      {writeArchive(dir, "junk.zip", Data(40, 'j')).path(),
       "Archive.ArchiveError.unreadableArchive, 0, " + (dir / "junk.zip").string()},
      // Failures of one entry name the entry, with the system's reason where there is one.
      {writeArchive(dir, "crc.zip", buildArchive({corrupt}).bytes).path(),
       "Archive.ArchiveError.invalidCRC32, 10, " + out + "/c"},
      {writeArchive(dir, "longer.zip", buildArchive({longer}).bytes).path(),
       "Data.CompressionError.corruptedData, 1, " + out + "/big"},
      {writeArchive(dir, "name.zip", buildArchive({RawEntry::file(longName, "x")}).bytes).path(),
       "CocoaError.fileWriteInvalidFileName, 514, " + out + "/" + longName + ", File name too long"},
      {writeArchive(dir, "large.zip", buildArchive({large}).bytes).path(),
       "CocoaError.fileWriteOutOfSpace, 640, " + out + "/large, File too large", "trap '' XFSZ; ulimit -f 8; "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.archive);
    fs::remove_all(dir / "out");
    int status = run(c.limits + std::string(HAZEON_CLI) + " unzip '" + c.archive + "' '" + out + "' 2>'" +
                     (dir / "stderr").string() + "'");
    EXPECT_NE(status, 0);
    EXPECT_EQ(readText(dir / "stderr"), c.line + "\n");
  }
  EXPECT_FALSE(fs::exists(dir / "evil"));
}

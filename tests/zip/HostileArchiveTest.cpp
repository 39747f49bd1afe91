// Hostile archives, each extracted into a destination that does not exist yet
// and into one that does: nothing around the destination may change (the whole
// folder is compared with a snapshot taken before), and each archive is either
// refused with its error or extracted inside.
#include <gtest/gtest.h>

#include <functional>

#include "ZipTestSupport.hpp"
#include "platform/files/CocoaError.hpp"
#include "zip/Archive.hpp"
#include "zip/Unzip.hpp"

using namespace ziptest;
using platform::CocoaError;

namespace {

Data bytesOfArchive(const std::vector<RawEntry>& entries) { return buildArchive(entries).bytes; }

RawEntry deflated(std::string name, std::size_t size) {
  RawEntry e = RawEntry::file(std::move(name), std::string(size, 'z'));
  e.method = 8;
  return e;
}

// The error unzipping gave, as one comparable line ("@" standing for the
// destination's path), or "extracted".
std::string outcome(const platform::URL& archive, const fs::path& destination) {
  try {
    zip::unzipItem(platform::FileManager::defaultManager(), archive,
                   platform::URL::fileURL(destination.string(), true));
    return "extracted";
  } catch (const CocoaError& e) {
    std::string path = e.filePath().value_or("");
    if (path.compare(0, destination.string().size(), destination.string()) == 0) {
      path = "@" + path.substr(destination.string().size());
    }
    return "CocoaError " + std::to_string(e.rawValue()) + " " + path;
  } catch (zip::Archive::ArchiveError e) {
    return std::string("ArchiveError.") + zip::caseName(e);
  } catch (zip::CompressionError e) {
    return std::string("CompressionError.") + zip::caseName(e);
  } catch (zip::DataError e) {
    return std::string("DataError.") + zip::caseName(e);
  }
}

struct Hostile {
  std::string what;
  std::function<Data()> archive;
  std::string expected;
  bool beforeWriting = false;  // refused before anything is written
  std::function<void(const fs::path& destination)> check = nullptr;  // what extraction left inside
};

const std::string kShortListing = "ArchiveError.invalidNumberOfEntriesInCentralDirectory";
const std::string kOverlap = "ArchiveError.unreadableArchive";
const std::string kSize = "CompressionError.corruptedData";

// A folder with the destination's parent, a folder the archives aim at, and
// (when `existing`) the destination itself, all with old dates so that any
// change shows.
fs::path prepare(const fs::path& dir, bool existing) {
  fs::create_directories(dir / "outside");
  writeFile(dir / "outside/victim.txt", bytesOf("victim"));
  fs::create_directories(dir / "top");
  fs::path destination = dir / "top/dest";
  if (existing) {
    fs::create_directories(destination);
    writeFile(destination / "keep.txt", bytesOf("keep"));
    fs::permissions(destination, fs::perms(0750));
  }
  fs::permissions(dir / "outside", fs::perms(0750));
  auto old = fs::file_time_type::clock::now() - std::chrono::hours(24 * 400);
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
    fs::last_write_time(it->path(), old);
  }
  return destination;
}

// The snapshot without the destination's own subtree.
std::map<std::string, TreeItem> around(std::map<std::string, TreeItem> items) {
  std::erase_if(items, [](const auto& item) { return item.first.rfind("top/dest", 0) == 0; });
  return items;
}
std::map<std::string, TreeItem> inside(std::map<std::string, TreeItem> items) {
  std::erase_if(items, [](const auto& item) { return item.first.rfind("top/dest", 0) != 0; });
  return items;
}

}  // namespace

TEST(HostileArchives, NothingChangesOutsideTheDestinationAndEachIsRefusedOrExtractedInside) {
  fs::path dir = scratchDirectory();
  // A real ZIP64 archive: Python switches to ZIP64 records past 65,535 entries.
  fs::path many = dir / "many.zip";
  writeFile(dir / "many.py", bytesOf("import sys, zipfile\n"
                                     "with zipfile.ZipFile(sys.argv[1], 'w') as z:\n"
                                     "    for i in range(70000): z.writestr('f%d' % i, b'')\n"));
  ASSERT_EQ(run(std::string(HAZEON_PYTHON) + " '" + (dir / "many.py").string() + "' '" + many.string() + "'"), 0);

  RawEntry encrypted = RawEntry::file("3", "c");
  encrypted.flags = 1;
  RawEntry zip64Entry = RawEntry::file("3", "c");
  zip64Entry.versionNeeded = 45;
  RawEntry setID = RawEntry::file("s", "x", 0107777);
  RawEntry wrongLink = RawEntry::symlink("l", "keep.txt");
  wrongLink.crc = 1;
  const RawEntry one = RawEntry::file("1", "a"), two = RawEntry::file("2", "b");

  const std::vector<Hostile> cases = {
      // Paths the file system resolves differently from their text.
      {"empty segment, file", [] { return bytesOfArchive({RawEntry::file("x//../../evil.txt", "e")}); },
       "CocoaError 258 @/x//../../evil.txt"},
      {"empty segments, file two levels out",
       [] { return bytesOfArchive({RawEntry::file("x//y//../../../../outside/evil.txt", "e")}); },
       "CocoaError 258 @/x//y//../../../../outside/evil.txt"},
      {"empty segments, directory out with mode 0777",
       [] { return bytesOfArchive({RawEntry::directory("x//y//../../../../outside/", 040777)}); },
       "CocoaError 258 @/x//y//../../../../outside"},
      {"empty segment, link", [] { return bytesOfArchive({RawEntry::symlink("x//../../link", "/etc")}); },
       "CocoaError 258 @/x//../../link"},
      // Entries naming the destination itself: a file or link would replace
      // it; a directory asks for nothing, and the destination keeps its mode
      // and date.
      {"empty name", [] { return bytesOfArchive({RawEntry::file("", "e")}); }, "CocoaError 258 @"},
      {"dot as a link", [] { return bytesOfArchive({RawEntry::symlink(".", "/etc")}); }, "CocoaError 258 @/."},
      {"root directory", [] { return bytesOfArchive({RawEntry::directory("/", 040777)}); }, "extracted", true},
      {"./ directory", [] { return bytesOfArchive({RawEntry::directory("./", 040777)}); }, "extracted", true},
      {"x/.. as a directory", [] { return bytesOfArchive({RawEntry::directory("x/..", 040777)}); }, "extracted",
       true},
      {"../ directory", [] { return bytesOfArchive({RawEntry::directory("../", 040777)}); }, "CocoaError 258 @/..",
       true},
      // As bsdtar -a -cf x.zip -C dir . writes it: "./" first.
      {"archive of a folder's contents with ./ first",
       [] {
         return bytesOfArchive({RawEntry::directory("./", 040777), RawEntry::file("./a.txt", "a"),
                                RawEntry::directory("./sub/", 040700), RawEntry::file("./sub/b.txt", "b")});
       },
       "extracted", false,
       [](const fs::path& destination) {
         EXPECT_EQ(readText(destination / "a.txt"), "a");
         EXPECT_EQ(readText(destination / "sub/b.txt"), "b");
         auto& fm = platform::FileManager::defaultManager();
         EXPECT_EQ(fm.attributesOfItem((destination / "sub").string()).posixPermissions, 0700);
         auto own = fm.attributesOfItem(destination.string());
         EXPECT_NE(own.posixPermissions, 0777);
         EXPECT_NE(own.modificationDate->timeIntervalSince1970(), 1488371696);
       }},
      // Set-ID and sticky bits are dropped; the rest of the mode stays.
      {"set-ID and sticky bits", [&] { return bytesOfArchive({setID, RawEntry::directory("d/", 043777)}); },
       "extracted", false,
       [](const fs::path& destination) {
         auto& fm = platform::FileManager::defaultManager();
         EXPECT_EQ(fm.attributesOfItem((destination / "s").string()).posixPermissions, 0777);
         EXPECT_EQ(fm.attributesOfItem((destination / "d").string()).posixPermissions, 0777);
       }},
      // Listings that stop short of the announced entries.
      {"encrypted third entry", [&] { return bytesOfArchive({one, two, encrypted, RawEntry::file("4", "d")}); },
       kShortListing, true},
      {"third entry needs ZIP64", [&] { return bytesOfArchive({one, two, zip64Entry}); }, kShortListing, true},
      {"more entries announced than listed", [&] { return buildArchive({one, two}, {}, 3).bytes; }, kShortListing,
       true},
      // Listings that stop before the central directory ends: the entries past
      // the count would be left out in silence.
      {"fewer entries announced than listed", [&] { return buildArchive({one, two}, {}, 1).bytes; }, kShortListing,
       true},
      {"65,537 entries, the count wrapped to 1 without ZIP64",
       [] {
         std::vector<RawEntry> entries;
         for (int i = 0; i < 65537; ++i) entries.push_back(RawEntry::file(std::to_string(i), ""));
         return bytesOfArchive(entries);
       },
       kShortListing, true},
      {"second local header offset points nowhere",
       [&] { return withLocalHeaderOffsets({one, two}, {{1, 0x00FFFFFF}}); }, kShortListing, true},
      {"self-extracting prefix in front",
       [&] {
         Data bytes(4096, 'M');
         Data archive = bytesOfArchive({one, two});
         bytes.insert(bytes.end(), archive.begin(), archive.end());
         return bytes;
       },
       kShortListing, true},
      {"ZIP64 end locator before the end record", [&] { return withZip64EndLocator(bytesOfArchive({one, two})); },
       kShortListing, true},
      {"70,000 entries written by Python", [&] { return bytesOf(readText(many)); }, kShortListing, true},
      // Entries sharing bytes.
      {"two entries at one local header", [&] { return withLocalHeaderOffsets({one, two}, {{1, 0}}); }, kOverlap, true},
      {"first entry's data declared over the second's header",
       [&] {
         RawEntry first = RawEntry::file("1", "a");
         first.centralCompressedSize = 100;
         return bytesOfArchive({first, two});
       },
       kOverlap, true},
      {"many entries on one deflated stream",
       [] {
         std::vector<RawEntry> entries;
         for (int i = 0; i < 50; ++i) entries.push_back(deflated("bomb" + std::to_string(i), 1 << 20));
         std::vector<std::pair<std::size_t, std::uint32_t>> offsets;
         for (std::size_t i = 1; i < entries.size(); ++i) offsets.emplace_back(i, 0);
         return withLocalHeaderOffsets(entries, offsets);
       },
       kOverlap, true},
      // Declared sizes that the data does not keep.
      {"inflates past its declared size",
       [] {
         RawEntry e = deflated("big", 100000);
         e.centralUncompressedSize = 1000;
         return bytesOfArchive({e});
       },
       kSize, false, [](const fs::path& destination) { EXPECT_EQ(fs::file_size(destination / "big"), 1000u); }},
      {"inflates short of its declared size",
       [] {
         RawEntry e = deflated("big", 100000);
         e.centralUncompressedSize = 200000;
         return bytesOfArchive({e});
       },
       kSize},
      // A link whose target does not match its checksum is not made.
      {"link with a wrong checksum", [&] { return bytesOfArchive({wrongLink}); }, "ArchiveError.invalidCRC32", false,
       [](const fs::path& destination) { EXPECT_FALSE(fs::exists(fs::symlink_status(destination / "l"))); }},
  };

  int index = 0;
  for (const auto& c : cases) {
    const Data bytes = c.archive();
    for (bool existing : {false, true}) {
      SCOPED_TRACE(c.what + (existing ? " (existing destination)" : " (new destination)"));
      fs::path caseDir = dir / ("case" + std::to_string(index++));
      fs::path destination = prepare(caseDir / "work", existing);
      auto archive = writeArchive(caseDir, "a.zip", bytes);
      auto before = snapshotTree(caseDir / "work", true);
      EXPECT_EQ(outcome(archive, destination), c.expected);
      auto after = snapshotTree(caseDir / "work", true);
      // Creating the destination dates its parent; nothing else around it may change.
      if (!existing && after.count("top")) before["top"].mtime = after["top"].mtime;
      EXPECT_EQ(around(after), around(before));
      if (c.beforeWriting) {
        EXPECT_EQ(inside(after), inside(before));
      }
      if (c.check) c.check(destination);
      fs::remove_all(caseDir);
    }
  }
}

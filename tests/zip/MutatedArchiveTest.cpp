// Mutated and truncated archives: extraction must never crash or hang, never
// write outside its destination and never write more than a few megabytes
// from an archive of a few kilobytes, whatever it meets.
#include <gtest/gtest.h>

#include <random>

#include "ZipTestSupport.hpp"
#include "zip/Unzip.hpp"

using namespace ziptest;

namespace {

// A small archive with every kind of entry, names one byte away from a
// zip-slip ("a." becomes ".."), a descriptor and a link pointing out.
Data seedArchive() {
  RawEntry deflated = RawEntry::file("a./x", std::string(3000, 'd') + "tail");
  deflated.method = 8;
  RawEntry described = RawEntry::file("b/.a/y", "described");
  described.method = 8;
  described.flags = 8;
  described.descriptor = true;
  RawEntry dos = RawEntry::file("DOS.TXT", "dos");
  dos.versionMadeBy = 0x0014;
  dos.externalAttributes = 0x20;
  return buildArchive({RawEntry::directory("a./"), deflated, described, dos, RawEntry::file("s", "stored"),
                       RawEntry::symlink("l", "/tmp"), RawEntry::symlink("m", "a./..")},
                      bytesOf("comment"))
      .bytes;
}

RawEntry deflatedZeros(std::string name, std::size_t size) {
  RawEntry e = RawEntry::file(std::move(name), std::string(size, '\0'));
  e.method = 8;
  return e;
}

// Sixteen entries on one deflated megabyte: only the first is the archive's own.
Data overlapSeed() {
  std::vector<RawEntry> entries;
  std::vector<std::pair<std::size_t, std::uint32_t>> offsets;
  for (std::size_t i = 0; i < 16; ++i) {
    entries.push_back(deflatedZeros("bomb" + std::to_string(i), 1 << 20));
    if (i > 0) offsets.emplace_back(i, 0);
  }
  return withLocalHeaderOffsets(entries, offsets);
}

// Entries whose data inflate past, and short of, the sizes they declare.
Data sizeLieSeed() {
  RawEntry longer = deflatedZeros("longer", 1 << 20);
  longer.centralUncompressedSize = 1000;
  RawEntry shorter = deflatedZeros("shorter", 1000);
  shorter.centralUncompressedSize = 1 << 20;
  return buildArchive({RawEntry::file("s", "stored"), longer, shorter}).bytes;
}

// An archive with a ZIP64 end locator and an entry that needs ZIP64.
Data zip64Seed() {
  RawEntry needs45 = RawEntry::file("z", std::string(500, 'z'));
  needs45.versionNeeded = 45;
  needs45.centralExtra = Data{0x01, 0x00, 0x00, 0x00};
  return withZip64EndLocator(buildArchive({RawEntry::file("a", "first"), needs45}).bytes);
}

std::uintmax_t bytesBelow(const fs::path& root) {
  std::uintmax_t total = 0;
  std::error_code error;
  for (auto it = fs::recursive_directory_iterator(root, fs::directory_options::skip_permission_denied, error);
       it != fs::recursive_directory_iterator(); it.increment(error)) {
    if (it->symlink_status(error).type() == fs::file_type::regular) total += it->file_size(error);
  }
  return total;
}

}  // namespace

TEST(MutatedArchives, NeverCrashHangOrWriteOutside) {
  const std::vector<Data> seeds = {seedArchive(), overlapSeed(), sizeLieSeed(), zip64Seed()};
  std::mt19937 random(2024);
  fs::path dir = scratchDirectory();
  fs::path archive = dir / "m.zip";
  const int rounds = 800;
  int extractedWithoutError = 0;
  for (int round = 0; round < rounds; ++round) {
    const Data& seed = seeds[round % seeds.size()];
    Data bytes = seed;
    switch (round / seeds.size() % 4) {
      case 0:  // a few random bytes
        for (int k = 0, n = 1 + random() % 4; k < n; ++k) bytes[random() % bytes.size()] = random();
        break;
      case 1:  // a 16- or 32-bit field set to an extreme value
        for (int k = 0, at = random() % (bytes.size() - 4); k < (random() % 2 ? 2 : 4); ++k) {
          bytes[at + k] = random() % 2 ? 0xFF : 0x00;
        }
        break;
      case 2:  // cut short, or with bytes cut out of the middle
        if (random() % 2) {
          bytes.resize(random() % bytes.size());
        } else {
          auto from = random() % bytes.size();
          bytes.erase(bytes.begin() + from, bytes.begin() + std::min<std::size_t>(bytes.size(), from + 1 + random() % 40));
        }
        break;
      case 3:  // one name byte turned into a dot or a slash
        bytes[random() % bytes.size()] = random() % 2 ? '.' : '/';
        break;
    }
    writeFile(archive, bytes);
    fs::path sandbox = dir / "sandbox";
    fs::remove_all(sandbox);
    fs::create_directories(sandbox);
    try {
      zip::unzipItem(platform::FileManager::defaultManager(), platform::URL::fileURL(archive.string()),
                     platform::URL::fileURL((sandbox / "out").string(), true), round % 16 >= 12);
      if (&seed == &seeds[0]) ++extractedWithoutError;
    } catch (...) {
      // Any error value is fine; crashing, hanging or escaping is not.
    }
    std::vector<std::string> top;
    for (const auto& item : fs::directory_iterator(sandbox)) top.push_back(item.path().filename().string());
    ASSERT_TRUE(top.empty() || top == std::vector<std::string>{"out"}) << "round " << round << ": " << top.front();
    ASSERT_LT(bytesBelow(sandbox), 4u << 20) << "round " << round;
  }
  // The first seed's corpus is not all rejected at the door.
  EXPECT_GT(extractedWithoutError, rounds / seeds.size() / 10);
  fs::remove_all(dir / "sandbox");
}

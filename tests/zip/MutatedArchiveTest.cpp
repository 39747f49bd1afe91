// Mutated and truncated archives: extraction must never crash or hang, and
// never write outside its destination, whatever it meets.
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

}  // namespace

TEST(MutatedArchives, NeverCrashHangOrWriteOutside) {
  const Data seed = seedArchive();
  std::mt19937 random(2024);
  fs::path dir = scratchDirectory();
  fs::path archive = dir / "m.zip";
  const int rounds = 400;
  int extractedWithoutError = 0;
  for (int round = 0; round < rounds; ++round) {
    Data bytes = seed;
    switch (round % 4) {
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
                     platform::URL::fileURL((sandbox / "out").string(), true), round % 8 == 7);
      ++extractedWithoutError;
    } catch (...) {
      // Any error value is fine; crashing, hanging or escaping is not.
    }
    std::vector<std::string> top;
    for (const auto& item : fs::directory_iterator(sandbox)) top.push_back(item.path().filename().string());
    ASSERT_TRUE(top.empty() || top == std::vector<std::string>{"out"}) << "round " << round << ": " << top.front();
  }
  // The corpus is not all rejected at the door.
  EXPECT_GT(extractedWithoutError, rounds / 10);
  fs::remove_all(dir / "sandbox");
}

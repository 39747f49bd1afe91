/*
 * Checks the attributes applied to extracted items: POSIX permissions derived from an entry's host
 * and mode bits, modification dates converted from MS-DOS date and time fields as UTC, and the
 * creation of parent directories through a FileManager. The entry helper fixes one date and time,
 * so every permission case also checks the date.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "ZipTestSupport.hpp"
#include "platform/files/CocoaError.hpp"
#include "zip/ExtractedItemAttributes.hpp"

using namespace ziptest;

namespace {

zip::Entry entry(std::uint16_t madeBy, std::uint32_t attributes, const std::string& name) {
  zip::CentralDirectoryStructure central;
  central.versionMadeBy = madeBy;
  central.externalFileAttributes = attributes;
  central.fileNameData = bytesOf(name);
  central.lastModFileDate = 0x4A61;
  central.lastModFileTime = 0x645C;
  return *zip::Entry::make(central, zip::LocalFileHeader{}, std::nullopt);
}

double seconds(std::uint16_t date, std::uint16_t time) {
  return zip::dosDateTimeToDate(date, time).timeIntervalSince1970();
}

}  // namespace

TEST(ExtractedItemAttributes, PermissionsByHostAndKind) {
  struct Case {
    std::uint16_t madeBy;
    std::uint32_t attributes;
    const char* name;
    std::uint16_t permissions;
  } cases[] = {
      {0x031E, 0100644u << 16, "f", 0644},
      {0x031E, 0100600u << 16, "f", 0600},
      // Set-user-ID, set-group-ID and sticky bits are dropped, on Darwin and Unix hosts alike.
      {0x1314, 0104755u << 16, "f", 0755},
      {0x031E, 0107777u << 16, "f", 0777},
      {0x031E, 0043770u << 16, "d/", 0770},
      {0x031E, 0104000u << 16, "f", 0644},  // nothing left: the default
      {0x031E, 0120777u << 16, "l", 0777},
      {0x031E, 0, "d/", 0755},
      {0x031E, 0, "f", 0644},
      {0x0014, 0x01, "f", 0644},  // MS-DOS read-only bit: ignored
      {0x0014, 0x10, "d", 0755},
      {0x0A14, 0100600u << 16, "f", 0644},  // host 10 has no Unix mode
  };
  for (const auto& c : cases) {
    auto attributes = zip::fileAttributes(entry(c.madeBy, c.attributes, c.name));
    EXPECT_EQ(attributes.posixPermissions, c.permissions) << std::hex << c.madeBy << " " << c.attributes;
    EXPECT_EQ(attributes.modificationDate->timeIntervalSince1970(), 1488371696);  // 2017-03-01T12:34:56Z
  }
}

TEST(ExtractedItemAttributes, DosDatesAreUTCAndCarryOutOfRangeFields) {
  // The device's time zone must not matter.
  ::setenv("TZ", "America/Los_Angeles", 1);
  ::tzset();
  struct Case {
    std::uint16_t date, time;
    double expected;
  } cases[] = {
      {0x4A61, 0x645C, 1488371696},  // 2017-03-01T12:34:56Z
      {0x0021, 0x0000, 315532800},   // 1980-01-01T00:00:00Z
      {0x0000, 0x0000, 312768000},   // month 0, day 0: 1979-11-30T00:00:00Z
      {0x0021, 29, 315532858},       // 58 seconds
      {0x0021, 30, 315532860},       // 60 seconds: the next minute
      {0x0021, 24 << 11, 315619200}, // hour 24: the next day
  };
  for (const auto& c : cases) EXPECT_EQ(seconds(c.date, c.time), c.expected) << std::hex << c.date << " " << c.time;
  ::unsetenv("TZ");
  ::tzset();
}

TEST(ExtractedItemAttributes, CreateParentDirectories) {
  fs::path dir = scratchDirectory();
  auto& fm = platform::FileManager::defaultManager();
  auto url = platform::URL::fileURL((dir / "one/two/file.txt").string());
  zip::createParentDirectories(fm, url);
  EXPECT_TRUE(fs::is_directory(dir / "one/two"));
  EXPECT_FALSE(fs::exists(dir / "one/two/file.txt"));
  // A second call, with the directories already present, must not throw.
  zip::createParentDirectories(fm, url);
  writeFile(dir / "blocker", bytesOf("x"));
  // A regular file stands where a directory is needed, so creation throws a CocoaError.
  EXPECT_THROW(zip::createParentDirectories(fm, platform::URL::fileURL((dir / "blocker/two/f").string())),
               platform::CocoaError);
}

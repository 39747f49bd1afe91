/*
 * Checks which header combinations zip::Entry::make accepts and how an Entry derives its kind,
 * path, sizes, data offset, checksum and equality from the central header, the local header and an
 * optional data descriptor. makeEntry builds entries from a central header with an empty local
 * header and no descriptor, and reports a failure if make refuses one.
 */
#include <gtest/gtest.h>

#include "ZipTestSupport.hpp"
#include "zip/Entry.hpp"

using platform::Data;
using namespace zip;

namespace {

Entry makeEntry(std::uint16_t madeBy, std::uint32_t attributes, const std::string& name, std::uint16_t flags = 0) {
  CentralDirectoryStructure central;
  central.versionMadeBy = madeBy;
  central.externalFileAttributes = attributes;
  central.fileNameData = ziptest::bytesOf(name);
  central.generalPurposeBitFlag = flags;
  auto entry = Entry::make(central, LocalFileHeader{}, std::nullopt);
  EXPECT_TRUE(entry);
  return *entry;
}

}  // namespace

TEST(Entry, AcceptanceByVersionAndEncryption) {
  struct Case {
    std::uint16_t versionNeeded;
    std::uint16_t flags;
    bool accepted;
  } cases[] = {{44, 0, true}, {45, 0, false}, {0x0314, 0, true}, {0x032D, 0, false}, {20, 1, false}, {20, 8, true}};
  for (const auto& c : cases) {
    CentralDirectoryStructure central;
    central.versionNeededToExtract = c.versionNeeded;
    central.generalPurposeBitFlag = c.flags;
    EXPECT_EQ(Entry::make(central, LocalFileHeader{}, std::nullopt).has_value(), c.accepted)
        << std::hex << c.versionNeeded << " " << c.flags;
  }
}

TEST(Entry, KindByHostModeAndName) {
  struct Case {
    std::uint16_t madeBy;
    std::uint32_t attributes;
    const char* name;
    EntryType type;
  } cases[] = {
      {0x031E, 0100644u << 16, "f", EntryType::file},
      {0x031E, 0040755u << 16, "d", EntryType::directory},
      {0x031E, 0120777u << 16, "l/", EntryType::symlink},  // mode wins over the slash
      {0x031E, 0, "d/", EntryType::directory},
      {0x031E, 0, "f", EntryType::file},
      {0x1314, 0120755u << 16, "l", EntryType::symlink},  // Darwin
      {0x0014, 0x10, "d", EntryType::directory},
      {0x0014, 0x11, "d", EntryType::directory},
      {0x0014, 0x30, "f", EntryType::file},
      {0x0014, 0x20, "d/", EntryType::directory},
      {0x0014, 0120777u << 16, "l", EntryType::file},  // no links from MS-DOS
      {0x0A14, 0040755u << 16, "x", EntryType::file},  // host 10: name alone
      {0x0A14, 0, "x/", EntryType::directory},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(makeEntry(c.madeBy, c.attributes, c.name).type(), c.type)
        << std::hex << c.madeBy << " " << c.attributes << " " << c.name;
  }
}

TEST(Entry, PathDecodingByFlagOrGivenEncoding) {
  // Without flag bit 11 the name bytes are decoded as code page 437.
  Entry cp437 = makeEntry(0x031E, 0, std::string("caf\x81"));
  EXPECT_EQ(cp437.path(), "caf\xC3\xBC");  // café with ü: 0x81 is ü in code page 437
  Entry utf8 = makeEntry(0x031E, 0, "caf\xC3\xBC", 1 << 11);
  EXPECT_EQ(utf8.path(), "caf\xC3\xBC");
  // An encoding given to path overrides the flag, so each UTF-8 byte is read as a code page 437
  // character.
  EXPECT_EQ(utf8.path(platform::StringEncoding::dosLatinUS), "caf\xE2\x94\x9C\xE2\x95\x9D");
  Entry invalid = makeEntry(0x031E, 0040755u << 16, "bad\xFF", 1 << 11);
  // Bytes that are not valid UTF-8 give an empty path, not an error.
  EXPECT_EQ(invalid.path(), "");
  EXPECT_EQ(invalid.type(), EntryType::directory);  // kind from the mode bits still
  // With the kind taken from the name alone and the name undecodable, the trailing slash goes
  // unseen and the entry counts as a file.
  EXPECT_EQ(makeEntry(0x0A14, 0, "bad\xFF/", 1 << 11).type(), EntryType::file);
}

TEST(Entry, SizesOffsetsAndEquality) {
  CentralDirectoryStructure central;
  central.relativeOffsetOfLocalHeader = 1000;
  central.fileNameData = ziptest::bytesOf("same");
  central.fileNameLength = 4;
  LocalFileHeader local;
  local.fileNameLength = 10;  // differs from the central header's
  local.extraFieldLength = 7;
  local.uncompressedSize = 5;
  local.crc32 = 1;
  Entry plain = *Entry::make(central, local, std::nullopt);
  // 30 is the fixed local header size: 1000 + 30 + 10 + 7 = 1047, using the local name length 10,
  // not the central 4.
  EXPECT_EQ(plain.dataOffset(), 1000 + 30 + 10 + 7);
  EXPECT_EQ(plain.uncompressedSize(), 5u);

  DataDescriptor descriptor;
  descriptor.uncompressedSize = 99;
  descriptor.crc32 = 0xABCD;
  central.crc32 = 0x1234;
  Entry described = *Entry::make(central, local, descriptor);
  // Descriptor values take precedence over the local size and the central CRC.
  EXPECT_EQ(described.uncompressedSize(), 99u);
  EXPECT_EQ(described.checksum(), 0xABCDu);
  EXPECT_EQ(Entry::make(central, local, std::nullopt)->checksum(), 0x1234u);

  EXPECT_EQ(plain, described);  // neither the descriptor nor the central CRC takes part
  local.crc32 = 2;
  // The local CRC and the local header offset both take part in equality.
  EXPECT_FALSE(plain == *Entry::make(central, local, std::nullopt));
  local.crc32 = 1;
  central.relativeOffsetOfLocalHeader = 1;
  EXPECT_FALSE(plain == *Entry::make(central, local, std::nullopt));
}

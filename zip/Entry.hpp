#pragma once
// One member of an archive: its central-directory header, its local header and,
// when one was read, its data descriptor.

#include <cstdint>
#include <optional>
#include <string>

#include "platform/files/StringEncoding.hpp"
#include "zip/Records.hpp"

namespace zip {

enum class EntryType { file = 0, directory = 1, symlink = 2 };

// The system an entry was made on: the high byte of `versionMadeBy`. Every
// value not listed is an other host, whose kinds follow the path alone.
enum class HostSystem : std::uint8_t { msdos = 0, unix = 3, osx = 19 };

// The file-type bits of a Unix mode.
inline constexpr std::uint32_t kFileTypeMask = 0170000;
inline constexpr std::uint32_t kRegularFileType = 0100000;
inline constexpr std::uint32_t kDirectoryType = 0040000;
inline constexpr std::uint32_t kSymbolicLinkType = 0120000;

struct Entry {
  using CentralDirectoryStructure = zip::CentralDirectoryStructure;
  using LocalFileHeader = zip::LocalFileHeader;
  using DataDescriptor = zip::DataDescriptor;
  using EntryType = zip::EntryType;

  CentralDirectoryStructure centralDirectoryStructure;
  LocalFileHeader localFileHeader;
  std::optional<DataDescriptor> dataDescriptor;

  // The entry, or none when it is refused: it needs version 4.5 (ZIP64) or
  // later, or it is encrypted. Only the central header decides.
  static std::optional<Entry> make(CentralDirectoryStructure centralDirectoryStructure,
                                   LocalFileHeader localFileHeader,
                                   std::optional<DataDescriptor> dataDescriptor);

  HostSystem hostSystem() const {
    return static_cast<HostSystem>(centralDirectoryStructure.versionMadeBy >> 8);
  }
  EntryType type() const;
  // The name decoded by the entry's own flag: UTF-8 when bit 11 is set, code
  // page 437 otherwise; empty when the bytes are not valid in that encoding.
  std::string path() const;
  // The name decoded with `encoding` whatever the flag says; empty when invalid.
  std::string path(platform::StringEncoding encoding) const;
  // The descriptor's uncompressed size when one was read, else the local header's.
  std::uint32_t uncompressedSize() const;
  // Where the entry's data starts: the first byte behind the local header.
  std::int64_t dataOffset() const;
  // The CRC-32 the archive records for the entry's data: the descriptor's
  // when one was read, else the central directory's.
  std::uint32_t checksum() const;

  // Same path, same local-header CRC-32, same local-header offset.
  friend bool operator==(const Entry& a, const Entry& b);
};

}  // namespace zip

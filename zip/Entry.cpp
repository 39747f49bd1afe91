/*
 * Reads an archive member's facts from its central header, its local header and an optional data
 * descriptor. make refuses entries by their central header alone. The kind of entry comes from the
 * Unix mode or the DOS attributes, depending on the host, with a trailing slash in the name as the
 * fallback. The size and checksum prefer the descriptor when one was read.
 */
#include "zip/Entry.hpp"

namespace zip {

std::optional<Entry> Entry::make(CentralDirectoryStructure centralDirectoryStructure, LocalFileHeader localFileHeader,
                                 std::optional<DataDescriptor> dataDescriptor) {
  // The low byte holds the version times ten, so any value of 45 (4.5) or more is refused. Bit 0
  // of the flags marks encryption.
  if ((centralDirectoryStructure.versionNeededToExtract & 0xFF) > 44) return std::nullopt;
  if (centralDirectoryStructure.generalPurposeBitFlag & 0x1) return std::nullopt;
  return Entry{std::move(centralDirectoryStructure), std::move(localFileHeader), std::move(dataDescriptor)};
}

EntryType Entry::type() const {
  const std::uint32_t attributes = centralDirectoryStructure.externalFileAttributes;
  const std::string name = path();
  const bool endsInSlash = !name.empty() && name.back() == '/';
  switch (hostSystem()) {
    case HostSystem::unix:
    case HostSystem::osx: {
      // For example, attributes 0x41ED0000 give mode 040755, which is a directory. A mode of an
      // unknown type falls back to the trailing slash.
      std::uint32_t mode = (attributes >> 16) & kFileTypeMask;
      if (mode == kRegularFileType) return EntryType::file;
      if (mode == kDirectoryType) return EntryType::directory;
      if (mode == kSymbolicLinkType) return EntryType::symlink;
      return endsInSlash ? EntryType::directory : EntryType::file;
    }
    case HostSystem::msdos:
      if (endsInSlash) return EntryType::directory;
      // The low four DOS attribute bits are ignored. For example, 0x11 (a read-only directory) is
      // still a directory.
      return (attributes & 0xFFFFFFF0u) == 0x10 ? EntryType::directory : EntryType::file;
  }
  return endsInSlash ? EntryType::directory : EntryType::file;
}

std::string Entry::path() const {
  const bool utf8 = centralDirectoryStructure.generalPurposeBitFlag & (1 << 11);
  return path(utf8 ? platform::StringEncoding::utf8 : platform::StringEncoding::dosLatinUS);
}

std::string Entry::path(platform::StringEncoding encoding) const {
  // An invalid name yields an empty string, so two unreadable names compare as equal paths.
  return platform::decodeString(centralDirectoryStructure.fileNameData, encoding).value_or("");
}

std::uint32_t Entry::uncompressedSize() const {
  return dataDescriptor ? dataDescriptor->uncompressedSize : localFileHeader.uncompressedSize;
}

std::int64_t Entry::dataOffset() const {
  // The data follows the fixed-size local header, the name and the extra field. For example, with
  // offset 100, a name of 8 bytes and no extra field, the data starts at 100 +
  // LocalFileHeader::size + 8.
  return std::int64_t(centralDirectoryStructure.relativeOffsetOfLocalHeader) + LocalFileHeader::size +
         std::int64_t(localFileHeader.fileNameLength) + std::int64_t(localFileHeader.extraFieldLength);
}

std::uint32_t Entry::checksum() const {
  return dataDescriptor ? dataDescriptor->crc32 : centralDirectoryStructure.crc32;
}

bool operator==(const Entry& a, const Entry& b) {
  // Compares the local header's CRC rather than the one checksum() returns.
  return a.path() == b.path() && a.localFileHeader.crc32 == b.localFileHeader.crc32 &&
         a.centralDirectoryStructure.relativeOffsetOfLocalHeader ==
             b.centralDirectoryStructure.relativeOffsetOfLocalHeader;
}

}  // namespace zip

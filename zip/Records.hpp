#pragma once
// The four records of the ZIP format (classic, without ZIP64) and the
// little-endian readers their parsers use. All integers in the file are
// unsigned little-endian; offsets count from a record's first byte.
//
// Each record type offers, as `DataSerializable` describes:
//   size                         the length of its fixed part,
//   parse(data, readAdditional)  the record from its fixed bytes, with the reader
//                                giving the variable part that follows in the
//                                file; none when the bytes do not make a record,
//   data()                       the record in the file's layout.

#include <concepts>
#include <cstdint>
#include <functional>
#include <optional>

#include "platform/files/Data.hpp"

namespace zip {

// Given a byte count, returns at most that many bytes, or throws.
using ReadAdditionalData = std::function<platform::Data(std::int64_t count)>;

// The little-endian integer at byte offset `at`; the range must lie inside the buffer.
std::uint32_t readUInt32(platform::DataView data, std::int64_t at);
std::uint16_t readUInt16(platform::DataView data, std::int64_t at);

template <class R>
concept DataSerializable = requires(platform::DataView bytes, const ReadAdditionalData& reader, const R& record) {
  { R::size } -> std::convertible_to<std::int64_t>;
  { R::parse(bytes, reader) } -> std::same_as<std::optional<R>>;
  { record.data() } -> std::same_as<platform::Data>;
};

struct EndOfCentralDirectoryRecord {
  static constexpr std::uint32_t signature = 0x06054b50;
  static constexpr std::int64_t size = 22;

  std::uint32_t endOfCentralDirectorySignature = signature;
  std::uint16_t numberOfDisk = 0;
  std::uint16_t numberOfDiskStart = 0;
  std::uint16_t totalNumberOfEntriesOnDisk = 0;
  std::uint16_t totalNumberOfEntriesInCentralDirectory = 0;
  std::uint32_t sizeOfCentralDirectory = 0;
  std::uint32_t offsetToStartOfCentralDirectory = 0;
  std::uint16_t zipFileCommentLength = 0;
  platform::Data zipFileCommentData;

  static std::optional<EndOfCentralDirectoryRecord> parse(platform::DataView data,
                                                          const ReadAdditionalData& readAdditionalData);
  platform::Data data() const;
  friend bool operator==(const EndOfCentralDirectoryRecord&, const EndOfCentralDirectoryRecord&) = default;
};

struct CentralDirectoryStructure {
  static constexpr std::uint32_t signature = 0x02014b50;
  static constexpr std::int64_t size = 46;

  std::uint32_t centralDirectorySignature = signature;
  std::uint16_t versionMadeBy = 0;
  std::uint16_t versionNeededToExtract = 0;
  std::uint16_t generalPurposeBitFlag = 0;
  std::uint16_t compressionMethod = 0;
  std::uint16_t lastModFileTime = 0;
  std::uint16_t lastModFileDate = 0;
  std::uint32_t crc32 = 0;
  std::uint32_t compressedSize = 0;
  std::uint32_t uncompressedSize = 0;
  std::uint16_t fileNameLength = 0;
  std::uint16_t extraFieldLength = 0;
  std::uint16_t fileCommentLength = 0;
  std::uint16_t diskNumberStart = 0;
  std::uint16_t internalFileAttributes = 0;
  std::uint32_t externalFileAttributes = 0;
  std::uint32_t relativeOffsetOfLocalHeader = 0;
  platform::Data fileNameData;
  platform::Data extraFieldData;
  platform::Data fileCommentData;

  static std::optional<CentralDirectoryStructure> parse(platform::DataView data,
                                                        const ReadAdditionalData& readAdditionalData);
  platform::Data data() const;
  friend bool operator==(const CentralDirectoryStructure&, const CentralDirectoryStructure&) = default;
};

struct LocalFileHeader {
  static constexpr std::uint32_t signature = 0x04034b50;
  static constexpr std::int64_t size = 30;

  std::uint32_t localFileHeaderSignature = signature;
  std::uint16_t versionNeededToExtract = 0;
  std::uint16_t generalPurposeBitFlag = 0;
  std::uint16_t compressionMethod = 0;
  std::uint16_t lastModFileTime = 0;
  std::uint16_t lastModFileDate = 0;
  std::uint32_t crc32 = 0;
  std::uint32_t compressedSize = 0;
  std::uint32_t uncompressedSize = 0;
  std::uint16_t fileNameLength = 0;
  std::uint16_t extraFieldLength = 0;
  platform::Data fileNameData;
  platform::Data extraFieldData;

  static std::optional<LocalFileHeader> parse(platform::DataView data, const ReadAdditionalData& readAdditionalData);
  platform::Data data() const;
  friend bool operator==(const LocalFileHeader&, const LocalFileHeader&) = default;
};

// Sixteen bytes are read for it; its signature is optional in the file, so
// without one the last four bytes belong to whatever follows and are ignored.
struct DataDescriptor {
  static constexpr std::uint32_t signature = 0x08074b50;
  static constexpr std::int64_t size = 16;

  platform::Data rawData;  // the descriptor's `data` buffer: the parser always leaves it empty
  std::uint32_t dataDescriptorSignature = signature;
  std::uint32_t crc32 = 0;
  std::uint32_t compressedSize = 0;
  std::uint32_t uncompressedSize = 0;

  static std::optional<DataDescriptor> parse(platform::DataView data, const ReadAdditionalData& readAdditionalData);
  platform::Data data() const;
  friend bool operator==(const DataDescriptor&, const DataDescriptor&) = default;
};

static_assert(DataSerializable<EndOfCentralDirectoryRecord>);
static_assert(DataSerializable<CentralDirectoryStructure>);
static_assert(DataSerializable<LocalFileHeader>);
static_assert(DataSerializable<DataDescriptor>);

}  // namespace zip

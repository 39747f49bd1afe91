/*
 * Turns the four ZIP records into bytes and back. Each parse first requires the fixed part to be
 * exactly the record's size and, except for the data descriptor, to open with its signature; this
 * keeps every fixed-offset read inside the buffer. It then reads the integers at their offsets and
 * asks the reader once for the whole variable part, whose lengths it has just read. Each data()
 * writes the fields back in the same order and width, so a parsed record serializes to the bytes
 * it came from. Length fields are written as stored, not recomputed from the buffers they
 * describe.
 */
#include "zip/Records.hpp"

namespace zip {

std::uint32_t readUInt32(platform::DataView data, std::int64_t at) {
  const std::uint8_t* p = data.data() + at;
  // Each byte is widened to 32 bits before shifting, so a top byte of 0x80 or more lands in bit 31
  // instead of overflowing a signed int.
  return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}

std::uint16_t readUInt16(platform::DataView data, std::int64_t at) {
  const std::uint8_t* p = data.data() + at;
  // The bytes promote to int here, where a shift by 8 cannot overflow; the cast keeps the low 16
  // bits.
  return static_cast<std::uint16_t>(p[0] | p[1] << 8);
}

namespace {

void append16(platform::Data& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
}
void append32(platform::Data& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
void appendBytes(platform::Data& out, const platform::Data& bytes) { out.insert(out.end(), bytes.begin(), bytes.end()); }

// The variable part of a record, exactly `count` bytes, or none.
std::optional<platform::Data> readExactly(const ReadAdditionalData& reader, std::int64_t count) {
  // A short buffer (the reader reached the end of the file) and any exception the reader throws,
  // such as DataError, both become none, so callers see one failure path.
  try {
    platform::Data bytes = reader(count);
    if (static_cast<std::int64_t>(bytes.size()) != count) return std::nullopt;
    return bytes;
  } catch (...) {
    return std::nullopt;
  }
}

platform::Data slice(const platform::Data& bytes, std::size_t from, std::size_t count) {
  // Callers pass ranges within a buffer that readExactly has checked to be exactly as long as the
  // parts together, so from + count never passes its end.
  return platform::Data(bytes.begin() + from, bytes.begin() + from + count);
}

}  // namespace

std::optional<EndOfCentralDirectoryRecord> EndOfCentralDirectoryRecord::parse(
    platform::DataView data, const ReadAdditionalData& readAdditionalData) {
  if (static_cast<std::int64_t>(data.size()) != size || readUInt32(data, 0) != signature) return std::nullopt;
  EndOfCentralDirectoryRecord r;
  r.numberOfDisk = readUInt16(data, 4);
  r.numberOfDiskStart = readUInt16(data, 6);
  r.totalNumberOfEntriesOnDisk = readUInt16(data, 8);
  r.totalNumberOfEntriesInCentralDirectory = readUInt16(data, 10);
  r.sizeOfCentralDirectory = readUInt32(data, 12);
  r.offsetToStartOfCentralDirectory = readUInt32(data, 16);
  r.zipFileCommentLength = readUInt16(data, 20);
  // A zero length still calls the reader, which must then return an empty buffer.
  auto comment = readExactly(readAdditionalData, r.zipFileCommentLength);
  if (!comment) return std::nullopt;
  r.zipFileCommentData = std::move(*comment);
  return r;
}

platform::Data EndOfCentralDirectoryRecord::data() const {
  platform::Data out;
  // The stored signature field is written; parse leaves it at its default, the constant it
  // checked.
  append32(out, endOfCentralDirectorySignature);
  append16(out, numberOfDisk);
  append16(out, numberOfDiskStart);
  append16(out, totalNumberOfEntriesOnDisk);
  append16(out, totalNumberOfEntriesInCentralDirectory);
  append32(out, sizeOfCentralDirectory);
  append32(out, offsetToStartOfCentralDirectory);
  append16(out, zipFileCommentLength);
  appendBytes(out, zipFileCommentData);
  return out;
}

std::optional<CentralDirectoryStructure> CentralDirectoryStructure::parse(
    platform::DataView data, const ReadAdditionalData& readAdditionalData) {
  if (static_cast<std::int64_t>(data.size()) != size || readUInt32(data, 0) != signature) return std::nullopt;
  CentralDirectoryStructure r;
  r.versionMadeBy = readUInt16(data, 4);
  r.versionNeededToExtract = readUInt16(data, 6);
  r.generalPurposeBitFlag = readUInt16(data, 8);
  r.compressionMethod = readUInt16(data, 10);
  r.lastModFileTime = readUInt16(data, 12);
  r.lastModFileDate = readUInt16(data, 14);
  r.crc32 = readUInt32(data, 16);
  r.compressedSize = readUInt32(data, 20);
  r.uncompressedSize = readUInt32(data, 24);
  r.fileNameLength = readUInt16(data, 28);
  r.extraFieldLength = readUInt16(data, 30);
  r.fileCommentLength = readUInt16(data, 32);
  r.diskNumberStart = readUInt16(data, 34);
  r.internalFileAttributes = readUInt16(data, 36);
  r.externalFileAttributes = readUInt32(data, 38);
  r.relativeOffsetOfLocalHeader = readUInt32(data, 42);
  std::int64_t n = r.fileNameLength, m = r.extraFieldLength, k = r.fileCommentLength;
  // One read covers all three parts: with a name of 5, extra of 4 and comment of 2 bytes it asks
  // for 11, then slices bytes 0 to 4, 5 to 8 and 9 to 10.
  auto variable = readExactly(readAdditionalData, n + m + k);
  if (!variable) return std::nullopt;
  r.fileNameData = slice(*variable, 0, n);
  r.extraFieldData = slice(*variable, n, m);
  r.fileCommentData = slice(*variable, n + m, k);
  return r;
}

platform::Data CentralDirectoryStructure::data() const {
  platform::Data out;
  append32(out, centralDirectorySignature);
  append16(out, versionMadeBy);
  append16(out, versionNeededToExtract);
  append16(out, generalPurposeBitFlag);
  append16(out, compressionMethod);
  append16(out, lastModFileTime);
  append16(out, lastModFileDate);
  append32(out, crc32);
  append32(out, compressedSize);
  append32(out, uncompressedSize);
  append16(out, fileNameLength);
  append16(out, extraFieldLength);
  append16(out, fileCommentLength);
  append16(out, diskNumberStart);
  append16(out, internalFileAttributes);
  append32(out, externalFileAttributes);
  append32(out, relativeOffsetOfLocalHeader);
  appendBytes(out, fileNameData);
  appendBytes(out, extraFieldData);
  appendBytes(out, fileCommentData);
  return out;
}

std::optional<LocalFileHeader> LocalFileHeader::parse(platform::DataView data,
                                                      const ReadAdditionalData& readAdditionalData) {
  // The fixed part is 30 bytes, so the last field read, at offset 28, ends exactly at the buffer's
  // end.
  if (static_cast<std::int64_t>(data.size()) != size || readUInt32(data, 0) != signature) return std::nullopt;
  LocalFileHeader r;
  r.versionNeededToExtract = readUInt16(data, 4);
  r.generalPurposeBitFlag = readUInt16(data, 6);
  r.compressionMethod = readUInt16(data, 8);
  r.lastModFileTime = readUInt16(data, 10);
  r.lastModFileDate = readUInt16(data, 12);
  r.crc32 = readUInt32(data, 14);
  r.compressedSize = readUInt32(data, 18);
  r.uncompressedSize = readUInt32(data, 22);
  r.fileNameLength = readUInt16(data, 26);
  r.extraFieldLength = readUInt16(data, 28);
  std::int64_t n = r.fileNameLength, m = r.extraFieldLength;
  auto variable = readExactly(readAdditionalData, n + m);
  if (!variable) return std::nullopt;
  r.fileNameData = slice(*variable, 0, n);
  r.extraFieldData = slice(*variable, n, m);
  return r;
}

platform::Data LocalFileHeader::data() const {
  platform::Data out;
  append32(out, localFileHeaderSignature);
  append16(out, versionNeededToExtract);
  append16(out, generalPurposeBitFlag);
  append16(out, compressionMethod);
  append16(out, lastModFileTime);
  append16(out, lastModFileDate);
  append32(out, crc32);
  append32(out, compressedSize);
  append32(out, uncompressedSize);
  append16(out, fileNameLength);
  append16(out, extraFieldLength);
  appendBytes(out, fileNameData);
  appendBytes(out, extraFieldData);
  return out;
}

// The reader goes unused because the descriptor has no variable part.
std::optional<DataDescriptor> DataDescriptor::parse(platform::DataView data, const ReadAdditionalData&) {
  if (static_cast<std::int64_t>(data.size()) != size) return std::nullopt;
  DataDescriptor r;
  // The signature is optional: when the first four bytes match it, the fields start at 4;
  // otherwise they start at 0 and the last four bytes are ignored. A descriptor without a
  // signature whose CRC equals the signature value is read as if it had one.
  std::int64_t at = readUInt32(data, 0) == signature ? 4 : 0;
  r.crc32 = readUInt32(data, at);
  r.compressedSize = readUInt32(data, at + 4);
  r.uncompressedSize = readUInt32(data, at + 8);
  return r;
}

platform::Data DataDescriptor::data() const {
  platform::Data out;
  // The signature is always written, so the output is 16 bytes even for a descriptor parsed
  // without one; rawData is not written.
  append32(out, dataDescriptorSignature);
  append32(out, crc32);
  append32(out, compressedSize);
  append32(out, uncompressedSize);
  return out;
}

}  // namespace zip

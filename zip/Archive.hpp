#pragma once
// An open ZIP file: a C stream on it and its end-of-central-directory record.
// Its entries are listed in central-directory order.
//
// One archive is used by one thread at a time: listing and extraction share the
// stream and its position.

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/files/FileManager.hpp"
#include "platform/files/Progress.hpp"
#include "platform/files/StringEncoding.hpp"
#include "platform/files/URL.hpp"
#include "zip/Compression.hpp"
#include "zip/Entry.hpp"
#include "zip/FileChunk.hpp"
#include "zip/Records.hpp"

namespace zip {

// Chunk size of extraction and size of the archive stream's buffer.
inline constexpr std::uint32_t defaultReadChunkSize = 16384;
inline constexpr std::uint32_t defaultWriteChunkSize = 16384;
inline constexpr std::uint16_t defaultFilePermissions = 0644;
inline constexpr std::uint16_t defaultDirectoryPermissions = 0755;

class Archive : public std::enable_shared_from_this<Archive> {
 public:
  using EndOfCentralDirectoryRecord = zip::EndOfCentralDirectoryRecord;

  enum class AccessMode : unsigned { create = 0, read = 1, update = 2 };
  static std::optional<AccessMode> accessMode(unsigned rawValue) {
    if (rawValue > 2) return std::nullopt;
    return static_cast<AccessMode>(rawValue);
  }

  enum class ArchiveError {
    unreadableArchive,
    unwritableArchive,
    invalidEntryPath,
    invalidCompressionMethod,
    invalidStartOfCentralDirectoryOffset,
    missingEndOfCentralDirectoryRecord,
    invalidNumberOfEntriesOnDisk,
    invalidNumberOfEntriesInCentralDirectory,
    cancelledOperation,
    invalidBufferSize,
    // An extracted file's data does not match the CRC-32 the archive records.
    invalidCRC32,
  };

  // What opening the backing file gives: the stream, its record, no memory file.
  struct BackingConfiguration {
    std::FILE* file = nullptr;
    EndOfCentralDirectoryRecord endOfCentralDirectoryRecord;
    std::shared_ptr<MemoryFile> memoryFile;
    // Where the record starts in the file.
    std::int64_t endOfCentralDirectoryOffset = 0;
  };

  // Walks the central directory one header at a time. Holds the archive, so the
  // archive lives at least as long as the iterator.
  class Iterator {
   public:
    // The next entry, or none at the end, at an unreadable header or at a
    // refused entry.
    std::optional<Entry> next();
    // Where the next central-directory header would start: behind the last
    // one read.
    std::int64_t directoryPosition() const { return directoryPosition_; }

   private:
    friend class Archive;
    explicit Iterator(std::shared_ptr<Archive> archive);
    std::shared_ptr<Archive> archive_;
    EndOfCentralDirectoryRecord record_;
    std::int64_t directoryPosition_ = 0;
    std::int64_t index_ = 0;
  };

  // The open archive, or null when it cannot be opened. `create` writes the
  // record of an empty archive to a new file first (never over an existing one).
  static std::shared_ptr<Archive> make(const platform::URL& url, AccessMode accessMode,
                                       std::optional<platform::StringEncoding> preferredEncoding = std::nullopt);
  ~Archive();
  Archive(const Archive&) = delete;
  Archive& operator=(const Archive&) = delete;

  // With `streamBuffer` (defaultReadChunkSize bytes, outliving the stream) the
  // stream is fully buffered with it from the start.
  static std::optional<BackingConfiguration> openBackingFile(const platform::URL& url, AccessMode accessMode,
                                                             char* streamBuffer = nullptr);
  // The record nearest the end of the file; its position in `recordOffset` when given.
  static std::optional<EndOfCentralDirectoryRecord> findEndOfCentralDirectory(std::FILE* file,
                                                                              std::int64_t* recordOffset = nullptr);

  Iterator makeIterator();
  // Every entry in central-directory order, up to the first that cannot be
  // read or is refused.
  std::vector<Entry> entries();

  // Whether a ZIP64 end-of-central-directory locator stands just before the
  // end record: the archive then keeps its true entry count and offsets in
  // ZIP64 records, which this reader does not read.
  bool hasZip64EndOfCentralDirectoryLocator();

  // Writes the entry to `url`: a file, a directory or a symbolic link, then its
  // permissions and modification date. Returns the CRC-32 of what was
  // extracted (0 for directories, and for files with `skipCRC32`). Unless
  // `skipCRC32`, a file whose checksum differs from the recorded one fails
  // with invalidCRC32 after it was written.
  std::uint32_t extractEntry(const Entry& entry, const platform::URL& url,
                             std::uint32_t bufferSize = defaultReadChunkSize, bool skipCRC32 = false,
                             platform::Progress* progress = nullptr,
                             platform::FileManager& fileManager = platform::FileManager::defaultManager());

  // Feeds the entry's content to `consumer`: a link's target (whole, in one
  // call; longer than 4096 bytes: invalidEntryPath), a file's data
  // (decompressed), nothing for a directory (one empty call).
  std::uint32_t readEntry(const Entry& entry, std::uint32_t bufferSize, bool skipCRC32,
                          platform::Progress* progress, const Consumer& consumer);

  const platform::URL& url() const { return url_; }
  AccessMode accessMode() const { return accessMode_; }
  std::FILE* archiveFile() const { return archiveFile_; }
  const EndOfCentralDirectoryRecord& endOfCentralDirectoryRecord() const { return endOfCentralDirectoryRecord_; }
  const std::optional<platform::StringEncoding>& preferredEncoding() const { return preferredEncoding_; }
  const std::shared_ptr<MemoryFile>& memoryFile() const { return memoryFile_; }

 private:
  Archive(platform::URL url, AccessMode accessMode, std::optional<platform::StringEncoding> preferredEncoding);
  // The data of a file or link from where the stream stands, by its compression method.
  std::uint32_t readData(const Entry& entry, std::uint32_t bufferSize, bool skipCRC32, platform::Progress* progress,
                         const Consumer& consumer);
  std::uint32_t readStoredEntry(const Entry& entry, std::uint32_t bufferSize, bool skipCRC32,
                                platform::Progress* progress, const Consumer& consumer);

  platform::URL url_;
  AccessMode accessMode_;
  std::FILE* archiveFile_ = nullptr;
  EndOfCentralDirectoryRecord endOfCentralDirectoryRecord_;
  std::optional<platform::StringEncoding> preferredEncoding_;
  std::shared_ptr<MemoryFile> memoryFile_;
  std::int64_t endOfCentralDirectoryOffset_ = 0;
  // The stream's full buffer.
  std::unique_ptr<char[]> streamBuffer_;
  // Reused by every stored-data read and every extracted file's stream, so
  // extraction does not allocate per chunk or per file.
  platform::Data readBuffer_;
  std::unique_ptr<char[]> writeBuffer_;
};

// Hands `chunk` to `consumer` and counts it on `progress`; with a cancelled
// progress object it fails with cancelledOperation and hands nothing on.
void consumeChunk(platform::DataView chunk, platform::Progress* progress, const Consumer& consumer);

std::string localizedDescription(const Archive::ArchiveError& error);
const char* caseName(Archive::ArchiveError error);

}  // namespace zip

// Writing one entry of an archive to disk.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/files/CocoaError.hpp"
#include "zip/Archive.hpp"
#include "zip/CRC32.hpp"
#include "zip/ExtractedItemAttributes.hpp"

namespace zip {

namespace {

// Whether anything is at `url`: what the reachability test finds, and also a
// dangling symbolic link, since writing through one would create its target
// wherever that is.
bool itemExists(const platform::FileManager& fileManager, const platform::URL& url) {
  return fileManager.itemType(url.path()).has_value();
}

// Creates the file for writing. It must not exist: a link or a file that
// appeared since the check is never written through or truncated.
std::FILE* createFile(const platform::URL& url) {
  std::string path = url.path();
  if (path.find('\0') != std::string::npos) throw platform::fileWriteError(EINVAL, path);
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) throw platform::fileWriteError(errno, path);
  std::FILE* file = ::fdopen(fd, "wb+");
  if (file == nullptr) {
    int error = errno;
    ::close(fd);
    throw platform::fileWriteError(error, path);
  }
  return file;
}

// The longest link target the system takes (PATH_MAX).
constexpr std::uint32_t kMaximumLinkTargetLength = 4096;

// Large enough that a file of a few hundred kilobytes leaves in one write.
constexpr std::size_t kWriteBufferSize = 256 * 1024;

}  // namespace

void consumeChunk(platform::DataView chunk, platform::Progress* progress, const Consumer& consumer) {
  if (progress == nullptr) {
    consumer(chunk);
    return;
  }
  if (progress->isCancelled()) throw Archive::ArchiveError::cancelledOperation;
  consumer(chunk);
  progress->setCompletedUnitCount(progress->completedUnitCount() + static_cast<std::int64_t>(chunk.size()));
}

std::uint32_t Archive::extractEntry(const Entry& entry, const platform::URL& url, std::uint32_t bufferSize,
                                    bool skipCRC32, platform::Progress* progress,
                                    platform::FileManager& fileManager) {
  if (bufferSize == 0) throw ArchiveError::invalidBufferSize;
  std::uint32_t checksum = 0;
  switch (entry.type()) {
    case EntryType::file: {
      if (itemExists(fileManager, url)) {
        throw platform::CocoaError::withPath(platform::CocoaError::fileWriteFileExists, url.path());
      }
      createParentDirectories(fileManager, url);
      const std::string path = url.path();
      std::FILE* file = createFile(url);
      if (!writeBuffer_) writeBuffer_ = std::make_unique<char[]>(kWriteBufferSize);
      std::setvbuf(file, writeBuffer_.get(), _IOFBF, kWriteBufferSize);
      try {
        checksum = readEntry(entry, bufferSize, skipCRC32, progress, [file, &path](platform::DataView chunk) {
          try {
            writeFileChunk(chunk, file);
          } catch (const DataError&) {
            throw platform::fileWriteError(errno, path);
          }
        });
        // A write that fails only when the buffer is flushed (a full disk) shows here.
        if (std::fflush(file) != 0) throw platform::fileWriteError(errno, path);
        if (!skipCRC32 && checksum != entry.checksum()) throw ArchiveError::invalidCRC32;
        // On the file just written, through its descriptor: whatever the
        // path names by now is not touched.
        fileManager.setAttributes(fileAttributes(entry), ::fileno(file), path);
      } catch (...) {
        std::fclose(file);
        throw;
      }
      if (std::fclose(file) != 0) throw platform::fileWriteError(errno, path);
      return checksum;
    }
    case EntryType::directory:
      checksum = readEntry(entry, bufferSize, skipCRC32, progress,
                           [&](platform::DataView) { fileManager.createDirectory(url, true); });
      break;
    case EntryType::symlink:
      if (itemExists(fileManager, url)) {
        throw platform::CocoaError::withPath(platform::CocoaError::fileWriteFileExists, url.path());
      }
      checksum = readEntry(entry, bufferSize, skipCRC32, progress, [&](platform::DataView target) {
        // A damaged target could point anywhere: it is checked before the link exists.
        if (!skipCRC32 && crc32(target, 0) != entry.checksum()) throw ArchiveError::invalidCRC32;
        auto text = platform::decodeString(target, platform::StringEncoding::utf8);
        if (!text) throw ArchiveError::invalidEntryPath;
        createParentDirectories(fileManager, url);
        fileManager.createSymbolicLink(url, *text);
      });
      break;
  }
  fileManager.setAttributes(fileAttributes(entry), url.path());
  return checksum;
}

std::uint32_t Archive::readEntry(const Entry& entry, std::uint32_t bufferSize, bool skipCRC32,
                                 platform::Progress* progress, const Consumer& consumer) {
  if (bufferSize == 0) throw ArchiveError::invalidBufferSize;
  std::fseek(archiveFile_, entry.dataOffset(), SEEK_SET);
  const EntryType type = entry.type();
  if (progress != nullptr) {
    progress->setTotalUnitCount(type == EntryType::directory ? 1 : entry.uncompressedSize());
  }
  switch (type) {
    case EntryType::directory:
      consumer(platform::DataView());
      if (progress != nullptr) progress->setCompletedUnitCount(1);
      return 0;
    case EntryType::symlink: {
      // A target is data like a file's: stored or deflated, with the central
      // directory's sizes (a streaming writer leaves the local header's at 0).
      // It is held whole, so none longer than the system takes is read.
      if (entry.centralDirectoryStructure.uncompressedSize > kMaximumLinkTargetLength) {
        throw ArchiveError::invalidEntryPath;
      }
      platform::Data target;
      readData(entry, bufferSize, skipCRC32, nullptr,
               [&target](platform::DataView chunk) { target.insert(target.end(), chunk.begin(), chunk.end()); });
      consumer(target);
      if (progress != nullptr) progress->setCompletedUnitCount(progress->totalUnitCount());
      return crc32(target, 0);
    }
    case EntryType::file:
      break;
  }
  return readData(entry, bufferSize, skipCRC32, progress, consumer);
}

std::uint32_t Archive::readData(const Entry& entry, std::uint32_t bufferSize, bool skipCRC32,
                                platform::Progress* progress, const Consumer& consumer) {
  switch (entry.localFileHeader.compressionMethod) {
    case 0:
      return readStoredEntry(entry, bufferSize, skipCRC32, progress, consumer);
    case 8: {
      std::FILE* file = archiveFile_;
      // The output may not run past the size the archive declares: one small
      // entry could otherwise fill the disk.
      const std::int64_t declared = entry.centralDirectoryStructure.uncompressedSize;
      std::int64_t produced = 0;
      std::uint32_t checksum = runCompressionStream(
          Operation::decode, entry.centralDirectoryStructure.compressedSize, bufferSize, skipCRC32,
          [file](std::int64_t, std::int64_t length) { return readFileChunk(length, file); },
          [&](platform::DataView chunk) {
            if (static_cast<std::int64_t>(chunk.size()) > declared - produced) {
              consumeChunk(chunk.first(static_cast<std::size_t>(declared - produced)), progress, consumer);
              throw CompressionError::corruptedData;
            }
            produced += static_cast<std::int64_t>(chunk.size());
            consumeChunk(chunk, progress, consumer);
          });
      if (produced < declared && !skipCRC32) throw CompressionError::corruptedData;
      return checksum;
    }
    default:
      throw ArchiveError::invalidCompressionMethod;
  }
}

std::uint32_t Archive::readStoredEntry(const Entry& entry, std::uint32_t bufferSize, bool skipCRC32,
                                       platform::Progress* progress, const Consumer& consumer) {
  const std::int64_t size = entry.centralDirectoryStructure.uncompressedSize;
  std::uint32_t checksum = 0;
  if (size == 0) {
    if (progress != nullptr && progress->isCancelled()) throw ArchiveError::cancelledOperation;
    consumer(platform::DataView());
    if (progress != nullptr) progress->setCompletedUnitCount(progress->completedUnitCount());
    return 0;
  }
  std::int64_t position = 0;
  while (position < size) {
    std::int64_t chunk = std::min<std::int64_t>(bufferSize, size - position);
    readFileChunk(chunk, archiveFile_, readBuffer_);
    if (progress != nullptr) {
      if (progress->isCancelled()) throw ArchiveError::cancelledOperation;
      consumer(readBuffer_);
      progress->setCompletedUnitCount(progress->completedUnitCount() + static_cast<std::int64_t>(readBuffer_.size()));
    } else {
      consumer(readBuffer_);
    }
    if (!skipCRC32) checksum = crc32(readBuffer_, checksum);
    // The archive ended early: what is left would read nothing. Without
    // checksums a short copy is all there is to have; with them it is damage.
    if (static_cast<std::int64_t>(readBuffer_.size()) < chunk) {
      if (!skipCRC32) throw CompressionError::corruptedData;
      break;
    }
    position += chunk;
  }
  return checksum;
}

}  // namespace zip

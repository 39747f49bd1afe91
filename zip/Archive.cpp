/*
 * Opens a ZIP file as a C stream and walks its central directory. make builds the Archive, gives
 * the stream its full buffer before any read, and takes the stream, end record and record offset
 * from openBackingFile. For create, openBackingFile first writes an empty archive's end record; in
 * every mode it locates the end record by scanning the file's tail. Iterator then reads central
 * headers one after another from the record's directory offset, seeking to each entry's local
 * header and, with flag bit 3, to its data descriptor. Every step moves the one shared stream
 * position, so reads must not interleave.
 */
#include "zip/Archive.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace zip {

namespace {

// A default record: an archive with no entries.
std::optional<EndOfCentralDirectoryRecord> emptyArchiveRecord() {
  return EndOfCentralDirectoryRecord{};
}

// Opens the archive's path; paths with a NUL byte name no file. Only a
// regular file is an archive: opening a FIFO would wait for a writer, and a
// device or directory holds no archive. Opening does not block, and the type
// is taken from what was opened, not from the path.
std::FILE* openStream(const platform::URL& url, const char* mode) {
  std::string path = url.path();
  // c_str() would stop at the NUL and open a different, shorter path.
  if (path.find('\0') != std::string::npos) return nullptr;
  // A '+' in the C mode picks read-write at the descriptor level too.
  const bool writable = std::strchr(mode, '+') != nullptr;
  int fd = ::open(path.c_str(), (writable ? O_RDWR : O_RDONLY) | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return nullptr;
  struct stat st;
  // Clearing the status flags removes O_NONBLOCK again, so later reads on the regular file behave
  // normally.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || ::fcntl(fd, F_SETFL, 0) != 0) {
    ::close(fd);
    return nullptr;
  }
  std::FILE* file = ::fdopen(fd, mode);
  // On success the stream owns the descriptor; on failure it is still ours to close.
  if (file == nullptr) ::close(fd);
  return file;
}

}  // namespace

Archive::Archive(platform::URL url, AccessMode accessMode, std::optional<platform::StringEncoding> preferredEncoding)
    : url_(std::move(url)), accessMode_(accessMode), preferredEncoding_(preferredEncoding) {}

Archive::~Archive() {
  if (archiveFile_ != nullptr) std::fclose(archiveFile_);
}

std::shared_ptr<Archive> Archive::make(const platform::URL& url, AccessMode accessMode,
                                       std::optional<platform::StringEncoding> preferredEncoding) {
  // The constructor is private, so `new` is used instead of make_shared.
  std::shared_ptr<Archive> archive(new Archive(url, accessMode, preferredEncoding));
  // The buffer is set before the first read (the C library allows no later
  // change), so the scan for the record is served from it too.
  archive->streamBuffer_ = std::make_unique<char[]>(defaultReadChunkSize);
  auto configuration = openBackingFile(url, accessMode, archive->streamBuffer_.get());
  if (!configuration) return nullptr;
  archive->archiveFile_ = configuration->file;
  archive->endOfCentralDirectoryRecord_ = std::move(configuration->endOfCentralDirectoryRecord);
  archive->memoryFile_ = configuration->memoryFile;
  archive->endOfCentralDirectoryOffset_ = configuration->endOfCentralDirectoryOffset;
  return archive;
}

std::optional<Archive::BackingConfiguration> Archive::openBackingFile(const platform::URL& url,
                                                                      AccessMode accessMode, char* streamBuffer) {
  const char* mode = "rb";
  switch (accessMode) {
    case AccessMode::read:
      break;
    case AccessMode::create:
      try {
        // Refuses to overwrite an existing file; any failure while writing means no archive.
        platform::writeData(emptyArchiveRecord()->data(), url, /*withoutOverwriting=*/true);
      } catch (...) {
        return std::nullopt;
      }
      mode = "rb+";
      break;
    case AccessMode::update:
      mode = "rb+";
      break;
  }
  std::FILE* file = openStream(url, mode);
  if (file == nullptr) return std::nullopt;
  // Must precede the first read, which is the tail scan just below.
  if (streamBuffer != nullptr) std::setvbuf(file, streamBuffer, _IOFBF, defaultReadChunkSize);
  std::int64_t recordOffset = 0;
  auto record = findEndOfCentralDirectory(file, &recordOffset);
  if (!record) {
    std::fclose(file);
    return std::nullopt;
  }
  // Writable modes start at the beginning; read mode leaves the position after the record, and
  // Iterator seeks before each read anyway.
  if (accessMode != AccessMode::read) std::fseek(file, 0, SEEK_SET);
  return BackingConfiguration{file, std::move(*record), nullptr, recordOffset};
}

std::optional<EndOfCentralDirectoryRecord> Archive::findEndOfCentralDirectory(std::FILE* file,
                                                                            std::int64_t* recordOffset) {
  if (std::fseek(file, 0, SEEK_END) != 0) return std::nullopt;
  const std::int64_t size = std::ftell(file);
  // A file shorter than one record cannot hold one.
  if (size < EndOfCentralDirectoryRecord::size) return std::nullopt;
  // Read the tail once and search it from the end: the same candidates as
  // probing each position, without a seek per position.
  const std::int64_t span = std::min<std::int64_t>(size, 65999);
  if (std::fseek(file, size - span, SEEK_SET) != 0) return std::nullopt;
  platform::Data tail;
  try {
    tail = readFileChunk(span, file);
  } catch (const DataError&) {
    return std::nullopt;
  }
  // A short read of the tail counts as no record.
  if (static_cast<std::int64_t>(tail.size()) != span) return std::nullopt;
  std::int64_t found = -1;
  // k is the distance from the end of the file. It starts at the record size so that a full fixed
  // record always follows a candidate, and the first match is the one nearest the end. When the
  // record is the file's last bytes, the first probe finds it at offset size - k.
  for (std::int64_t k = EndOfCentralDirectoryRecord::size; k <= span; ++k) {
    if (readUInt32(tail, span - k) == EndOfCentralDirectoryRecord::signature) {
      found = size - k;
      break;
    }
  }
  if (found < 0) return std::nullopt;
  if (std::fseek(file, found, SEEK_SET) != 0) return std::nullopt;
  try {
    platform::Data fixed = readFileChunk(EndOfCentralDirectoryRecord::size, file);
    auto record =
        EndOfCentralDirectoryRecord::parse(fixed, [file](std::int64_t n) { return readFileChunk(n, file); });
    if (record && recordOffset != nullptr) *recordOffset = found;
    return record;
  } catch (const DataError&) {
    return std::nullopt;
  }
}

Archive::Iterator::Iterator(std::shared_ptr<Archive> archive)
    : archive_(std::move(archive)),
      record_(archive_->endOfCentralDirectoryRecord_),
      directoryPosition_(record_.offsetToStartOfCentralDirectory) {}

std::optional<Entry> Archive::Iterator::next() {
  // Stops after the recorded count even when more headers follow.
  if (index_ >= record_.totalNumberOfEntriesInCentralDirectory) return std::nullopt;
  std::FILE* file = archive_->archiveFile_;
  auto reader = [file](std::int64_t n) { return readFileChunk(n, file); };
  try {
    // Seeks every time, because reading the local header and descriptor moved the shared position.
    std::fseek(file, directoryPosition_, SEEK_SET);
    auto central = CentralDirectoryStructure::parse(readFileChunk(CentralDirectoryStructure::size, file), reader);
    if (!central) return std::nullopt;
    std::fseek(file, central->relativeOffsetOfLocalHeader, SEEK_SET);
    auto local = LocalFileHeader::parse(readFileChunk(LocalFileHeader::size, file), reader);
    if (!local) return std::nullopt;

    std::optional<DataDescriptor> descriptor;
    if (central->generalPurposeBitFlag & (1 << 3)) {
      // With bit 3 the descriptor follows the data, whose length comes from the central header:
      // the compressed size, or the uncompressed size for method 0. Its position is the local
      // offset plus the fixed header, the local name and extra, and that length.
      std::int64_t dataSize = central->compressionMethod != 0 ? central->compressedSize : central->uncompressedSize;
      std::int64_t position = std::int64_t(central->relativeOffsetOfLocalHeader) + LocalFileHeader::size +
                              local->fileNameLength + local->extraFieldLength + dataSize;
      try {
        std::fseek(file, position, SEEK_SET);
        descriptor = DataDescriptor::parse(readFileChunk(DataDescriptor::size, file), reader);
      } catch (const DataError&) {
        // An unreadable descriptor leaves the entry without one instead of ending the listing.
        descriptor.reset();
      }
    }
    // Computed before `central` is moved into the entry.
    std::int64_t advance = CentralDirectoryStructure::size + central->fileNameLength + central->extraFieldLength +
                           central->fileCommentLength;
    auto entry = Entry::make(std::move(*central), std::move(*local), std::move(descriptor));
    directoryPosition_ += advance;
    index_ += 1;
    return entry;
  } catch (const DataError&) {
    return std::nullopt;
  }
}

bool Archive::hasZip64EndOfCentralDirectoryLocator() {
  constexpr std::int64_t locatorSize = 20;
  constexpr std::uint32_t locatorSignature = 0x07064b50;
  // The 20-byte locator sits directly before the record, so a record starting within the first 20
  // bytes cannot have one.
  if (endOfCentralDirectoryOffset_ < locatorSize) return false;
  if (std::fseek(archiveFile_, endOfCentralDirectoryOffset_ - locatorSize, SEEK_SET) != 0) return false;
  try {
    platform::Data bytes = readFileChunk(4, archiveFile_);
    // Only the signature is checked; the locator's fields are not read.
    return bytes.size() == 4 && readUInt32(bytes, 0) == locatorSignature;
  } catch (const DataError&) {
    return false;
  }
}

// shared_from_this needs the archive to be owned by a shared_ptr, which make ensures.
Archive::Iterator Archive::makeIterator() { return Iterator(shared_from_this()); }

std::vector<Entry> Archive::entries() {
  std::vector<Entry> list;
  Iterator iterator = makeIterator();
  while (auto entry = iterator.next()) list.push_back(std::move(*entry));
  return list;
}

const char* caseName(Archive::ArchiveError error) {
  using E = Archive::ArchiveError;
  switch (error) {
    case E::unreadableArchive: return "unreadableArchive";
    case E::unwritableArchive: return "unwritableArchive";
    case E::invalidEntryPath: return "invalidEntryPath";
    case E::invalidCompressionMethod: return "invalidCompressionMethod";
    case E::invalidStartOfCentralDirectoryOffset: return "invalidStartOfCentralDirectoryOffset";
    case E::missingEndOfCentralDirectoryRecord: return "missingEndOfCentralDirectoryRecord";
    case E::invalidNumberOfEntriesOnDisk: return "invalidNumberOfEntriesOnDisk";
    case E::invalidNumberOfEntriesInCentralDirectory: return "invalidNumberOfEntriesInCentralDirectory";
    case E::cancelledOperation: return "cancelledOperation";
    case E::invalidBufferSize: return "invalidBufferSize";
    case E::invalidCRC32: return "invalidCRC32";
  }
  // Only reached for a value outside the enumerators.
  return "unknown";
}

std::string localizedDescription(const Archive::ArchiveError& error) {
  // The number is the enumerator's position: unreadableArchive gives 0, invalidCRC32 gives 10.
  return "The operation couldn\xE2\x80\x99t be completed. (zip.Archive.ArchiveError error " +
         std::to_string(static_cast<int>(error)) + ".)";
}

}  // namespace zip

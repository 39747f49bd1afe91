#pragma once
// Extracting a whole archive into a directory.

#include <optional>
#include <vector>

#include "platform/files/FileManager.hpp"
#include "platform/files/Progress.hpp"
#include "platform/files/StringEncoding.hpp"
#include "platform/files/URL.hpp"
#include "zip/Entry.hpp"

namespace zip {

// Extracts every entry of the archive at `sourceURL` into `destinationURL`
// (created when needed): directories first, then files, then symbolic links.
//
// Refused before anything is written (Archive::ArchiveError): an archive that
// lists fewer entries than its end record announces, whose announced entries
// end before its central directory does, or that keeps ZIP64 records
// (invalidNumberOfEntriesInCentralDirectory); an archive whose entries
// share bytes, or a source that is not a regular file (unreadableArchive).
//
// An entry whose destination would not lie strictly inside `destinationURL`,
// by its name as the file system resolves it or through a symbolic link on its
// way, is refused with CocoaError::fileReadInvalidFileName carrying the
// entry's path; entries before it stay extracted. A directory entry that names
// the destination itself ("./") is passed over: the destination keeps its own
// mode and date. A directory's attributes go to the directory where its path
// leads, never through a link. Unless `skipCRC32`, each
// file and link is checked against the CRC-32 the archive records
// (Archive::ArchiveError::invalidCRC32), and a file must inflate to exactly its
// recorded size (CompressionError::corruptedData; never more in any case).
//
// Throws CocoaError (fileReadNoSuchFile for a missing source, the file errors
// of extraction with the entry's path), Archive::ArchiveError, DataError or
// CompressionError. When an entry's extraction fails and `failedEntryURL` is
// given, it receives that entry's destination URL. Cancelling `progress` ends
// the extraction at the next chunk of a file entry, whose file it has created,
// with Archive::ArchiveError::cancelledOperation; that file is left as far as
// it got.
void unzipItem(platform::FileManager& fileManager, const platform::URL& sourceURL,
               const platform::URL& destinationURL, bool skipCRC32 = false, platform::Progress* progress = nullptr,
               std::optional<platform::StringEncoding> preferredEncoding = std::nullopt,
               std::optional<platform::URL>* failedEntryURL = nullptr);

// Whether `url` lies strictly inside the directory `in`, by their paths as
// the file system resolves them ("", "." and ".." segments) without consulting
// it (symbolic links are not looked at).
bool isContained(const platform::URL& url, const platform::URL& in);

// Stable: directories, then files, then symbolic links, each in listed order.
void sortEntriesForExtraction(std::vector<Entry>& entries);

}  // namespace zip

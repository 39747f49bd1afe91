#pragma once
// Extracting a whole archive into a directory.

#include <optional>
#include <vector>

#include "platform/FileManager.hpp"
#include "platform/Progress.hpp"
#include "platform/StringEncoding.hpp"
#include "platform/URL.hpp"
#include "zip/Entry.hpp"

namespace zip {

// Extracts every entry of the archive at `sourceURL` into `destinationURL`
// (created when needed): directories first, then files, then symbolic links.
// An entry whose destination would lie outside `destinationURL`, by its name or
// through a symbolic link on its way, is refused with
// CocoaError::fileReadInvalidFileName carrying the entry's path; entries before
// it stay extracted. Unless `skipCRC32`, each file is checked against the
// CRC-32 the archive records (Archive::ArchiveError::invalidCRC32).
//
// Throws CocoaError (fileReadNoSuchFile for a missing source, the file errors
// of extraction), Archive::ArchiveError, DataError or CompressionError.
void unzipItem(platform::FileManager& fileManager, const platform::URL& sourceURL,
               const platform::URL& destinationURL, bool skipCRC32 = false, platform::Progress* progress = nullptr,
               std::optional<platform::StringEncoding> preferredEncoding = std::nullopt);

// Whether `url` lies inside the directory `in`, by their standardized texts
// (symbolic links are not looked at).
bool isContained(const platform::URL& url, const platform::URL& in);

// Stable: directories, then files, then symbolic links, each in listed order.
void sortEntriesForExtraction(std::vector<Entry>& entries);

}  // namespace zip

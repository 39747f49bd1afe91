#pragma once
// What an extracted item receives once its content is in place, and the
// directory that has to exist before it can be written.

#include <cstdint>

#include "platform/core/Date.hpp"
#include "platform/files/FileManager.hpp"
#include "platform/files/URL.hpp"
#include "zip/Entry.hpp"

namespace zip {

// Permissions and modification date for the extracted item: the Unix mode's
// read, write and execute bits on Unix and Darwin hosts (when not 0; the
// set-user-ID, set-group-ID and sticky bits are dropped), else 0o755 for
// directories and 0o644 for files and links; the date from the central header.
platform::FileAttributes fileAttributes(const Entry& entry);

// The MS-DOS date and time read as UTC. Fields are not range-checked: values
// out of range carry into the next unit as timegm does.
platform::Date dosDateTimeToDate(std::uint16_t date, std::uint16_t time);

// Creates the directory that holds `url`'s item, with every missing one above it.
void createParentDirectories(platform::FileManager& fileManager, const platform::URL& url);

}  // namespace zip

/*
 * Derives what an extracted item gets once written: its permission bits and its modification time,
 * converted from MS-DOS fields into UTC. It also creates the missing parent directories that a
 * file or link needs before it can be created.
 */
#include "zip/ExtractedItemAttributes.hpp"

#include <ctime>

#include "zip/Archive.hpp"

namespace zip {

platform::FileAttributes fileAttributes(const Entry& entry) {
  const auto& central = entry.centralDirectoryStructure;
  // The default permissions apply to hosts other than Unix and Darwin, and to entries whose mode
  // bits are all zero.
  std::uint16_t permissions =
      entry.type() == EntryType::directory ? defaultDirectoryPermissions : defaultFilePermissions;
  HostSystem host = entry.hostSystem();
  if (host == HostSystem::unix || host == HostSystem::osx) {
    // Set-user-ID, set-group-ID and sticky bits are never taken from an
    // archive: they would hand its author the rights of whoever extracts it.
    auto bits = static_cast<std::uint16_t>((central.externalFileAttributes >> 16) & 0777);
    if (bits != 0) permissions = bits;
  }
  platform::FileAttributes attributes;
  attributes.posixPermissions = permissions;
  attributes.modificationDate = dosDateTimeToDate(central.lastModFileDate, central.lastModFileTime);
  return attributes;
}

platform::Date dosDateTimeToDate(std::uint16_t date, std::uint16_t time) {
  std::tm broken{};
  // DOS stores seconds in 2-second units, so a field value of 10 means 20 seconds. The year counts
  // from 80 years after tm_year's base.
  broken.tm_sec = (time & 31) * 2;
  broken.tm_min = (time >> 5) & 63;
  broken.tm_hour = time >> 11;
  broken.tm_mday = date & 31;
  broken.tm_mon = ((date >> 5) & 15) - 1;
  broken.tm_year = (date >> 9) + 80;
  // timegm reads the fields as UTC rather than local time.
  return platform::Date::fromTimeIntervalSince1970(static_cast<double>(timegm(&broken)));
}

void createParentDirectories(platform::FileManager& fileManager, const platform::URL& url) {
  // The `true` argument asks for intermediate directories to be created as well.
  fileManager.createDirectory(url.deletingLastPathComponent(), true);
}

}  // namespace zip

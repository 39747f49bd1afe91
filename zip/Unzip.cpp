#include "zip/Unzip.hpp"

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "platform/files/CocoaError.hpp"
#include "zip/Archive.hpp"
#include "zip/ExtractedItemAttributes.hpp"

namespace zip {

namespace {

// The segments of an absolute path as the file system resolves them: empty
// and "." segments name nothing, and ".." takes back the segment before it
// (at the root it stays at the root). The views point into `path`.
std::vector<std::string_view> resolvedSegments(std::string_view path) {
  std::vector<std::string_view> segments;
  std::size_t start = 0;
  while (start <= path.size()) {
    auto slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view segment = path.substr(start, slash - start);
    if (segment == "..") {
      if (!segments.empty()) segments.pop_back();
    } else if (!segment.empty() && segment != ".") {
      segments.push_back(segment);
    }
    start = slash + 1;
  }
  return segments;
}

// The textual containment test cannot see symbolic links: "link/file" passes
// it even when "link" (left by an earlier archive or already there) points out
// of the destination. This walks an entry's path through the file system as it
// stands, the way the system will when the item is written, and refuses the
// entry when a link on the way leads out or cannot be resolved.
class DestinationGuard {
 public:
  DestinationGuard(const platform::FileManager& fileManager, std::string destination)
      : fileManager_(fileManager), destination_(std::move(destination)) {}

  // Where the item of `relativePath` lies below the destination as the system
  // reaches it, links on the way followed: "" for the destination itself,
  // else "/a/b", naming no link. None when the way leads out or through a link
  // that cannot be resolved. With `throughItem` the item itself is on the way:
  // a directory entry makes or uses a directory there, and its attributes go
  // to that directory, never through a link to whatever the text names.
  std::optional<std::string> resolve(const std::string& relativePath, bool throughItem) {
    if (relativePath.find('\0') != std::string::npos) return std::nullopt;
    if (!root_) {
      root_ = fileManager_.resolvingSymlinks(destination_);
      if (root_ && *root_ == "/") root_->clear();
    }
    // Nothing inside a destination that does not exist yet can mislead: the
    // path resolves by its text alone.
    const bool onDisk = root_.has_value();
    const std::size_t rootLength = onDisk ? root_->size() : 0;
    // The path walked so far, absolute, grown and cut in place; for each
    // segment below the root its start in `absolute` and its known directory.
    std::string absolute = onDisk ? *root_ : std::string();
    std::vector<std::size_t> starts;
    std::vector<Directory*> directories{onDisk ? &knownDirectories_ : nullptr};
    std::string_view item;  // the last segment, when the walk stops before it
    const std::string_view path = relativePath;
    std::size_t start = 0;
    while (start <= path.size()) {
      auto slash = path.find('/', start);
      const bool last = slash == std::string_view::npos;
      if (last) slash = path.size();
      const std::string_view segment = path.substr(start, slash - start);
      start = slash + 1;
      if (segment.empty() || segment == ".") continue;
      if (segment == "..") {
        if (starts.empty()) return std::nullopt;
        absolute.resize(starts.back());
        starts.pop_back();
        directories.pop_back();
        continue;
      }
      // A file or link is created afresh (an existing item is refused at
      // extraction), and nothing is ever written through it.
      if (last && !throughItem) {
        item = segment;
        break;
      }
      starts.push_back(absolute.size());
      absolute += '/';
      absolute += segment;
      Directory* parent = directories.back();
      if (!onDisk) {
        directories.push_back(nullptr);
        continue;
      }
      if (Directory* known = parent != nullptr ? parent->find(segment) : nullptr) {
        directories.push_back(known);
        continue;
      }
      auto type = fileManager_.itemType(absolute);
      if (type == platform::FileType::directory) {
        directories.push_back(parent != nullptr ? parent->add(segment) : nullptr);
        continue;
      }
      // Nothing there (extraction makes a real directory), or a file on the
      // way (writing below it fails by itself).
      if (type != platform::FileType::symbolicLink) {
        directories.push_back(nullptr);
        continue;
      }
      auto target = fileManager_.resolvingSymlinks(absolute);
      if (!target) return std::nullopt;
      if (!root_->empty() && *target != *root_ && target->compare(0, root_->size() + 1, *root_ + "/") != 0) {
        return std::nullopt;
      }
      // Go on from where the link leads, a real directory inside the root.
      absolute = *root_;
      starts.clear();
      directories.assign(1, &knownDirectories_);
      for (std::string_view inside : resolvedSegments(std::string_view(*target).substr(root_->size()))) {
        starts.push_back(absolute.size());
        absolute += '/';
        absolute += inside;
        Directory* above = directories.back();
        directories.push_back(above != nullptr ? above->add(inside) : nullptr);
      }
    }
    std::string below = absolute.substr(rootLength);
    if (!item.empty()) (below += '/') += item;
    return below;
  }

 private:
  // Directories below the root known to be real ones, by name: they stay so
  // while we extract, since no entry replaces an existing item. A tree, so
  // that what is kept grows with the names, not with their depth.
  struct Directory {
    std::map<std::string, std::unique_ptr<Directory>, std::less<>> children;
    Directory* find(std::string_view name) {
      auto it = children.find(name);
      return it == children.end() ? nullptr : it->second.get();
    }
    Directory* add(std::string_view name) {
      auto it = children.find(name);
      if (it == children.end()) it = children.emplace(std::string(name), std::make_unique<Directory>()).first;
      return it->second.get();
    }
  };

  const platform::FileManager& fileManager_;
  std::string destination_;
  std::optional<std::string> root_;  // the destination's real path, once it exists ("" for "/")
  Directory knownDirectories_;
};

// How far an entry's bytes reach in the archive: its local header and the
// data that extraction reads behind it.
std::int64_t endOfData(const Entry& entry) {
  const auto& central = entry.centralDirectoryStructure;
  std::int64_t length = central.compressedSize;
  // A link's target is read like a file's data.
  if (entry.type() != EntryType::directory && entry.localFileHeader.compressionMethod == 0) {
    length = std::max<std::int64_t>(length, central.uncompressedSize);
  }
  return entry.dataOffset() + length;
}

// The archive's entries, when the whole archive can be extracted. Refused
// before anything is written: an archive that lists fewer entries than its end
// record announces (the listing stopped at an entry that cannot be read or is
// refused) or whose listing ends before its central directory does, one that
// keeps its directory in ZIP64 records, and one whose entries share bytes (a
// few kilobytes of data extracted over and over).
std::vector<Entry> entriesForExtraction(Archive& archive) {
  if (archive.hasZip64EndOfCentralDirectoryLocator()) {
    throw Archive::ArchiveError::invalidNumberOfEntriesInCentralDirectory;
  }
  std::vector<Entry> entries;
  std::map<std::int64_t, std::int64_t> ranges;  // start -> end of each entry's bytes
  Archive::Iterator iterator = archive.makeIterator();
  while (auto entry = iterator.next()) {
    const std::int64_t start = entry->centralDirectoryStructure.relativeOffsetOfLocalHeader;
    const std::int64_t end = endOfData(*entry);
    auto after = ranges.lower_bound(start);
    if ((after != ranges.end() && after->first < end) || (after != ranges.begin() && std::prev(after)->second > start)) {
      throw Archive::ArchiveError::unreadableArchive;
    }
    ranges.emplace_hint(after, start, end);
    entries.push_back(std::move(*entry));
  }
  const auto& record = archive.endOfCentralDirectoryRecord();
  if (entries.size() < record.totalNumberOfEntriesInCentralDirectory) {
    throw Archive::ArchiveError::invalidNumberOfEntriesInCentralDirectory;
  }
  // The count is 16 bits wide and nothing checks it against the directory: a
  // smaller one (or one wrapped past 65,535 without ZIP64) would leave the
  // entries behind it out in silence.
  const std::int64_t endOfCentralDirectory =
      std::int64_t(record.offsetToStartOfCentralDirectory) + std::int64_t(record.sizeOfCentralDirectory);
  if (iterator.directoryPosition() != endOfCentralDirectory) {
    throw Archive::ArchiveError::invalidNumberOfEntriesInCentralDirectory;
  }
  return entries;
}

int kindRank(EntryType type) {
  switch (type) {
    case EntryType::directory: return 0;
    case EntryType::file: return 1;
    case EntryType::symlink: return 2;
  }
  return 1;
}

}  // namespace

bool isContained(const platform::URL& url, const platform::URL& in) {
  const std::string directoryPath = in.path();
  const std::string candidatePath = url.path();
  auto directory = resolvedSegments(directoryPath);
  auto candidate = resolvedSegments(candidatePath);
  // Strictly below: an item at the directory's own place would replace it.
  return candidate.size() > directory.size() && std::equal(directory.begin(), directory.end(), candidate.begin());
}

void sortEntriesForExtraction(std::vector<Entry>& entries) {
  std::vector<std::pair<int, Entry>> ranked;
  ranked.reserve(entries.size());
  for (auto& entry : entries) ranked.emplace_back(kindRank(entry.type()), std::move(entry));
  std::stable_sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (std::size_t i = 0; i < entries.size(); ++i) entries[i] = std::move(ranked[i].second);
}

void unzipItem(platform::FileManager& fileManager, const platform::URL& sourceURL,
               const platform::URL& destinationURL, bool skipCRC32, platform::Progress* progress,
               std::optional<platform::StringEncoding> preferredEncoding, std::optional<platform::URL>* failedEntryURL) {
  if (!fileManager.isReachable(sourceURL)) {
    throw platform::CocoaError::withPath(platform::CocoaError::fileReadNoSuchFile, sourceURL.path());
  }
  auto archive = Archive::make(sourceURL, Archive::AccessMode::read, preferredEncoding);
  if (!archive) throw Archive::ArchiveError::unreadableArchive;

  std::vector<Entry> entries = entriesForExtraction(*archive);
  sortEntriesForExtraction(entries);

  if (progress != nullptr) {
    std::int64_t total = 0;
    for (const auto& entry : entries) {
      total += entry.type() == EntryType::directory ? 1 : std::int64_t(entry.uncompressedSize());
    }
    progress->setTotalUnitCount(total);
  }

  DestinationGuard guard(fileManager, destinationURL.path());
  const std::string destinationPath = destinationURL.path();
  // Writing into a directory changes its modification date, and a directory
  // without write permission would refuse the entries meant for it: each
  // directory's attributes are applied again once everything is in place,
  // and it stays writable for its owner until then.
  struct FinishedDirectory {
    std::size_t depth;
    const Entry* entry;
    platform::URL url;
  };
  std::vector<FinishedDirectory> directories;
  std::unordered_map<std::string, std::size_t> directoryIndex;  // resolved path -> its place in `directories`
  for (const auto& entry : entries) {
    const std::string path = preferredEncoding ? entry.path(*preferredEncoding) : entry.path();
    const platform::URL entryURL = destinationURL.appendingPathComponent(path);
    const bool isDirectory = entry.type() == EntryType::directory;
    const auto below = guard.resolve(path, isDirectory);
    std::shared_ptr<platform::Progress> child;
    if (progress != nullptr) {
      child = platform::Progress::withTotalUnitCount(isDirectory ? 1 : std::int64_t(entry.uncompressedSize()));
    }
    if (isDirectory && below && below->empty()) {
      // The destination itself ("./", as archivers write it first): nothing
      // to make, and the destination keeps its own mode and date.
      if (child) {
        progress->addChild(child, child->totalUnitCount());
        child->setCompletedUnitCount(child->totalUnitCount());
      }
      continue;
    }
    if (!below || !isContained(entryURL, destinationURL)) {
      throw platform::CocoaError::withPath(platform::CocoaError::fileReadInvalidFileName, entryURL.path());
    }
    if (child) progress->addChild(child, child->totalUnitCount());
    // A directory is made, and given its attributes, where the walk found it,
    // by a path that passes through no link: the item its text names (".."
    // taken back before a link) may be another one, and may lie outside.
    const platform::URL itemURL = isDirectory ? platform::URL::fileURL(destinationPath + *below) : entryURL;
    try {
      archive->extractEntry(entry, itemURL, defaultReadChunkSize, skipCRC32, child.get(), fileManager);
    } catch (...) {
      if (failedEntryURL != nullptr) *failedEntryURL = entryURL;
      throw;
    }
    if (isDirectory) {
      auto attributes = fileAttributes(entry);
      if ((*attributes.posixPermissions & 0700) != 0700) {
        platform::FileAttributes writable;
        writable.posixPermissions = *attributes.posixPermissions | 0700;
        fileManager.setAttributes(writable, itemURL.path());
      }
      // One directory listed twice ("d/", "d/./") keeps the later entry's attributes.
      const auto depth = static_cast<std::size_t>(std::count(below->begin(), below->end(), '/'));
      FinishedDirectory finished{depth, &entry, itemURL};
      auto [it, added] = directoryIndex.emplace(*below, directories.size());
      if (added) {
        directories.push_back(std::move(finished));
      } else {
        directories[it->second] = std::move(finished);
      }
    }
  }
  // Deepest first, so that a directory's date is not disturbed by its
  // children's, and a parent that cannot be searched any more comes after
  // everything below it. Listed order within a depth.
  std::stable_sort(directories.begin(), directories.end(),
                   [](const FinishedDirectory& a, const FinishedDirectory& b) { return a.depth > b.depth; });
  for (const auto& directory : directories) {
    fileManager.setAttributes(fileAttributes(*directory.entry), directory.url.path());
  }
}

}  // namespace zip

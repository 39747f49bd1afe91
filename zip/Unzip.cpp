#include "zip/Unzip.hpp"

#include <algorithm>
#include <memory>
#include <string>
#include <unordered_set>

#include "platform/CocoaError.hpp"
#include "zip/Archive.hpp"
#include "zip/ExtractedItemAttributes.hpp"

namespace zip {

namespace {

std::vector<std::string> splitPath(const std::string& path) {
  std::vector<std::string> components;
  std::size_t start = 0;
  while (start <= path.size()) {
    auto slash = path.find('/', start);
    if (slash == std::string::npos) slash = path.size();
    components.push_back(path.substr(start, slash - start));
    start = slash + 1;
  }
  return components;
}

// The textual containment test cannot see symbolic links: "link/file" passes
// it even when "link" (left by an earlier entry or already there) points out
// of the destination. This walks an entry's path through the file system as it
// stands, the way the system will when the item is written, and refuses the
// entry when a link on the way leads out or cannot be resolved.
class DestinationGuard {
 public:
  DestinationGuard(const platform::FileManager& fileManager, std::string destination)
      : fileManager_(fileManager), destination_(std::move(destination)) {}

  bool admits(const std::string& relativePath) {
    if (relativePath.find('\0') != std::string::npos) return false;
    if (!root_) {
      root_ = fileManager_.resolvingSymlinks(destination_);
      // Nothing inside a destination that does not exist yet can mislead.
      if (!root_) return true;
      if (*root_ == "/") root_->clear();
    }
    std::vector<std::string> resolved;  // components below the root
    auto components = splitPath(relativePath);
    for (std::size_t i = 0; i < components.size(); ++i) {
      const std::string& component = components[i];
      if (component.empty() || component == ".") continue;
      if (component == "..") {
        if (resolved.empty()) return false;
        resolved.pop_back();
        continue;
      }
      resolved.push_back(component);
      // The item itself is created afresh (an existing file or link is refused
      // at extraction), and nothing is ever written through it.
      if (i + 1 == components.size()) break;
      std::string relative = join(resolved);
      if (realDirectories_.count(relative)) continue;
      std::string absolute = *root_ + "/" + relative;
      auto type = fileManager_.itemType(absolute);
      if (!type) continue;  // made by extraction later, as a real directory
      if (*type == platform::FileType::directory) {
        realDirectories_.insert(relative);
        continue;
      }
      if (*type != platform::FileType::symbolicLink) continue;  // a file on the way: writing below it fails by itself
      auto target = fileManager_.resolvingSymlinks(absolute);
      if (!target) return false;
      if (*target == *root_ || root_->empty()) {
        resolved = target->size() > root_->size() ? splitPath(target->substr(root_->size() + 1))
                                                  : std::vector<std::string>{};
        continue;
      }
      if (target->compare(0, root_->size() + 1, *root_ + "/") != 0) return false;
      resolved = splitPath(target->substr(root_->size() + 1));
    }
    return true;
  }

 private:
  static std::string join(const std::vector<std::string>& components) {
    std::string text;
    for (const auto& c : components) {
      if (!text.empty()) text += '/';
      text += c;
    }
    return text;
  }

  const platform::FileManager& fileManager_;
  std::string destination_;
  std::optional<std::string> root_;  // the destination's real path, once it exists ("" for "/")
  // Paths below the root known to be real directories; they stay so while we
  // extract, since no entry replaces an existing item.
  std::unordered_set<std::string> realDirectories_;
};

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
  std::string prefix = platform::URL::fileURL(in.path(), true).standardized().absoluteString();
  std::string candidate = url.standardized().absoluteString();
  return candidate.compare(0, prefix.size(), prefix) == 0;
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
               std::optional<platform::StringEncoding> preferredEncoding) {
  if (!fileManager.isReachable(sourceURL)) {
    throw platform::CocoaError::withPath(platform::CocoaError::fileReadNoSuchFile, sourceURL.path());
  }
  auto archive = Archive::make(sourceURL, Archive::AccessMode::read, preferredEncoding);
  if (!archive) throw Archive::ArchiveError::unreadableArchive;

  std::vector<Entry> entries = archive->entries();
  sortEntriesForExtraction(entries);

  if (progress != nullptr) {
    std::int64_t total = 0;
    for (const auto& entry : entries) {
      total += entry.type() == EntryType::directory ? 1 : std::int64_t(entry.uncompressedSize());
    }
    progress->setTotalUnitCount(total);
  }

  DestinationGuard guard(fileManager, destinationURL.path());
  // Writing into a directory changes its modification date, and a directory
  // without write permission would refuse the entries meant for it: each
  // directory's attributes are applied again once everything is in place,
  // and it stays writable for its owner until then.
  std::vector<std::pair<const Entry*, platform::URL>> directories;
  for (const auto& entry : entries) {
    const std::string path = preferredEncoding ? entry.path(*preferredEncoding) : entry.path();
    const platform::URL entryURL = destinationURL.appendingPathComponent(path);
    if (!isContained(entryURL, destinationURL) || !guard.admits(path)) {
      throw platform::CocoaError::withPath(platform::CocoaError::fileReadInvalidFileName, entryURL.path());
    }
    std::shared_ptr<platform::Progress> child;
    if (progress != nullptr) {
      child = platform::Progress::withTotalUnitCount(
          entry.type() == EntryType::directory ? 1 : std::int64_t(entry.uncompressedSize()));
      progress->addChild(child, child->totalUnitCount());
    }
    archive->extractEntry(entry, entryURL, defaultReadChunkSize, skipCRC32, child.get(), fileManager);
    if (entry.type() == EntryType::directory) {
      auto attributes = fileAttributes(entry);
      if ((*attributes.posixPermissions & 0700) != 0700) {
        platform::FileAttributes writable;
        writable.posixPermissions = *attributes.posixPermissions | 0700;
        fileManager.setAttributes(writable, entryURL.path());
      }
      directories.emplace_back(&entry, entryURL);
    }
  }
  // Deepest first, so that setting a directory's date does not disturb its parent's.
  for (auto it = directories.rbegin(); it != directories.rend(); ++it) {
    fileManager.setAttributes(fileAttributes(*it->first), it->second.path());
  }
}

}  // namespace zip

/*
 * Keeps a process-wide, mutex-guarded map from bundle identifiers to resource folders. The map
 * starts with the SDK's resources when it is first used. Lookups copy an entry into a Bundle;
 * registration replaces or erases entries. The main bundle comes from the executable's path
 * instead.
 */
#include "platform/core/Bundle.hpp"

#include <map>
#include <mutex>

namespace platform {

namespace fs = std::filesystem;

namespace {

fs::path executablePath() {
  std::error_code ec;
  // This link names the running executable; if reading it fails, the empty path stands for
  // unknown.
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::path() : exe;
}

// The SDK's resources: next to an installed program first (a relocated
// install), then the source tree while developing, then the configured
// install location.
fs::path sdkResources() {
  std::error_code ec;
  fs::path exe = executablePath();
  if (!exe.empty()) {
    // For an executable at prefix/bin/hazeon, this is prefix/share/Hazeon_SDK/resources.
    fs::path besideInstall = exe.parent_path().parent_path() / "share" / "Hazeon_SDK" / "resources";
    if (fs::is_directory(besideInstall, ec)) return besideInstall;
  }
  if (fs::is_directory(HAZEON_SOURCE_RESOURCES_DIR, ec)) return HAZEON_SOURCE_RESOURCES_DIR;
  return HAZEON_INSTALLED_RESOURCES_DIR;
}

struct Registry {
  std::mutex mutex;
  // The SDK entry is found once, the first time the registry is reached.
  std::map<std::string, fs::path> bundles{{Bundle::sdkIdentifier, sdkResources()}};
};

Registry& registry() {
  static Registry r;
  return r;
}

}  // namespace

std::optional<Bundle> Bundle::withIdentifier(const std::string& identifier) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  auto it = r.bundles.find(identifier);
  if (it == r.bundles.end()) return std::nullopt;
  return Bundle(identifier, it->second);
}

Bundle Bundle::main() {
  fs::path exe = executablePath();
  std::optional<std::string> identifier;
  if (!exe.empty()) identifier = exe.filename().string();
  // With no known executable, the bundle has no identifier and an empty resource path, so url
  // finds nothing.
  return Bundle(identifier, exe.empty() ? fs::path() : exe.parent_path());
}

void Bundle::registerBundle(const std::string& identifier, const fs::path& resourcesDirectory) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  r.bundles[identifier] = resourcesDirectory;
}

void Bundle::unregisterBundle(const std::string& identifier) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  r.bundles.erase(identifier);
}

std::optional<fs::path> Bundle::url(const std::string& forResource, const std::string& withExtension) const {
  if (resources_.empty() || forResource.empty()) return std::nullopt;
  // With "model" and "bin" this is model.bin; an empty extension takes the name as the whole file
  // name.
  fs::path candidate = resources_ / (withExtension.empty() ? forResource : forResource + "." + withExtension);
  std::error_code ec;
  if (!fs::exists(candidate, ec)) return std::nullopt;
  return candidate;
}

}  // namespace platform

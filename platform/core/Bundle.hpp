#pragma once
// Bundles: the program's own (main) bundle and the framework bundles it links,
// found by identifier, each with a folder of resources.

#include <filesystem>
#include <optional>
#include <string>

namespace platform {

class Bundle {
 public:
  // The identifier of the SDK's own framework bundle, whose resources are the
  // model archives.
  static constexpr const char* sdkIdentifier = "com.hazeon.Hazeon-SDK";

  // The bundle with this identifier, or none when the process knows no such bundle.
  static std::optional<Bundle> withIdentifier(const std::string& identifier);
  // The running program's bundle. Its identifier is the program's file name.
  static Bundle main();

  // Makes the bundle `identifier` known to the process with its resources in
  // `resourcesDirectory`, replacing what was known of it: a host that ships the
  // resources elsewhere (and the tests) point the SDK's bundle there.
  static void registerBundle(const std::string& identifier, const std::filesystem::path& resourcesDirectory);
  // Forgets the bundle `identifier`.
  static void unregisterBundle(const std::string& identifier);

  std::optional<std::string> bundleIdentifier() const { return identifier_; }
  const std::filesystem::path& resourcePath() const { return resources_; }
  // The file `name.ext` in the resources, or none when there is no such file.
  std::optional<std::filesystem::path> url(const std::string& forResource, const std::string& withExtension) const;

 private:
  Bundle(std::optional<std::string> identifier, std::filesystem::path resources)
      : identifier_(std::move(identifier)), resources_(std::move(resources)) {}
  std::optional<std::string> identifier_;
  std::filesystem::path resources_;
};

}  // namespace platform

#pragma once
// The user's standard directories.

#include <filesystem>
#include <optional>

namespace platform {

// Where an application keeps the data it makes for itself: the XDG data home
// ($XDG_DATA_HOME, else ~/.local/share). None when no home is known.
std::optional<std::filesystem::path> applicationSupportDirectory();

// Where short-lived files go: $TMPDIR, else /tmp.
std::filesystem::path temporaryDirectory();

}  // namespace platform

/*
 * Finds the user's data and temporary directories from environment variables. A variable's value
 * is used only when it is set, non-empty and absolute. The account's password entry is the last
 * place a home directory can come from.
 */
#include "platform/Directories.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

namespace platform {

namespace {

std::optional<std::filesystem::path> absoluteEnvironmentPath(const char* name) {
  const char* value = std::getenv(name);
  // An unset or empty variable counts as absent, so the caller moves on to its next fallback.
  if (!value || !*value) return std::nullopt;
  std::filesystem::path path(value);
  // Relative values are invalid by the XDG rules and are ignored.
  if (!path.is_absolute()) return std::nullopt;
  return path;
}

std::optional<std::filesystem::path> homeDirectory() {
  if (auto home = absoluteEnvironmentPath("HOME")) return home;
  // Reached when HOME is unset, empty or relative; an account entry without a directory gives no
  // home at all.
  if (const passwd* entry = getpwuid(getuid()); entry && entry->pw_dir && *entry->pw_dir) {
    return std::filesystem::path(entry->pw_dir);
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::filesystem::path> applicationSupportDirectory() {
  if (auto dataHome = absoluteEnvironmentPath("XDG_DATA_HOME")) return dataHome;
  if (auto home = homeDirectory()) return *home / ".local" / "share";
  return std::nullopt;
}

std::filesystem::path temporaryDirectory() {
  if (auto tmp = absoluteEnvironmentPath("TMPDIR")) return *tmp;
  return "/tmp";
}

}  // namespace platform

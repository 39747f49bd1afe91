#pragma once
// Running a piece of a test as a user without root's rights, who meets the
// permissions that root passes by. The tests may run as root: then the piece
// runs in a child process that first gives root up for the user "nobody".

#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace ordinary_user {

inline constexpr uid_t kNobody = 65534;

// What `body` returns when run by an ordinary user who owns `dir`: directly
// when this process has no root's rights, else in a child that is handed
// `dir` and then gives root up. None, with the reason in `why`, when root's
// rights cannot be given up or the child cannot reach `dir`. The child shares
// nothing with its parent but the answer: `body` must not count on the
// parent's queues or threads.
inline std::optional<std::string> asOrdinaryUser(const std::function<std::string()>& body,
                                                 const std::filesystem::path& dir, std::string& why) {
  if (::geteuid() != 0) return body();
  if (::chown(dir.c_str(), kNobody, kNobody) != 0) {
    why = "cannot hand the scratch folder to the unprivileged user";
    return std::nullopt;
  }
  int channel[2];
  if (::pipe(channel) != 0) {
    why = "no pipe to a child process";
    return std::nullopt;
  }
  pid_t child = ::fork();
  if (child == 0) {
    ::close(channel[0]);
    std::string answer;
    if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) {
      answer = "!";
    } else if (::access(dir.c_str(), W_OK | X_OK) != 0) {
      answer = "?";
    } else {
      try {
        answer = body();
      } catch (const std::exception& e) {
        answer = std::string("thrown: ") + e.what();
      }
    }
    [[maybe_unused]] auto written = ::write(channel[1], answer.data(), answer.size());
    ::_exit(0);
  }
  ::close(channel[1]);
  std::string answer;
  if (child > 0) {
    char buffer[512];
    for (ssize_t n; (n = ::read(channel[0], buffer, sizeof buffer)) > 0;) answer.append(buffer, std::size_t(n));
    ::waitpid(child, nullptr, 0);
  }
  ::close(channel[0]);
  if (answer == "!") why = "running as root and this process may not give up its rights (setuid to 65534 failed)";
  if (answer == "?") why = "the scratch folder lies below a folder the unprivileged user cannot enter";
  if (answer.empty()) why = "no answer from a child process";
  if (answer == "!" || answer == "?" || answer.empty()) return std::nullopt;
  return answer;
}

// A file's permission bits in octal ("555"), or "gone" when nothing is there.
inline std::string modeText(const std::filesystem::path& path) {
  std::error_code error;
  auto status = std::filesystem::symlink_status(path, error);
  if (error || !std::filesystem::exists(status)) return "gone";
  char text[8];
  std::snprintf(text, sizeof text, "%o", unsigned(status.permissions()) & 07777);
  return text;
}

// Gives every folder under `path` (links not followed) back to its owner, so
// that whoever runs the tests next can remove it.
inline void unlockTree(const std::filesystem::path& path) {
  namespace fs = std::filesystem;
  if (!fs::is_directory(fs::symlink_status(path))) return;
  fs::permissions(path, fs::perms::owner_all, fs::perm_options::add);
  for (const auto& entry : fs::directory_iterator(path)) unlockTree(entry.path());
}

}  // namespace ordinary_user

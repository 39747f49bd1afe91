#pragma once
// Where the program's files come from and go to. Inputs and outputs are
// checked before any work starts, so that a mistyped command fails at once and
// not after minutes of detection. Outputs are written beside their target and
// renamed over it only when complete: a failure leaves the target and the
// input as they were, and nothing behind.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace hazeon_cli {

// The extension of `path` in lower case, dot included (".jpg").
std::string lowercaseExtension(const std::string& path);

// Why the file at `path` cannot be read, or none.
std::optional<std::string> inputProblem(const std::string& path);

// Why `folder` cannot take new files, or none.
std::optional<std::string> folderProblem(const std::filesystem::path& folder);

// Why `output` cannot take what is made from `input`, or none: its name must
// end in one of `extensions` (lower case, dot included), its folder must take
// new files and a name of its length, and what it names (after its links)
// must be a regular file when it exists, and not the input, by whatever path
// or link. `target` is set to the file that the output's writes go to: when
// it exists, `output` followed through its links as they lead now. A link may
// lead through the program's own descriptors (/dev/stdout), which lead
// elsewhere once the program points them away: judged before that, the output
// is written where it was judged.
std::optional<std::string> outputProblem(const std::string& input, const std::string& output,
                                         const std::vector<std::string>& extensions, std::filesystem::path& target);

// Writes all `size` bytes to `fd`, writes cut short or interrupted resumed.
// False with errno on failure (EIO when nothing could be written).
bool writeAll(int fd, const std::uint8_t* data, size_t size);

// Replaces the file `target` of an output, as outputProblem found it, with
// `bytes`. None, or why it could not.
std::optional<std::string> writeReplacing(const std::filesystem::path& target, const std::vector<std::uint8_t>& bytes);

// Moves the finished file `from` to `target` as writeReplacing does; `from` is
// gone afterwards, whatever happened.
std::optional<std::string> moveReplacing(const std::string& from, const std::filesystem::path& target);

// For a run being stopped: removes the file that writeReplacing or
// moveReplacing is writing beside an output, if any, and keeps them from
// starting or finishing another.
void removeUnfinishedOutput();

}  // namespace hazeon_cli

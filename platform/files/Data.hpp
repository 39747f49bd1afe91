#pragma once
// Byte buffers.
//
// `Data` is an owned, contiguous run of bytes. Operations that only read bytes
// take a `DataView` (a non-owning span), so a `Data`, a slice of one or a view
// of someone else's buffer can be handed to them without a copy.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace platform {

class URL;

using Data = std::vector<std::uint8_t>;
using DataView = std::span<const std::uint8_t>;

// The whole content of the file at `url`. Throws CocoaError (fileReadNoSuchFile,
// fileReadNoPermission, fileReadUnknown) with the path.
Data readData(const URL& url);

// Writes `data` to the file at `url`. With `withoutOverwriting`, an existing item
// is left alone and the write fails with fileWriteFileExists. Throws CocoaError.
void writeData(DataView data, const URL& url, bool withoutOverwriting = false);

// The bytes of a text, without a terminator.
inline Data dataFromString(const std::string& text) { return Data(text.begin(), text.end()); }

}  // namespace platform

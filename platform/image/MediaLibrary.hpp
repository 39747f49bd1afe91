#pragma once
// Process-wide set-up of the media library.

namespace platform {

// Silences the media library's own console messages: failures reach callers
// as errors, never as log lines. Safe to call any number of times.
void quietMediaLibrary();

}  // namespace platform

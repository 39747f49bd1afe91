#pragma once
// Text encodings and decoding bytes into text (UTF-8 std::string).

#include <optional>
#include <string>

#include "platform/files/Data.hpp"

namespace platform {

enum class StringEncoding {
  utf8,
  ascii,
  isoLatin1,
  // IBM code page 437 (DOS Latin US), the traditional encoding of ZIP entry names.
  dosLatinUS,
};

// The text the bytes hold in `encoding`, as UTF-8; none when they are not valid
// in it. UTF-8 is checked strictly (no overlong forms, surrogates or values past
// U+10FFFF); ASCII refuses bytes from 0x80; every byte is valid in ISO Latin 1
// and in code page 437.
std::optional<std::string> decodeString(DataView bytes, StringEncoding encoding);

// The bytes of `text` (UTF-8) in `encoding`; none when a character has no byte there.
std::optional<Data> encodeString(const std::string& text, StringEncoding encoding);

}  // namespace platform

/*
 * Checks decodeString and its reverse, encodeString. decodeString turns bytes in a given encoding
 * into UTF-8 text and returns nothing when the bytes are not valid in it. Code page 437, strict
 * UTF-8, ASCII and Latin-1 are covered.
 */
#include <gtest/gtest.h>

#include "platform/files/StringEncoding.hpp"

using platform::Data;
using platform::decodeString;
using platform::StringEncoding;

TEST(StringEncoding, CodePage437MapsEveryByte) {
  Data all(256);
  for (int i = 0; i < 256; ++i) all[i] = static_cast<std::uint8_t>(i);
  auto text = decodeString(all, StringEncoding::dosLatinUS);
  ASSERT_TRUE(text);
  // Round trip through the encoder proves the mapping is one to one.
  EXPECT_EQ(platform::encodeString(*text, StringEncoding::dosLatinUS), all);
  struct Case {
    std::uint8_t byte;
    const char* utf8;
  } cases[] = {{'A', "A"}, {0x81, "ü"}, {0x80, "Ç"}, {0x9E, "₧"}, {0xB0, "░"}, {0xE1, "ß"}, {0xFF, "\u00A0"}};
  // Each byte is decoded on its own and compared with the UTF-8 text of its character.
  for (const auto& c : cases) EXPECT_EQ(decodeString(Data{c.byte}, StringEncoding::dosLatinUS), c.utf8);
}

TEST(StringEncoding, UTF8IsCheckedStrictly) {
  struct Case {
    Data bytes;
    bool valid;
  } cases[] = {
      {{'a', 'b'}, true},
      {{0xC3, 0xBC}, true},                // ü
      {{0xF0, 0x9F, 0x98, 0x80}, true},    // U+1F600
      {{0xC3}, false},                     // cut short
      {{0x81}, false},                     // stray continuation byte
      {{0xC0, 0xAF}, false},               // overlong "/"
      {{0xED, 0xA0, 0x80}, false},         // surrogate
      {{0xF4, 0x90, 0x80, 0x80}, false},   // past U+10FFFF
  };
  for (const auto& c : cases) {
    auto text = decodeString(c.bytes, StringEncoding::utf8);
    EXPECT_EQ(text.has_value(), c.valid);
    if (text) {
      // Valid input decodes to the very same bytes, since the result is itself UTF-8.
      EXPECT_EQ(Data(text->begin(), text->end()), c.bytes);
    }
  }
  // ASCII refuses bytes at 0x80 and above, while Latin-1 accepts any byte.
  EXPECT_FALSE(decodeString(Data{0x80}, StringEncoding::ascii));
  EXPECT_EQ(decodeString(Data{0xFC}, StringEncoding::isoLatin1), "ü");
}

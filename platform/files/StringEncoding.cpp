/*
 * Converts between bytes and UTF-8 text for four encodings. Decoding maps each byte, or each
 * validated UTF-8 sequence, to a code point and appends it as UTF-8. Encoding first decodes the
 * UTF-8 text with the same strict check, then maps each code point to the target's bytes, and
 * fails on the first one the target cannot hold. Code page 437 uses one 128-entry table both ways:
 * indexed by byte when decoding, searched when encoding.
 */
#include "platform/files/StringEncoding.hpp"

#include <array>
#include <cstdint>

namespace platform {

namespace {

// Unicode code points of the bytes 0x80 to 0xFF in code page 437; the bytes
// below 0x80 are ASCII.
constexpr std::array<char16_t, 128> kCP437High = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7,
    0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE, 0x00EC, 0x00C4, 0x00C5,
    0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9,
    0x00FF, 0x00D6, 0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192,
    0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA, 0x00BA,
    0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB,
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556,
    0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510,
    0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F,
    0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x2567,
    0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B,
    0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580,
    0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4,
    0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229,
    0x2261, 0x00B1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00F7, 0x2248,
    0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0,
};

void appendUTF8(std::string& out, char32_t c) {
  // Writes 1 to 4 bytes depending on the range; for example, U+00E9 becomes 0xC3 0xA9.
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// Decodes the UTF-8 sequence at bytes[i], advancing i; none when it is not valid.
std::optional<char32_t> nextUTF8(DataView bytes, std::size_t& i) {
  // Callers keep i below bytes.size(), so this read and the length check below cannot underflow.
  std::uint8_t b = bytes[i];
  if (b < 0x80) {
    ++i;
    return b;
  }
  int length;
  char32_t c;
  char32_t minimum;
  // The lead byte fixes the sequence length and its payload bits. Continuation bytes (0x80 to
  // 0xBF) and bytes from 0xF8 up are refused as leads.
  if ((b & 0xE0) == 0xC0) { length = 2; c = b & 0x1F; minimum = 0x80; }
  else if ((b & 0xF0) == 0xE0) { length = 3; c = b & 0x0F; minimum = 0x800; }
  else if ((b & 0xF8) == 0xF0) { length = 4; c = b & 0x07; minimum = 0x10000; }
  else return std::nullopt;
  if (bytes.size() - i < static_cast<std::size_t>(length)) return std::nullopt;
  for (int k = 1; k < length; ++k) {
    std::uint8_t cont = bytes[i + k];
    if ((cont & 0xC0) != 0x80) return std::nullopt;
    c = (c << 6) | (cont & 0x3F);
  }
  // minimum refuses overlong forms: C0 80 decodes to 0, which is under 0x80, so it is rejected.
  if (c < minimum || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return std::nullopt;
  i += length;
  return c;
}

}  // namespace

std::optional<std::string> decodeString(DataView bytes, StringEncoding encoding) {
  std::string text;
  text.reserve(bytes.size());
  switch (encoding) {
    case StringEncoding::utf8: {
      std::size_t i = 0;
      while (i < bytes.size()) {
        if (bytes[i] < 0x80) {
          text += static_cast<char>(bytes[i++]);
          continue;
        }
        std::size_t start = i;
        if (!nextUTF8(bytes, i)) return std::nullopt;
        // A valid sequence is copied as its own bytes, which gives the same result as re-encoding
        // it.
        text.append(reinterpret_cast<const char*>(bytes.data() + start), i - start);
      }
      return text;
    }
    case StringEncoding::ascii:
      for (std::uint8_t b : bytes) {
        if (b >= 0x80) return std::nullopt;
        text += static_cast<char>(b);
      }
      return text;
    case StringEncoding::isoLatin1:
      // Each byte is its own code point, so 0xE9 becomes the two bytes 0xC3 0xA9.
      for (std::uint8_t b : bytes) appendUTF8(text, b);
      return text;
    case StringEncoding::dosLatinUS:
      for (std::uint8_t b : bytes) appendUTF8(text, b < 0x80 ? char32_t(b) : char32_t(kCP437High[b - 0x80]));
      return text;
  }
  // Reached only for a value outside the enumerators.
  return std::nullopt;
}

std::optional<Data> encodeString(const std::string& text, StringEncoding encoding) {
  DataView bytes(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  Data out;
  out.reserve(text.size());
  // Invalid UTF-8 in text gives none for every target, UTF-8 included. Empty text gives empty
  // data, not none.
  std::size_t i = 0;
  while (i < bytes.size()) {
    auto c = nextUTF8(bytes, i);
    if (!c) return std::nullopt;
    switch (encoding) {
      case StringEncoding::utf8: {
        std::string piece;
        appendUTF8(piece, *c);
        out.insert(out.end(), piece.begin(), piece.end());
        break;
      }
      case StringEncoding::ascii:
        if (*c >= 0x80) return std::nullopt;
        out.push_back(static_cast<std::uint8_t>(*c));
        break;
      case StringEncoding::isoLatin1:
        if (*c >= 0x100) return std::nullopt;
        out.push_back(static_cast<std::uint8_t>(*c));
        break;
      case StringEncoding::dosLatinUS: {
        if (*c < 0x80) {
          out.push_back(static_cast<std::uint8_t>(*c));
          break;
        }
        std::size_t k = 0;
        while (k < kCP437High.size() && kCP437High[k] != *c) ++k;
        if (k == kCP437High.size()) return std::nullopt;
        out.push_back(static_cast<std::uint8_t>(0x80 + k));
        break;
      }
    }
  }
  return out;
}

}  // namespace platform

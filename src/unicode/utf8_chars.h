// The characters of UTF-8 text: the rule by which a lead byte admits the
// bytes after it, lengths and code points of valid text, and code points
// written back as UTF-8.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace velkorin {

// What a byte that starts a character asks of the bytes after it: how many
// continuation bytes follow (0 after ASCII), and the range the first of them
// must lie in, which leaves out overlong forms, surrogates and values above
// U+10FFFF; later ones lie in 80..BF. `valid` is false for a byte that starts
// no character (a continuation byte, C0, C1, F5..FF).
struct Utf8Lead {
  bool valid;
  uint8_t continuation;
  uint8_t lo, hi;

  // Whether c may stand as continuation byte k (from 1) of the character.
  constexpr bool admits(size_t k, unsigned char c) const {
    return k == 1 ? c >= lo && c <= hi : c >= 0x80 && c <= 0xBF;
  }
};

constexpr Utf8Lead utf8_lead(unsigned char b) {
  if (b < 0x80) return {true, 0, 0x80, 0xBF};
  if (b >= 0xC2 && b <= 0xDF) return {true, 1, 0x80, 0xBF};
  if (b >= 0xE0 && b <= 0xEF) return {true, 2, static_cast<uint8_t>(b == 0xE0 ? 0xA0 : 0x80), static_cast<uint8_t>(b == 0xED ? 0x9F : 0xBF)};
  if (b >= 0xF0 && b <= 0xF4) return {true, 3, static_cast<uint8_t>(b == 0xF0 ? 0x90 : 0x80), static_cast<uint8_t>(b == 0xF4 ? 0x8F : 0xBF)};
  return {false, 0, 0, 0};
}

// Whether byte c continues a character (10xxxxxx).
constexpr bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// The length of the character that the lead byte b of valid UTF-8 begins.
constexpr size_t char_length(unsigned char b) { return b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4; }

// The code point of the n-byte character at s[i].
inline uint32_t code_point_at(std::string_view s, size_t i, size_t n) {
  const auto b = static_cast<unsigned char>(s[i]);
  if (n == 1) return b;
  uint32_t cp = b & (0x7Fu >> n);
  for (size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3Fu);
  return cp;
}

// Appends c as UTF-8; a surrogate or a value above U+10FFFF appends nothing.
inline void append_code_point(uint32_t c, std::string& out) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    if (c >= 0xD800 && c < 0xE000) return;
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x110000) {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

}  // namespace velkorin

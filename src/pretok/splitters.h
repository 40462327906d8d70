// Hand-written splitters: the end of the piece that starts at pos.
//
// Each variant reproduces, without a regex engine, the pieces that one family
// of split patterns gives under leftmost-first matching with isolated matches.
// Text is UTF-8 read by the decoding rule of decode_char_at; every scan reads
// forward only and allocates nothing. The auxiliary operations below are
// inline because the variants (and CJK segmentation) call them per character.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "pretok/pieces.h"
#include "unicode/char_classes.h"

namespace velkorin {

// Precondition 0 <= pos < len; returns pos < end <= len. Pure, allocation-free.
size_t next_piece_end(PretokenizerKind kind, const char* text, size_t len, size_t pos);

namespace splitter_detail {

// Per-character flags. Letter, Number and Space are the basic classes (none of
// them: Other); Mark is kept apart because some rules take marks with letters.
// The two run flags serve the cased word rule: UpperRun is Lu Lt Lm Lo M and
// LowerRun is Ll Lm Lo M, exactly the two classes of the case-aware patterns
// (so a titlecase letter may open a word but not continue a lower-case run).
enum : uint8_t {
  kLetter = 1,
  kNumber = 2,
  kSpace = 4,
  kMark = 8,
  kUpperRun = 16,
  kLowerRun = 32,
  kLineBreak = 64,  // CR or LF
};
inline constexpr uint32_t kBasicMask = kLetter | kNumber | kSpace;

// One load per ASCII byte decides every rule.
inline constexpr std::array<uint8_t, 128> ascii_flags = [] {
  std::array<uint8_t, 128> t{};
  for (int c = 0; c < 128; ++c) {
    uint8_t f = 0;
    if ((c >= 9 && c <= 13) || c == ' ') f = kSpace;
    if (c == '\r' || c == '\n') f |= kLineBreak;
    if (c >= '0' && c <= '9') f = kNumber;
    if (c >= 'A' && c <= 'Z') f = kLetter | kUpperRun;
    if (c >= 'a' && c <= 'z') f = kLetter | kLowerRun;
    t[c] = f;
  }
  return t;
}();

// Flags of a code point at or above U+0080. The run flags are filled only when
// Cased, since the other variants never look at them.
template <bool Cased>
inline uint32_t non_ascii_flags(uint32_t c) {
  if (is_letter(c)) {
    if constexpr (!Cased) {
      return kLetter;
    } else {
      if (is_upper(c)) return kLetter | kUpperRun;
      if (is_lower(c)) return kLetter | kLowerRun;
      if (is_titlecase(c)) return kLetter | kUpperRun;
      return kLetter | kUpperRun | kLowerRun;
    }
  }
  if (is_number(c)) return kNumber;
  if (is_space(c)) return kSpace;
  if (is_mark(c)) return Cased ? (kMark | kUpperRun | kLowerRun) : kMark;
  return 0;
}

struct CharFlags {
  uint32_t flags;
  uint32_t length;
};

template <bool Cased = false>
inline CharFlags flags_at(const unsigned char* s, size_t len, size_t i) {
  uint32_t b = s[i];
  if (b < 0x80) return {ascii_flags[b], 1};
  DecodedChar d = decode_char_at(reinterpret_cast<const char*>(s), len, i);
  return {non_ascii_flags<Cased>(d.code_point), d.length};
}

// First position at or after i whose character has none of the flags in mask.
template <bool Cased = false>
inline size_t run_while(const unsigned char* s, size_t len, size_t i, uint32_t mask) {
  while (i < len) {
    uint32_t b = s[i];
    if (b < 0x80) {
      if (!(ascii_flags[b] & mask)) break;
      ++i;
      continue;
    }
    CharFlags c = flags_at<Cased>(s, len, i);
    if (!(c.flags & mask)) break;
    i += c.length;
  }
  return i;
}

// First position at or after i whose character has one of the flags in mask.
inline size_t run_until(const unsigned char* s, size_t len, size_t i, uint32_t mask) {
  while (i < len) {
    uint32_t b = s[i];
    if (b < 0x80) {
      if (ascii_flags[b] & mask) break;
      ++i;
      continue;
    }
    CharFlags c = flags_at(s, len, i);
    if (c.flags & mask) break;
    i += c.length;
  }
  return i;
}

// An apostrophe suffix at i (s[i] is the apostrophe, i + 1 < len): the end of
// 's 't 'm 'd 'll 're 've, or 0. Case-insensitive matching follows the engines'
// simple case folding, under which 's' also matches U+017F LATIN SMALL LETTER
// LONG S; only ASCII letters are lowered otherwise.
inline size_t contraction_end(const unsigned char* s, size_t len, size_t i, bool caseless) {
  uint32_t x = s[i + 1];
  if (caseless && x - 'A' < 26u) x |= 0x20;
  if (x == 's' || x == 't' || x == 'm' || x == 'd') return i + 2;
  if (i + 2 >= len) return 0;
  uint32_t y = s[i + 2];
  if (caseless) {
    if (y - 'A' < 26u) y |= 0x20;
    if (x == 0xC5 && y == 0xBF) return i + 3;  // U+017F
  }
  if ((x == 'l' && y == 'l') || (x == 'r' && y == 'e') || (x == 'v' && y == 'e')) return i + 3;
  return 0;
}

// The run of Space characters from i: its end, the start of its last
// character, its length in characters (capped at 2) and the end of its last CR
// or LF (0 when it has none).
struct SpaceRun {
  size_t end;
  size_t last_start;
  size_t last_break_end;
  uint32_t count;
};
inline SpaceRun space_run(const unsigned char* s, size_t len, size_t i) {
  SpaceRun r{i, i, 0, 0};
  while (i < len) {
    uint32_t b = s[i];
    uint32_t f, n;
    if (b < 0x80) {
      f = ascii_flags[b];
      n = 1;
    } else {
      CharFlags c = flags_at(s, len, i);
      f = c.flags;
      n = c.length;
    }
    if (!(f & kSpace)) break;
    r.last_start = i;
    i += n;
    if (f & kLineBreak) r.last_break_end = i;
    r.count += r.count < 2;
  }
  r.end = i;
  return r;
}

// The whitespace rule on a run that starts at i: the whole run when it reaches
// the end of the text or is one character long (or, with keep_before_number,
// when a Number follows it); otherwise the run without its last character.
inline size_t whitespace_rule(const unsigned char* s, size_t len, const SpaceRun& r,
                              bool keep_before_number) {
  if (r.end >= len || r.count < 2) return r.end;
  if (keep_before_number && (flags_at(s, len, r.end).flags & kNumber)) return r.end;
  return r.last_start;
}

}  // namespace splitter_detail

// The auxiliary operations of the splitters, on the same decoding rule.

inline size_t char_len_at(const char* text, size_t len, size_t pos) {
  return decode_char_at(text, len, pos).length;
}

// The first position at or after i that holds neither a Letter nor (with
// with_marks) a Mark, or len.
inline size_t letter_run_end(const char* text, size_t len, size_t i, bool with_marks) {
  using namespace splitter_detail;
  return run_while(reinterpret_cast<const unsigned char*>(text), len, i,
                   with_marks ? kLetter | kMark : kLetter);
}

// Whether the character at i has basic class Other (with marks_not_other:
// Other and not a Mark), and its length.
struct OtherAt {
  bool other;
  uint32_t length;
};
inline OtherAt is_other_at(const char* text, size_t len, size_t i, bool marks_not_other) {
  using namespace splitter_detail;
  CharFlags c = flags_at(reinterpret_cast<const unsigned char*>(text), len, i);
  uint32_t mask = marks_not_other ? kBasicMask | kMark : kBasicMask;
  return {(c.flags & mask) == 0, c.length};
}

// The run of Space characters from i: the position just after its last CR or
// LF, or 0 when the run holds no CR or LF (other spaces are not line breaks).
inline size_t newline_run_end(const char* text, size_t len, size_t i) {
  return splitter_detail::space_run(reinterpret_cast<const unsigned char*>(text), len, i).last_break_end;
}

// The whitespace rule for the run of Space characters that starts at i.
inline size_t whitespace_piece_end(const char* text, size_t len, size_t i, bool keep_before_number) {
  using namespace splitter_detail;
  const auto* s = reinterpret_cast<const unsigned char*>(text);
  return whitespace_rule(s, len, space_run(s, len, i), keep_before_number);
}

}  // namespace velkorin

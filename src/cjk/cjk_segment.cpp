// CJK segmentation by hand: three isolating splits in a row (digit groups,
// ideograph/kana runs, words), each refining every piece of the one before.
//
// Every stage uses the same driver: at position i of a piece [s, e) the
// stage's matcher either finds a match [i, k) or reports no match; matches and
// the stretches between them become pieces. A matcher may report "no match"
// for several characters at once when it can see that none of them starts a
// match, which saves the driver a call per character in the common case.
#include "cjk/cjk_segment.h"

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

#include "unicode/char_classes.h"

namespace velkorin {

namespace {

// Character flags for the word stage. Letter/Mark, PunctSymbol and Space are
// disjoint sets, so a character has at most one of LM, PS, SP.
enum : uint8_t {
  LM = 1,            // Letter or Mark
  PS = 2,            // punctuation or symbol
  SP = 4,            // White_Space
  CRLF = 8,          // CR or LF (also SP)
  ASCII_LETTER = 16, // A-Z, a-z (also LM)
  ASCII_PUNCT = 32,  // printable ASCII other than letters, digits and space (also PS)
  DIGIT = 64,        // 0-9 (a Number)
  NON_ASCII = 128,   // a byte >= 0x80: decode to classify
};

constexpr std::array<uint8_t, 256> make_byte_flags() {
  std::array<uint8_t, 256> f{};
  for (int b = 0x80; b < 0x100; ++b) f[b] = NON_ASCII;
  for (int c = 'A'; c <= 'Z'; ++c) f[c] = LM | ASCII_LETTER;
  for (int c = 'a'; c <= 'z'; ++c) f[c] = LM | ASCII_LETTER;
  for (int c = '0'; c <= '9'; ++c) f[c] = DIGIT;
  for (int c = '!'; c <= '~'; ++c)
    if (f[c] == 0) f[c] = PS | ASCII_PUNCT;
  for (int c = 0x09; c <= 0x0D; ++c) f[c] = SP;
  f[' '] = SP;
  f['\r'] = SP | CRLF;
  f['\n'] = SP | CRLF;
  return f;
}
// Indexed by byte, so that the ASCII test and the class lookup are one load.
constexpr std::array<uint8_t, 256> BYTE_FLAGS = make_byte_flags();

inline uint8_t flags_of(uint32_t c) {
  if (c < 0x80) return BYTE_FLAGS[c];
  if (is_letter(c) || is_mark(c)) return LM;
  if (is_punct_symbol(c)) return PS;
  if (is_space(c)) return SP;
  return 0;
}

struct Char {
  uint32_t code_point;
  uint32_t length;
  uint8_t flags;
};

// The character at i of a piece ending at e; decoding never reads past e.
inline Char char_at(const char* t, size_t e, size_t i) {
  unsigned char b = static_cast<unsigned char>(t[i]);
  uint8_t f = BYTE_FLAGS[b];
  if (!(f & NON_ASCII)) return {b, 1, f};
  DecodedChar d = decode_char_at(t, e, i);
  return {d.code_point, d.length, flags_of(d.code_point)};
}

inline bool is_ascii_letter_byte(char b) { return BYTE_FLAGS[static_cast<unsigned char>(b)] & ASCII_LETTER; }

// First position in [k, e) holding a byte >= 0x80, or also an ASCII digit when
// digits is set; e when there is none. Eight bytes at a time on little-endian
// machines: most text between digits and non-ASCII characters is long.
inline size_t skip_ascii(const char* t, size_t k, size_t e, bool digits) {
  constexpr uint64_t ONES = 0x0101010101010101ULL;
  constexpr uint64_t HIGH = 0x80 * ONES;
  if constexpr (std::endian::native == std::endian::little) {
    while (k + 8 <= e) {
      uint64_t x;
      std::memcpy(&x, t + k, 8);
      uint64_t stop = x;
      if (digits) {
        // With the high bits cleared, adding 0x50 (0x46) sets a byte's high
        // bit exactly when the byte is >= 0x30 (>= 0x3A), without carries.
        uint64_t y = x & ~HIGH;
        stop |= (y + 0x50 * ONES) & ~(y + 0x46 * ONES);
      }
      stop &= HIGH;
      if (stop) return k + (std::countr_zero(stop) >> 3);
      k += 8;
    }
  }
  for (; k < e; ++k) {
    uint8_t f = BYTE_FLAGS[static_cast<unsigned char>(t[k])];
    if ((f & NON_ASCII) || (digits && (f & DIGIT))) break;
  }
  return k;
}

// Result of a matcher at i: a match [i, end) when matched, otherwise no match
// starts anywhere in [i, end).
struct Step {
  size_t end;
  bool matched;
};

template <typename Matcher>
void run_stage(const char* t, const std::vector<TokenSpan>& in, std::vector<TokenSpan>& out, Matcher match) {
  out.clear();
  for (const TokenSpan& piece : in) {
    const size_t e = piece.end;
    size_t gap = piece.start;
    size_t i = piece.start;
    while (i < e) {
      Step step = match(t, i, e);
      if (!step.matched) {
        i = step.end;
        continue;
      }
      if (gap < i) out.push_back({gap, i});
      out.push_back({i, step.end});
      gap = i = step.end;
    }
    if (gap < e) out.push_back({gap, e});
  }
}

// Stage A: a Number and at most two more Numbers right after it.
inline bool number_at(const char* t, size_t e, size_t k, uint32_t& length) {
  unsigned char b = static_cast<unsigned char>(t[k]);
  length = 1;
  if (b < 0x80) return BYTE_FLAGS[b] & DIGIT;
  DecodedChar d = decode_char_at(t, e, k);
  length = d.length;
  return is_number(d.code_point);
}

// The first character at or after i that is a member of the stage's set
// starts the match, which takes up to `limit` members in a row; no match
// starts before it. ASCII is skipped a word at a time, stopping at digits
// when they can be members.
template <typename Member>
inline Step member_run(const char* t, size_t i, size_t e, bool ascii_digits, size_t limit, Member member) {
  size_t k = i;
  uint32_t length;
  for (;;) {
    if (static_cast<unsigned char>(t[k]) < 0x80) {
      k = skip_ascii(t, k, e, ascii_digits);
      if (k == e) return {e, false};
    }
    if (member(t, e, k, length)) break;
    k += length;
    if (k == e) return {e, false};
  }
  if (k > i) return {k, false};
  k += length;
  for (size_t taken = 1; taken < limit && k < e && member(t, e, k, length); ++taken) k += length;
  return {k, true};
}

inline Step digit_group(const char* t, size_t i, size_t e) { return member_run(t, i, e, true, 3, number_at); }

// Stage B: the longest run of code points in U+4E00..U+9FA5 or U+3040..U+30FF.
inline bool is_cjk_run_char(uint32_t c) { return (c >= 0x4E00 && c <= 0x9FA5) || (c >= 0x3040 && c <= 0x30FF); }

// Only lead bytes E3..E9 decode into the two ranges (and F0, when invalid
// continuation bytes make an overlong form), so the range test is left for
// those.
inline bool cjk_run_char_at(const char* t, size_t e, size_t k, uint32_t& length) {
  unsigned char b = static_cast<unsigned char>(t[k]);
  DecodedChar d = decode_char_at(t, e, k);
  length = d.length;
  return b >= 0xE3 && (b <= 0xE9 || b == 0xF0) && is_cjk_run_char(d.code_point);
}

inline Step ideograph_kana_run(const char* t, size_t i, size_t e) {
  return member_run(t, i, e, false, SIZE_MAX, cjk_run_char_at);
}

// End of the run of characters with any of the given flags starting at k.
inline size_t run_of(const char* t, size_t k, size_t e, uint8_t wanted) {
  while (k < e) {
    uint8_t f = BYTE_FLAGS[static_cast<unsigned char>(t[k])];
    if (f & wanted) {
      ++k;
      continue;
    }
    if (!(f & NON_ASCII)) break;
    DecodedChar d = decode_char_at(t, e, k);
    if (!(flags_of(d.code_point) & wanted)) break;
    k += d.length;
  }
  return k;
}

// End of the run of ASCII letters starting at k. Eight bytes at a time where
// possible: a word then ends inside one predictable step instead of at a
// mispredicted per-byte branch.
inline size_t ascii_letter_run(const char* t, size_t k, size_t e) {
  constexpr uint64_t ONES = 0x0101010101010101ULL;
  constexpr uint64_t HIGH = 0x80 * ONES;
  if constexpr (std::endian::native == std::endian::little) {
    while (k + 8 <= e) {
      uint64_t x;
      std::memcpy(&x, t + k, 8);
      // Folding case with | 0x20 maps exactly the letters into 'a'..'z';
      // the range test adds without carries since the high bits are clear.
      uint64_t z = (x & ~HIGH) | (0x20 * ONES);
      uint64_t letter = (z + 0x1F * ONES) & ~(z + 0x05 * ONES) & ~x & HIGH;
      uint64_t stop = ~letter & HIGH;
      if (stop) return k + (std::countr_zero(stop) >> 3);
      k += 8;
    }
  }
  while (k < e && is_ascii_letter_byte(t[k])) ++k;
  return k;
}

// End of the run of Letters and Marks starting at k.
inline size_t letter_mark_run(const char* t, size_t k, size_t e) {
  while (k < e) {
    uint8_t f = BYTE_FLAGS[static_cast<unsigned char>(t[k])];
    if (f & ASCII_LETTER) {
      k = ascii_letter_run(t, k + 1, e);
      continue;
    }
    if (!(f & NON_ASCII)) break;
    DecodedChar d = decode_char_at(t, e, k);
    if (!(flags_of(d.code_point) & LM)) break;
    k += d.length;
  }
  return k;
}

// Stage C: words, punctuation runs and whitespace, first rule that applies.
inline Step word(const char* t, size_t i, size_t e) {
  const Char c = char_at(t, e, i);
  const size_t after = i + c.length;

  // Letters and marks.
  if (c.flags & LM) return {letter_mark_run(t, after, e), true};

  // ASCII punctuation directly followed by ASCII letters.
  if ((c.flags & ASCII_PUNCT) && after < e && is_ascii_letter_byte(t[after])) {
    return {ascii_letter_run(t, after + 1, e), true};
  }

  // One character that is no letter, mark, punctuation, symbol, CR or LF,
  // prefixed to a run of letters and marks.
  if (!(c.flags & (PS | CRLF)) && after < e) {
    Char d = char_at(t, e, after);
    if (d.flags & LM) return {letter_mark_run(t, after + d.length, e), true};
  }

  // An optional space, a run of punctuation and symbols, then any CR and LF.
  size_t j = i;
  Char pj = c;
  if (c.code_point == ' ') {
    j = after;
    if (j < e) pj = char_at(t, e, j);
  }
  if (j < e && (pj.flags & PS)) {
    size_t k = run_of(t, j + pj.length, e, PS);
    while (k < e && (t[k] == '\r' || t[k] == '\n')) ++k;
    return {k, true};
  }

  // Whitespace: up to the last CR or LF of the run if it has one; otherwise
  // the run, leaving its last character to prefix what follows unless the
  // run ends the piece or is a single character.
  if (c.flags & SP) {
    size_t k = i;
    size_t last_start = i;
    size_t line_end = 0;  // end of the last CR or LF seen, 0 for none (it is always > i)
    while (k < e) {
      Char d = char_at(t, e, k);
      if (!(d.flags & SP)) break;
      if (d.flags & CRLF) line_end = k + d.length;
      last_start = k;
      k += d.length;
    }
    if (line_end != 0) return {line_end, true};
    if (k == e || last_start == i) return {k, true};
    return {last_start, true};
  }

  return {after, false};
}

}  // namespace

void cjk_segment(const char* text, size_t len, std::vector<TokenSpan>& pieces, std::vector<TokenSpan>& scratch) {
  pieces.clear();
  scratch.clear();
  if (len == 0) return;
  // The lists alternate so that the last stage writes into pieces.
  scratch.push_back({0, len});
  // Lambdas rather than function pointers: each stage gets its own driver
  // with the matcher inlined.
  run_stage(text, scratch, pieces, [](const char* t, size_t i, size_t e) { return digit_group(t, i, e); });
  run_stage(text, pieces, scratch, [](const char* t, size_t i, size_t e) { return ideograph_kana_run(t, i, e); });
  run_stage(text, scratch, pieces, [](const char* t, size_t i, size_t e) { return word(t, i, e); });
}

}  // namespace velkorin

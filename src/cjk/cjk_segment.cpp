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
#include <cstdint>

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
};

constexpr std::array<uint8_t, 128> make_ascii_flags() {
  std::array<uint8_t, 128> f{};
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
constexpr std::array<uint8_t, 128> ASCII_FLAGS = make_ascii_flags();

inline uint8_t flags_of(uint32_t c) {
  if (c < 0x80) return ASCII_FLAGS[c];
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
  if (b < 0x80) return {b, 1, ASCII_FLAGS[b]};
  DecodedChar d = decode_char_at(t, e, i);
  return {d.code_point, d.length, flags_of(d.code_point)};
}

inline bool is_ascii_letter_byte(char b) {
  unsigned char u = static_cast<unsigned char>(b);
  return u < 0x80 && (ASCII_FLAGS[u] & ASCII_LETTER);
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
inline Step digit_group(const char* t, size_t i, size_t e) {
  Char c = char_at(t, e, i);
  bool number = c.code_point < 0x80 ? (c.flags & DIGIT) != 0 : is_number(c.code_point);
  if (!number) {
    // Skip the ASCII that follows at once: only digits can start a match there.
    size_t k = i + c.length;
    while (k < e) {
      unsigned char b = static_cast<unsigned char>(t[k]);
      if (b >= 0x80 || (ASCII_FLAGS[b] & DIGIT)) break;
      ++k;
    }
    return {k, false};
  }
  size_t k = i + c.length;
  for (int taken = 1; taken < 3 && k < e; ++taken) {
    Char d = char_at(t, e, k);
    bool more = d.code_point < 0x80 ? (d.flags & DIGIT) != 0 : is_number(d.code_point);
    if (!more) break;
    k += d.length;
  }
  return {k, true};
}

// Stage B: the longest run of code points in U+4E00..U+9FA5 or U+3040..U+30FF.
inline bool is_cjk_run_char(uint32_t c) { return (c >= 0x4E00 && c <= 0x9FA5) || (c >= 0x3040 && c <= 0x30FF); }

inline Step ideograph_kana_run(const char* t, size_t i, size_t e) {
  // Both ranges need three-byte sequences with lead bytes E3..E9, so every
  // other character is skipped by its length without decoding.
  unsigned char b = static_cast<unsigned char>(t[i]);
  if (b < 0x80) {
    size_t k = i + 1;
    while (k < e && static_cast<unsigned char>(t[k]) < 0x80) ++k;
    return {k, false};
  }
  DecodedChar c = decode_char_at(t, e, i);
  if (!is_cjk_run_char(c.code_point)) return {i + c.length, false};
  size_t k = i + c.length;
  while (k < e) {
    DecodedChar d = decode_char_at(t, e, k);
    if (!is_cjk_run_char(d.code_point)) break;
    k += d.length;
  }
  return {k, true};
}

// End of the run of characters with any of the given flags starting at k.
inline size_t run_of(const char* t, size_t k, size_t e, uint8_t wanted) {
  while (k < e) {
    Char d = char_at(t, e, k);
    if (!(d.flags & wanted)) break;
    k += d.length;
  }
  return k;
}

// Stage C: words, punctuation runs and whitespace, first rule that applies.
inline Step word(const char* t, size_t i, size_t e) {
  const Char c = char_at(t, e, i);
  const size_t after = i + c.length;

  // Letters and marks.
  if (c.flags & LM) return {run_of(t, after, e, LM), true};

  // ASCII punctuation directly followed by ASCII letters.
  if ((c.flags & ASCII_PUNCT) && after < e && is_ascii_letter_byte(t[after])) {
    size_t k = after + 1;
    while (k < e && is_ascii_letter_byte(t[k])) ++k;
    return {k, true};
  }

  // One character that is no letter, mark, punctuation, symbol, CR or LF,
  // prefixed to a run of letters and marks.
  if (!(c.flags & (PS | CRLF)) && after < e) {
    Char d = char_at(t, e, after);
    if (d.flags & LM) return {run_of(t, after + d.length, e, LM), true};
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
  run_stage(text, scratch, pieces, digit_group);
  run_stage(text, pieces, scratch, ideograph_kana_run);
  run_stage(text, scratch, pieces, word);
}

}  // namespace velkorin

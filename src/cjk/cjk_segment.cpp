// CJK segmentation by hand: the three isolating splits of the DeepSeek V3
// pre-tokenizer (digit groups, ideograph/kana runs, words), each refining every
// piece of the one before, in one pass over the text.
//
// The first two splits only cut at the characters they match: no Number is an
// ideograph or kana, and a digit group holds nothing the word split would cut.
// So one scan finds the next Number or ideograph/kana character; the stretch
// before it goes to the word split, a digit group is a piece as it stands, and
// an ideograph/kana run goes to the word split unless it holds only letters
// and marks, which the word split leaves whole.
//
// The word split runs one matcher per position: at position i of a stretch
// [s, e) it either finds a match [i, k) or reports no match; matches and the
// characters between them become pieces.
#include "cjk/cjk_segment.h"

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

#include "pretok/splitters.h"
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

// The classes of a character at or above U+0080 come from the splitters' flags.
inline uint8_t flags_of(uint32_t c) {
  using namespace splitter_detail;
  if (c < 0x80) return BYTE_FLAGS[c];
  const uint32_t f = non_ascii_flags(c);
  if (f & (kLetter | kMark)) return LM;
  if (f & kPunctSymbol) return PS;
  if (f & kSpace) return SP;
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

// First position in [k, e) holding an ASCII digit or a byte >= 0x80; e when
// there is none. Eight bytes at a time on little-endian machines: most text
// between digits and non-ASCII characters is long.
inline size_t skip_ascii(const char* t, size_t k, size_t e) {
  constexpr uint64_t ONES = 0x0101010101010101ULL;
  constexpr uint64_t HIGH = 0x80 * ONES;
  if constexpr (std::endian::native == std::endian::little) {
    while (k + 8 <= e) {
      uint64_t x;
      std::memcpy(&x, t + k, 8);
      // With the high bits cleared, adding 0x50 (0x46) sets a byte's high
      // bit exactly when the byte is >= 0x30 (>= 0x3A), without carries.
      const uint64_t y = x & ~HIGH;
      const uint64_t stop = (x | ((y + 0x50 * ONES) & ~(y + 0x46 * ONES))) & HIGH;
      if (stop) return k + (std::countr_zero(stop) >> 3);
      k += 8;
    }
  }
  for (; k < e; ++k) {
    if (BYTE_FLAGS[static_cast<unsigned char>(t[k])] & (NON_ASCII | DIGIT)) break;
  }
  return k;
}

// Result of the word matcher at i: a match [i, end) when matched, otherwise no
// match starts anywhere in [i, end).
struct Step {
  size_t end;
  bool matched;
};

// A Number at k of a text ending at e, and its length.
inline bool number_at(const char* t, size_t e, size_t k, uint32_t& length) {
  unsigned char b = static_cast<unsigned char>(t[k]);
  length = 1;
  if (b < 0x80) return BYTE_FLAGS[b] & DIGIT;
  DecodedChar d = decode_char_at(t, e, k);
  length = d.length;
  return is_number(d.code_point);
}

// The code points of the ideograph/kana runs: U+4E00..U+9FA5 and U+3040..U+30FF.
inline bool is_cjk_run_char(uint32_t c) { return (c >= 0x4E00 && c <= 0x9FA5) || (c >= 0x3040 && c <= 0x30FF); }

// The members of those ranges that are not a Letter or a Mark: three
// unassigned code points, the two kana voicing symbols, the double hyphen and
// the middle dot. A run without them is a single word.
inline bool is_cjk_run_non_letter(uint32_t c) {
  return c == 0x3040 || c == 0x3097 || c == 0x3098 || c == 0x309B || c == 0x309C || c == 0x30A0 || c == 0x30FB;
}

// Only lead bytes E3..E9 decode into the two ranges (and F0, when invalid
// continuation bytes make an overlong form), so the range test is left for
// those.
inline bool cjk_run_lead(unsigned char b) { return b >= 0xE3 && (b <= 0xE9 || b == 0xF0); }

enum class Cut : uint8_t { None, Number, CjkRun };
struct NextCut {
  size_t at;
  Cut kind;
};

// The first character at or after k that starts a digit group or an
// ideograph/kana run, or {e, None}. ASCII is skipped a word at a time,
// stopping at digits and non-ASCII bytes.
inline NextCut next_cut(const char* t, size_t k, size_t e) {
  while (k < e) {
    unsigned char b = static_cast<unsigned char>(t[k]);
    if (b < 0x80) {
      k = skip_ascii(t, k, e);
      if (k == e) break;
      b = static_cast<unsigned char>(t[k]);
      if (b < 0x80) return {k, Cut::Number};  // an ASCII digit
    }
    const DecodedChar d = decode_char_at(t, e, k);
    if (is_number(d.code_point)) return {k, Cut::Number};
    if (cjk_run_lead(b) && is_cjk_run_char(d.code_point)) return {k, Cut::CjkRun};
    k += d.length;
  }
  return {e, Cut::None};
}

// The digit group at k: the Number there and at most two more right after it.
inline size_t digit_group_end(const char* t, size_t k, size_t e) {
  uint32_t length;
  for (size_t taken = 0; taken < 3 && k < e && number_at(t, e, k, length); ++taken) k += length;
  return k;
}

// The ideograph/kana run at k: its end, and whether it holds a character that
// is not a Letter or a Mark.
struct CjkRun {
  size_t end;
  bool mixed;
};
inline CjkRun cjk_run(const char* t, size_t k, size_t e) {
  bool mixed = false;
  while (k < e) {
    const unsigned char b = static_cast<unsigned char>(t[k]);
    if (!cjk_run_lead(b)) break;
    const DecodedChar d = decode_char_at(t, e, k);
    if (!is_cjk_run_char(d.code_point)) break;
    mixed |= is_cjk_run_non_letter(d.code_point);
    k += d.length;
  }
  return {k, mixed};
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

// The usual word of Latin-script text, decided from the sixteen bytes at i by
// the hand-written splitters' word head (i + 16 <= e): ASCII letters after an
// optional ASCII byte that is no letter, digit, CR or LF, ending within those
// bytes at an ASCII byte. Each rule that takes a word agrees there: after a
// punctuation byte the word is ASCII letters, after a space or control the
// letters and marks, and no ASCII non-letter is a letter or a mark. 0 when
// those bytes do not decide the word.
inline size_t ascii_word_end(const char* t, size_t i) {
  using namespace splitter_detail;
  const auto* s = reinterpret_cast<const unsigned char*>(t);
  return ascii_word_head(s, i, word_prefix_byte[s[i]]);
}

// The word split of [s, e): every match and every stretch between matches.
void split_words(const char* t, size_t s, size_t e, std::vector<TokenSpan>& out) {
  size_t gap = s;
  size_t i = s;
  while (i < e) {
    const size_t head = i + 16 <= e ? ascii_word_end(t, i) : 0;
    const Step step = head ? Step{head, true} : word(t, i, e);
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

}  // namespace

size_t cjk_segment_from(const char* text, size_t len, size_t pos, size_t block, std::vector<TokenSpan>& pieces) {
  pieces.clear();
  size_t i = pos;
  while (i < len && pieces.size() < block) {
    const NextCut cut = next_cut(text, i, len);
    if (cut.at > i) split_words(text, i, cut.at, pieces);
    if (cut.kind == Cut::None) return len;
    if (cut.kind == Cut::Number) {
      i = digit_group_end(text, cut.at, len);
      pieces.push_back({cut.at, i});
      continue;
    }
    const CjkRun run = cjk_run(text, cut.at, len);
    if (run.mixed)
      split_words(text, cut.at, run.end, pieces);
    else
      pieces.push_back({cut.at, run.end});
    i = run.end;
  }
  return i;
}

void cjk_segment(const char* text, size_t len, std::vector<TokenSpan>& pieces) {
  cjk_segment_from(text, len, 0, SIZE_MAX, pieces);
}

}  // namespace velkorin

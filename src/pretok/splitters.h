// Hand-written splitters: the end of the piece that starts at pos.
//
// Each variant reproduces, without a regex engine, the pieces that one family
// of split patterns gives under leftmost-first matching with isolated matches.
// Text is UTF-8 read by the decoding rule of decode_char_at; every scan reads
// forward only and allocates nothing. The auxiliary operations below are
// inline because the variants (and CJK segmentation) call them per character.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "pretok/pieces.h"
#include "unicode/char_classes.h"

namespace velkorin {

// next_piece_end(kind, text, len, pos), defined below: the end of the piece
// that starts at pos. Precondition 0 <= pos < len; returns pos < end <= len.
// Pure, allocation-free.

namespace splitter_detail {

// Per-character flags. Letter, Number and Space are the basic classes (none of
// them: Other); Mark is kept apart because some rules take marks with letters.
// The two run flags serve the cased word rule: UpperRun is Lu Lt Lm Lo M and
// LowerRun is Ll Lm Lo M, exactly the two classes of the case-aware patterns
// (so a titlecase letter may open a word but not continue a lower-case run).
// PunctSymbol (P or S) serves CJK segmentation, whose word rules name it.
enum : uint8_t {
  kLetter = 1,
  kNumber = 2,
  kSpace = 4,
  kMark = 8,
  kUpperRun = 16,
  kLowerRun = 32,
  kLineBreak = 64,  // CR or LF
  kPunctSymbol = 128,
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
    if (c >= '!' && c <= '~' && f == 0) f = kPunctSymbol;
    t[c] = f;
  }
  return t;
}();

// Flags of a code point at or above U+0080, by its classes. The run flags
// are only read by the cased word rule; the other rules test masks without
// them.
inline uint32_t classify_non_ascii(uint32_t c) {
  if (is_letter(c)) {
    if (is_upper(c)) return kLetter | kUpperRun;
    if (is_lower(c)) return kLetter | kLowerRun;
    if (is_titlecase(c)) return kLetter | kUpperRun;
    return kLetter | kUpperRun | kLowerRun;
  }
  if (is_number(c)) return kNumber;
  if (is_space(c)) return kSpace;
  if (is_mark(c)) return kMark | kUpperRun | kLowerRun;
  if (is_punct_symbol(c)) return kPunctSymbol;
  return 0;
}

// The flags of every code point of the Basic Multilingual Plane, one byte
// each, so that a character of most scripts costs one load instead of a test
// per class (built once, from classify_non_ascii and ascii_flags).
extern const std::array<uint8_t, 0x10000> bmp_flags;

inline uint32_t non_ascii_flags(uint32_t c) {
  if (c < 0x10000) return bmp_flags[c];
  return classify_non_ascii(c);
}

struct CharFlags {
  uint32_t flags;
  uint32_t length;
};

inline CharFlags flags_at(const unsigned char* s, size_t len, size_t i) {
  uint32_t b = s[i];
  if (b < 0x80) return {ascii_flags[b], 1};
  DecodedChar d = decode_char_at(reinterpret_cast<const char*>(s), len, i);
  return {non_ascii_flags(d.code_point), d.length};
}

// First position at or after i whose character has none of the flags in mask.
inline size_t run_while(const unsigned char* s, size_t len, size_t i, uint32_t mask) {
  while (i < len) {
    uint32_t b = s[i];
    if (b < 0x80) {
      if (!(ascii_flags[b] & mask)) break;
      ++i;
      continue;
    }
    CharFlags c = flags_at(s, len, i);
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

// Eight bytes at a time for ASCII words: a word of English text is one load
// and a count of trailing zeros instead of a branch per letter, whose exit
// would be mispredicted once per word.
inline constexpr uint64_t kOnes = 0x0101010101010101ull;
inline constexpr uint64_t kHigh = 0x8080808080808080ull;

inline uint64_t load8(const unsigned char* p) {
  uint64_t x;
  std::memcpy(&x, p, 8);
  if constexpr (std::endian::native == std::endian::big) x = std::byteswap(x);
  return x;  // byte k of the text is bits 8k..8k+7
}
// Bit 7 of each byte is set where the byte is in [lo, hi] (both below 0x80).
// Masking to seven bits first keeps the additions from carrying across bytes.
template <uint8_t Lo, uint8_t Hi>
inline uint64_t bytes_in_range(uint64_t x, uint64_t y) {
  return (y + (0x80 - Lo) * kOnes) & ~(y + (0x80 - Hi - 1) * kOnes) & ~x & kHigh;
}
inline uint64_t ascii_letter_bits(uint64_t x) {
  return bytes_in_range<'a', 'z'>(x, (x | 0x20 * kOnes) & 0x7F * kOnes);
}
inline uint64_t ascii_upper_bits(uint64_t x) { return bytes_in_range<'A', 'Z'>(x, x & 0x7F * kOnes); }
inline uint64_t ascii_lower_bits(uint64_t x) { return bytes_in_range<'a', 'z'>(x, x & 0x7F * kOnes); }
// Index of the first byte whose bit 7 is set in m (m != 0).
inline size_t first_byte(uint64_t m) { return size_t(std::countr_zero(m)) >> 3; }

inline bool is_ascii_letter(uint32_t b) { return (b | 0x20) - 'a' < 26u; }

// 1 for an ASCII byte that may lead a word as its prefix in the punctuation-
// and case-aware families (Other or Space, but not CR or LF), else 0.
inline constexpr std::array<uint8_t, 256> word_prefix_byte = [] {
  std::array<uint8_t, 256> t{};
  for (int c = 0; c < 128; ++c) t[c] = (ascii_flags[c] & (kLetter | kNumber | kLineBreak)) == 0;
  return t;
}();

// First position at or after i that is not an ASCII letter (it may be the
// lead byte of a non-ASCII letter).
inline size_t ascii_letters_end(const unsigned char* s, size_t len, size_t i) {
  for (; i + 8 <= len; i += 8) {
    uint64_t stop = ~ascii_letter_bits(load8(s + i)) & kHigh;
    if (stop) return i + first_byte(stop);
  }
  while (i < len && is_ascii_letter(s[i])) ++i;
  return i;
}

// The letter run from i (mask: kLetter, or kLetter | kMark).
inline size_t letters_end(const unsigned char* s, size_t len, size_t i, uint32_t mask) {
  i = ascii_letters_end(s, len, i);
  if (i < len && s[i] >= 0x80) i = run_while(s, len, i, mask);
  return i;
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


// The fast heads below decide the usual piece of prose (an ASCII word, with
// its prefix byte, or a run of punctuation) from the sixteen bytes at pos: a
// few ALU operations and one count of trailing zeros, with no branch on the
// word's length. The chain from one piece's start to the next is what bounds
// a splitter, so every test that only steers a branch stays off it. There is
// a portable form on two eight-byte words and, where SSE2 exists, one on a
// vector; both are tested against the full rules.
// They return 0 whenever those bytes do not decide the piece (no ASCII letter
// where a word would start, a non-ASCII byte where the word might go on, a
// word of sixteen bytes or more); the full rules take over then. They need
// pos + 16 <= len.

// The stop byte found in two eight-byte words (t0, t1: bit 7 of the first stop
// byte in each, 64 when none): pos plus its index, or 0 when there is none or
// it is not ASCII. Arithmetic rather than branches: the word's length is data.
inline size_t stop_of_two(uint64_t x0, uint64_t x1, unsigned t0, unsigned t1, size_t pos) {
  const unsigned in_second = t0 >> 6;                       // 1 when the stop is past byte 7
  const unsigned b = t0 + (t1 & (0u - in_second));          // 64 + 64 when none at all
  const uint64_t x = in_second ? x1 : x0;
  if ((b >> 7) | ((x >> (b & 63)) & 1)) return 0;
  return pos + (b >> 3);
}

// A letter run after an optional prefix byte. Its end is the first non-letter
// after byte 0 whether byte 0 is the prefix or the first letter, so the prefix
// test only steers a branch and stays off the chain from pos to the end.
inline size_t ascii_word_head_swar(const unsigned char* s, size_t pos, bool prefix) {
  const uint64_t x0 = load8(s + pos), x1 = load8(s + pos + 8);
  const uint64_t letters0 = ascii_letter_bits(x0);
  if (!((letters0 >> (prefix ? 15 : 7)) & 1)) return 0;
  const unsigned t0 = std::countr_zero(~letters0 & kHigh & ~0xFFull);  // 64 when none
  const unsigned t1 = std::countr_zero(~ascii_letter_bits(x1) & kHigh);
  return stop_of_two(x0, x1, t0, t1, pos);
}

// The case-aware word after an optional prefix byte: upper-case letters, then
// lower-case ones (ASCII has neither other letters nor marks). It ends at the
// first byte after its start that is not a letter or is an upper-case letter
// after a lower-case one, which one count of trailing zeros finds.
inline size_t ascii_cased_word_head_swar(const unsigned char* s, size_t pos) {
  const uint64_t x0 = load8(s + pos), x1 = load8(s + pos + 8);
  const uint64_t upper0 = ascii_upper_bits(x0), lower0 = ascii_lower_bits(x0);
  const uint64_t upper1 = ascii_upper_bits(x1), lower1 = ascii_lower_bits(x1);
  const unsigned q = 8 * word_prefix_byte[s[pos]];  // bit offset of the word's first byte
  if (!(((upper0 | lower0) >> (q + 7)) & 1)) return 0;
  // Byte 0 is the prefix or the first letter; either way the stop is past it
  // (a prefix is neither a letter nor lower-case), so q stays off the chain.
  const uint64_t stop0 = ((~(upper0 | lower0) & kHigh) | (upper0 & (lower0 << 8))) & ~0xFFull;
  const uint64_t stop1 = (~(upper1 | lower1) & kHigh) | (upper1 & ((lower1 << 8) | (lower0 >> 56)));
  return stop_of_two(x0, x1, std::countr_zero(stop0), std::countr_zero(stop1), pos);
}

// A run of ASCII punctuation and symbols, after an optional space, without
// the line breaks that some families add after it. Returns 0 when the run
// does not start here, does not end within eight (portable form) or sixteen
// bytes, or ends at a non-ASCII byte, and, when
// words_take_prefix, when a letter follows its first character: that one is
// the prefix of a word then (a word the word head left undecided).
inline size_t ascii_other_head_swar(const unsigned char* s, size_t pos, bool space_prefix, bool words_take_prefix) {
  const uint64_t x = load8(s + pos);
  const uint64_t y = x & 0x7F * kOnes;
  const uint64_t letters = ascii_letter_bits(x);
  const uint64_t not_other = letters | bytes_in_range<'0', '9'>(x, y) | bytes_in_range<'\t', '\r'>(x, y) |
                             bytes_in_range<' ', ' '>(x, y) | (x & kHigh);
  const unsigned q = space_prefix ? 8 : 0;
  if ((not_other >> (q + 7)) & 1) return 0;
  if (words_take_prefix && !space_prefix && ((letters >> 15) & 1)) return 0;
  const uint64_t stop = not_other & (~0ull << (q + 8));
  if (!stop) return 0;
  const unsigned b = std::countr_zero(stop) & ~7u;
  const uint32_t stop_byte = (x >> b) & 0xFF;
  if (stop_byte >= 0x80) return 0;
  return pos + (b >> 3);
}

// Every CR and LF (and, with slash, '/') byte directly at i: what the
// punctuation- and case-aware families add after a run of other characters.
inline size_t trailing_breaks_end(const unsigned char* s, size_t len, size_t i, bool slash) {
  while (i < len && (s[i] == '\r' || s[i] == '\n' || (slash && s[i] == '/'))) ++i;
  return i;
}

#if defined(__SSE2__)
// The same three heads on one sixteen-byte vector: fewer operations than two
// eight-byte words, and the byte masks come out as sixteen bits.
inline uint32_t mask_of(__m128i m) { return uint32_t(_mm_movemask_epi8(m)); }
// Bytes of v + bias (wrapping) that are below -128 + n: the n values from
// 0x80 - bias on.
inline __m128i bytes_from(__m128i v, int first, int n) {
  const __m128i t = _mm_add_epi8(v, _mm_set1_epi8(char(0x80 - first)));
  return _mm_cmpgt_epi8(_mm_set1_epi8(char(-128 + n)), t);
}
inline uint32_t letter_mask(__m128i v) { return mask_of(bytes_from(_mm_or_si128(v, _mm_set1_epi8(0x20)), 'a', 26)); }

inline size_t ascii_word_head_sse2(const unsigned char* s, size_t pos, bool prefix) {
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + pos));
  const uint32_t letters = letter_mask(v);
  if (!((letters >> prefix) & 1)) return 0;
  const unsigned b = std::countr_zero((~letters & 0xFFFEu) | 0x10000u);
  if ((b >> 4) | ((mask_of(v) >> b) & 1)) return 0;
  return pos + b;
}

inline size_t ascii_cased_word_head_sse2(const unsigned char* s, size_t pos) {
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + pos));
  const uint32_t upper = mask_of(bytes_from(v, 'A', 26)), lower = mask_of(bytes_from(v, 'a', 26));
  const unsigned q = word_prefix_byte[s[pos]];
  if (!(((upper | lower) >> q) & 1)) return 0;
  const uint32_t stop = ((~(upper | lower) & 0xFFFEu) | (upper & (lower << 1)));  // past byte 0
  const unsigned b = std::countr_zero(stop | 0x10000u);
  if ((b >> 4) | ((mask_of(v) >> b) & 1)) return 0;
  return pos + b;
}

inline size_t ascii_other_head_sse2(const unsigned char* s, size_t pos, bool space_prefix, bool words_take_prefix) {
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + pos));
  const uint32_t letters = letter_mask(v);
  const uint32_t not_other =
      letters | mask_of(_mm_or_si128(_mm_or_si128(bytes_from(v, '0', 10), bytes_from(v, '\t', 5)),
                                     _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8(' ')), v)));
  const unsigned q = space_prefix;
  if ((not_other >> q) & 1) return 0;
  if (words_take_prefix && !space_prefix && ((letters >> 1) & 1)) return 0;
  const unsigned b = std::countr_zero((not_other >> (q + 1) << (q + 1)) | 0x10000u);
  const uint32_t stop_byte = s[pos + (b & 15)];
  if ((b >> 4) | (stop_byte >= 0x80)) return 0;
  return pos + b;
}

inline size_t ascii_word_head(const unsigned char* s, size_t pos, bool prefix) {
  return ascii_word_head_sse2(s, pos, prefix);
}
inline size_t ascii_cased_word_head(const unsigned char* s, size_t pos) { return ascii_cased_word_head_sse2(s, pos); }
inline size_t ascii_other_head(const unsigned char* s, size_t pos, bool space_prefix, bool words_take_prefix) {
  return ascii_other_head_sse2(s, pos, space_prefix, words_take_prefix);
}
#else
inline size_t ascii_word_head(const unsigned char* s, size_t pos, bool prefix) {
  return ascii_word_head_swar(s, pos, prefix);
}
inline size_t ascii_cased_word_head(const unsigned char* s, size_t pos) { return ascii_cased_word_head_swar(s, pos); }
inline size_t ascii_other_head(const unsigned char* s, size_t pos, bool space_prefix, bool words_take_prefix) {
  return ascii_other_head_swar(s, pos, space_prefix, words_take_prefix);
}
#endif

}  // namespace splitter_detail

// The full rules for any piece; next_piece_end tries the fast heads first.
// kind by reference: a splitting loop then passes one address instead of
// packing the kind into a register at every piece.
size_t next_piece_end_full(const PretokenizerKind& kind, const char* text, size_t len, size_t pos);

// next_piece_end for a splitter of the given variant (kind.variant):
// inline, so that a caller's loop over the pieces of a text runs the fast
// heads without a call and without a test of the variant per piece.
template <PretokenizerVariant Variant>
inline size_t next_piece_end_of(const PretokenizerKind& kind, const char* text, size_t len, size_t pos) {
  using namespace splitter_detail;
  const auto* s = reinterpret_cast<const unsigned char*>(text);
  const uint32_t b0 = s[pos];
  // An apostrophe may start a contraction, which the full rules try first.
  if (pos + 16 <= len && b0 != '\'') {
    size_t e;
    if constexpr (Variant == PunctPrefixWords) {
      e = ascii_word_head(s, pos, word_prefix_byte[b0]);
    } else if constexpr (Variant == CasedWords) {
      e = ascii_cased_word_head(s, pos);
      if (e && kind.option && s[e] == '\'' && e + 1 < len) {
        if (size_t c = contraction_end(s, len, e, true)) e = c;
      }
    } else {
      e = ascii_word_head(s, pos, b0 == ' ');
    }
    if (e) return e;
    if (size_t o = ascii_other_head(s, pos, b0 == ' ', Variant != SpacePrefixWords)) {
      if constexpr (Variant != SpacePrefixWords) o = trailing_breaks_end(s, len, o, Variant == CasedWords);
      return o;
    }
  }
  return next_piece_end_full(kind, text, len, pos);
}

// f(std::integral_constant of kind's variant): the variant as a constant, for
// a loop that runs next_piece_end_of once a piece.
template <class F>
inline decltype(auto) with_variant(PretokenizerKind kind, F f) {
  switch (kind.variant) {
    case PunctPrefixWords: return f(std::integral_constant<PretokenizerVariant, PunctPrefixWords>{});
    case CasedWords: return f(std::integral_constant<PretokenizerVariant, CasedWords>{});
    default: return f(std::integral_constant<PretokenizerVariant, SpacePrefixWords>{});
  }
}

// For callers that split a piece at a time: the variant is tested at each call.
inline size_t next_piece_end(PretokenizerKind kind, const char* text, size_t len, size_t pos) {
  return with_variant(kind, [&](auto v) { return next_piece_end_of<v()>(kind, text, len, pos); });
}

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

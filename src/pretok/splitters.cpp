// The three hand-written splitters. Each function is the ordered rule list of
// one pattern family; the first rule that applies decides the piece. Every
// character test is one table load for ASCII, so English text runs almost
// entirely on the ascii_flags table.
#include "pretok/splitters.h"

namespace velkorin {
namespace {

using namespace splitter_detail;
using Bytes = const unsigned char*;

constexpr uint32_t kUnlimited = 0;

// The Number at pos and then up to max_run - 1 more (any number when 0).
inline size_t number_run_end(Bytes s, size_t len, size_t pos, uint32_t first_len, uint32_t max_run) {
  size_t i = pos + first_len;
  if (max_run == kUnlimited) return run_while(s, len, i, kNumber);
  for (uint32_t taken = 1; taken < max_run && i < len; ++taken) {
    CharFlags c = flags_at(s, len, i);
    if (!(c.flags & kNumber)) break;
    i += c.length;
  }
  return i;
}

// Optional space, then letters; or numbers; or other characters; or the
// whitespace rule. With individual digits every Number is a piece of its own
// and a whitespace run before a Number is kept whole.
size_t space_prefix_words(bool individual_digits, Bytes s, size_t len, size_t pos) {
  const uint32_t b0 = s[pos];
  if (b0 == '\'' && pos + 1 < len) {
    if (size_t e = contraction_end(s, len, pos, false)) return e;
  }
  const size_t off = (b0 == ' ' && pos + 1 < len) ? pos + 1 : pos;
  const CharFlags c = flags_at(s, len, off);
  if (c.flags & kLetter) return letters_end(s, len, off + c.length, kLetter);
  if (c.flags & kNumber) {
    if (!individual_digits) return run_while(s, len, off + c.length, kNumber);
    if (off == pos) return pos + c.length;
  } else if (!(c.flags & kBasicMask)) {
    return run_until(s, len, off + c.length, kBasicMask);  // marks are Other here
  }
  // Here the character at pos is either the space before a Number, or a
  // Space character itself, or (at off == pos) nothing else is left.
  const CharFlags c0 = off == pos ? c : CharFlags{kSpace, 1};
  if (c0.flags & kSpace) return whitespace_rule(s, len, space_run(s, len, pos), individual_digits);
  return pos + c0.length;
}

// The rules after words and numbers, shared by the two punctuation-prefix
// families: a run of other characters (what not_other leaves out), after an
// optional space, taking the line breaks (and with slash also '/') right
// after it; else a whitespace run ending after its last line break, or by
// the whitespace rule; else the single character.
inline size_t other_or_space_end(Bytes s, size_t len, size_t pos, CharFlags c0, uint32_t not_other, bool slash) {
  const size_t o = (s[pos] == ' ' && pos + 1 < len) ? pos + 1 : pos;
  const CharFlags co = o == pos ? c0 : flags_at(s, len, o);
  if (!(co.flags & not_other)) {
    size_t e = run_until(s, len, o + co.length, not_other);
    return trailing_breaks_end(s, len, e, slash);
  }
  if (c0.flags & kSpace) {
    const SpaceRun r = space_run(s, len, pos);
    if (r.last_break_end) return r.last_break_end;
    return whitespace_rule(s, len, r, false);
  }
  return pos + c0.length;
}

// Case-insensitive contractions; one Other or Space character (not CR or LF)
// may lead a letter run; Numbers in groups of at most max_run; other
// characters take the line breaks after them; whitespace runs end after their
// last line break.
size_t punct_prefix_words(bool letters_with_marks, uint32_t max_run, Bytes s, size_t len, size_t pos) {
  const uint32_t b0 = s[pos];
  if (b0 == '\'' && pos + 1 < len) {
    if (size_t e = contraction_end(s, len, pos, true)) return e;
  }
  const uint32_t word = letters_with_marks ? kLetter | kMark : kLetter;
  const CharFlags c0 = flags_at(s, len, pos);
  if (c0.flags & kLetter) return letters_end(s, len, pos + c0.length, word);
  if (c0.flags & kNumber) return number_run_end(s, len, pos, c0.length, max_run);
  // c0 is Other (marks included) or Space: a prefix unless it is CR or LF.
  if (!(c0.flags & kLineBreak)) {
    const size_t off = pos + c0.length;
    if (off < len) {
      const CharFlags c = flags_at(s, len, off);
      if (c.flags & word) return letters_end(s, len, off + c.length, word);
    }
  }
  const uint32_t not_other = letters_with_marks ? kBasicMask | kMark : kBasicMask;
  return other_or_space_end(s, len, pos, c0, not_other, false);
}

// The word of the case-aware patterns starting at p, or 0 when there is none.
// The pattern is U* L+ | U+ L* with U = Lu Lt Lm Lo M and L = Ll Lm Lo M under
// backtracking. Greedy U* stops at position a. When the character at a is in L
// the word runs on over L. Otherwise the backtracking engine gives back U
// characters until one that is also in L (Lm, Lo or a mark) can serve as the
// single L, so the word ends just after the last such character; a run of Lu
// and Lt alone is the second alternative's word.
inline size_t cased_word_end(Bytes s, size_t len, size_t p) {
  size_t i = p, last_both = 0;
  uint32_t stop_flags = 0, stop_len = 0;
  while (i < len) {
    const CharFlags c = flags_at(s, len, i);
    if (!(c.flags & kUpperRun)) {
      stop_flags = c.flags;
      stop_len = c.length;
      break;
    }
    i += c.length;
    if (c.flags & kLowerRun) last_both = i;
  }
  if (stop_flags & kLowerRun) return run_while(s, len, i + stop_len, kLowerRun);
  if (last_both) return last_both;
  return i > p ? i : 0;
}

// Case-aware words with an optional prefix character and, with contractions,
// an apostrophe suffix; then the same number, other and whitespace rules as
// above, other runs also taking '/' after them.
size_t cased_words(bool contractions, uint32_t max_run, Bytes s, size_t len, size_t pos) {
  const CharFlags c0 = flags_at(s, len, pos);
  size_t p1 = pos;
  if (!(c0.flags & (kLetter | kNumber | kMark | kLineBreak))) p1 = pos + c0.length;  // prefix
  if (p1 < len) {
    if (size_t h = cased_word_end(s, len, p1)) {
      if (contractions && h + 1 < len && s[h] == '\'') {
        if (size_t e = contraction_end(s, len, h, true)) return e;
      }
      return h;
    }
  }
  if (c0.flags & kNumber) return number_run_end(s, len, pos, c0.length, max_run);
  return other_or_space_end(s, len, pos, c0, kBasicMask, true);
}

}  // namespace

namespace splitter_detail {

const std::array<uint8_t, 0x10000> bmp_flags = [] {
  std::array<uint8_t, 0x10000> t{};
  for (uint32_t c = 0; c < 0x80; ++c) t[c] = ascii_flags[c];
  for (uint32_t c = 0x80; c < 0x10000; ++c) t[c] = static_cast<uint8_t>(classify_non_ascii(c));
  return t;
}();

}  // namespace splitter_detail

size_t next_piece_end_full(const PretokenizerKind& kind, const char* text, size_t len, size_t pos) {
  Bytes s = reinterpret_cast<Bytes>(text);
  switch (kind.variant) {
    case PunctPrefixWords:
      return punct_prefix_words(kind.option, kind.max_digit_run, s, len, pos);
    case CasedWords:
      return cased_words(kind.option, kind.max_digit_run, s, len, pos);
    default:
      return space_prefix_words(kind.option, s, len, pos);
  }
}

}  // namespace velkorin

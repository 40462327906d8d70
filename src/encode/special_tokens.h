// Special tokens registered by the package's wrapper, and the encoder that
// cuts a text at them and encodes the gaps with the ordinary pipeline.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "bpe/model.h"
#include "encode/encode.h"
#include "encode/special_matcher.h"

namespace velkorin {

// What the wrapper registered: entry i of the arrays belongs to pattern i
// of the matcher. Immutable once made; a registration replaces it whole.
struct SpecialTokenSet {
  std::shared_ptr<const SpecialMatcher> matcher;  // never null
  std::vector<uint32_t> ids;
  std::vector<uint8_t> lstrip;  // a match also absorbs ASCII whitespace before it
  std::vector<uint8_t> rstrip;  // ... and after it
  // How gaps get the metaspace prepend: 2 ("first") allows it only for a gap
  // at the start of the text; every other value lets the model decide.
  uint8_t fragment_prepend_scheme = 0;
};

inline constexpr uint8_t PREPEND_FIRST = 2;

// Replaces the model's registry with contents (none when empty) and their
// ids, lstrip and rstrip flags and scheme. Refused, leaving the registry as
// it was, when an array has fewer entries than contents, a content is
// empty, or the matcher cannot be built.
std::expected<void, std::string> register_special_tokens(TokenizerModel& model, std::span<const std::string> contents,
                                                         std::vector<uint32_t> ids, std::vector<uint8_t> lstrip,
                                                         std::vector<uint8_t> rstrip, uint8_t scheme);

// The whitespace lstrip and rstrip absorb: tab, LF, VT, FF, CR and space.
inline bool is_ascii_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Cuts text at the special tokens of set, leftmost-longest, in order:
// gap(from, to, prefix_allowed) for each stretch of ordinary text between
// them (less the whitespace a match's lstrip or rstrip absorbs),
// special(start, end, id) for each match. prefix_allowed says whether the
// stretch may take the metaspace prepend, as the set's scheme decides.
// Without a set, the whole text is one stretch.
template <class Gap, class Special>
void cut_at_special_tokens(const SpecialTokenSet* set, std::string_view text, Gap&& gap, Special&& special) {
  if (set == nullptr) {
    gap(0, text.size(), true);
    return;
  }
  const bool prefix_only_first = set->fragment_prepend_scheme == PREPEND_FIRST;
  const size_t n = text.size();
  size_t gap_start = 0;
  size_t search_from = 0;
  while (auto match = set->matcher->find(text, search_from)) {
    const uint32_t i = match->pattern;
    // The search goes on from the match itself, not from the whitespace its
    // rstrip takes: a pattern that begins with whitespace is still found there.
    search_from = match->end;
    size_t left = match->start;
    if (set->lstrip.at(i))
      while (left > gap_start && is_ascii_space(text[left - 1])) --left;
    size_t right = match->end;
    if (set->rstrip.at(i))
      while (right < n && is_ascii_space(text[right])) ++right;
    if (left > gap_start) gap(gap_start, left, gap_start == 0 || !prefix_only_first);
    special(match->start, match->end, set->ids.at(i));
    gap_start = right;
  }
  if (gap_start < n) gap(gap_start, n, gap_start == 0 || !prefix_only_first);
}

// The ids of text with every registered special token spliced in, written to
// out (cleared first). Without a registration, the ids of encode_text.
// Reads only the model and its registry; runs on any thread.
void encode_with_specials(const TokenizerModel& model, std::string_view text, EncodeScratch& scratch,
                          std::vector<uint32_t>& out);

}  // namespace velkorin

// The offset-tracking encode: the ids of a byte-level model together with the
// byte span of every token in the caller's text.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "bpe/model.h"
#include "bpe/offset_merge.h"
#include "encode/split_regex.h"
#include "pretok/pieces.h"

namespace velkorin {

// Everything one call needs; reusable from call to call on one thread.
struct OffsetScratch {
  std::vector<uint32_t> ids;     // the result: ids, and
  std::vector<TokenSpan> spans;  // their spans, parallel
  SpannedTokens piece;
  std::vector<TokenSpan> pieces;
  std::string normalized;
  RegexScratchPtr regex;
};

// Fills scratch.ids and scratch.spans (cleared first), or refuses with the
// message the caller raises: a model that is not byte-level, a text the
// model's normalizer would change, a merge table that is not monotonic.
std::expected<void, std::string> encode_with_offsets(const TokenizerModel& model, std::string_view text,
                                                     OffsetScratch& scratch);

// Appends the ids and spans of the piece text[start, end) to scratch.ids and
// scratch.spans.
void encode_piece_with_offsets(const TokenizerModel& model, std::string_view text, size_t start, size_t end,
                               OffsetScratch& scratch);

}  // namespace velkorin

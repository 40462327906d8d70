// Scan-and-merge that carries each token's byte span: the merger of the
// offset-tracking encode. Exact for monotonic merge tables only, where merging
// every occurrence of the lowest-ranked pair, pass by pass, gives the ids of
// the ordinary mergers.
#pragma once

#include <cstdint>
#include <vector>

#include "bpe/model.h"
#include "pretok/pieces.h"

namespace velkorin {

// One piece's tokens and their spans, parallel; reused from piece to piece.
struct SpannedTokens {
  std::vector<uint32_t> ids;
  std::vector<TokenSpan> spans;
  std::vector<uint64_t> ranks;  // per adjacent pair: (rank << 32) | merged id
};

// Merges tokens in place: each pass finds the lowest rank among the adjacent
// pairs and merges its every non-overlapping occurrence, leftmost first; a
// merged token's span runs from its left token's start to its right token's
// end. Stops when no pair has a rank or one token is left.
void merge_with_spans(const TokenizerModel& model, SpannedTokens& tokens);

}  // namespace velkorin

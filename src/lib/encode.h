// The ordinary encode pipeline: normalize, split, look up or merge each piece.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "bpe/merger.h"
#include "lib/split_regex.h"

namespace velkorin {

// Everything one encode needs besides the model; reusable between texts on
// one thread.
struct EncodeScratch {
  MergeScratch merge;
  std::vector<TokenSpan> pieces;
  std::vector<TokenSpan> pieces_scratch;
  std::string normalized;
  std::string metaspace;
  RegexScratchPtr regex;
};

// Appends the ids of text to scratch.merge.out_ids (cleared first). Never fails.
void encode_text(const TokenizerModel& model, std::string_view text, MergeMode mode,
                 bool prefix_allowed, EncodeScratch& scratch);

// Derives the tables encode_text needs beyond the loaded ones (the metaspace
// joins); called once on a complete model, after its merges and decode table.
// A model that was never prepared still encodes exactly, only its metaspace
// texts are then merged whole instead of piece by piece.
void prepare_for_encoding(TokenizerModel& model);

}  // namespace velkorin

// The general encode pipeline, for settings the fast paths of encode_text do
// not reproduce: every Metaspace setting, prefix spaces of a ByteLevel stage,
// split rules of every behavior, and character-level models (initial tokens
// are characters, unknown ones become the unknown token). It runs the stages
// in the order the tokenizer.json gives them, without the fast paths' tables.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "bpe/model.h"
#include "encode/encode.h"
#include "encode/split_regex.h"

namespace velkorin {

enum class InitialTokens : uint8_t {
  Bytes,         // byte-level: one token per byte
  ByteFallback,  // a character's token, else its byte tokens
  Characters,    // a character's token (with the model's prefix and suffix), else the unknown token
};

// A character's place in its piece decides which spelling of it is looked
// up: with a continuing-subword prefix and an end-of-word suffix, «c» alone
// is c+suffix, first c, inside prefix+c, last prefix+c+suffix.
enum CharPlace : uint8_t { Alone = 0, First = 1, Inside = 2, Last = 3 };

struct CharLevelVocab {
  std::array<CharTokenMap, 4> by_place;
  std::optional<uint32_t> unk;  // absent: an unknown character is dropped
  bool fuse_unk = false;        // a run of unknown characters is one unknown token
};

struct GeneralPipeline {
  // A Metaspace stage first: spaces become "▁", one is prepended (when the
  // text may take one and does not start with it), and pieces begin at each
  // marker when metaspace_split.
  bool metaspace = false;
  bool metaspace_prepend = false;
  bool metaspace_split = true;
  SplitRegexList rules;  // applied in order, each to the pieces of the one before
  InitialTokens initial = InitialTokens::Bytes;
  CharLevelVocab chars;
};

// Appends the ids of text (already normalized) to scratch.merge.out_ids.
void encode_general(const TokenizerModel& model, const GeneralPipeline& pipeline, std::string_view text,
                    MergeMode mode, bool prefix_allowed, EncodeScratch& scratch);

}  // namespace velkorin

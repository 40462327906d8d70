// Initial tokens for byte-fallback models: one token per character when the
// vocabulary spells it, otherwise one byte token per UTF-8 byte.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "bpe/merger.h"

namespace velkorin {

// The token a whole character enters merging as under byte fallback (the
// vocabulary's own entry for it), or none: its bytes' tokens then enter.
inline std::optional<uint32_t> character_token(const TokenizerModel& model, uint32_t cp) {
  if (cp < 0x80) {
    const int32_t t = model.ascii_token_table[cp];
    return t >= 0 ? std::optional<uint32_t>(static_cast<uint32_t>(t)) : std::nullopt;
  }
  const std::optional<uint32_t> own = model.char_token_map.find(cp);
  return own && static_cast<int32_t>(*own) >= 0 ? own : std::nullopt;
}

// marker_units, when given: per character, the token that the metaspace
// marker and that character merge into at the start of a piece, where they
// join before anything else can meet either (EncodeTables::marker_units); a
// piece that starts with the two enters merging with that token in their place.
void merge_with_byte_fallback(const TokenizerModel& model, std::string_view piece,
                              MergeScratch& scratch, MergeMode mode, const CharTokenMap* marker_units = nullptr);

}  // namespace velkorin

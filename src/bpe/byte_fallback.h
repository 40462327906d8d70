// Initial tokens for byte-fallback models: one token per character when the
// vocabulary spells it, otherwise one byte token per UTF-8 byte.
#pragma once

#include <string_view>

#include "bpe/merger.h"

namespace velkorin {

// marker_units, when given: per character, the token that the metaspace
// marker and that character merge into at the start of a piece, where they
// join before anything else can meet either (EncodeTables::marker_units); a
// piece that starts with the two enters merging with that token in their place.
void merge_with_byte_fallback(const TokenizerModel& model, std::string_view piece,
                              MergeScratch& scratch, MergeMode mode, const CharTokenMap* marker_units = nullptr);

}  // namespace velkorin

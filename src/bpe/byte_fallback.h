// Initial tokens for byte-fallback models: one token per character when the
// vocabulary spells it, otherwise one byte token per UTF-8 byte.
#pragma once

#include <string_view>

#include "bpe/merger.h"

namespace velkorin {

void merge_with_byte_fallback(const TokenizerModel& model, std::string_view piece,
                              MergeScratch& scratch, MergeMode mode);

}  // namespace velkorin

// CJK segmentation: digit groups, runs of ideographs and kana, then words.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "pretok/pieces.h"

namespace velkorin {

// Clears pieces and fills it with contiguous, non-empty spans covering the
// text. The list may be reused.
void cjk_segment(const char* text, size_t len, std::vector<TokenSpan>& pieces);

// The same pieces a block at a time: clears pieces and fills it with those
// from pos on, stopping once it holds block or more (one stretch of text may
// add many at once); returns where the next block starts, len at the end.
size_t cjk_segment_from(const char* text, size_t len, size_t pos, size_t block, std::vector<TokenSpan>& pieces);

}  // namespace velkorin

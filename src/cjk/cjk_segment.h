// CJK segmentation: digit groups, runs of ideographs and kana, then words.
#pragma once

#include <cstddef>
#include <vector>

#include "pretok/pieces.h"

namespace velkorin {

// Clears pieces and fills it with contiguous, non-empty spans covering the
// text. The list may be reused.
void cjk_segment(const char* text, size_t len, std::vector<TokenSpan>& pieces);

}  // namespace velkorin

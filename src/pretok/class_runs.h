// Splitters for the pre-tokenizers defined by character classes alone, in
// place of the regular expressions they stand for.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "pretok/pieces.h"

namespace velkorin {

enum class ClassRuns : uint8_t {
  None,             // not one of these: the pattern itself is searched
  WordsAndSymbols,  // Whitespace, [W]+|[^W\s]+ with W its word characters (is_word)
  WhiteSpace,       // WhitespaceSplit, [\s]+ with \s White_Space
};

// Appends to found the matches that the pattern of kind (not None) has in
// text[start, end), left to right: the maximal runs of word characters and
// of the other characters that are not white space, or the maximal runs of
// white space. The text is valid UTF-8.
void find_class_runs(ClassRuns kind, const char* text, size_t start, size_t end, std::vector<TokenSpan>& found);

}  // namespace velkorin

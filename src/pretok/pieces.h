// What a splitter produces and how the model names its splitter.
#pragma once

#include <cstddef>
#include <cstdint>

namespace velkorin {

// A byte range [start, end) of the text being split.
struct TokenSpan {
  size_t start;
  size_t end;
  friend bool operator==(const TokenSpan&, const TokenSpan&) = default;
};

enum PretokenizerVariant : uint8_t {
  SpacePrefixWords = 0,  // option: individual_digits
  PunctPrefixWords = 1,  // option: letters_with_marks
  CasedWords = 2,        // option: contractions
};

// The hand-written splitter choice; 8 bytes, passed by value on every call.
struct PretokenizerKind {
  uint8_t variant = SpacePrefixWords;
  bool option = false;
  uint32_t max_digit_run = 0;  // 0 = unlimited; always 0 for SpacePrefixWords
  friend bool operator==(const PretokenizerKind&, const PretokenizerKind&) = default;
};
static_assert(sizeof(PretokenizerKind) == 8);

}  // namespace velkorin

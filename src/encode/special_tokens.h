// Special tokens registered by the package's wrapper, and the encoder that
// cuts a text at them and encodes the gaps with the ordinary pipeline.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "bpe/model.h"
#include "encode/encode.h"
#include "encode/special_matcher.h"

namespace velkorin {

// What the wrapper registered: entry i of the arrays belongs to pattern i
// of the matcher. Immutable once made; a registration replaces it whole.
struct SpecialTokenSet {
  std::shared_ptr<const SpecialMatcher> matcher;  // never null
  std::vector<uint32_t> ids;
  std::vector<uint8_t> lstrip;  // a match also absorbs ASCII whitespace before it
  std::vector<uint8_t> rstrip;  // ... and after it
  // How gaps get the metaspace prepend: 2 ("first") allows it only for a gap
  // at the start of the text; every other value lets the model decide.
  uint8_t fragment_prepend_scheme = 0;
};

inline constexpr uint8_t PREPEND_FIRST = 2;

// Replaces the model's registry with contents (none when empty) and their
// ids, lstrip and rstrip flags and scheme. Refused, leaving the registry as
// it was, when an array has fewer entries than contents, a content is
// empty, or the matcher cannot be built.
std::expected<void, std::string> register_special_tokens(TokenizerModel& model, std::span<const std::string> contents,
                                                         std::vector<uint32_t> ids, std::vector<uint8_t> lstrip,
                                                         std::vector<uint8_t> rstrip, uint8_t scheme);

// The ids of text with every registered special token spliced in, written to
// out (cleared first). Without a registration, the ids of encode_text.
// Reads only the model and its registry; runs on any thread.
void encode_with_specials(const TokenizerModel& model, std::string_view text, EncodeScratch& scratch,
                          std::vector<uint32_t>& out);

}  // namespace velkorin

// Special tokens registered by the package's wrapper, and the encoder that
// cuts a text at them and encodes the gaps with the ordinary pipeline.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "bpe/model.h"
#include "encode/encode.h"

namespace velkorin {

// The ids of text with every registered special token spliced in, written to
// out (cleared first). Without a registration, the ids of encode_text.
// Reads only the model and its registry; runs on any thread.
void encode_with_specials(const TokenizerModel& model, std::string_view text, EncodeScratch& scratch,
                          std::vector<uint32_t>& out);

}  // namespace velkorin

// Unicode normalization with a quick check that lets normalized text through.
#pragma once

#include <string>
#include <string_view>

#include "bpe/model.h"

namespace velkorin {

// Returns text itself when it is already normal (quick check yes), otherwise
// the normalized text written into storage.
std::string_view normalize_text(NormalizationForm form, std::string_view text, std::string& storage);

// Writes the normal form of text into out, handing the normalizer pieces of
// about chunk_bytes that end at normalization boundaries (normalize_text
// uses 1 GiB pieces; tests use small ones). Throws only when the normalizer
// itself fails.
void normalize_into(NormalizationForm form, std::string_view text, std::string& out, size_t chunk_bytes);

}  // namespace velkorin

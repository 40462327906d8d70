// Unicode normalization with a quick check that lets normalized text through.
#pragma once

#include <string>
#include <string_view>

#include "bpe/model.h"

namespace velkorin {

// Returns text itself when it is already normal (quick check yes), otherwise
// the normalized text written into storage.
std::string_view normalize_text(NormalizationForm form, std::string_view text, std::string& storage);

}  // namespace velkorin

// tokenizer.json -> TokenizerModel, or the refusal message.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "bpe/model.h"

namespace velkorin {

std::expected<TokenizerModel, std::string> load_tokenizer_json(std::string_view path);

}  // namespace velkorin

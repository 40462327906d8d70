// tokenizer.json -> TokenizerModel, or the refusal message.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "bpe/model.h"

namespace velkorin {

// Largest token id a file may use. Ids are unsigned 32-bit, but the initial-token
// tables hold them as signed 32-bit values whose top bit means "no token", so
// an id from 2^31 on could not be stored there; larger ids are refused.
inline constexpr uint64_t MAX_TOKEN_ID = 0x7FFFFFFFu;

std::expected<TokenizerModel, std::string> load_tokenizer_json(std::string_view path);

// The load after the file has been read: contents are the file's bytes,
// source_path is what the model records and messages name. max_token_id lowers
// the id limit (the fuzz targets keep tables small with it).
std::expected<TokenizerModel, std::string> load_tokenizer_json_text(std::string contents,
                                                                   std::string_view source_path,
                                                                   uint64_t max_token_id = MAX_TOKEN_ID);

}  // namespace velkorin

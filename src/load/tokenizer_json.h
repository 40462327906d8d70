// tokenizer.json -> TokenizerModel, or the refusal message.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "bpe/model.h"

namespace velkorin {

// Largest token id a file may use. Every id below the largest one costs some
// 40 bytes of tables, whether or not anything names it, so a file of a few
// bytes naming id 2^31 - 1 would ask for tens of gigabytes. The limit is 64
// times the largest published vocabularies (about 2^18 ids) and costs under
// 1 GB at worst; it also keeps ids clear of the top bit, which the
// initial-token tables use to mean "no token".
inline constexpr uint64_t MAX_TOKEN_ID = (uint64_t{1} << 24) - 1;

std::expected<TokenizerModel, std::string> load_tokenizer_json(std::string_view path);

// The load after the file has been read: contents are the file's bytes,
// source_path is what the model records and messages name. max_token_id lowers
// the id limit (the fuzz targets keep tables small with it).
std::expected<TokenizerModel, std::string> load_tokenizer_json_text(std::string contents,
                                                                   std::string_view source_path,
                                                                   uint64_t max_token_id = MAX_TOKEN_ID);

}  // namespace velkorin

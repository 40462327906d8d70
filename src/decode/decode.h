// Ids back into bytes; the str is built at the Python boundary.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "bpe/model.h"

namespace velkorin {

// Concatenated bytes of the ids; ids at or above n_vocab contribute nothing.
std::string gather_bytes(const TokenizerModel& model, std::span<const uint32_t> ids);

// The bytes decode turns into a str: the gathered bytes of the ids with every
// edit of the model's decoder applied. decode, decode_array and decode_batch
// all go through it.
std::string decode_ids(const TokenizerModel& model, std::span<const uint32_t> ids);

// Drops one leading space when the model's decoder strips one.
void apply_leading_space_edit(const TokenizerModel& model, std::string& bytes);

}  // namespace velkorin

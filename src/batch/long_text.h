// One long text on the pool: cut into chunks that workers encode side by side.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "encode/encode.h"

namespace velkorin {

// Texts from this size on are cut, into chunks of about CHUNK_BYTES.
inline constexpr size_t CHUNKED_FROM = size_t{1} << 20;
inline constexpr size_t CHUNK_BYTES = size_t{256} << 10;

// The ids encode_text gives for text (MergeMode::Auto, a prefix allowed),
// in out, encoded in chunks on the pool of num_threads (as run_batch picks
// it). False, with out untouched, when the model's pieces cannot be found
// chunk by chunk, the text is short, the pool has one thread, or the
// chunks did not meet at piece boundaries; the caller then encodes the text
// as usual. scratch is the calling thread's; each worker takes its own from
// scratch_of_thread(). Runs no Python code.
bool encode_long_text(const TokenizerModel& model, std::string_view text, size_t num_threads,
                      EncodeScratch& scratch, EncodeScratch& (*scratch_of_thread)(), std::vector<uint32_t>& out);

}  // namespace velkorin

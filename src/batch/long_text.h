// One long text on the pool: cut into chunks that workers encode side by side.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "encode/encode.h"
#include "encode/spans.h"

namespace velkorin {

// Texts from this size on are cut, into chunks of about CHUNK_BYTES.
inline constexpr size_t CHUNKED_FROM = size_t{1} << 20;
inline constexpr size_t CHUNK_BYTES = size_t{256} << 10;

// Whether texts of CHUNKED_FROM bytes and more are encoded in chunks for
// model on the pool of num_threads (as run_batch picks it).
bool chunks_on_pool(const TokenizerModel& model, size_t num_threads);

// The ids encode_text gives for text (MergeMode::Auto), in out, encoded in
// chunks on the pool of num_threads. False, with out untouched, when
// chunks_on_pool says no, the text is short, or the chunks did not meet at
// piece boundaries; the caller then encodes the text as usual. scratch is
// the calling thread's; each worker takes its own from scratch_of_thread().
// Runs no Python code.
bool encode_long_text(const TokenizerModel& model, std::string_view text, bool prefix_allowed, size_t num_threads,
                      EncodeScratch& scratch, EncodeScratch& (*scratch_of_thread)(), std::vector<uint32_t>& out);

// The ids encode_with_specials gives for text, in out: each stretch between
// special tokens as encode_long_text encodes it where it can, on the calling
// thread's scratch otherwise.
void encode_long_text_with_specials(const TokenizerModel& model, std::string_view text, size_t num_threads,
                                    EncodeScratch& scratch, EncodeScratch& (*scratch_of_thread)(),
                                    std::vector<uint32_t>& out);

// Where a worker finds its own scratches for the span-carrying encode.
struct ThreadScratches {
  EncodeScratch& (*encode)();
  SpanScratch& (*spans)();
};

// The ids and byte spans encode_with_spans gives for text (or, when special,
// encode_special_with_spans), in out (cleared first): each stretch of
// CHUNKED_FROM bytes or more in chunks on the pool where the model allows it
// and, for the models cut at piece boundaries, the pipeline leaves the text
// as it is; every other stretch here, on scratch and out. out must not be a
// scratch that of_thread hands to a worker.
void long_text_with_spans(const TokenizerModel& model, std::string_view text, bool special, size_t num_threads,
                          EncodeScratch& scratch, const ThreadScratches& of_thread, SpanScratch& out);

}  // namespace velkorin

// One long text on the pool: cut into parts that workers encode side by side.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "encode/encode.h"
#include "encode/spans.h"

namespace velkorin {

// Texts from this size on are cut; a stretch between special tokens from
// this size on is cut into chunks of about CHUNK_BYTES.
inline constexpr size_t CHUNKED_FROM = size_t{1} << 20;
inline constexpr size_t CHUNK_BYTES = size_t{256} << 10;

// Whether texts of CHUNKED_FROM bytes and more are cut for model on the pool
// of num_threads (as run_batch picks it). Asking starts the pool.
bool chunks_on_pool(const TokenizerModel& model, size_t num_threads);

// Where a worker finds its own scratches.
struct ThreadScratches {
  EncodeScratch& (*encode)();
  SpanScratch& (*spans)();  // for the span-carrying encode only
  // Called on a worker's scratch after it encoded a stretch of
  // CHUNKED_FROM bytes or more whole, to give back what its buffers grew to.
  void (*release)(EncodeScratch&);
};

// The ids encode_text gives for text (MergeMode::Auto, a prefix allowed),
// or with special (and the model's registered special tokens) those of
// encode_with_specials, into ids, encoded on the pool: the text is cut into
// its special tokens, its stretches between them, and the chunks of its long
// stretches (chunk_rule), and workers take the parts in turn. False, with ids
// untouched, when the text is short, the model is not cut, the text makes
// fewer than two parts, or a chunk did not end on its cut; the caller then
// encodes the text as usual. Runs no Python code.
bool encode_long_text(const TokenizerModel& model, std::string_view text, bool special, size_t num_threads,
                      const ThreadScratches& of_thread, std::vector<uint32_t>& ids);

// The same for encode_with_spans (or encode_special_with_spans): ids and
// their byte spans. A long stretch of a model cut at piece boundaries is cut
// only where the pipeline leaves its bytes as they are, so that its tokens
// spell them.
bool encode_long_text_with_spans(const TokenizerModel& model, std::string_view text, bool special,
                                 size_t num_threads, const ThreadScratches& of_thread, std::vector<uint32_t>& ids,
                                 std::vector<TokenSpan>& spans);

}  // namespace velkorin

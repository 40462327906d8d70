#include "batch/long_text.h"

#include <algorithm>

#include "batch/run_batch.h"
#include "encode/normalize.h"
#include "encode/special_tokens.h"

namespace velkorin {

bool chunks_on_pool(const TokenizerModel& model, size_t num_threads) {
  return chunk_rule(model) != ChunkRule::None && batch_threads(2, num_threads, SequentialWhen::OneThread) > 1;
}

bool encode_long_text(const TokenizerModel& model, std::string_view text, bool prefix_allowed, size_t num_threads,
                      EncodeScratch& scratch, EncodeScratch& (*scratch_of_thread)(), std::vector<uint32_t>& out) {
  if (text.size() < CHUNKED_FROM || !chunks_on_pool(model, num_threads)) return false;
  const ChunkRule rule = chunk_rule(model);
  const std::string_view t =
      rule == ChunkRule::AtPieceBoundaries ? normalize_for_model(model, text, scratch.normalized, prefix_allowed) : text;
  const std::vector<size_t> cuts = chunk_cuts(t, std::max<size_t>(2, t.size() / CHUNK_BYTES), rule);
  const size_t n = cuts.size() - 1;
  if (n < 2) return false;
  std::vector<std::vector<uint32_t>> ids(n);
  std::vector<uint8_t> met(n, 0);
  // An input of 4096 bytes per chunk makes each chunk a piece of its own.
  run_batch(n, n * 4096, num_threads, SequentialWhen::OneThread, [&](BatchRange range) {
    EncodeScratch& own = scratch_of_thread();
    for (size_t i = range.begin; i < range.end; ++i) {
      if (rule == ChunkRule::AtPieceBoundaries) {
        met[i] = encode_chunk(model, t, cuts[i], cuts[i + 1], own) == cuts[i + 1];
      } else {
        encode_text(model, t.substr(cuts[i], cuts[i + 1] - cuts[i]), MergeMode::Auto, prefix_allowed && i == 0, own);
        met[i] = 1;
      }
      ids[i].assign(own.merge.out_ids.begin(), own.merge.out_ids.end());
    }
  });
  if (!std::all_of(met.begin(), met.end(), [](uint8_t m) { return m != 0; })) return false;
  size_t total = 0;
  for (const std::vector<uint32_t>& chunk : ids) total += chunk.size();
  out.clear();
  out.reserve(total);
  for (const std::vector<uint32_t>& chunk : ids) out.insert(out.end(), chunk.begin(), chunk.end());
  return true;
}

void encode_long_text_with_specials(const TokenizerModel& model, std::string_view text, size_t num_threads,
                                    EncodeScratch& scratch, EncodeScratch& (*scratch_of_thread)(),
                                    std::vector<uint32_t>& out) {
  out.clear();
  std::vector<uint32_t> stretch;
  cut_at_special_tokens(
      model.special_tokens.get(), text,
      [&](size_t from, size_t to, bool prefix_allowed) {
        const std::string_view part = text.substr(from, to - from);
        if (encode_long_text(model, part, prefix_allowed, num_threads, scratch, scratch_of_thread, stretch)) {
          out.insert(out.end(), stretch.begin(), stretch.end());
        } else {
          encode_text(model, part, MergeMode::Auto, prefix_allowed, scratch);
          out.insert(out.end(), scratch.merge.out_ids.begin(), scratch.merge.out_ids.end());
        }
      },
      [&](size_t, size_t, uint32_t id) { out.push_back(id); });
}

}  // namespace velkorin

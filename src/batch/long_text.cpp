#include "batch/long_text.h"

#include <algorithm>

#include "batch/run_batch.h"
#include "encode/normalize.h"

namespace velkorin {

bool encode_long_text(const TokenizerModel& model, std::string_view text, size_t num_threads,
                      EncodeScratch& scratch, EncodeScratch& (*scratch_of_thread)(), std::vector<uint32_t>& out) {
  if (text.size() < CHUNKED_FROM || !encodes_in_chunks(model)) return false;
  const size_t threads = batch_threads(2, num_threads, SequentialWhen::OneThread);
  if (threads < 2) return false;
  const std::string_view t = normalize_for_model(model, text, scratch.normalized, true);
  const std::vector<size_t> cuts = chunk_cuts(t, std::max<size_t>(2, t.size() / CHUNK_BYTES));
  const size_t n = cuts.size() - 1;
  if (n < 2) return false;
  std::vector<std::vector<uint32_t>> ids(n);
  std::vector<uint8_t> met(n, 0);
  // An input of 4096 bytes per chunk makes each chunk a piece of its own.
  run_batch(n, n * 4096, num_threads, SequentialWhen::OneThread, [&](BatchRange range) {
    EncodeScratch& own = scratch_of_thread();
    for (size_t i = range.begin; i < range.end; ++i) {
      met[i] = encode_chunk(model, t, cuts[i], cuts[i + 1], own) == cuts[i + 1];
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

}  // namespace velkorin

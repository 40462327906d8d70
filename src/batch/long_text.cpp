#include "batch/long_text.h"

#include <algorithm>

#include "batch/run_batch.h"
#include "encode/normalize.h"
#include "encode/special_tokens.h"

namespace velkorin {

namespace {

// The cuts of a long text, or none when it gives fewer than two chunks.
std::vector<size_t> cuts_of(std::string_view t, ChunkRule rule) {
  std::vector<size_t> cuts = chunk_cuts(t, std::max<size_t>(2, t.size() / CHUNK_BYTES), rule);
  if (cuts.size() < 3) cuts.clear();
  return cuts;
}

// Runs chunk(i) for every chunk i < n on the pool; whether every one met its
// cut (chunk(i) says).
template <class Chunk>
bool run_chunks(size_t n, size_t num_threads, Chunk chunk) {
  std::vector<uint8_t> met(n, 0);
  // An input of 4096 bytes per chunk makes each chunk a piece of its own.
  run_batch(n, n * 4096, num_threads, SequentialWhen::OneThread, [&](BatchRange range) {
    for (size_t i = range.begin; i < range.end; ++i) met[i] = chunk(i);
  });
  return std::all_of(met.begin(), met.end(), [](uint8_t m) { return m != 0; });
}

template <class T>
void append_all(const std::vector<std::vector<T>>& parts, std::vector<T>& out) {
  size_t total = out.size();
  for (const std::vector<T>& part : parts) total += part.size();
  out.reserve(total);
  for (const std::vector<T>& part : parts) out.insert(out.end(), part.begin(), part.end());
}

}  // namespace

bool chunks_on_pool(const TokenizerModel& model, size_t num_threads) {
  return chunk_rule(model) != ChunkRule::None && batch_threads(2, num_threads, SequentialWhen::OneThread) > 1;
}

bool encode_long_text(const TokenizerModel& model, std::string_view text, bool prefix_allowed, size_t num_threads,
                      EncodeScratch& scratch, EncodeScratch& (*scratch_of_thread)(), std::vector<uint32_t>& out) {
  if (text.size() < CHUNKED_FROM || !chunks_on_pool(model, num_threads)) return false;
  const ChunkRule rule = chunk_rule(model);
  const std::string_view t =
      rule == ChunkRule::AtPieceBoundaries ? normalize_for_model(model, text, scratch.normalized, prefix_allowed) : text;
  const std::vector<size_t> cuts = cuts_of(t, rule);
  if (cuts.empty()) return false;
  std::vector<std::vector<uint32_t>> ids(cuts.size() - 1);
  const bool met = run_chunks(ids.size(), num_threads, [&](size_t i) {
    EncodeScratch& own = scratch_of_thread();
    bool meets = true;
    if (rule == ChunkRule::AtPieceBoundaries)
      meets = encode_chunk(model, t, cuts[i], cuts[i + 1], own) == cuts[i + 1];
    else
      encode_text(model, t.substr(cuts[i], cuts[i + 1] - cuts[i]), MergeMode::Auto, prefix_allowed && i == 0, own);
    ids[i].assign(own.merge.out_ids.begin(), own.merge.out_ids.end());
    return meets;
  });
  if (!met) return false;
  out.clear();
  append_all(ids, out);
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

namespace {

bool append_long_text_with_spans(const TokenizerModel& model, std::string_view text, size_t base,
                                 bool prefix_allowed, size_t num_threads, EncodeScratch& scratch,
                                 const ThreadScratches& of_thread, std::vector<uint32_t>& ids,
                                 std::vector<TokenSpan>& spans) {
  if (text.size() < CHUNKED_FROM || !chunks_on_pool(model, num_threads)) return false;
  const ChunkRule rule = chunk_rule(model);
  if (rule == ChunkRule::AtPieceBoundaries) {
    // The tokens spell the caller's bytes only where the pipeline leaves them
    // as they are; otherwise the spans need the alignment of the whole text.
    const std::string_view t = normalize_for_model(model, text, scratch.normalized, prefix_allowed);
    if (t.data() != text.data() || t.size() != text.size()) return false;
  }
  const std::vector<size_t> cuts = cuts_of(text, rule);
  if (cuts.empty()) return false;
  std::vector<std::vector<uint32_t>> chunk_ids(cuts.size() - 1);
  std::vector<std::vector<TokenSpan>> chunk_spans(cuts.size() - 1);
  const bool met = run_chunks(chunk_ids.size(), num_threads, [&](size_t i) {
    EncodeScratch& own = of_thread.encode();
    if (rule == ChunkRule::AtPieceBoundaries) {
      if (encode_chunk(model, text, cuts[i], cuts[i + 1], own) != cuts[i + 1]) return false;
      chunk_ids[i].assign(own.merge.out_ids.begin(), own.merge.out_ids.end());
      append_chunk_spans(model, text, cuts[i], cuts[i + 1], chunk_ids[i], chunk_spans[i]);
    } else {
      SpanScratch& own_spans = of_thread.spans();
      own_spans.ids.clear();
      own_spans.spans.clear();
      append_with_spans(model, text.substr(cuts[i], cuts[i + 1] - cuts[i]), cuts[i], prefix_allowed && i == 0, own,
                        own_spans);
      chunk_ids[i] = own_spans.ids;
      chunk_spans[i] = own_spans.spans;
    }
    return true;
  });
  if (!met) return false;
  const size_t first = spans.size();
  append_all(chunk_ids, ids);
  append_all(chunk_spans, spans);
  if (base != 0)
    for (size_t i = first; i < spans.size(); ++i) spans[i] = {base + spans[i].start, base + spans[i].end};
  return true;
}

}  // namespace

void long_text_with_spans(const TokenizerModel& model, std::string_view text, bool special, size_t num_threads,
                          EncodeScratch& scratch, const ThreadScratches& of_thread, SpanScratch& out) {
  out.ids.clear();
  out.spans.clear();
  auto stretch = [&](size_t from, size_t to, bool prefix_allowed) {
    const std::string_view part = text.substr(from, to - from);
    if (!append_long_text_with_spans(model, part, from, prefix_allowed, num_threads, scratch, of_thread, out.ids,
                                     out.spans))
      append_with_spans(model, part, from, prefix_allowed, scratch, out);
  };
  if (!special) {
    stretch(0, text.size(), true);
    return;
  }
  cut_at_special_tokens(model.special_tokens.get(), text, stretch, [&](size_t start, size_t end, uint32_t id) {
    out.ids.push_back(id);
    out.spans.push_back({start, end});
  });
}

}  // namespace velkorin

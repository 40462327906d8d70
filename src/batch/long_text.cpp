#include "batch/long_text.h"

#include <algorithm>
#include <deque>
#include <string>

#include "batch/run_batch.h"
#include "encode/normalize.h"
#include "encode/special_tokens.h"

namespace velkorin {

namespace {

// One part of a long text: a special token, a stretch encoded whole, or a
// chunk [from, to) of a long stretch (its text as it is merged, at base in
// the caller's text).
struct Part {
  enum Kind : uint8_t { Special, Whole, Chunk };
  Kind kind;
  bool prefix_allowed;  // Whole; Chunk: of the stretch
  bool first;           // Chunk: the stretch's first
  uint32_t id;          // Special
  size_t from, to;      // Special and Whole: in the text; Chunk: in the stretch
  std::string_view stretch;
  size_t base;
};

struct Parts {
  std::vector<Part> parts;
  std::deque<std::string> normalized;  // stretches the pipeline changed, for the parts' views
};

// Adds the parts of the stretch text[from, to).
void add_stretch(const TokenizerModel& model, ChunkRule rule, std::string_view text, size_t from, size_t to,
                 bool prefix_allowed, bool with_spans, Parts& out) {
  const std::string_view part = text.substr(from, to - from);
  if (part.size() >= CHUNKED_FROM && rule != ChunkRule::None) {
    std::string_view t = part;
    bool cut = true;
    if (rule == ChunkRule::AtPieceBoundaries) {
      std::string storage;
      t = normalize_for_model(model, part, storage, prefix_allowed);
      if (t.data() != part.data() || t.size() != part.size()) {
        // Spans need the alignment of the whole stretch to the caller's text.
        cut = !with_spans;
        if (cut) t = out.normalized.emplace_back(t);
      }
    }
    if (cut) {
      const std::vector<size_t> cuts = chunk_cuts(t, std::max<size_t>(2, t.size() / CHUNK_BYTES), rule);
      if (cuts.size() >= 3) {
        for (size_t i = 0; i + 1 < cuts.size(); ++i)
          out.parts.push_back({Part::Chunk, prefix_allowed, i == 0, 0, cuts[i], cuts[i + 1], t, from});
        return;
      }
    }
  }
  out.parts.push_back({Part::Whole, prefix_allowed, false, 0, from, to, {}, 0});
}

Parts parts_of(const TokenizerModel& model, ChunkRule rule, std::string_view text, bool special, bool with_spans) {
  Parts out;
  if (!special) {
    add_stretch(model, rule, text, 0, text.size(), true, with_spans, out);
    return out;
  }
  cut_at_special_tokens(
      model.special_tokens.get(), text,
      [&](size_t from, size_t to, bool prefix_allowed) {
        add_stretch(model, rule, text, from, to, prefix_allowed, with_spans, out);
      },
      [&](size_t from, size_t to, uint32_t id) { out.parts.push_back({Part::Special, false, false, id, from, to, {}, 0}); });
  return out;
}

// What the parts of one range of them give, in order.
struct RangeResult {
  std::vector<uint32_t> ids;
  std::vector<TokenSpan> spans;
};

// Encodes every part on the pool, encode(part, result) appending each part's
// ids (and spans) to its range's result and saying whether a chunk ended on
// its cut; the results of the ranges in order into ids (and spans) when every
// part did, which it returns; otherwise ids and spans are left as they were.
template <class Encode>
bool run_parts(const std::vector<Part>& parts, size_t text_bytes, size_t num_threads, Encode encode,
               std::vector<uint32_t>& ids, std::vector<TokenSpan>* spans) {
  std::vector<RangeResult> results(parts.size());  // at the index where each range begins
  std::vector<uint8_t> met(parts.size(), 0);
  run_batch(parts.size(), text_bytes, num_threads, SequentialWhen::OneThread, [&](BatchRange range) {
    RangeResult& r = results[range.begin];
    for (size_t i = range.begin; i < range.end; ++i) met[i] = encode(parts[i], r);
  });
  if (!std::all_of(met.begin(), met.end(), [](uint8_t m) { return m != 0; })) return false;
  size_t n = 0;
  for (const RangeResult& r : results) n += r.ids.size();
  ids.clear();
  ids.reserve(n);
  for (const RangeResult& r : results) ids.insert(ids.end(), r.ids.begin(), r.ids.end());
  if (spans) {
    spans->clear();
    spans->reserve(n);
    for (const RangeResult& r : results) spans->insert(spans->end(), r.spans.begin(), r.spans.end());
  }
  return true;
}

}  // namespace

bool chunks_on_pool(const TokenizerModel& model, size_t num_threads) {
  return chunk_rule(model) != ChunkRule::None && batch_threads(2, num_threads, SequentialWhen::OneThread) > 1;
}

bool encode_long_text(const TokenizerModel& model, std::string_view text, bool special, size_t num_threads,
                      const ThreadScratches& of_thread, std::vector<uint32_t>& ids) {
  if (text.size() < CHUNKED_FROM || !chunks_on_pool(model, num_threads)) return false;
  const ChunkRule rule = chunk_rule(model);
  const Parts p = parts_of(model, rule, text, special, false);
  if (p.parts.size() < 2) return false;
  auto encode = [&](const Part& part, RangeResult& r) {
    if (part.kind == Part::Special) {
      r.ids.push_back(part.id);
      return true;
    }
    EncodeScratch& own = of_thread.encode();
    bool meets = true;
    if (part.kind == Part::Whole)
      encode_text(model, text.substr(part.from, part.to - part.from), MergeMode::Auto, part.prefix_allowed, own);
    else if (rule == ChunkRule::AtPieceBoundaries)
      meets = encode_chunk(model, part.stretch, part.from, part.to, own) == part.to;
    else
      encode_text(model, part.stretch.substr(part.from, part.to - part.from), MergeMode::Auto,
                  part.prefix_allowed && part.first, own);
    r.ids.insert(r.ids.end(), own.merge.out_ids.begin(), own.merge.out_ids.end());
    if (part.kind == Part::Whole && part.to - part.from >= CHUNKED_FROM) of_thread.release(own);
    return meets;
  };
  return run_parts(p.parts, text.size(), num_threads, encode, ids, nullptr);
}

bool encode_long_text_with_spans(const TokenizerModel& model, std::string_view text, bool special,
                                 size_t num_threads, const ThreadScratches& of_thread, std::vector<uint32_t>& ids,
                                 std::vector<TokenSpan>& spans) {
  if (text.size() < CHUNKED_FROM || !chunks_on_pool(model, num_threads)) return false;
  const ChunkRule rule = chunk_rule(model);
  const Parts p = parts_of(model, rule, text, special, true);
  if (p.parts.size() < 2) return false;
  auto encode = [&](const Part& part, RangeResult& r) {
    if (part.kind == Part::Special) {
      r.ids.push_back(part.id);
      r.spans.push_back({part.from, part.to});
      return true;
    }
    EncodeScratch& own = of_thread.encode();
    if (part.kind == Part::Chunk && rule == ChunkRule::AtPieceBoundaries) {
      if (encode_chunk(model, part.stretch, part.from, part.to, own) != part.to) return false;
      const size_t first = r.spans.size();
      r.ids.insert(r.ids.end(), own.merge.out_ids.begin(), own.merge.out_ids.end());
      append_chunk_spans(model, part.stretch, part.from, part.to, own.merge.out_ids, r.spans);
      for (size_t k = first; k < r.spans.size(); ++k) r.spans[k] = {part.base + r.spans[k].start, part.base + r.spans[k].end};
      return true;
    }
    SpanScratch& own_spans = of_thread.spans();
    own_spans.ids.clear();
    own_spans.spans.clear();
    if (part.kind == Part::Whole)
      append_with_spans(model, text.substr(part.from, part.to - part.from), part.from, part.prefix_allowed, own,
                        own_spans);
    else
      append_with_spans(model, part.stretch.substr(part.from, part.to - part.from), part.base + part.from,
                        part.prefix_allowed && part.first, own, own_spans);
    r.ids.insert(r.ids.end(), own_spans.ids.begin(), own_spans.ids.end());
    r.spans.insert(r.spans.end(), own_spans.spans.begin(), own_spans.spans.end());
    if (part.kind == Part::Whole && part.to - part.from >= CHUNKED_FROM) {
      of_thread.release(own);
      own_spans = SpanScratch{};
    }
    return true;
  };
  return run_parts(p.parts, text.size(), num_threads, encode, ids, &spans);
}

}  // namespace velkorin

#include "bpe/offset_merge.h"

#include <algorithm>

namespace velkorin {

void merge_with_spans(const TokenizerModel& model, SpannedTokens& tokens) {
  std::vector<uint32_t>& ids = tokens.ids;
  std::vector<TokenSpan>& spans = tokens.spans;
  std::vector<uint64_t>& ranks = tokens.ranks;
  while (ids.size() >= 2) {
    const size_t n = ids.size();
    ranks.resize(n - 1);
    uint64_t lowest = ~uint64_t{0};
    for (size_t i = 0; i + 1 < n; ++i) {
      const MergeLookup m = model.merge_table.lookup_pair(ids[i], ids[i + 1]);
      ranks[i] = (uint64_t{m.rank} << 32) | m.merged;
      lowest = std::min(lowest, ranks[i]);
    }
    const uint32_t w = static_cast<uint32_t>(lowest >> 32);
    if (w == NO_RANK) return;
    // In place: the write position never passes the read position.
    size_t out = 0;
    for (size_t j = 0; j < n;) {
      if (j + 1 < n && static_cast<uint32_t>(ranks[j] >> 32) == w) {
        ids[out] = static_cast<uint32_t>(ranks[j]);
        spans[out] = {spans[j].start, spans[j + 1].end};
        j += 2;
      } else {
        ids[out] = ids[j];
        spans[out] = spans[j];
        j += 1;
      }
      ++out;
    }
    ids.resize(out);
    spans.resize(out);
  }
}

}  // namespace velkorin

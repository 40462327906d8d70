// The derived merge structures: the pair table, the three stream tables and
// the monotonic flag, all from merge_list and n_vocab in linear time (plus one
// binary search per merge).
#include <algorithm>
#include <cstdint>
#include <limits>
#include <vector>

#include "bpe/model.h"

namespace velkorin {

namespace {

// For every id below n_vocab, the ranks whose left element is that id, in
// increasing order, as one array cut by offsets (offsets[t] .. offsets[t+1]).
struct RanksByLeft {
  std::vector<uint32_t> offsets;
  std::vector<uint32_t> ranks;
};

RanksByLeft ranks_by_left(const std::vector<Merge>& merges, uint64_t n_vocab) {
  RanksByLeft by;
  by.offsets.assign(n_vocab + 1, 0);
  for (const Merge& m : merges)
    if (m.left < n_vocab) ++by.offsets[m.left + 1];
  for (uint64_t t = 0; t < n_vocab; ++t) by.offsets[t + 1] += by.offsets[t];
  by.ranks.resize(by.offsets[n_vocab]);
  // One pass in rank order appends to each list, so every list is sorted.
  std::vector<uint32_t> fill(by.offsets.begin(), by.offsets.end() - 1);
  for (size_t r = 0; r < merges.size(); ++r) {
    const uint32_t left = merges[r].left;
    if (left < n_vocab) by.ranks[fill[left]++] = static_cast<uint32_t>(r);
  }
  return by;
}

// A merged token may only be used by merges ranked above every merge that
// produces it; ids no merge produces impose nothing.
bool merges_are_monotonic(const std::vector<Merge>& merges, uint64_t n_vocab) {
  std::vector<int64_t> highest_producing(n_vocab, -1);
  std::vector<int64_t> lowest_using(n_vocab, std::numeric_limits<int64_t>::max());
  for (size_t r = 0; r < merges.size(); ++r) {
    const Merge& m = merges[r];
    const int64_t rank = static_cast<int64_t>(r);
    if (m.merged < n_vocab) highest_producing[m.merged] = std::max(highest_producing[m.merged], rank);
    if (m.left < n_vocab) lowest_using[m.left] = std::min(lowest_using[m.left], rank);
    if (m.right < n_vocab) lowest_using[m.right] = std::min(lowest_using[m.right], rank);
  }
  for (uint64_t t = 0; t < n_vocab; ++t)
    if (highest_producing[t] >= 0 && lowest_using[t] <= highest_producing[t]) return false;
  return true;
}

}  // namespace

void build_merge_structures(TokenizerModel& model) {
  const std::vector<Merge>& merges = model.merge_list;
  const uint64_t n_vocab = model.n_vocab;

  model.merge_table = build_merge_table(merges);

  const RanksByLeft by = ranks_by_left(merges, n_vocab);

  model.first_left.assign(n_vocab, NO_RANK);
  model.next_same_left.assign(merges.size(), NO_RANK);
  model.first_left_after.assign(merges.size(), NO_RANK);
  for (uint64_t t = 0; t < n_vocab; ++t) {
    const uint32_t begin = by.offsets[t], end = by.offsets[t + 1];
    if (begin == end) continue;
    model.first_left[t] = by.ranks[begin];
    for (uint32_t i = begin; i + 1 < end; ++i) model.next_same_left[by.ranks[i]] = by.ranks[i + 1];
  }
  for (size_t m = 0; m < merges.size(); ++m) {
    const uint32_t u = merges[m].merged;
    if (u >= n_vocab) continue;
    const uint32_t* begin = by.ranks.data() + by.offsets[u];
    const uint32_t* end = by.ranks.data() + by.offsets[u + 1];
    const uint32_t* after = std::upper_bound(begin, end, static_cast<uint32_t>(m));
    if (after != end) model.first_left_after[m] = *after;
  }

  model.merged_offset = NO_RANK;
  if (!merges.empty() && merges[0].merged <= NO_RANK - merges.size()) {
    const uint32_t offset = merges[0].merged;
    bool same = true;
    for (size_t m = 0; m < merges.size() && same; ++m) same = merges[m].merged == m + offset;
    if (same) model.merged_offset = offset;
  }
  model.monotonic_merges = merges_are_monotonic(merges, n_vocab);
  model.stream_leads = model.monotonic_merges ? build_stream_leads(merges, n_vocab) : StreamLeads{};
}

}  // namespace velkorin

// The pair table: one 16-byte slot per merge in a power-of-two array that is
// at most a third full, filled in rank order.
#include "bpe/merge_table.h"

#include <algorithm>

namespace velkorin {

MergeTable build_merge_table(std::span<const Merge> merges) {
  uint64_t capacity = 16;
  while (capacity < 3 * static_cast<uint64_t>(merges.size())) capacity *= 2;

  MergeTable table;
  table.slots.assign(capacity, MergeSlot{0, 0, 0});
  table.mask = capacity - 1;
  MergeSlot* slots = table.slots.data();
  for (size_t rank = 0; rank < merges.size(); ++rank) {
    const Merge& m = merges[rank];
    const uint64_t key = pair_key(m.left, m.right);
    uint64_t i = fmix64(key) & table.mask;
    // No duplicate check: a repeated pair lands later on the same probe path,
    // so lookups keep finding its lower rank.
    while (slots[i].key != 0) i = (i + 1) & table.mask;
    slots[i] = MergeSlot{key, static_cast<uint32_t>(rank), m.merged};
  }

  bool packable = merges.size() < (1u << 24) - 1;
  for (const Merge& m : merges) packable = packable && m.left < (1u << 20) && m.right < (1u << 20);
  if (packable && !merges.empty()) {
    uint64_t cap = 16;
    while (2 * cap < 3 * static_cast<uint64_t>(merges.size())) cap *= 2;
    PackedPairTable& p = table.packed;
    p.slots.assign(cap, 0);
    p.mask = cap - 1;
    uint64_t words = 16;
    while (10 * words < merges.size()) words *= 2;
    p.filter.reset(words);
    for (size_t rank = 0; rank < merges.size(); ++rank) {
      const uint64_t key = (uint64_t{merges[rank].left} << 20) | merges[rank].right;
      const uint64_t h = fmix64(key);
      uint64_t i = h & p.mask;
      while (p.slots[i] != 0) i = (i + 1) & p.mask;
      p.slots[i] = (key << 24) | (rank + 1);
      p.filter.add(h);
    }
  }
  return table;
}

uint32_t StreamLeads::next_with_lead(uint32_t left, uint32_t b, uint32_t after) const {
  if (left + 1 >= offsets.size() || after == NO_RANK) return NO_RANK;
  const uint64_t* begin = by_left.data() + offsets[left];
  const uint64_t* end = by_left.data() + offsets[left + 1];
  const uint64_t want = (uint64_t{b} << 32) | (uint64_t{after} + 1);
  const uint64_t* it = std::lower_bound(begin, end, want);
  if (it == end || static_cast<uint32_t>(*it >> 32) != b) return NO_RANK;
  return static_cast<uint32_t>(*it);
}

StreamLeads build_stream_leads(std::span<const Merge> merges, uint64_t n_vocab) {
  constexpr uint32_t UNSET = NO_RANK;
  std::vector<uint32_t> lead(n_vocab, UNSET);
  std::vector<uint8_t> made(n_vocab, 0);
  for (const Merge& m : merges)
    if (m.merged < n_vocab) made[m.merged] = 1;
  for (uint64_t t = 0; t < n_vocab; ++t)
    if (!made[t]) lead[t] = static_cast<uint32_t>(t);
  // In rank order a monotonic table makes every left element before using it.
  for (const Merge& m : merges) {
    if (m.left >= n_vocab || m.right >= n_vocab || m.merged >= n_vocab || lead[m.left] == UNSET) return {};
    if (lead[m.merged] == UNSET) {
      lead[m.merged] = lead[m.left];
    } else if (lead[m.merged] != lead[m.left]) {
      return {};  // made with two different leads
    }
  }
  StreamLeads s;
  s.offsets.assign(n_vocab + 1, 0);
  for (const Merge& m : merges) ++s.offsets[m.left + 1];
  for (uint64_t t = 0; t < n_vocab; ++t) s.offsets[t + 1] += s.offsets[t];
  s.by_left.resize(merges.size());
  std::vector<uint32_t> fill(s.offsets.begin(), s.offsets.end() - 1);
  for (size_t r = 0; r < merges.size(); ++r) {
    const Merge& m = merges[r];
    if (lead[m.right] == UNSET) return {};
    s.by_left[fill[m.left]++] = (uint64_t{lead[m.right]} << 32) | r;
  }
  for (uint64_t t = 0; t < n_vocab; ++t)
    std::sort(s.by_left.begin() + s.offsets[t], s.by_left.begin() + s.offsets[t + 1]);
  s.lead = std::move(lead);
  return s;
}

}  // namespace velkorin

// The pair table every merger probes: (left, right) -> (rank, merged id).
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "bpe/huge_pages.h"
#include "bpe/key_filter.h"

namespace velkorin {

inline constexpr uint32_t NO_RANK = 0xFFFFFFFFu;

// One entry of merge_list; its rank is its index there.
struct Merge {
  uint32_t left;
  uint32_t right;
  uint32_t merged;
};

struct MergeSlot {
  uint64_t key;  // pair_key; 0 = empty
  uint32_t rank;
  uint32_t merged;
};
static_assert(sizeof(MergeSlot) == 16);

// (0, 0) would pack to 0, the empty marker, so it is stored under all-ones.
inline constexpr uint64_t pair_key(uint32_t left, uint32_t right) {
  uint64_t k = (uint64_t{left} << 32) | right;
  return k == 0 ? ~uint64_t{0} : k;
}

inline constexpr uint64_t fmix64(uint64_t h) {
  h ^= h >> 33;
  h *= 0xFF51AFD7ED558CCDull;
  h ^= h >> 33;
  h *= 0xC4CEB9FE1A85EC53ull;
  h ^= h >> 33;
  return h;
}

struct MergeLookup {
  uint32_t rank;    // NO_RANK when absent
  uint32_t merged;
};

// The pair table again for the mergers' inner loops: (left, right) in 40 bits
// and rank + 1 in 24 of one 8-byte slot, at most two thirds full, so a quarter
// of the size of the slots above (4 MiB for 200,000 merges), which keeps far
// more of it in cache. Empty when an id needs more than 20 bits or the ranks
// more than 24; the mergers then use the slots above.
//
// In front of it, a filter of the pairs held (256 KiB for 200,000 merges):
// texts whose characters rarely meet (random text, rare scripts) ask mostly
// about absent pairs.
struct PackedPairTable {
  HugePageVector<uint64_t> slots;
  uint64_t mask = 0;
  KeyFilter filter;

  bool empty() const { return slots.empty(); }
  static uint64_t hash(uint32_t left, uint32_t right) { return fmix64((uint64_t{left} << 20) | right); }
  // Requests the pair's filter word and its home slot together: the slot's
  // request does not wait for the filter's answer, so a pair the table holds
  // costs one wait for memory instead of two in a row (an absent one, a
  // request that is never read).
  void prefetch(uint32_t left, uint32_t right) const {
    const uint64_t h = hash(left, right);
    filter.prefetch(h);
    __builtin_prefetch(slots.data() + (h & mask));
  }
  uint32_t rank_of(uint32_t left, uint32_t right) const {
    const uint64_t key = (uint64_t{left} << 20) | right;
    const uint64_t h = fmix64(key);
    if (!filter.may_hold(h)) return NO_RANK;
    const uint64_t* s = slots.data();
    for (uint64_t i = h & mask;; i = (i + 1) & mask) {
      const uint64_t v = s[i];
      if (v == 0) return NO_RANK;
      if ((v >> 24) == key) return static_cast<uint32_t>(v & 0xFFFFFF) - 1;
    }
  }
};

struct MergeTable {
  HugePageVector<MergeSlot> slots;
  uint64_t mask = 0;
  PackedPairTable packed;

  // Linear probing from the home slot; the table is at most a third full.
  MergeLookup lookup_pair(uint32_t left, uint32_t right) const {
    const uint64_t key = pair_key(left, right);
    uint64_t i = fmix64(key) & mask;
    const MergeSlot* s = slots.data();
    for (;;) {
      if (s[i].key == key) return {s[i].rank, s[i].merged};
      if (s[i].key == 0) return {NO_RANK, 0};
      i = (i + 1) & mask;
    }
  }
};

// Capacity 16, doubled while below 3 x merges; merges inserted in rank order
// without a duplicate check, so a repeated pair is found at its lower rank.
MergeTable build_merge_table(std::span<const Merge> merges);

// What lets the streaming merger skip the merges a pending token can no longer
// make. A token only ever grows to its right, so the token right of a pending
// one always starts with the same initial token, its lead; a merge whose right
// element has another lead can never apply there. lead[t] is the initial token
// at the far left of t (t itself for a token no merge makes); by_left lists,
// for each left element, its merges as (lead of right << 32) | rank, sorted,
// so the next merge with a given lead is one binary search away. Built only
// for monotonic tables in which every token has one lead; empty otherwise,
// and then the merger walks the merges one by one.
struct StreamLeads {
  std::vector<uint32_t> lead;     // per id
  std::vector<uint32_t> offsets;  // per id, and one past the last
  std::vector<uint64_t> by_left;

  bool empty() const { return lead.empty(); }
  // The lowest rank above after whose left element is left and whose right
  // element has lead b; NO_RANK when none.
  uint32_t next_with_lead(uint32_t left, uint32_t b, uint32_t after) const;
};

StreamLeads build_stream_leads(std::span<const Merge> merges, uint64_t n_vocab);

}  // namespace velkorin

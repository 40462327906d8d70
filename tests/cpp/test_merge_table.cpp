// The pair table and the stream tables, checked against their definitions
// computed the slow way (a map for the pairs, scans of the merge list for the
// stream tables, all pairs of ranks for the monotonic test).
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <random>
#include <utility>
#include <vector>

#include "bpe/model.h"
#include "model_fixtures.h"

namespace velkorin {
namespace {

using test_models::model_with;

size_t occupied(const MergeTable& t) {
  size_t n = 0;
  for (const MergeSlot& s : t.slots) n += s.key != 0;
  return n;
}

// Linear probing leaves no empty slot between a key's home and its slot.
void expect_on_probe_path(const MergeTable& t) {
  for (size_t i = 0; i < t.slots.size(); ++i) {
    if (t.slots[i].key == 0) continue;
    for (uint64_t j = fmix64(t.slots[i].key) & t.mask; j != i; j = (j + 1) & t.mask)
      ASSERT_NE(t.slots[j].key, 0u) << "slot " << i << " is not reachable from its home";
  }
}

TEST(MergeTable, EmptyMergeList) {
  const TokenizerModel m = model_with({}, 10);
  EXPECT_EQ(m.merge_table.slots.size(), 16u);
  EXPECT_EQ(m.merge_table.mask, 15u);
  EXPECT_EQ(occupied(m.merge_table), 0u);
  for (uint32_t l = 0; l < 10; ++l)
    for (uint32_t r = 0; r < 10; ++r) EXPECT_EQ(m.merge_table.lookup_pair(l, r).rank, NO_RANK);
  EXPECT_EQ(m.first_left, std::vector<uint32_t>(10, NO_RANK));
  EXPECT_TRUE(m.next_same_left.empty());
  EXPECT_TRUE(m.first_left_after.empty());
  EXPECT_TRUE(m.monotonic_merges);
}

TEST(MergeTable, CapacityIsThreeTimesMergesRoundedUp) {
  const std::pair<size_t, size_t> rows[] = {{0, 16},  {1, 16},  {5, 16},   {6, 32},    {10, 32},
                                            {11, 64}, {21, 64}, {22, 128}, {1000, 4096}};
  for (auto [merges, capacity] : rows) {
    std::vector<Merge> list;
    for (uint32_t i = 0; i < merges; ++i) list.push_back({i, i + 1, 5000 + i});
    const MergeTable t = build_merge_table(list);
    EXPECT_EQ(t.slots.size(), capacity) << merges << " merges";
    EXPECT_EQ(t.mask, capacity - 1);
    EXPECT_EQ(occupied(t), merges);
    expect_on_probe_path(t);
  }
}

TEST(MergeTable, PairZeroZeroUsesAllOnesKey) {
  const MergeTable t = build_merge_table(std::vector<Merge>{{0, 0, 7}, {0, 1, 8}, {1, 0, 9}});
  size_t all_ones = 0;
  for (const MergeSlot& s : t.slots) all_ones += s.key == ~uint64_t{0};
  EXPECT_EQ(all_ones, 1u);
  EXPECT_EQ(pair_key(0, 0), ~uint64_t{0});
  EXPECT_EQ(pair_key(0, 1), 1u);
  EXPECT_EQ(pair_key(1, 0), uint64_t{1} << 32);
  const MergeLookup zz = t.lookup_pair(0, 0);
  EXPECT_EQ(zz.rank, 0u);
  EXPECT_EQ(zz.merged, 7u);
  EXPECT_EQ(t.lookup_pair(0, 1).rank, 1u);
  EXPECT_EQ(t.lookup_pair(1, 0).rank, 2u);
  EXPECT_EQ(t.lookup_pair(1, 1).rank, NO_RANK);
  EXPECT_EQ(t.lookup_pair(0xFFFFFFFFu, 0).rank, NO_RANK);
  // Without the (0, 0) merge its lookup must not match an empty slot.
  const MergeTable u = build_merge_table(std::vector<Merge>{{0, 1, 8}});
  EXPECT_EQ(u.lookup_pair(0, 0).rank, NO_RANK);
}

TEST(MergeTable, DuplicatePairsAreStoredAndFoundAtLowerRank) {
  const MergeTable t = build_merge_table(std::vector<Merge>{{3, 4, 10}, {1, 2, 11}, {3, 4, 12}, {3, 4, 13}});
  EXPECT_EQ(occupied(t), 4u);
  const MergeLookup hit = t.lookup_pair(3, 4);
  EXPECT_EQ(hit.rank, 0u);
  EXPECT_EQ(hit.merged, 10u);
  expect_on_probe_path(t);
}

TEST(MergeTable, FmixIsMurmurFinalizer) {
  // Known values of MurmurHash3's 64-bit finalizer.
  EXPECT_EQ(fmix64(0), 0u);
  EXPECT_EQ(fmix64(1), 0xB456BCFC34C2CB2Cull);
  EXPECT_EQ(fmix64(~uint64_t{0}), 0x64B5720B4B825F21ull);
}

// The definitions, computed by scanning the merge list.
struct Definitions {
  std::vector<uint32_t> first_left, next_same_left, first_left_after;
  bool monotonic = true;
};

Definitions by_definition(const std::vector<Merge>& merges, uint64_t n_vocab) {
  Definitions d;
  const uint32_t n = static_cast<uint32_t>(merges.size());
  auto lowest_with_left_above = [&](uint64_t left, int64_t above) {
    for (uint32_t r = 0; r < n; ++r)
      if (int64_t{r} > above && merges[r].left == left) return r;
    return NO_RANK;
  };
  for (uint64_t t = 0; t < n_vocab; ++t) d.first_left.push_back(lowest_with_left_above(t, -1));
  for (uint32_t m = 0; m < n; ++m) {
    d.next_same_left.push_back(merges[m].left < n_vocab ? lowest_with_left_above(merges[m].left, m) : NO_RANK);
    d.first_left_after.push_back(merges[m].merged < n_vocab ? lowest_with_left_above(merges[m].merged, m) : NO_RANK);
  }
  // Not monotonic when some rank uses an id at or below a rank producing it.
  for (uint32_t p = 0; p < n; ++p)
    for (uint32_t u = 0; u <= p; ++u) {
      const uint32_t t = merges[p].merged;
      if (t < n_vocab && (merges[u].left == t || merges[u].right == t)) d.monotonic = false;
    }
  return d;
}

TEST(MergeTable, RandomTablesMatchDefinitions) {
  std::mt19937 rng(42);
  for (int table = 0; table < 2000; ++table) {
    const uint32_t n_ids = 3 + rng() % 30;
    const uint32_t n_merges = rng() % 60;
    // Some ids at or above n_vocab, which every per-id table leaves out.
    const uint64_t n_vocab = rng() % 4 == 0 ? n_ids - 2 : n_ids;
    const bool monotonic_shape = rng() % 2 == 0;
    std::vector<Merge> merges;
    for (uint32_t r = 0; r < n_merges; ++r) {
      Merge m{uint32_t(rng() % n_ids), uint32_t(rng() % n_ids), uint32_t(rng() % n_ids)};
      if (monotonic_shape) m = {uint32_t(rng() % (3 + r)), uint32_t(rng() % (3 + r)), 3 + r};  // fresh results
      merges.push_back(m);
    }
    const TokenizerModel model = model_with(merges, monotonic_shape ? 3 + n_merges : n_vocab);
    const Definitions d = by_definition(merges, model.n_vocab);
    ASSERT_EQ(model.first_left, d.first_left);
    ASSERT_EQ(model.next_same_left, d.next_same_left);
    ASSERT_EQ(model.first_left_after, d.first_left_after);
    ASSERT_EQ(model.monotonic_merges, d.monotonic);
    if (monotonic_shape) {
      ASSERT_TRUE(model.monotonic_merges);
    }

    // Pairs: the first occurrence in the list wins.
    std::map<std::pair<uint32_t, uint32_t>, std::pair<uint32_t, uint32_t>> pairs;
    for (uint32_t r = 0; r < n_merges; ++r) pairs.try_emplace({merges[r].left, merges[r].right}, r, merges[r].merged);
    for (uint32_t l = 0; l < n_ids; ++l)
      for (uint32_t r = 0; r < n_ids; ++r) {
        const MergeLookup got = model.merge_table.lookup_pair(l, r);
        const auto it = pairs.find({l, r});
        if (it == pairs.end()) {
          ASSERT_EQ(got.rank, NO_RANK);
        } else {
          ASSERT_EQ(got.rank, it->second.first);
          ASSERT_EQ(got.merged, it->second.second);
        }
      }
    ASSERT_EQ(occupied(model.merge_table), merges.size());
    expect_on_probe_path(model.merge_table);
  }
}

// The packed copy answers every pair as the full slots do: the pair (0, 0),
// repeated pairs, absent pairs, ids at the edge of its 20 bits; an id past
// them leaves it empty.
TEST(MergeTable, PackedCopyAgreesWithSlots) {
  std::mt19937 rng(3);
  for (int round = 0; round < 20; ++round) {
    const uint32_t top = round % 2 ? (1u << 20) - 1 : 600;
    std::vector<Merge> merges = {{0, 0, 1}, {top, top, 2}, {top, 0, 3}};
    for (int i = 0; i < 2000; ++i) merges.push_back({static_cast<uint32_t>(rng() % (top + 1)),
                                                     static_cast<uint32_t>(rng() % (top + 1)), 5});
    merges.push_back(merges[rng() % merges.size()]);  // a repeat, found at its first rank
    const MergeTable t = build_merge_table(merges);
    ASSERT_FALSE(t.packed.empty());
    for (const Merge& m : merges) ASSERT_EQ(t.packed.rank_of(m.left, m.right), t.lookup_pair(m.left, m.right).rank);
    for (int i = 0; i < 5000; ++i) {
      const uint32_t l = rng() % (top + 1), r = rng() % (top + 1);
      ASSERT_EQ(t.packed.rank_of(l, r), t.lookup_pair(l, r).rank) << l << " " << r;
    }
  }
  EXPECT_TRUE(build_merge_table(std::vector<Merge>{{1u << 20, 0, 7}}).packed.empty());
  EXPECT_TRUE(build_merge_table(std::vector<Merge>{}).packed.empty());
}

TEST(MergeTable, MonotonicExamples) {
  constexpr uint32_t a = 0, b = 1, c = 2, ab = 3, abc = 4;
  EXPECT_TRUE(model_with({{a, b, ab}, {ab, c, abc}}, 5).monotonic_merges);
  // A rank-2 merge producing a, which rank 0 used.
  EXPECT_FALSE(model_with({{a, b, ab}, {ab, c, abc}, {c, c, a}}, 5).monotonic_merges);
  // Producing a at rank 2 is fine when it is used only later.
  EXPECT_TRUE(model_with({{b, c, 5}, {5, c, abc}, {b, b, a}, {a, c, 6}}, 7).monotonic_merges);
  // Two producing ranks: a use between them breaks it.
  EXPECT_FALSE(model_with({{a, b, ab}, {ab, c, abc}, {a, a, ab}}, 5).monotonic_merges);
  EXPECT_TRUE(model_with({{a, b, ab}, {a, a, ab}, {ab, c, abc}}, 5).monotonic_merges);
  // A token made and used by one merge.
  EXPECT_FALSE(model_with({{a, b, a}}, 3).monotonic_merges);
  // Ids at or above n_vocab impose nothing.
  EXPECT_TRUE(model_with({{a, b, ab}, {ab, c, abc}, {c, c, a}}, 0).monotonic_merges);
}

}  // namespace
}  // namespace velkorin

namespace velkorin {
namespace {

// The vocabulary maps against std::unordered_map on random keys, through
// growth, with repeated keys and the empty string.
TEST(VocabMaps, MatchUnorderedMap) {
  std::mt19937 rng(8);
  for (int round = 0; round < 20; ++round) {
    VocabMap map;
    if (round % 2) map.reserve(500);
    std::unordered_map<std::string, uint32_t> want;
    for (uint32_t id = 0; id < 3000; ++id) {
      std::string key(rng() % 20, '\0');
      for (char& ch : key) ch = static_cast<char>("ab\xE2\x96\x81 \x00"[rng() % 6]);
      map.insert(key, id);
      want.try_emplace(key, id);  // the first (lowest) id stays
    }
    ASSERT_EQ(map.size(), want.size());
    for (const auto& [key, id] : want) ASSERT_EQ(map.find(key), std::optional<uint32_t>(id)) << key;
    for (int k = 0; k < 2000; ++k) {
      std::string key(rng() % 24, 'x');
      for (char& ch : key) ch = static_cast<char>("abcx"[rng() % 4]);
      const auto it = want.find(key);
      ASSERT_EQ(map.find(key), it == want.end() ? std::nullopt : std::optional<uint32_t>(it->second));
    }
  }
  const VocabMap empty;
  EXPECT_EQ(empty.find("a"), std::nullopt);
  EXPECT_EQ(empty.find(""), std::nullopt);
  EXPECT_EQ(empty.size(), 0u);
}

TEST(VocabMaps, CharTokenMapSetOverwrites) {
  CharTokenMap map;
  EXPECT_TRUE(map.empty());
  EXPECT_EQ(map.find(0xE9), std::nullopt);
  std::unordered_map<uint32_t, uint32_t> want;
  std::mt19937 rng(9);
  for (uint32_t i = 0; i < 5000; ++i) {
    const uint32_t cp = rng() % 0x110000;
    map.set(cp, i);
    want[cp] = i;
  }
  EXPECT_EQ(map.size(), want.size());
  for (const auto& [cp, id] : want) ASSERT_EQ(map.find(cp), std::optional<uint32_t>(id));
  for (uint32_t cp = 0; cp < 0x3000; ++cp)
    ASSERT_EQ(map.find(cp).has_value(), want.count(cp) == 1) << cp;
}

}  // namespace
}  // namespace velkorin

// The four mergers against a textbook reference merger and against each other,
// on thousands of random merge tables, plus the small tables that catch the
// classic mistakes (overlapping runs, a pending left token, the length rule).
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "bpe/merger.h"
#include "model_fixtures.h"
#include "load/tokenizer_json.h"
#include "pretok/splitters.h"

namespace velkorin {
namespace {

using Ids = std::vector<uint32_t>;

// Random tables per parity test; a longer soak builds with a bigger number.
#ifndef VELKORIN_RANDOM_TABLES
#define VELKORIN_RANDOM_TABLES 3000
#endif
constexpr int kTables = VELKORIN_RANDOM_TABLES;

using test_models::model_with;

// The textbook merger over a dense pair matrix: repeatedly merge the
// lowest-ranked adjacent pair, leftmost first. A pair listed twice keeps its
// first (lower) rank.
class ReferenceMerger {
 public:
  ReferenceMerger(const std::vector<Merge>& merges, uint32_t n_ids) : n_(n_ids), rank_(size_t{n_ids} * n_ids, NO_RANK) {
    for (size_t r = 0; r < merges.size(); ++r) {
      uint32_t& slot = rank_[size_t{merges[r].left} * n_ + merges[r].right];
      if (slot == NO_RANK) slot = static_cast<uint32_t>(r);
    }
    merged_.reserve(merges.size());
    for (const Merge& m : merges) merged_.push_back(m.merged);
  }

  Ids merge(Ids piece) const {
    for (;;) {
      uint32_t best = NO_RANK;
      size_t at = 0;
      for (size_t i = 0; i + 1 < piece.size(); ++i) {
        const uint32_t r = rank_[size_t{piece[i]} * n_ + piece[i + 1]];
        if (r < best) {
          best = r;
          at = i;
        }
      }
      if (best == NO_RANK) return piece;
      piece[at] = merged_[best];
      piece.erase(piece.begin() + at + 1);
    }
  }

 private:
  uint32_t n_;
  std::vector<uint32_t> rank_;
  std::vector<uint32_t> merged_;
};

// One merge_piece call on a fresh scratch.
Ids run(const TokenizerModel& model, const Ids& piece, MergeMode mode) {
  MergeScratch s;
  s.out_ids = {};
  s.piece_ids = piece;
  merge_piece(model, s, mode);
  return s.out_ids;
}

TokenizerModel as_canonical(TokenizerModel m) {
  m.monotonic_merges = false;  // the canonical mergers are right for every table
  return m;
}

// Random tables over a small alphabet so that merges chain and collide.
// Monotonic tables draw both elements from the ids that exist at that rank
// (alphabet and earlier results); the others draw from every id, so a token
// is often used at a rank below the one making it. Most merges produce a
// fresh id; in some tables a merge may instead produce again an id made
// earlier (as "abc" comes from both "ab c" and "a bc" in real tables), which
// a monotonic table allows while nothing has used that id yet.
struct RandomTable {
  std::vector<Merge> merges;
  uint32_t alphabet;
  uint32_t n_ids;
};

RandomTable random_table(std::mt19937& rng, bool monotonic) {
  RandomTable t;
  t.alphabet = 2 + rng() % 4;
  const uint32_t n_merges = 1 + rng() % 48;
  const bool reuse = rng() % 3 == 0;
  t.n_ids = t.alphabet + n_merges;
  std::vector<bool> used(t.n_ids, false);
  uint32_t next_fresh = t.alphabet;
  for (uint32_t r = 0; r < n_merges; ++r) {
    const uint32_t pool = monotonic ? next_fresh : t.n_ids;
    // Lean towards recent results so that long chains form.
    auto pick = [&]() -> uint32_t {
      if (pool > t.alphabet && rng() % 3 == 0) return pool - 1 - rng() % std::min<uint32_t>(pool, 4);
      return rng() % pool;
    };
    const uint32_t left = pick();
    const uint32_t right = pick();
    uint32_t merged = next_fresh;
    if (reuse && rng() % 3 == 0) {
      const uint32_t again = monotonic ? t.alphabet + rng() % (next_fresh - t.alphabet + 1) : rng() % t.n_ids;
      if (again < next_fresh && !(monotonic && (used[again] || again == left || again == right))) merged = again;
    }
    if (merged == next_fresh) ++next_fresh;
    used[left] = used[right] = true;
    t.merges.push_back({left, right, merged});
  }
  return t;
}

Ids random_piece(std::mt19937& rng, const RandomTable& t, size_t len) {
  Ids p(len);
  // Mostly initial tokens from the alphabet; sometimes any id, since an
  // initial token may itself be a merge result.
  const bool any = rng() % 4 == 0;
  for (uint32_t& x : p) x = any ? rng() % t.n_ids : rng() % t.alphabet;
  return p;
}

size_t random_length(std::mt19937& rng) {
  switch (rng() % 8) {
    case 0: return rng() % 3;
    case 1: return 250 + rng() % 12;   // around the threshold
    case 2: return 300 + rng() % 900;  // far over it
    default: return rng() % 40;
  }
}

std::string show(const Ids& ids) {
  std::string s = "[";
  for (size_t i = 0; i < ids.size(); ++i) s += (i ? "," : "") + std::to_string(ids[i]);
  return s + "]";
}

std::string show(const std::vector<Merge>& merges) {
  std::string s;
  for (size_t r = 0; r < merges.size(); ++r)
    s += std::to_string(r) + ":(" + std::to_string(merges[r].left) + "," + std::to_string(merges[r].right) + ")->" +
         std::to_string(merges[r].merged) + " ";
  return s;
}

TEST(Mergers, CanonicalMergersMatchReferenceOnAnyTable) {
  std::mt19937 rng(1234);
  for (int table = 0; table < kTables; ++table) {
    const RandomTable t = random_table(rng, table % 2 == 0);
    const TokenizerModel model = as_canonical(model_with(t.merges, t.n_ids));
    const ReferenceMerger ref(t.merges, t.n_ids);
    for (int k = 0; k < 12; ++k) {
      const Ids piece = random_piece(rng, t, random_length(rng));
      // Quadratic up to the threshold, priority queue above it.
      ASSERT_EQ(run(model, piece, MergeMode::Auto), ref.merge(piece))
          << "table " << show(t.merges) << "\npiece " << show(piece);
    }
  }
}

// Runs of one token and of a short repeated pattern: their pairs come in order
// and each level of merges makes the next level's pairs left to right, which
// the priority-queue merger takes without its heap; the result must still be
// the reference's, on tables of any shape.
TEST(Mergers, PriorityQueueOnRunsMatchesReference) {
  std::mt19937 rng(4321);
  for (int table = 0; table < kTables; ++table) {
    const RandomTable t = random_table(rng, table % 2 == 0);
    const TokenizerModel model = as_canonical(model_with(t.merges, t.n_ids));
    const ReferenceMerger ref(t.merges, t.n_ids);
    for (int k = 0; k < 6; ++k) {
      const Ids unit = random_piece(rng, t, 1 + rng() % 3);
      Ids piece;
      const size_t n = STREAM_THRESHOLD + 1 + rng() % 700;
      while (piece.size() < n) piece.push_back(unit[piece.size() % unit.size()]);
      if (k % 2) piece[rng() % n] = unit[0];  // now and then a break in the pattern
      ASSERT_EQ(run(model, piece, MergeMode::Auto), ref.merge(piece))
          << "table " << show(t.merges) << "\npiece " << show(piece);
    }
  }
}

TEST(Mergers, QuadraticAndPriorityQueueAgreeOnTheSamePiece) {
  // A token that takes part in no merge splits nothing off and never merges,
  // so padding a short piece with it sends the same content through the
  // priority queue; dropping the padding again must give the quadratic result.
  std::mt19937 rng(99);
  for (int table = 0; table < kTables; ++table) {
    const RandomTable t = random_table(rng, table % 2 == 0);
    const uint32_t pad = t.n_ids;
    const TokenizerModel model = as_canonical(model_with(t.merges, t.n_ids + 1));
    for (int k = 0; k < 8; ++k) {
      const Ids piece = random_piece(rng, t, 2 + rng() % 60);
      Ids padded = piece;
      padded.resize(STREAM_THRESHOLD + 1 + rng() % 40, pad);
      const Ids quadratic = run(model, piece, MergeMode::Auto);
      Ids heap = run(model, padded, MergeMode::Auto);
      ASSERT_GE(heap.size(), padded.size() - piece.size());
      heap.resize(heap.size() - (padded.size() - piece.size()));
      ASSERT_EQ(heap, quadratic) << "table " << show(t.merges) << "\npiece " << show(piece);
    }
  }
}

TEST(Mergers, AllAlgorithmsAgreeOnMonotonicTables) {
  std::mt19937 rng(777);
  for (int table = 0; table < kTables; ++table) {
    const RandomTable t = random_table(rng, true);
    const TokenizerModel model = model_with(t.merges, t.n_ids);
    ASSERT_TRUE(model.monotonic_merges) << show(t.merges);
    const TokenizerModel canonical = as_canonical(model);
    const ReferenceMerger ref(t.merges, t.n_ids);
    for (int k = 0; k < 12; ++k) {
      const Ids piece = random_piece(rng, t, random_length(rng));
      const Ids want = ref.merge(piece);
      ASSERT_EQ(run(model, piece, MergeMode::ForceStream), want)
          << "stream\ntable " << show(t.merges) << "\npiece " << show(piece);
      ASSERT_EQ(run(model, piece, MergeMode::ForceScan), want)
          << "scan\ntable " << show(t.merges) << "\npiece " << show(piece);
      ASSERT_EQ(run(model, piece, MergeMode::Auto), want);
      ASSERT_EQ(run(canonical, piece, MergeMode::Auto), want);
    }
  }
}

// The merged id comes from the rank alone only when every merge of the table
// makes rank + offset; one merge off that line, and every id is read from
// the merge again. Both kinds give the reference's ids in every mode.
TEST(Mergers, MergedIdFromTheRankOnlyWhereEveryMergeFollowsIt) {
  struct Case {
    std::vector<Merge> merges;
    uint32_t n_ids;
    uint32_t offset;
  };
  const Case cases[] = {
      {{{0, 1, 3}, {3, 2, 4}, {4, 4, 5}}, 6, 3},
      {{{0, 1, 3}, {3, 2, 5}, {5, 5, 4}}, 6, NO_RANK},
      {{{0, 1, 4}, {4, 2, 5}}, 6, 4},
      {{{0, 1, 3}, {1, 0, 3}, {3, 3, 5}}, 6, NO_RANK},
  };
  for (const Case& c : cases) {
    const TokenizerModel model = model_with(c.merges, c.n_ids);
    EXPECT_EQ(model.merged_offset, c.offset) << show(c.merges);
    const ReferenceMerger ref(c.merges, c.n_ids);
    for (const Ids& piece : {Ids{0, 1, 2, 0, 1, 2}, Ids{1, 0, 1, 0, 0, 1, 2, 0, 1, 2, 1}, Ids{0, 1}})
      for (MergeMode mode : {MergeMode::Auto, MergeMode::ForceScan, MergeMode::ForceStream})
        EXPECT_EQ(run(model, piece, mode), ref.merge(piece)) << show(c.merges) << " piece " << show(piece);
  }
}

// Scan-and-merge taken literally: passes over a std::vector, each merging the
// non-overlapping occurrences of the lowest rank from the left, stopping when
// a pass leaves a lower rank behind. On a table that is not monotonic this
// differs from canonical merging, and the merger must still follow it when
// the table is flagged monotonic.
Ids reference_scan(const TokenizerModel& model, Ids piece) {
  auto rank = [&](uint32_t l, uint32_t r) { return model.merge_table.lookup_pair(l, r).rank; };
  auto lowest = [&] {
    uint32_t w = NO_RANK;
    for (size_t i = 0; i + 1 < piece.size(); ++i) w = std::min(w, rank(piece[i], piece[i + 1]));
    return w;
  };
  for (uint32_t w = lowest(); w != NO_RANK;) {
    Ids next;
    for (size_t j = 0; j < piece.size();) {
      if (j + 1 < piece.size() && rank(piece[j], piece[j + 1]) == w) {
        next.push_back(model.merge_table.lookup_pair(piece[j], piece[j + 1]).merged);
        j += 2;
      } else {
        next.push_back(piece[j++]);
      }
    }
    piece = next;
    const uint32_t after = lowest();
    if (after < w) break;
    w = after;
  }
  return piece;
}

TEST(Mergers, ScanFollowsItsPassesOnAnyTable) {
  std::mt19937 rng(4321);
  for (int table = 0; table < kTables; ++table) {
    const RandomTable t = random_table(rng, table % 3 == 0);
    TokenizerModel model = model_with(t.merges, t.n_ids);
    model.monotonic_merges = true;  // scan whatever the table
    for (int k = 0; k < 8; ++k) {
      const Ids piece = random_piece(rng, t, rng() % 4 == 0 ? rng() % 257 : rng() % 40);
      ASSERT_EQ(run(model, piece, MergeMode::ForceScan), reference_scan(model, piece))
          << "table " << show(t.merges) << "\npiece " << show(piece);
    }
  }
}

TEST(Mergers, ScratchIsReusedAcrossPieces) {
  // One scratch for a whole sequence of pieces, as an encode call uses it:
  // results append in order and nothing left over from a longer piece leaks
  // into a shorter one.
  std::mt19937 rng(5);
  for (int table = 0; table < 300; ++table) {
    const bool mono = table % 2 == 0;
    const RandomTable t = random_table(rng, mono);
    const TokenizerModel model = model_with(t.merges, t.n_ids);
    const ReferenceMerger ref(t.merges, t.n_ids);
    for (MergeMode mode : {MergeMode::Auto, MergeMode::ForceStream, MergeMode::ForceScan}) {
      MergeScratch s;
      Ids want;
      for (int k = 0; k < 20; ++k) {
        const Ids piece = random_piece(rng, t, random_length(rng));
        const Ids part = ref.merge(piece);
        want.insert(want.end(), part.begin(), part.end());
        s.piece_ids.clear();
        s.piece_ids.insert(s.piece_ids.end(), piece.begin(), piece.end());
        merge_piece(model, s, mode);
      }
      ASSERT_EQ(s.out_ids, want) << show(t.merges);
    }
  }
}

// Ids in the small tables below.
constexpr uint32_t a = 0, b = 1, c = 2, d = 3;

struct Case {
  const char* name;
  std::vector<Merge> merges;
  Ids piece;
  Ids want;
};

TEST(Mergers, SmallTablesEveryAlgorithm) {
  constexpr uint32_t aa = 4, bc = 4, abc = 5, ab = 4, ac = 5;
  const std::vector<Case> cases = {
      {"empty piece", {{a, b, 4}}, {}, {}},
      {"one token", {{a, b, 4}}, {a}, {a}},
      {"unknown pairs", {{a, b, 4}}, {b, a, c, d}, {b, a, c, d}},
      {"aaa pairs from the left", {{a, a, aa}}, {a, a, a}, {aa, a}},
      {"aaaa", {{a, a, aa}}, {a, a, a, a}, {aa, aa}},
      {"aaaaa", {{a, a, aa}}, {a, a, a, a, a}, {aa, aa, a}},
      {"left waits for bc", {{b, c, bc}, {a, bc, abc}}, {a, b, c}, {abc}},
      {"left moves to next candidate", {{a, b, ab}, {a, c, ac}}, {a, c}, {ac}},
      {"next candidate, longer", {{a, b, ab}, {a, c, ac}}, {a, c, a, b, a, d}, {ac, ab, a, d}},
      {"duplicate pair keeps lower rank", {{a, b, 4}, {a, b, 5}}, {a, b}, {4}},
  };
  for (const Case& k : cases) {
    uint32_t n_ids = 4;
    for (const Merge& m : k.merges) n_ids = std::max(n_ids, m.merged + 1);
    const TokenizerModel model = model_with(k.merges, n_ids);
    ASSERT_TRUE(model.monotonic_merges) << k.name;
    const TokenizerModel canonical = as_canonical(model);
    for (MergeMode mode : {MergeMode::Auto, MergeMode::ForceStream, MergeMode::ForceScan}) {
      EXPECT_EQ(run(model, k.piece, mode), k.want) << k.name << " mode " << int(mode);
      EXPECT_EQ(run(canonical, k.piece, mode), k.want) << k.name << " canonical";
    }
    // The same piece through the priority queue, padded with an id that never merges.
    TokenizerModel padded_model = as_canonical(model_with(k.merges, n_ids + 1));
    Ids padded = k.piece, want = k.want;
    padded.resize(k.piece.size() + STREAM_THRESHOLD + 1, n_ids);
    want.resize(k.want.size() + STREAM_THRESHOLD + 1, n_ids);
    EXPECT_EQ(run(padded_model, padded, MergeMode::Auto), want) << k.name << " priority queue";
  }
}

// Which algorithm ran is visible in the scratch: each one grows only its own
// buffers. Only a long piece on a monotonic table may go through two, scanned
// and then streamed.
enum class Ran { Stream, Scan, ScanThenStream, Quadratic, Heap, Direct };

Ran which_ran(const TokenizerModel& model, const Ids& piece, MergeMode mode) {
  MergeScratch s;
  s.piece_ids = piece;
  merge_piece(model, s, mode);
  const bool stream = !s.stream_stack.empty();
  const bool scan = !s.scan_ranks.empty();
  const bool quadratic = !s.short_ranks.empty();
  const bool heap = !s.heap_next.empty();
  EXPECT_LE(stream + scan + quadratic + heap, 1 + (stream && scan));
  if (stream && scan) return Ran::ScanThenStream;
  if (stream) return Ran::Stream;
  if (scan) return Ran::Scan;
  if (quadratic) return Ran::Quadratic;
  if (heap) return Ran::Heap;
  return Ran::Direct;
}

TEST(Mergers, LengthAndModeChooseTheAlgorithm) {
  const TokenizerModel mono = model_with({{a, b, 4}, {4, c, 5}}, 6);
  ASSERT_TRUE(mono.monotonic_merges);
  const TokenizerModel non_mono = model_with({{4, c, 5}, {a, b, 4}}, 6);
  ASSERT_FALSE(non_mono.monotonic_merges);
  TokenizerModel fallback = mono;
  fallback.byte_fallback = true;
  fallback.byte_level = false;

  const Ids n256(256, a), n257(257, a), three = {a, b, c};
  // 257 tokens: one pair (a, b) in the first, then every second pair.
  Ids sparse257(257, c), dense257(257, a);
  sparse257[0] = a;
  sparse257[1] = b;
  for (size_t i = 1; i < dense257.size(); i += 2) dense257[i] = b;
  struct Row {
    const TokenizerModel* model;
    const Ids* piece;
    MergeMode mode;
    Ran want;
  };
  const Row rows[] = {
      {&mono, &n256, MergeMode::Auto, Ran::Scan},
      {&mono, &dense257, MergeMode::Auto, Ran::Scan},
      {&mono, &sparse257, MergeMode::Auto, Ran::ScanThenStream},
      {&mono, &sparse257, MergeMode::ForceStream, Ran::Stream},
      {&mono, &three, MergeMode::ForceStream, Ran::Stream},
      {&mono, &n257, MergeMode::ForceScan, Ran::Scan},
      {&mono, &n257, static_cast<MergeMode>(7), Ran::Scan},
      {&non_mono, &n256, MergeMode::Auto, Ran::Quadratic},
      {&non_mono, &n257, MergeMode::Auto, Ran::Heap},
      {&non_mono, &three, MergeMode::ForceStream, Ran::Quadratic},
      {&non_mono, &n257, MergeMode::ForceStream, Ran::Heap},
      {&fallback, &n257, MergeMode::Auto, Ran::Scan},
      {&fallback, &three, MergeMode::ForceStream, Ran::Scan},
      {&fallback, &n257, MergeMode::ForceStream, Ran::Scan},
  };
  for (const Row& r : rows)
    EXPECT_EQ(which_ran(*r.model, *r.piece, r.mode), r.want)
        << "n=" << r.piece->size() << " mode=" << int(r.mode) << " mono=" << r.model->monotonic_merges
        << " fallback=" << r.model->byte_fallback;
}

// A table on which the three algorithms give three answers. x = (b, a) is
// made at rank 1 but used at rank 0 by (x, c) -> y; rank 2 repeats that pair
// as (x, c) -> y2. Canonical merging finds rank 0 once x exists: [y].
// Scan-and-merge sees the new pair rank below the pass's and stops: [x, c].
// The stream looks only for ranks above the one that made x: [y2].
constexpr uint32_t x = 4, y = 3, y2 = 5, pad = 6;
const std::vector<Merge> three_answers = {{x, c, y}, {b, a, x}, {x, c, y2}};
const Ids bac = {b, a, c};

TEST(Mergers, NonMonotonicTableNeverStreams) {
  TokenizerModel model = model_with(three_answers, 7);
  ASSERT_FALSE(model.monotonic_merges);
  for (MergeMode mode : {MergeMode::Auto, MergeMode::ForceStream, MergeMode::ForceScan})
    EXPECT_EQ(run(model, bac, mode), (Ids{y})) << int(mode);

  // Flagging the table monotonic shows what the other two would have given.
  model.monotonic_merges = true;
  EXPECT_EQ(run(model, bac, MergeMode::ForceStream), (Ids{y2}));
  EXPECT_EQ(run(model, bac, MergeMode::ForceScan), (Ids{x, c}));
}

TEST(Mergers, ThresholdSeenInResults) {
  // The same head padded with a token that never merges, on the table
  // flagged monotonic: under Auto 256 tokens scan and 257 stream.
  TokenizerModel model = model_with(three_answers, 7);
  model.monotonic_merges = true;
  Ids n256 = bac, n257 = bac, scanned = {x, c}, streamed = {y2};
  n256.resize(256, pad);
  n257.resize(257, pad);
  scanned.resize(scanned.size() + 253, pad);
  streamed.resize(streamed.size() + 253, pad);
  EXPECT_EQ(run(model, n256, MergeMode::Auto), scanned);
  streamed.push_back(pad);
  scanned.push_back(pad);
  EXPECT_EQ(run(model, n257, MergeMode::Auto), streamed);
  EXPECT_EQ(run(model, n257, MergeMode::ForceScan), scanned);

  // A long piece whose lowest pair fills it is scanned under Auto: repeated
  // (b, a, c) gives scan's answer, not the stream's.
  Ids repeated;
  for (int k = 0; k < 100; ++k) repeated.insert(repeated.end(), bac.begin(), bac.end());
  Ids repeated_scanned, repeated_streamed;
  for (int k = 0; k < 100; ++k) {
    repeated_scanned.insert(repeated_scanned.end(), {x, c});
    repeated_streamed.push_back(y2);
  }
  EXPECT_EQ(run(model, repeated, MergeMode::Auto), repeated_scanned);
  EXPECT_EQ(run(model, repeated, MergeMode::ForceStream), repeated_streamed);

  // A byte-fallback model never streams, whatever the mode or length.
  model.byte_fallback = true;
  model.byte_level = false;
  EXPECT_EQ(run(model, n257, MergeMode::ForceStream), scanned);
  EXPECT_EQ(run(model, bac, MergeMode::ForceStream), (Ids{x, c}));

  // Unflagged, the same pieces take the canonical mergers at both lengths.
  model = model_with(three_answers, 7);
  Ids canonical256 = {y}, canonical257 = {y};
  canonical256.resize(254, pad);
  canonical257.resize(255, pad);
  EXPECT_EQ(run(model, n256, MergeMode::Auto), canonical256);
  EXPECT_EQ(run(model, n257, MergeMode::ForceStream), canonical257);
}

TEST(Mergers, MergingAllocatesNothingOnceGrown) {
  std::mt19937 rng(3);
  const RandomTable t = random_table(rng, true);
  const RandomTable u = random_table(rng, false);
  const TokenizerModel mono = model_with(t.merges, t.n_ids);
  const TokenizerModel non_mono = as_canonical(model_with(u.merges, u.n_ids));
  for (const TokenizerModel* model : {&mono, &non_mono}) {
    MergeScratch s;
    auto data_of = [&] {
      return std::vector<const void*>{s.piece_ids.data(),    s.heap_prev.data(),   s.heap_next.data(),
                                      s.heap_alive.data(),   s.heap_queue.data(),  s.heap_compact.data(),
                                      s.short_ranks.data(),  s.scan_ranks.data(),  s.stream_stack.data(),
                                      s.stream_work.data()};
    };
    std::vector<Ids> pieces;
    for (int k = 0; k < 300; ++k) pieces.push_back(random_piece(rng, model == &mono ? t : u, rng() % 2000));
    auto merge_all = [&] {
      s.out_ids.clear();
      for (size_t k = 0; k < pieces.size(); ++k) {
        s.piece_ids.clear();
        s.piece_ids.insert(s.piece_ids.end(), pieces[k].begin(), pieces[k].end());
        merge_piece(*model, s, static_cast<MergeMode>(k % 3));
      }
    };
    merge_all();  // grows every buffer to what these pieces need
    const auto before = data_of();
    const void* out_before = s.out_ids.data();
    merge_all();
    EXPECT_EQ(data_of(), before);
    EXPECT_EQ(s.out_ids.data(), out_before);
  }
}

// The published monotonic tables on real text: English and many scripts, cut
// as the model cuts them (the four algorithms on every piece), and long
// uncut slices, where the streaming merger (after a scan, under Auto) and the
// priority queue do the work.
TEST(Mergers, RealMonotonicTablesAgree) {
  const std::filesystem::path shared(VELKORIN_SHARED_DIR);
  if (!std::filesystem::exists(shared / "tokenizers")) GTEST_SKIP() << "no shared tokenizer files";
  auto slurp = [](const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  };
  std::string text = slurp(shared / "corpus" / "english" / "brown.txt").substr(0, 200000);
  for (const char* lang : {"rus", "hin", "arb", "cmn_hans_beijing", "jpn", "kor", "tha", "vie", "amh", "kat"}) {
    const auto path = shared / "corpus" / "udhr" / (std::string(lang) + ".txt");
    if (std::filesystem::exists(path)) text += slurp(path);
  }
  for (const char* name : {"gpt35turbo", "gpt4o", "qwen3", "deepseek_v3"}) {
    auto loaded = load_tokenizer_json((shared / "tokenizers" / (std::string(name) + ".json")).string());
    ASSERT_TRUE(loaded.has_value()) << name << ": " << loaded.error();
    const TokenizerModel& model = *loaded;
    ASSERT_TRUE(model.monotonic_merges) << name;
    const TokenizerModel canonical = as_canonical(model);
    auto bytes_of = [&](size_t start, size_t end) {
      Ids ids;
      for (size_t i = start; i < end; ++i)
        if (model.byte_token_table[uint8_t(text[i])] >= 0) ids.push_back(model.byte_token_table[uint8_t(text[i])]);
      return ids;
    };
    std::vector<Ids> pieces;
    if (model.split_regexes.empty() && !model.cjk_segmentation) {
      for (size_t pos = 0; pos < text.size();) {
        const size_t end = next_piece_end(model.pretokenizer_kind, text.data(), text.size(), pos);
        pieces.push_back(bytes_of(pos, end));
        pos = end;
      }
    }
    for (size_t pos = 0; pos < text.size(); pos += 1500) pieces.push_back(bytes_of(pos, std::min(text.size(), pos + 1500)));
    for (const Ids& piece : pieces) {
      const Ids want = run(canonical, piece, MergeMode::Auto);
      ASSERT_EQ(run(model, piece, MergeMode::ForceStream), want) << name << " stream, " << piece.size() << " tokens";
      ASSERT_EQ(run(model, piece, MergeMode::ForceScan), want) << name << " scan, " << piece.size() << " tokens";
      ASSERT_EQ(run(model, piece, MergeMode::Auto), want) << name << " auto, " << piece.size() << " tokens";
    }
  }
}

}  // namespace
}  // namespace velkorin

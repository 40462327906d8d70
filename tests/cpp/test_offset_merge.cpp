// The span-carrying merger of the offset encode against merge_piece on random
// monotonic merge tables: the same ids, and spans that tile the piece with each
// token as wide as the initial tokens it was merged from.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "bpe/merger.h"
#include "bpe/offset_merge.h"
#include "model_fixtures.h"

namespace velkorin {
namespace {

using Ids = std::vector<uint32_t>;

TEST(OffsetMerge, SameIdsAsTheMergerAndSpansOfTheMergedWidth) {
  std::mt19937 rng(20261224);
  int tables = 0;
  for (int table = 0; table < 2000; ++table) {
    const uint32_t alphabet = 2 + rng() % 4;
    const uint32_t n_merges = 1 + rng() % 40;
    // Each merge joins ids that exist at its rank and makes a fresh one.
    std::vector<Merge> merges;
    for (uint32_t r = 0; r < n_merges; ++r) {
      const uint32_t pool = alphabet + r;
      auto pick = [&] {
        return static_cast<uint32_t>(rng() % 3 == 0 ? pool - 1 - rng() % std::min<uint32_t>(pool, 3) : rng() % pool);
      };
      merges.push_back({pick(), pick(), alphabet + r});
    }
    TokenizerModel model = test_models::model_with(merges, alphabet + n_merges);
    if (!model.monotonic_merges) continue;
    ++tables;
    std::vector<size_t> width(alphabet + n_merges, 1);  // bytes under each id when every initial token has one
    for (const Merge& m : merges) width[m.merged] = width[m.left] + width[m.right];

    SpannedTokens tokens;
    for (int p = 0; p < 20; ++p) {
      const size_t len = rng() % 4 == 0 ? rng() % 300 : rng() % 30;
      Ids piece(len);
      for (uint32_t& x : piece) x = rng() % alphabet;
      tokens.ids = piece;
      tokens.spans.clear();
      for (size_t i = 0; i < len; ++i) tokens.spans.push_back({100 + i, 101 + i});
      merge_with_spans(model, tokens);

      MergeScratch scratch;
      scratch.piece_ids = piece;
      merge_piece(model, scratch, MergeMode::Auto);
      ASSERT_EQ(tokens.ids, scratch.out_ids);
      ASSERT_EQ(tokens.spans.size(), tokens.ids.size());
      size_t at = 100;
      for (size_t i = 0; i < tokens.ids.size(); ++i) {
        ASSERT_EQ(tokens.spans[i].start, at);
        ASSERT_EQ(tokens.spans[i].end - tokens.spans[i].start, width[tokens.ids[i]]);
        at = tokens.spans[i].end;
      }
      ASSERT_EQ(at, 100 + len);
    }
  }
  EXPECT_GT(tables, 1000);
}

TEST(OffsetMerge, EveryNonOverlappingOccurrenceLeftmostFirst) {
  // a a a: (a, a) merges at 0 only, leaving the third a; then (aa, a).
  TokenizerModel model = test_models::model_with({{0, 0, 1}, {1, 0, 2}}, 3);
  SpannedTokens tokens{{0, 0, 0}, {{0, 1}, {1, 3}, {3, 4}}, {}};
  merge_with_spans(model, tokens);
  EXPECT_EQ(tokens.ids, (Ids{2}));
  ASSERT_EQ(tokens.spans.size(), 1u);
  EXPECT_EQ(tokens.spans[0], (TokenSpan{0, 4}));
}

}  // namespace
}  // namespace velkorin

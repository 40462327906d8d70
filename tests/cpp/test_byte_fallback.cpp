// Byte-fallback merging: characters with a token of their own stay whole,
// the others become byte tokens; then the usual merge.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "bpe/byte_fallback.h"

namespace velkorin {
namespace {

using Ids = std::vector<uint32_t>;

// Ids as a SentencePiece vocabulary lays them out: byte tokens <0x00>..<0xFF>
// at 3..258, then characters.
constexpr uint32_t byte_id(uint8_t b) { return 3u + b; }
constexpr uint32_t A = 300, B = 301, E_ACUTE = 302, NIHON = 303, SPACE_MARK = 304;

TokenizerModel fallback_model(std::vector<Merge> merges = {}, bool with_chars = true) {
  TokenizerModel m;
  m.byte_fallback = true;
  m.byte_level = false;
  for (int b = 0; b < 256; ++b) m.byte_token_table[b] = static_cast<int32_t>(byte_id(b));
  m.ascii_token_table['a'] = A;
  m.ascii_token_table['b'] = B;
  if (with_chars) {
    m.char_token_map.set(0xE9, E_ACUTE);      // é
    m.char_token_map.set(0x65E5, NIHON);      // 日
    m.char_token_map.set(0x2581, SPACE_MARK);  // ▁
  }
  m.merge_list = std::move(merges);
  m.n_vocab = 400;
  build_merge_structures(m);
  return m;
}

Ids encode(const TokenizerModel& m, std::string_view piece, MergeMode mode = MergeMode::Auto) {
  MergeScratch s;
  s.piece_ids = {9, 9, 9};  // left over from an earlier piece: must be dropped
  merge_with_byte_fallback(m, piece, s, mode);
  return s.out_ids;
}

TEST(ByteFallback, InitialTokens) {
  TokenizerModel no_byte_for_z = fallback_model();
  no_byte_for_z.byte_token_table['z'] = NO_TOKEN;
  const TokenizerModel plain = fallback_model();
  const TokenizerModel ascii_only = fallback_model({}, false);
  struct Row {
    const char* name;
    const TokenizerModel* model;
    std::string piece;
    Ids want;
  };
  const Row rows[] = {
      {"empty", &plain, "", {}},
      {"characters with tokens", &plain, "ab\xC3\xA9\xE6\x97\xA5\xE2\x96\x81", {A, B, E_ACUTE, NIHON, SPACE_MARK}},
      {"emoji to its four bytes", &plain, "a\xF0\x9F\x98\x80" "b", {A, byte_id(0xF0), byte_id(0x9F), byte_id(0x98), byte_id(0x80), B}},
      {"ascii without a token takes its byte", &plain, "c a", {byte_id('c'), byte_id(' '), A}},
      {"two-byte char without a token", &plain, "\xC3\xA8", {byte_id(0xC3), byte_id(0xA8)}},
      {"no single non-ascii chars", &ascii_only, "\xC3\xA9\xE6\x97\xA5" "a",
       {byte_id(0xC3), byte_id(0xA9), byte_id(0xE6), byte_id(0x97), byte_id(0xA5), A}},
      {"byte without a token is skipped", &no_byte_for_z, "azb", {A, B}},
  };
  for (const Row& r : rows)
    for (MergeMode mode : {MergeMode::Auto, MergeMode::ForceStream, MergeMode::ForceScan})
      EXPECT_EQ(encode(*r.model, r.piece, mode), r.want) << r.name << " mode " << int(mode);
}

TEST(ByteFallback, AppendsAfterEarlierIds) {
  const TokenizerModel m = fallback_model();
  MergeScratch s;
  s.out_ids = {7};
  merge_with_byte_fallback(m, "", s, MergeMode::Auto);
  EXPECT_EQ(s.out_ids, (Ids{7}));
  merge_with_byte_fallback(m, "ab", s, MergeMode::Auto);
  merge_with_byte_fallback(m, "\xC3\xA9", s, MergeMode::Auto);
  EXPECT_EQ(s.out_ids, (Ids{7, A, B, E_ACUTE}));
}

TEST(ByteFallback, ByteTokensMergeWithEachOtherAndNeighbours) {
  constexpr uint32_t f09f = 350, f09f98 = 351, a_f0 = 352, ab = 353;
  const TokenizerModel m = fallback_model({{byte_id(0xF0), byte_id(0x9F), f09f},
                                           {f09f, byte_id(0x98), f09f98},
                                           {A, B, ab},
                                           {A, byte_id(0xF0), a_f0}});
  ASSERT_TRUE(m.monotonic_merges);
  const std::string smile = "\xF0\x9F\x98\x80";
  for (MergeMode mode : {MergeMode::Auto, MergeMode::ForceStream, MergeMode::ForceScan}) {
    EXPECT_EQ(encode(m, smile, mode), (Ids{f09f98, byte_id(0x80)}));
    EXPECT_EQ(encode(m, "ab" + smile, mode), (Ids{ab, f09f98, byte_id(0x80)}));
    // The (F0, 9F) pair outranks (a, F0), so a stays alone.
    EXPECT_EQ(encode(m, "a" + smile, mode), (Ids{A, f09f98, byte_id(0x80)}));
  }
  const TokenizerModel n = fallback_model({{A, byte_id(0xF0), a_f0}, {byte_id(0xF0), byte_id(0x9F), f09f}});
  EXPECT_EQ(encode(n, "a" + smile), (Ids{a_f0, byte_id(0x9F), byte_id(0x98), byte_id(0x80)}));
}

// Independent reading of the rule: split the piece into characters by their
// continuation bytes, look each one up, else take its bytes; then the
// textbook merge over a pair map.
Ids reference(const TokenizerModel& m, const std::vector<Merge>& merges, const std::string& piece) {
  Ids ids;
  for (size_t i = 0; i < piece.size();) {
    size_t len = 1;
    while (i + len < piece.size() && (uint8_t(piece[i + len]) & 0xC0) == 0x80) ++len;
    uint32_t cp = uint8_t(piece[i]);
    if (len > 1) {
      cp &= 0xFFu >> (len + 1);
      for (size_t k = 1; k < len; ++k) cp = (cp << 6) | (uint8_t(piece[i + k]) & 0x3F);
    }
    std::optional<uint32_t> own;
    if (cp < 128 && m.ascii_token_table[cp] >= 0) own = m.ascii_token_table[cp];
    if (cp >= 128) own = m.char_token_map.find(cp);
    if (own) {
      ids.push_back(*own);
    } else {
      for (size_t k = 0; k < len; ++k)
        if (m.byte_token_table[uint8_t(piece[i + k])] >= 0) ids.push_back(m.byte_token_table[uint8_t(piece[i + k])]);
    }
    i += len;
  }
  // Dense pair ranks over the ids below 400; a repeated pair keeps its first rank.
  std::vector<uint32_t> rank(400 * 400, NO_RANK);
  for (uint32_t r = 0; r < merges.size(); ++r) {
    uint32_t& slot = rank[merges[r].left * 400 + merges[r].right];
    if (slot == NO_RANK) slot = r;
  }
  for (;;) {
    uint32_t best = NO_RANK;
    size_t at = 0;
    for (size_t i = 0; i + 1 < ids.size(); ++i)
      if (const uint32_t r = rank[ids[i] * 400 + ids[i + 1]]; r < best) {
        best = r;
        at = i;
      }
    if (best == NO_RANK) return ids;
    ids[at] = merges[best].merged;
    ids.erase(ids.begin() + at + 1);
  }
}

TEST(ByteFallback, ModesAgreeWithReference) {
  const std::vector<std::string> chars = {"a", "b", "c", " ", "\xC3\xA9", "\xC3\xA8", "\xE6\x97\xA5",
                                          "\xE2\x96\x81", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x81"};
  std::mt19937 rng(11);
  for (int table = 0; table < 300; ++table) {
    // Merges over the ids these characters start as, each producing a fresh
    // id; monotonic when both elements already exist at that rank.
    const bool monotonic = table % 2 == 0;
    Ids pool = {A, B, E_ACUTE, NIHON, SPACE_MARK, byte_id('c'), byte_id(' '), byte_id(0xC3), byte_id(0xA8),
                byte_id(0xF0), byte_id(0x9F), byte_id(0x98), byte_id(0x80), byte_id(0x81)};
    std::vector<Merge> merges;
    const uint32_t n_merges = 1 + rng() % 30;
    Ids all = pool;
    for (uint32_t r = 0; r < n_merges; ++r) all.push_back(360 + r);
    for (uint32_t r = 0; r < n_merges; ++r) {
      const Ids& from = monotonic ? pool : all;
      merges.push_back({from[rng() % from.size()], from[rng() % from.size()], 360 + r});
      pool.push_back(360 + r);
    }
    const TokenizerModel m = fallback_model(merges);
    if (monotonic) {
      ASSERT_TRUE(m.monotonic_merges);
    }
    for (int k = 0; k < 10; ++k) {
      std::string piece;
      const size_t len = rng() % 4 == 0 ? 200 + rng() % 200 : rng() % 20;
      for (size_t i = 0; i < len; ++i) piece += chars[rng() % chars.size()];
      const Ids want = reference(m, merges, piece);
      for (MergeMode mode : {MergeMode::Auto, MergeMode::ForceStream, MergeMode::ForceScan})
        ASSERT_EQ(encode(m, piece, mode), want) << "mode " << int(mode) << " piece " << piece;
    }
  }
}

}  // namespace
}  // namespace velkorin

// The cache of whole texts an EncodeScratch keeps for the models whose whole
// text is one word: a hit gives exactly the ids kept under the same key and
// bytes, whatever the budget dropped; reused over real texts, models and both
// prefix settings, a scratch gives the ids a fresh one gives.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "encode/encode.h"
#include "load/tokenizer_json.h"

namespace velkorin {
namespace {

using Ids = std::vector<uint32_t>;

// Stores as an encoder does a text met twice: the cache keeps a text from its
// second sight on.
void keep(WholeTextCache& cache, uint64_t key, std::string_view text, const Ids& ids,
          const std::vector<TokenSpan>* spans = nullptr) {
  for (int sight = 0; sight < 2; ++sight) cache.store(key, text, ids.data(), ids.size(), spans ? spans->data() : nullptr);
}

// Ids that tell key and text apart: a hash of both, as many as the text has bytes.
Ids ids_of(uint64_t key, const std::string& text) {
  Ids out;
  uint32_t h = static_cast<uint32_t>(key * 2654435761u);
  for (unsigned char c : text) out.push_back(h = h * 31 + c);
  return out;
}

TEST(WholeTextCache, HitsOnlySameKeyAndBytesUnderAnyBudget) {
  // Texts that share prefixes, suffixes and lengths, and the empty text.
  std::set<std::string> distinct = {"", "a", "ab", "ba", "abcdefgh", "abcdefgi", "abcdefghi", "xbcdefgh"};
  std::mt19937 rng(3);
  while (distinct.size() < 300) {
    std::string t(rng() % 200, 'a');
    for (char& c : t) c = "ab\xE2\x96\x81"[rng() % 5];
    distinct.insert(t);
  }
  const std::vector<std::string> texts(distinct.begin(), distinct.end());
  const uint64_t keys[] = {2, 3, 4};
  // Budgets that keep everything, a part, or only the shortest texts.
  for (size_t budget : {size_t{0}, size_t{1} << 20, size_t{8192}, size_t{256}}) {
    SCOPED_TRACE(testing::Message() << "budget " << budget);
    const size_t limit = budget == 0 ? WholeTextCache::DEFAULT_BUDGET : budget;
    WholeTextCache cache;
    if (budget != 0) cache.set_budget(budget);
    size_t hits = 0;
    for (int round = 0; round < 3; ++round) {
      for (const std::string& t : texts) {
        for (uint64_t key : keys) {
          const Ids ids = ids_of(key, t);
          Ids want = {7};  // found ids are appended
          want.insert(want.end(), ids.begin(), ids.end());
          Ids out = {7};
          if (cache.find(key, t, out)) {
            ++hits;
            ASSERT_EQ(out, want) << "key " << key << ", text " << t;
            continue;
          }
          ASSERT_EQ(out, Ids{7});
          keep(cache, key, t, ids);
          ASSERT_LE(cache.bytes_used(), limit);
          // Kept at once unless larger than a sixteenth of the budget.
          const bool kept = t.size() + 4 * ids.size() <= limit / 16;
          ASSERT_EQ(cache.find(key, t, out), kept) << "key " << key << ", text " << t;
          if (kept) ASSERT_EQ(out, want);
        }
      }
    }
    // With room for all, everything is found again from the second round on.
    if (budget == 0 || budget == (size_t{1} << 20)) EXPECT_EQ(hits, 2 * texts.size() * std::size(keys));
  }
}

TEST(WholeTextCache, SpansOnlyFromEntriesKeptWithThemShiftedByTheirPlace) {
  WholeTextCache cache;
  cache.set_budget(16 * 64);  // entries of up to 64 bytes
  const std::string text = "\xE2\x96\x81" "ab" "\xE2\x96\x81" "c";
  const Ids ids = {5, 6};
  const std::vector<TokenSpan> spans = {{0, 5}, {5, 9}};
  keep(cache, 8, text, ids, &spans);
  keep(cache, 9, text, ids);
  Ids got_ids = {1};
  std::vector<TokenSpan> got = {{0, 1}};
  ASSERT_TRUE(cache.find(8, text, got_ids, got, 100));
  EXPECT_EQ(got_ids, (Ids{1, 5, 6}));
  EXPECT_EQ(got, (std::vector<TokenSpan>{{0, 1}, {100, 105}, {105, 109}}));
  EXPECT_FALSE(cache.find(9, text, got_ids, got, 0));  // kept without spans
  EXPECT_FALSE(cache.find(8, text.substr(1), got_ids, got, 0));
  EXPECT_EQ(got.size(), 3u);
  // The spans count towards the entry's size: 9 + 3 * 4 * 6 bytes are over 64.
  const Ids six = {1, 2, 3, 4, 5, 6};
  const std::vector<TokenSpan> six_spans(6, TokenSpan{0, 9});
  keep(cache, 10, text, six, &six_spans);
  EXPECT_FALSE(cache.find(10, text, got_ids, got, 0));
  keep(cache, 11, text, six);
  EXPECT_TRUE(cache.find(11, text, got_ids));
}

TEST(WholeTextCache, KeepsATextFromItsSecondSightOn) {
  WholeTextCache cache;
  const std::string text = "\xE2\x96\x81" "once";
  const Ids ids = {3, 4};
  Ids out;
  cache.store(1, text, ids.data(), ids.size());
  EXPECT_FALSE(cache.find(1, text, out));
  EXPECT_EQ(cache.entries(), 0u);
  cache.store(2, text, ids.data(), ids.size());  // another key is another text
  EXPECT_FALSE(cache.find(2, text, out));
  cache.store(1, text, ids.data(), ids.size());
  ASSERT_TRUE(cache.find(1, text, out));
  EXPECT_EQ(out, ids);
  EXPECT_EQ(cache.entries(), 1u);
}

std::string slurp(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

Ids fresh(const TokenizerModel& m, std::string_view text, MergeMode mode, bool prefix) {
  EncodeScratch s;
  encode_text(m, text, mode, prefix, s);
  return s.merge.out_ids;
}

// The normalizer-made metaspace models, and the zoo's models of the general
// pipeline (whose words go to the cache of merged pieces), over English
// paragraphs, code and other scripts, one scratch for all in turn, with and
// without the prefix, twice over.
TEST(WholeTextCache, RealModelsOnOneScratch) {
  const std::filesystem::path shared(VELKORIN_SHARED_DIR);
  if (!std::filesystem::exists(shared / "tokenizers")) GTEST_SKIP() << "no shared tokenizer files";
  std::vector<std::string> texts = {" ", "  leading spaces", "trailing  ", "\xE2\x96\x81marker first", "a"};
  const std::string brown = slurp(shared / "corpus" / "english" / "brown.txt");
  for (size_t pos = 0; pos < brown.size() && texts.size() < 200;) {
    size_t end = brown.find("\n\n", pos);
    if (end == std::string::npos) end = brown.size();
    if (end > pos) texts.push_back(brown.substr(pos, end - pos));
    pos = end + 2;
  }
  for (const char* lang : {"rus", "vie", "fra", "hin", "jpn"}) {
    const auto path = shared / "corpus" / "udhr" / (std::string(lang) + ".txt");
    if (!std::filesystem::exists(path)) continue;
    const std::string t = slurp(path);
    for (size_t pos = 0, n = 0; pos < t.size() && n < 40; ++n) {
      const size_t end = std::min(t.size(), t.find('\n', pos));
      if (end > pos) texts.push_back(t.substr(pos, end - pos));
      pos = end + 1;
    }
  }
  for (const char* lang : {"tir", "amh"}) {
    const auto path = shared / "corpus" / "udhr" / (std::string(lang) + ".txt");
    if (std::filesystem::exists(path)) {
      const std::string t = slurp(path);
      texts.push_back(t.substr(0, t.find('\n', 3000)));  // cut at a line end
    }
  }
  const std::string code = slurp(shared / "corpus" / "code" / "python_sample.py");
  texts.push_back(code.substr(0, code.find('\n', 3000)));

  std::vector<TokenizerModel> models;
  for (const char* name : {"llama2", "gemma3", "zoo/tigrinya", "zoo/afaan-bpe", "zoo/pgn", "zoo/aranizer-sp"}) {
    auto loaded = load_tokenizer_json((shared / "tokenizers" / (std::string(name) + ".json")).string());
    ASSERT_TRUE(loaded.has_value()) << name << ": " << loaded.error();
    models.push_back(std::move(*loaded));
  }
  std::vector<std::vector<Ids>> want(models.size() * 2);
  for (size_t j = 0; j < models.size(); ++j)
    for (const std::string& t : texts)
      for (bool prefix : {false, true}) want[j * 2 + prefix].push_back(fresh(models[j], t, MergeMode::ForceScan, prefix));

  for (size_t budget : {size_t{0}, size_t{64} << 10}) {
    EncodeScratch one;
    if (budget != 0) one.whole_texts.set_budget(budget);
    for (int round = 0; round < 2; ++round) {
      for (size_t i = 0; i < texts.size(); ++i) {
        for (size_t j = 0; j < models.size(); ++j) {
          for (bool prefix : {true, false}) {
            encode_text(models[j], texts[i], MergeMode::Auto, prefix, one);
            ASSERT_EQ(one.merge.out_ids, want[j * 2 + prefix][i])
                << "budget " << budget << ", model " << j << ", text " << i << ", prefix " << prefix << ", round "
                << round;
          }
        }
      }
    }
    EXPECT_GT(one.whole_texts.entries(), 0u);
  }
}

}  // namespace
}  // namespace velkorin

// The cache of merged pieces an EncodeScratch keeps from text to text: one
// scratch reused over many texts, models and modes gives the ids a fresh
// scratch gives every time.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>
#include <chrono>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "encode/encode.h"
#include "encode/seen_filter.h"
#include "load/tokenizer_json.h"

namespace velkorin {
namespace {

using Ids = std::vector<uint32_t>;

Ids fresh(const TokenizerModel& m, std::string_view text, MergeMode mode) {
  EncodeScratch s;
  encode_text(m, text, mode, true, s);
  return s.merge.out_ids;
}

// The mode of the k-th encode of a schedule: mostly Auto, the one mode that
// uses the cache, with the forced modes between.
MergeMode mode_at(size_t k) {
  switch (k % 5) {
    case 3: return MergeMode::ForceScan;
    case 4: return MergeMode::ForceStream;
    default: return MergeMode::Auto;
  }
}

// Every entry holds exactly what merging its bytes with its own model gives
// (for models whose splitter leaves a piece, encoded alone, whole).
void expect_entries_exact(const EncodeScratch& s, const std::vector<const TokenizerModel*>& models) {
  size_t used = 0;
  s.merged.for_each_entry([&](uint64_t model, std::string_view piece, const Ids& ids) {
    ++used;
    const TokenizerModel* owner = nullptr;
    for (const TokenizerModel* m : models)
      if (m->encode_tables->serial == model) owner = m;
    ASSERT_NE(owner, nullptr);
    ASSERT_TRUE(MergedPieceCache::fits(piece.size(), ids.size()));
    EXPECT_EQ(ids, fresh(*owner, piece, MergeMode::ForceScan)) << piece;
  });
  EXPECT_GT(used, 0u);
}

TEST(MergedPieceCache, EveryPreparationHasItsOwnSerial) {
  TokenizerModel a, b;
  for (int c = 0; c < 256; ++c) a.byte_token_table[c] = b.byte_token_table[c] = c;
  a.n_vocab = b.n_vocab = 256;
  build_merge_structures(a);
  build_merge_structures(b);
  std::set<uint64_t> serials;
  for (TokenizerModel* m : {&a, &b, &a}) {
    prepare_for_encoding(*m);
    EXPECT_NE(m->encode_tables->serial, 0u);
    serials.insert(m->encode_tables->serial);
  }
  EXPECT_EQ(serials.size(), 3u);
}

// Growing splits each set into itself and its twin by one more bit of the
// hash: every entry is still found, and a set keeps its entries newest first,
// so the next entry to go is still the oldest.
TEST(MergedPieceCache, GrowingKeepsEveryEntryInItsOrder) {
  MergedPieceCache cache;
  const size_t sets = MergedPieceCache::START_LINES[0] / MergedPieceCache::WAYS;
  const uint64_t model = 7;
  std::vector<uint32_t> kept_high;
  // Bits 32 to 47 of a piece's hash place it, its top byte tags it in its
  // set (tags that differ between the entries of a set, which must move with
  // them), and the low half, which the filter of first sights reads, tells
  // it from the others.
  const auto hash = [](uint32_t high) { return uint64_t{high % 251 + 1} << 56 | uint64_t{high} << 32 | high; };
  auto store = [&](uint32_t high) {
    const std::string piece = "w" + std::to_string(high);
    const uint32_t ids[2] = {high, high + 1};
    for (int sight = 0; sight < 2; ++sight)  // the first is only noted
      cache.store(model, piece.data(), piece.size(), hash(high), ids, 2);
    kept_high.push_back(high);
  };
  auto found = [&](uint32_t high) {
    const std::string piece = "w" + std::to_string(high);
    Ids out;
    if (!cache.find(model, piece.data(), piece.size(), hash(high), out)) return false;
    EXPECT_EQ(out, (Ids{high, high + 1})) << piece;
    return true;
  };
  // Set 0 full: two entries that stay there and two that move, interleaved.
  for (uint32_t k = 0; k < 4; ++k) store(k * sets);
  // One entry in each other set but three, up to a quarter of the lines.
  for (uint32_t set = 4; kept_high.size() < MergedPieceCache::START_LINES[0] / 4; ++set) {
    ASSERT_EQ(cache.lines(0), MergedPieceCache::START_LINES[0]);
    store(set);
  }
  ASSERT_EQ(cache.lines(0), 2 * MergedPieceCache::START_LINES[0]);
  for (uint32_t high : kept_high) EXPECT_TRUE(found(high)) << high;
  // Set 0 of the grown table holds 2 * sets, then 0; three newer entries
  // there push out 0 only.
  for (uint32_t k = 2; k <= 4; ++k) store(k * 4 * sets);
  EXPECT_FALSE(found(0));
  for (uint32_t high : {2 * sets, 8 * sets, 12 * sets, 16 * sets, sets, 3 * sets}) EXPECT_TRUE(found(high)) << high;
}

// The filter of first sights starts small and doubles up to its largest size
// without forgetting a key: every key met before the last clearing's start
// is still met, at every size; at the largest size it clears now and then,
// and only then is a key asked again at once told new. A new key is only
// rarely told met.
TEST(SeenFilter, RemembersEveryKeyThroughItsDoublings) {
  SeenFilter seen;
  std::vector<uint64_t> met;
  size_t sizes = 0, bits = 0;
  // Up to the largest size, where the next clearing is far off.
  for (uint64_t i = 1; seen.bits() < SeenFilter::MAX_BITS || met.size() < SeenFilter::MAX_BITS / 32; ++i) {
    const uint64_t h = fmix64(i);
    if (!seen.seen_before(h)) met.push_back(h);
    if (seen.bits() != bits) bits = seen.bits(), ++sizes;
  }
  size_t doublings = 0;
  for (size_t b = SeenFilter::FIRST_BITS; b < SeenFilter::MAX_BITS; b *= 2) ++doublings;
  EXPECT_EQ(sizes, doublings + 1);
  size_t forgotten = 0;
  for (uint64_t h : met) forgotten += !seen.seen_before(h);
  EXPECT_EQ(forgotten, 0u);
}

TEST(SeenFilter, TellsSecondSightsAndFewFalseOnes) {
  SeenFilter seen;
  const size_t asks = 4 * SeenFilter::MAX_BITS;
  size_t first_sights_met = 0, second_sights_missed = 0;
  for (uint64_t i = 1; i <= asks; ++i) {
    const uint64_t h = fmix64(i);
    first_sights_met += seen.seen_before(h);
    second_sights_missed += !seen.seen_before(h);
  }
  EXPECT_EQ(seen.bits(), SeenFilter::MAX_BITS);
  // A second sight is missed only where the first one cleared the filter.
  EXPECT_LE(second_sights_missed, asks / (SeenFilter::MAX_BITS / 4));
  EXPECT_LT(first_sights_met, asks / 6);
}

// A piece, short or long, is kept from its second sight on, and gives the
// same ids each time.
TEST(MergedPieceCache, PiecesAreKeptFromTheirSecondSight) {
  TokenizerModel m;
  for (int c = 0; c < 256; ++c) m.byte_token_table[c] = c;
  m.merge_list = {{'a', 'b', 256}};
  m.n_vocab = 257;
  build_merge_structures(m);
  prepare_for_encoding(m);
  const std::string short_piece = "ababa";
  std::string long_piece;
  for (int i = 0; i < 100; ++i) long_piece += "ab";
  EncodeScratch s;
  const auto kept = [&](const std::string& piece) {
    size_t n = 0;
    s.merged.for_each_entry([&](uint64_t, std::string_view p, const Ids&) { n += p == piece; });
    return n;
  };
  const auto encode = [&](const std::string& text) {
    encode_text(m, text, MergeMode::Auto, true, s);
    EXPECT_EQ(s.merge.out_ids, fresh(m, text, MergeMode::Auto));
  };
  encode(short_piece);
  EXPECT_EQ(kept(short_piece), 0u);
  encode(short_piece);
  EXPECT_EQ(kept(short_piece), 1u);
  encode(long_piece);
  EXPECT_EQ(kept(long_piece), 0u);
  encode(long_piece);
  EXPECT_EQ(kept(long_piece), 1u);
  encode(long_piece);
  EXPECT_EQ(kept(long_piece), 1u);
}

// Once most of the entries a cache took are of models that are gone, the
// next model met finds the tables small again; while the models of most of
// them live, they stay.
TEST(MergedPieceCache, TablesStartSmallAgainOnceTheirModelsAreGone) {
  const auto make = [] {
    auto m = std::make_unique<TokenizerModel>();
    for (int c = 0; c < 256; ++c) m->byte_token_table[c] = c;
    m->merge_list = {{'a', 'b', 256}, {'b', 'c', 257}};
    m->n_vocab = 258;
    build_merge_structures(*m);
    prepare_for_encoding(*m);
    return m;
  };
  // Words of a, b and c, enough that the table of short entries grows.
  std::string many;
  for (int w = 0; w < 2000; ++w) {
    many += ' ';
    for (int k = w; k > 0; k /= 3) many += "abc"[k % 3];
  }
  const std::string few = " abcab cabca";
  EncodeScratch s;
  const auto encode = [&](const TokenizerModel& m, const std::string& text) {
    encode_text(m, text, MergeMode::Auto, true, s);
    EXPECT_EQ(s.merge.out_ids, fresh(m, text, MergeMode::Auto));
  };
  // The lines of every size: where the words' entries go depends on their ids.
  const auto lines = [&] {
    size_t n = 0;
    for (size_t c = 0; c < MergedPieceCache::SIZES; ++c) n += s.merged.lines(c);
    return n;
  };
  size_t start = 0;
  for (size_t lines_at_first : MergedPieceCache::START_LINES) start += lines_at_first;
  auto a = make();
  encode(*a, many);
  encode(*a, many);  // the words' second sights: now they are kept
  const size_t grown = lines();
  ASSERT_GT(grown, start);
  auto b = make();
  encode(*b, few);  // a lives: its entries stay
  EXPECT_EQ(lines(), grown);
  a.reset();
  auto c = make();
  encode(*c, few);  // a's are most of the entries: they go, b's with them
  EXPECT_EQ(lines(), start);
  encode(*b, many);
  encode(*c, many);
  const size_t regrown = lines();
  auto d = make();
  encode(*d, few);  // b and c live
  EXPECT_EQ(lines(), regrown);
}

// A child forked while another thread frees prepared tables still prepares
// and encodes with a model of its own: the record of the live tables is
// never left locked in it.
TEST(MergedPieceCache, ForkWhileTablesAreFreed) {
  std::atomic<bool> stop{false};
  // Tables made and freed in a tight loop: the record is locked most of the time.
  std::thread churn([&] {
    while (!stop.load(std::memory_order_relaxed)) {
      EncodeTables made_and_freed;
    }
  });
  size_t hung = 0;
  for (int round = 0; round < 100 && hung == 0; ++round) {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      TokenizerModel m;
      for (int c = 0; c < 256; ++c) m.byte_token_table[c] = c;
      m.n_vocab = 256;
      build_merge_structures(m);
      prepare_for_encoding(m);
      EncodeScratch s;
      encode_text(m, " abc abd", MergeMode::Auto, true, s);
      _exit(s.merge.out_ids.size() == 8 ? 0 : 1);
    }
    int status = 0;
    pid_t done = 0;
    for (int wait_ms = 0; wait_ms < 10000 && (done = waitpid(child, &status, WNOHANG)) == 0; wait_ms += 5)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (done == 0) {
      ++hung;
      kill(child, SIGKILL);
      waitpid(child, &status, 0);
    } else {
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
  }
  stop = true;
  churn.join();
  EXPECT_EQ(hung, 0u);
}

// Hand-made models that give the same words different ids, over words
// several times the cache's size in number, and caches small enough that
// entries are written over all the time; lengths run past what an entry
// holds, and model a has a byte without token, so that some pieces merge to
// nothing.
TEST(MergedPieceCache, CollidingWordsOfSeveralModels) {
  auto model = [](std::vector<Merge> merges, bool whole_words) {
    TokenizerModel m;
    for (int c = 0; c < 256; ++c) m.byte_token_table[c] = c;
    m.merge_list = std::move(merges);
    m.n_vocab = 256 + m.merge_list.size();
    if (whole_words) {
      m.vocab_map.emplace();
      m.vocab_map->insert(" abcabc", static_cast<uint32_t>(m.n_vocab));
      m.vocab_map->insert(" cccccccccccccccccccccccc", static_cast<uint32_t>(m.n_vocab + 1));
      m.n_vocab += 2;
    }
    build_merge_structures(m);
    return m;
  };
  TokenizerModel a = model({{'a', 'b', 256}, {'b', 'c', 257}, {'a', 257, 258}, {256, 'c', 259}, {' ', 'a', 260}}, false);
  a.byte_token_table['x'] = NO_TOKEN;
  build_merge_structures(a);
  TokenizerModel b = model({{'c', 'a', 256}, {'b', 'b', 257}, {256, 'b', 258}, {' ', 'c', 259}}, false);
  TokenizerModel c = model({{'c', 'c', 256}, {256, 256, 257}, {'a', 'b', 258}}, true);
  for (TokenizerModel* m : {&a, &b, &c}) {
    prepare_for_encoding(*m);
    ASSERT_TRUE(m->monotonic_merges);
  }

  // Families of words: a stem, then the stem with its first, middle or last
  // byte changed, words that differ from the stem in one place only.
  std::mt19937 rng(7);
  std::vector<std::vector<std::string>> families;
  // Lengths on both sides of where an entry moves to a larger line.
  const size_t lens[] = {1, 2, 5, 9, 16, 17, 30, 39, 40, 41, 45, 51, 52, 53, 70, 110, 116, 117, 240, 250};
  size_t n_words = 0;
  while (n_words < 2 * MergedPieceCache::LINES[0]) {
    std::string stem;
    for (size_t n = lens[rng() % std::size(lens)]; n > 0; --n) stem += "abcx"[rng() % (rng() % 8 ? 3 : 4)];
    std::vector<std::string> family = {stem};
    for (size_t at : {size_t{0}, stem.size() / 2, stem.size() - 1}) {
      std::string v = stem;
      v[at] = v[at] == 'a' ? 'b' : 'a';
      family.push_back(v);
    }
    n_words += family.size();
    families.push_back(std::move(family));
  }
  families.push_back({std::string(1011, 'x'), std::string(1012, 'x'), std::string(1013, 'x'), "abcabc",
                      "cccccccccccccccccccccccc"});

  const std::vector<const TokenizerModel*> models = {&a, &b, &c};
  // Caches made small enough that nearly every piece lands on an entry of
  // another piece or another model; 0 is the size a scratch takes by itself.
  for (size_t size : {1, 16, 0}) {
    SCOPED_TRACE(testing::Message() << "cache of " << size);
    EncodeScratch shared;
    if (size != 0) shared.merged.set_lines(size);
    std::mt19937 rng(11);
    size_t k = 0;
    for (int text_no = 0; text_no < 120; ++text_no) {
      // Later texts draw from a few families: they hit the cache.
      const size_t span = text_no < 60 ? families.size() : 80;
      std::string text;
      auto add = [&](const std::string& w) {
        text += ' ';
        text += w;
      };
      for (int w = 0; w < 200; ++w) {
        const std::vector<std::string>& f = families[rng() % span];
        if (rng() % 2) {
          add(f[rng() % f.size()]);
          continue;
        }
        for (const std::string& v : f) {  // each after the stem
          add(f[0]);
          add(v);
        }
      }
      for (const TokenizerModel* m : models) {
        const MergeMode mode = mode_at(k++);
        SCOPED_TRACE(testing::Message() << "text " << text_no << ", encode " << k);
        encode_text(*m, text, mode, true, shared);
        ASSERT_EQ(shared.merge.out_ids, fresh(*m, text, mode));
        if (mode == MergeMode::Auto) {
          ASSERT_EQ(shared.merge.out_ids, fresh(*m, text, MergeMode::ForceScan));
        }
      }
    }
    // A set size stays; the default one grew with the entries, within its largest.
    if (size != 0) {
      EXPECT_EQ(shared.merged.lines(0), std::max(size, MergedPieceCache::WAYS));
    } else {
      EXPECT_GT(shared.merged.lines(0), MergedPieceCache::START_LINES[0]);
      EXPECT_LE(shared.merged.lines(0), MergedPieceCache::LINES[0]);
    }
    expect_entries_exact(shared, models);
  }

  // The models do give the shared words different ids.
  EXPECT_NE(fresh(a, " abcabc", MergeMode::Auto), fresh(b, " abcabc", MergeMode::Auto));
  EXPECT_NE(fresh(b, " abcabc", MergeMode::Auto), fresh(c, " abcabc", MergeMode::Auto));
}

std::string slurp(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The published models over English paragraphs, many scripts and code, one
// scratch serving all of them in turn, twice over.
TEST(MergedPieceCache, RealModelsInTurnOnOneScratch) {
  const std::filesystem::path shared(VELKORIN_SHARED_DIR);
  if (!std::filesystem::exists(shared / "tokenizers")) GTEST_SKIP() << "no shared tokenizer files";
  std::vector<std::string> texts;
  const std::string brown = slurp(shared / "corpus" / "english" / "brown.txt");
  for (size_t pos = 0; pos < brown.size() && texts.size() < 300;) {
    size_t end = brown.find("\n\n", pos);
    if (end == std::string::npos) end = brown.size();
    if (end > pos) texts.push_back(brown.substr(pos, end - pos));
    pos = end + 2;
  }
  for (const char* lang : {"rus", "hin", "arb", "cmn_hans_beijing", "jpn", "kor", "vie", "tha", "fra"}) {
    const auto path = shared / "corpus" / "udhr" / (std::string(lang) + ".txt");
    if (!std::filesystem::exists(path)) continue;
    const std::string t = slurp(path);
    texts.push_back(t.substr(0, t.find('\n', 6000)));  // cut at a line end
  }
  for (const char* file : {"python_sample.py", "cpp_sample.h"}) {
    const std::string code = slurp(shared / "corpus" / "code" / file);
    for (size_t pos = 0; pos < code.size() && pos < 40000;) {  // pieces of about 4000 bytes, cut at line ends
      const size_t end = std::min(code.size(), code.find('\n', pos + 4000));
      texts.push_back(code.substr(pos, end - pos));
      pos = end;
    }
  }
  texts.push_back(brown.substr(0, 100000));  // a long text

  std::vector<TokenizerModel> models;
  for (const char* name : {"gpt4o", "gpt35turbo", "llama3", "qwen3", "deepseek_v3", "llama2", "gemma3"}) {
    auto loaded = load_tokenizer_json((shared / "tokenizers" / (std::string(name) + ".json")).string());
    ASSERT_TRUE(loaded.has_value()) << name << ": " << loaded.error();
    models.push_back(std::move(*loaded));
  }
  for (size_t size : {0, 64}) {
    EncodeScratch one;
    if (size != 0) one.merged.set_lines(size);
    size_t k = 0;
    for (int round = 0; round < 2; ++round) {
      for (size_t i = 0; i < texts.size(); ++i) {
        for (size_t j = 0; j < models.size(); ++j) {
          const MergeMode mode = mode_at(k++);
          encode_text(models[j], texts[i], mode, true, one);
          ASSERT_EQ(one.merge.out_ids, fresh(models[j], texts[i], mode))
              << "cache of " << size << ", model " << j << ", text " << i << ", round " << round << ", mode "
              << int(mode);
        }
      }
    }
    if (size != 0) continue;
    // Every model left entries behind, under its own serial.
    for (const TokenizerModel& m : models) {
      size_t n = 0;
      one.merged.for_each_entry([&](uint64_t model, std::string_view, const Ids&) { n += model == m.encode_tables->serial; });
      EXPECT_GT(n, 0u) << m.encode_tables->serial;
    }
  }
}

}  // namespace
}  // namespace velkorin

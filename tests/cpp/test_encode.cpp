// encode_text on small hand-made models. The pieces a path produces are made
// visible through a whole-piece vocabulary: each expected piece is an entry,
// so a piece cut anywhere else falls apart into byte ids.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "decode/decode.h"
#include "encode/encode.h"
#include "encode/split_regex.h"

namespace velkorin {
namespace {

using Ids = std::vector<uint32_t>;
const std::string M = "\xE2\x96\x81";  // the metaspace marker

// Ids 0..255 are the bytes themselves; the words follow from 1000 on and are
// looked up whole.
TokenizerModel byte_model_with_words(const std::vector<std::string>& words) {
  TokenizerModel m;
  for (int b = 0; b < 256; ++b) m.byte_token_table[b] = b;
  m.vocab_map.emplace();
  for (size_t i = 0; i < words.size(); ++i) m.vocab_map->insert(words[i], static_cast<uint32_t>(1000 + i));
  m.n_vocab = 1000 + words.size();
  build_merge_structures(m);
  return m;
}

Ids encode(const TokenizerModel& m, std::string_view text, bool prefix_allowed = true,
           MergeMode mode = MergeMode::Auto) {
  EncodeScratch s;
  encode_text(m, text, mode, prefix_allowed, s);
  return s.merge.out_ids;
}

// The ids of pieces that are all words of the model.
Ids word_ids(const std::vector<std::string>& words, const std::vector<std::string>& pieces) {
  Ids out;
  for (const std::string& p : pieces) {
    auto it = std::find(words.begin(), words.end(), p);
    EXPECT_NE(it, words.end()) << p;
    out.push_back(static_cast<uint32_t>(1000 + (it - words.begin())));
  }
  return out;
}

// A Metaspace pre-tokenizer splits before every marker and looks each word
// up whole.
TEST(EncodeText, MetaspacePreTokenizerPieces) {
  const std::vector<std::string> words = {M + "hello", M + "world", "hello", M, M + M + "world"};
  struct Case {
    bool prefix;
    std::string text;
    std::vector<std::string> pieces;
  };
  const Case cases[] = {
      {true, "hello world", {M + "hello", M + "world"}},
      {true, " hello", {M + "hello"}},
      {true, M + "hello", {M + "hello"}},
      {false, "hello world", {"hello", M + "world"}},
      {true, "hello  world", {M + "hello", M, M + "world"}},
      {false, "  ", {M, M}},
      {true, M + "hello" + M + M + "world" + M, {M + "hello", M, M + "world", M}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text + (c.prefix ? "" : " no prefix"));
    TokenizerModel m = byte_model_with_words(words);
    m.metaspace_mode = MetaspaceMode::PrependIfMissing;
    prepare_for_encoding(m);
    EXPECT_EQ(encode(m, c.text, c.prefix), word_ids(words, c.pieces));
  }
}

// A normalizer-made marker leaves the whole text one word: looked up whole,
// and otherwise merged (piece by piece, which is the same here).
TEST(EncodeText, MetaspaceNormalizerTextIsOneWord) {
  const std::vector<std::string> words = {"x" + M + "y", M + "x"};
  TokenizerModel m = byte_model_with_words(words);
  m.metaspace_mode = MetaspaceMode::ReplaceOnly;
  prepare_for_encoding(m);
  EXPECT_EQ(encode(m, "x y"), word_ids(words, {"x" + M + "y"}));
  // « x» is an entry, but the word is «x▁x»: its bytes are merged, not looked up
  EXPECT_EQ(encode(m, "x x"), (Ids{'x', 0xE2, 0x96, 0x81, 'x'}));
}

TEST(EncodeText, EmptyTextGivesNothing) {
  for (MetaspaceMode mode : {MetaspaceMode::Off, MetaspaceMode::ReplaceOnly, MetaspaceMode::AlwaysPrepend,
                             MetaspaceMode::PrependIfMissing}) {
    TokenizerModel m = byte_model_with_words({M});
    m.metaspace_mode = mode;
    prepare_for_encoding(m);
    EXPECT_EQ(encode(m, ""), Ids{});
    m.byte_fallback = true;
    m.byte_level = false;
    EXPECT_EQ(encode(m, ""), Ids{});
  }
}

// Byte-fallback model: byte tokens 0..255, then characters, then merges.
struct FallbackModel {
  TokenizerModel model;
  std::vector<std::string> tokens;  // marker-spelled text by id

  uint32_t id(const std::string& t) const {
    return static_cast<uint32_t>(std::find(tokens.begin(), tokens.end(), t) - tokens.begin());
  }
};

FallbackModel fallback_model(const std::vector<std::string>& chars,
                             const std::vector<std::pair<std::string, std::string>>& merges) {
  FallbackModel f;
  TokenizerModel& m = f.model;
  m.byte_fallback = true;
  m.byte_level = false;
  for (int b = 0; b < 256; ++b) {
    m.byte_token_table[b] = b;
    f.tokens.push_back("<0x" + std::to_string(b) + ">");
  }
  auto add = [&](const std::string& t) {
    f.tokens.push_back(t);
    return static_cast<uint32_t>(f.tokens.size() - 1);
  };
  for (const std::string& c : chars) {
    uint32_t id = add(c);
    if (c.size() == 1)
      m.ascii_token_table[static_cast<unsigned char>(c[0])] = static_cast<int32_t>(id);
    else
      m.char_token_map.set(c == M ? 0x2581 : 0, id);
  }
  for (const auto& [l, r] : merges) {
    uint32_t u = add(l + r);
    m.merge_list.push_back({f.id(l), f.id(r), u});
  }
  m.n_vocab = f.tokens.size();
  // Decode table as a loader builds it: the marker spelled as a space.
  for (size_t i = 0; i < f.tokens.size(); ++i) {
    std::string bytes = i < 256 ? std::string(1, static_cast<char>(i)) : f.tokens[i];
    for (size_t p; (p = bytes.find(M)) != std::string::npos;) bytes.replace(p, M.size(), " ");
    m.decode_table.entries.push_back({static_cast<uint32_t>(m.decode_table.blob.size()),
                                      static_cast<uint32_t>(bytes.size())});
    m.decode_table.blob += bytes;
  }
  build_merge_structures(m);
  return f;
}

// A merge that joins a token ending before a marker to one starting with it
// forms across the place where the text would be cut: «>» + «▁</» -> «>▁</».
// The whole text is one word for a normalizer-made marker, so it must merge.
TEST(EncodeText, MetaspaceJoinAcrossCut) {
  FallbackModel f = fallback_model({">", "<", "/", "a", "b", M},
                                   {{M, "<"}, {M + "<", "/"}, {">", M + "</"}, {M, "a"}, {M, "b"}});
  TokenizerModel& m = f.model;
  m.metaspace_mode = MetaspaceMode::ReplaceOnly;
  prepare_for_encoding(m);
  ASSERT_EQ(m.encode_tables->metaspace_joins.size(), 1u);
  EXPECT_EQ(m.encode_tables->metaspace_joins[0], (std::pair<std::string, std::string>{">", M + "</"}));

  struct Case {
    std::string text;
    std::vector<std::string> tokens;
  };
  const Case cases[] = {
      {"> </", {">" + M + "</"}},
      {"a> </ b", {"a", ">" + M + "</", M + "b"}},
      {"> <", {">", M + "<"}},
      {">  </", {">", M, M + "</"}},
      {"a b", {"a", M + "b"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Ids want;
    for (const std::string& t : c.tokens) want.push_back(f.id(t));
    EXPECT_EQ(encode(m, c.text), want);
    // A model never prepared merges the whole text, with the same result.
    TokenizerModel whole = m;
    whole.encode_tables = nullptr;
    EXPECT_EQ(encode(whole, c.text), want);
  }
}

// A piece that starts with the marker enters merging with the token the
// marker and the next character make, where no merge of the character's
// token or of that token ranks before theirs: the ids are those of merging
// the whole text from its characters, on tables whose merges come in random
// order (so that a token may be used before the merge that makes it).
TEST(EncodeText, MarkerUnitsGiveTheIdsOfTheirCharacters) {
  {
    // A merge of the token the two make that ranks before theirs keeps them
    // apart: here it would come before the merge of what follows them.
    FallbackModel f = fallback_model({M, "a", "b"}, {{M, "a"}, {M + "a", "b"}, {"b", "b"}});
    TokenizerModel& m = f.model;
    // Ranks: «▁a» + «b», then «b» + «b», then «▁» + «a».
    std::rotate(m.merge_list.begin(), m.merge_list.begin() + 1, m.merge_list.end());
    build_merge_structures(m);
    m.metaspace_mode = MetaspaceMode::ReplaceOnly;
    prepare_for_encoding(m);
    EXPECT_TRUE(m.encode_tables->marker_units.empty());
    EXPECT_EQ(encode(m, " abb"), (Ids{f.id(M + "a"), f.id("bb")}));
  }
  const std::vector<std::string> chars = {M, "a", "b", "c"};
  std::mt19937 rng(9);
  size_t units = 0, tables_with_units = 0;
  for (int table = 0; table < 300; ++table) {
    // Merges of random pairs of the tokens made so far, then a few swapped.
    std::vector<std::string> tokens = chars;
    std::vector<std::pair<std::string, std::string>> merges;
    std::set<std::string> made(tokens.begin(), tokens.end());
    while (merges.size() < 6 + table % 10) {
      const std::string& l = tokens[rng() % tokens.size()];
      const std::string& r = tokens[rng() % tokens.size()];
      if (rng() % 3 == 0 && l != M) continue;  // most merges start with the marker
      merges.emplace_back(l, r);
      if (made.insert(l + r).second) tokens.push_back(l + r);
    }
    for (int k = 0; k < 3; ++k) {
      const size_t i = rng() % (merges.size() - 1);
      std::swap(merges[i], merges[i + 1]);
    }
    FallbackModel f = fallback_model(chars, merges);
    TokenizerModel& m = f.model;
    m.metaspace_mode = table % 2 ? MetaspaceMode::PrependIfMissing : MetaspaceMode::ReplaceOnly;
    prepare_for_encoding(m);
    units += m.encode_tables->marker_units.size();
    tables_with_units += !m.encode_tables->marker_units.empty();
    TokenizerModel whole = m;  // never prepared: the whole text merged from its characters
    whole.encode_tables = nullptr;
    for (int t = 0; t < 20; ++t) {
      std::string text;
      for (size_t n = 1 + rng() % 12; n > 0; --n) text += " abc"[rng() % 4];
      SCOPED_TRACE(testing::Message() << "table " << table << ", text «" << text << "»");
      ASSERT_EQ(encode(m, text), encode(whole, text, true, MergeMode::ForceScan));
    }
  }
  EXPECT_GT(tables_with_units, 100u);
  EXPECT_GT(units, 100u);
}

// The marker rules of the normalizer modes, seen through merges that build
// «▁hello», «▁▁world» and the like.
TEST(EncodeText, MetaspaceNormalizerModes) {
  FallbackModel f = fallback_model(
      {"h", "e", "l", "o", "w", "r", "d", "a", "b", M},
      {{M, M}, {"h", "e"}, {"l", "l"}, {"he", "ll"}, {"hell", "o"}, {M, "hello"}, {M + M, "hello"},
       {"w", "o"}, {"r", "l"}, {"wo", "rl"}, {"worl", "d"}, {M, "world"}, {M + M, "world"}, {M, "b"}});
  struct Case {
    MetaspaceMode mode;
    bool prefix;
    std::string text;
    std::vector<std::string> tokens;
  };
  const Case cases[] = {
      {MetaspaceMode::AlwaysPrepend, true, " hello", {M + M + "hello"}},
      {MetaspaceMode::AlwaysPrepend, true, "hello world", {M + "hello", M + "world"}},
      {MetaspaceMode::AlwaysPrepend, false, "hello world", {"hello", M + "world"}},
      {MetaspaceMode::ReplaceOnly, true, "a b", {"a", M + "b"}},
      {MetaspaceMode::ReplaceOnly, false, "a b", {"a", M + "b"}},
      {MetaspaceMode::ReplaceOnly, true, "a  ", {"a", M + M}},
      {MetaspaceMode::ReplaceOnly, true, M + "hello" + M + M + "world" + M, {M + "hello", M + M + "world", M}},
      {MetaspaceMode::ReplaceOnly, true, "  ", {M + M}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text + " mode " + std::to_string(int(c.mode)) + (c.prefix ? "" : " no prefix"));
    TokenizerModel& m = f.model;
    m.metaspace_mode = c.mode;
    prepare_for_encoding(m);
    Ids want;
    for (const std::string& t : c.tokens) want.push_back(f.id(t));
    EXPECT_EQ(encode(m, c.text, c.prefix), want);
  }
}

TEST(EncodeText, WholePieceLookupWinsOverMerges) {
  // merges give «ab» «cd»; the vocabulary also holds «abcd» itself
  TokenizerModel m;
  for (int b = 0; b < 256; ++b) m.byte_token_table[b] = b;
  m.merge_list = {{'a', 'b', 256}, {'c', 'd', 257}};
  m.n_vocab = 259;
  build_merge_structures(m);
  EXPECT_EQ(encode(m, "abcd"), (Ids{256, 257}));
  m.vocab_map.emplace();
  m.vocab_map->insert("abcd", 258);
  EXPECT_EQ(encode(m, "abcd"), (Ids{258}));
  EXPECT_EQ(encode(m, "abcd abcd"), (Ids{258, ' ', 256, 257}));  // « abcd» is no entry
}

// The short-piece table answers only for tokens whose text encodes back to
// them: «abc» exists, but its bytes merge to «ab» «c» first.
TEST(EncodeText, ShortPiecesHoldOnlySelfEncodingTokens) {
  TokenizerModel m;
  for (int b = 0; b < 256; ++b) m.byte_token_table[b] = b;
  m.merge_list = {{'a', 'b', 256}, {'b', 'c', 257}, {'a', 257, 258}};
  m.n_vocab = 259;
  for (uint32_t id = 0; id < m.n_vocab; ++id) {
    std::string t = id < 256 ? std::string(1, static_cast<char>(id)) : id == 256 ? "ab" : id == 257 ? "bc" : "abc";
    m.decode_table.entries.push_back({static_cast<uint32_t>(m.decode_table.blob.size()), static_cast<uint32_t>(t.size())});
    m.decode_table.blob += t;
  }
  build_merge_structures(m);
  TokenizerModel prepared = m;
  prepare_for_encoding(prepared);
  const ShortPieceMap& shorts = prepared.encode_tables->short_pieces;
  EXPECT_EQ(shorts.size(), 2u);
  EXPECT_EQ(shorts.find("ab", 2), std::optional<uint32_t>(256));
  EXPECT_EQ(shorts.find("bc", 2), std::optional<uint32_t>(257));
  EXPECT_EQ(shorts.find("abc", 3), std::nullopt);
  for (const char* text : {"abc", "ab", "bc", "abcabc", "cab", "a", "abc bc ab"}) {
    SCOPED_TRACE(text);
    for (MergeMode mode : {MergeMode::Auto, MergeMode::ForceScan, MergeMode::ForceStream})
      EXPECT_EQ(encode(prepared, text, true, mode), encode(m, text, true, mode));
  }
  EXPECT_EQ(encode(prepared, "abc"), (Ids{256, 'c'}));
}

TEST(ShortPieceMap, KeysOfEveryLength) {
  // Keys that share their first and last bytes must stay apart.
  std::vector<std::string> keys;
  for (size_t n = 1; n <= ShortPieceMap::MAX_LEN; ++n) {
    keys.push_back(std::string(n, 'x'));
    std::string y(n, 'x');
    y[n / 2] = 'y';
    keys.push_back(y);
    keys.push_back(std::string(n, '\0'));
  }
  std::vector<std::pair<std::string_view, uint32_t>> entries;
  for (size_t i = 0; i < keys.size(); ++i) entries.emplace_back(keys[i], static_cast<uint32_t>(i));
  entries.emplace_back(keys[0], 999);  // a repeated key keeps its first id
  ShortPieceMap map;
  map.build(entries);
  std::vector<std::string> distinct(keys.begin(), keys.end());
  std::sort(distinct.begin(), distinct.end());
  distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
  EXPECT_EQ(map.size(), distinct.size());
  for (size_t i = 0; i < keys.size(); ++i) {
    auto first = std::find(keys.begin(), keys.end(), keys[i]) - keys.begin();
    EXPECT_EQ(map.find(keys[i].data(), keys[i].size()), std::optional<uint32_t>(static_cast<uint32_t>(first))) << i;
  }
  EXPECT_EQ(map.find("xz", 2), std::nullopt);
  EXPECT_EQ(map.find("xxxxxxxxxxxxxxxz", 16), std::nullopt);
}

// Enough keys that the filter in front of the table is many words wide:
// every key held is still found, and keys of the same lengths that are not
// held are not.
TEST(ShortPieceMap, ManyKeysAllFound) {
  std::mt19937 rng(7);
  std::vector<std::string> keys;
  std::set<std::string> seen;
  while (keys.size() < 60000) {
    std::string k(2 + rng() % (ShortPieceMap::MAX_LEN - 1), '\0');
    for (char& c : k) c = static_cast<char>(rng());
    if (seen.insert(k).second) keys.push_back(std::move(k));
  }
  std::vector<std::pair<std::string_view, uint32_t>> entries;
  for (size_t i = 0; i < keys.size(); ++i) entries.emplace_back(keys[i], static_cast<uint32_t>(i));
  ShortPieceMap map;
  map.build(entries);
  ASSERT_EQ(map.size(), keys.size());
  for (size_t i = 0; i < keys.size(); ++i)
    ASSERT_EQ(map.find(keys[i].data(), keys[i].size()), std::optional<uint32_t>(static_cast<uint32_t>(i))) << i;
  size_t absent = 0;
  while (absent < 10000) {
    std::string k(2 + rng() % (ShortPieceMap::MAX_LEN - 1), '\0');
    for (char& c : k) c = static_cast<char>(rng());
    if (seen.count(k)) continue;
    ASSERT_EQ(map.find(k.data(), k.size()), std::nullopt);
    ++absent;
  }
}

TEST(EncodeText, BytesWithoutTokenAreSkipped) {
  TokenizerModel m;
  for (int b = 0; b < 256; ++b) m.byte_token_table[b] = b;
  m.byte_token_table['x'] = NO_TOKEN;
  m.n_vocab = 256;
  build_merge_structures(m);
  EXPECT_EQ(encode(m, "axb"), (Ids{'a', 'b'}));
  EXPECT_EQ(encode(m, "x"), Ids{});
  EXPECT_EQ(encode(m, "a x"), (Ids{'a', ' '}));
}

TEST(EncodeText, SplitterPathsCutAsTheirSplitters) {
  const std::vector<std::string> words = {"hello", " world", "ab", "12", "cd", "Hello", "\xE4\xB8\x96\xE7\x95\x8C"};
  {
    TokenizerModel m = byte_model_with_words(words);  // SpacePrefixWords
    EXPECT_EQ(encode(m, "hello world"), word_ids(words, {"hello", " world"}));
  }
  {
    TokenizerModel m = byte_model_with_words(words);
    auto regexes = compile_split_regexes(std::vector<std::string>{"\\p{N}+"});
    ASSERT_TRUE(regexes.has_value());
    m.split_regexes = *regexes;
    EXPECT_EQ(encode(m, "ab12cd"), word_ids(words, {"ab", "12", "cd"}));
  }
  {
    TokenizerModel m = byte_model_with_words(words);
    m.cjk_segmentation = true;
    EXPECT_EQ(encode(m, "Hello\xE4\xB8\x96\xE7\x95\x8C"), word_ids(words, {"Hello", "\xE4\xB8\x96\xE7\x95\x8C"}));
  }
}

TEST(EncodeText, NormalizesFirstAndClearsOutput) {
  TokenizerModel m = byte_model_with_words({"caf\xC3\xA9"});
  m.normalization_form = NormalizationForm::NFC;
  EncodeScratch s;
  encode_text(m, "cafe\xCC\x81", MergeMode::Auto, true, s);
  EXPECT_EQ(s.merge.out_ids, Ids{1000});
  encode_text(m, "caf\xC3\xA9", MergeMode::Auto, true, s);  // same scratch: cleared first
  EXPECT_EQ(s.merge.out_ids, Ids{1000});
}

TEST(EncodeText, ModesAgreeOnLongPieces) {
  // a a -> aa, aa aa -> aaaa: monotonic, so the streaming merger may take
  // pieces over the threshold.
  TokenizerModel m;
  for (int b = 0; b < 256; ++b) m.byte_token_table[b] = b;
  m.merge_list = {{'a', 'a', 256}, {256, 256, 257}, {257, 'b', 258}};
  m.n_vocab = 259;
  build_merge_structures(m);
  ASSERT_TRUE(m.monotonic_merges);
  for (size_t n : {1u, 3u, 255u, 256u, 257u, 1001u}) {
    std::string text(n, 'a');
    text += "b";
    const Ids a = encode(m, text, true, MergeMode::Auto);
    EXPECT_EQ(a, encode(m, text, true, MergeMode::ForceScan)) << n;
    EXPECT_EQ(a, encode(m, text, true, MergeMode::ForceStream)) << n;
    size_t covered = 0;
    for (uint32_t id : a) covered += id == 257 ? 4 : id == 256 ? 2 : id == 258 ? 5 : 1;
    EXPECT_EQ(covered, n + 1) << n;
  }
}

TEST(Decode, GatherSkipsUnknownIdsAndStripsOneSpace) {
  TokenizerModel m;
  m.n_vocab = 4;
  for (std::string t : {std::string(" a"), std::string(" "), std::string(), std::string("b")}) {
    m.decode_table.entries.push_back({static_cast<uint32_t>(m.decode_table.blob.size()), static_cast<uint32_t>(t.size())});
    m.decode_table.blob += t;
  }
  const uint32_t ids[] = {1, 0, 4, 2, 3, 0xFFFFFFFFu};
  std::string bytes = gather_bytes(m, ids);
  EXPECT_EQ(bytes, "  ab");
  EXPECT_EQ(gather_bytes(m, {}), "");
  apply_leading_space_edit(m, bytes);
  EXPECT_EQ(bytes, "  ab");  // the model's decoder strips nothing
  m.strip_leading_space = true;
  apply_leading_space_edit(m, bytes);
  EXPECT_EQ(bytes, " ab");  // one space only
  std::string one = "b";
  apply_leading_space_edit(m, one);
  EXPECT_EQ(one, "b");
  std::string empty;
  apply_leading_space_edit(m, empty);
  EXPECT_EQ(empty, "");
}

// Tokens of every length around the copy width, in random order, against
// plain concatenation.
TEST(Decode, GatherMatchesConcatenation) {
  std::mt19937 rng(7);
  TokenizerModel m;
  std::vector<std::string> tokens;
  for (size_t i = 0; i < 300; ++i) {
    std::string t(i % 41, '\0');
    for (char& c : t) c = static_cast<char>(rng());
    m.decode_table.entries.push_back({static_cast<uint32_t>(m.decode_table.blob.size()), static_cast<uint32_t>(t.size())});
    m.decode_table.blob += t;
    tokens.push_back(std::move(t));
  }
  m.n_vocab = tokens.size();
  for (int round = 0; round < 200; ++round) {
    std::vector<uint32_t> ids(rng() % 50);
    std::string want;
    for (uint32_t& id : ids) {
      id = static_cast<uint32_t>(rng() % 320);  // some at or above n_vocab
      if (id < tokens.size()) want += tokens[id];
    }
    EXPECT_EQ(gather_bytes(m, ids), want);
  }
}

// Merges learned on random text over a few characters of two and three bytes,
// so that some merges join the bytes of neighbouring characters, some before
// and some after a character's own last merge. Entering a character whole,
// or as the two tokens it keeps, wherever its neighbouring bytes allow it
// (next to none of the bytes in which a neighbour's merge may meet it),
// must never change the ids; so must entering a space and the character
// after it at the start of a piece as the tokens they merge into.
TEST(EncodeText, WholeCharactersGiveTheIdsOfTheirBytes) {
  const std::vector<std::string> alphabet = {"\xC3\xA9", "\xC3\xBC", "\xE4\xB8\xAD", "\xE6\x96\x87", "a", " "};
  std::mt19937 rng(5);
  auto random_text = [&](size_t chars) {
    std::string t;
    for (size_t i = 0; i < chars; ++i) t += alphabet[rng() % alphabet.size()];
    return t;
  };
  size_t whole = 0, two_tokens = 0, beside_a_byte = 0, beside_bytes = 0, after_a_space = 0;
  for (int table = 0; table < 200; ++table) {
    TokenizerModel m;
    for (int b = 0; b < 256; ++b) m.byte_token_table[b] = b;
    const std::string sample = random_text(40);
    Ids seq(sample.begin(), sample.end());
    for (Ids::value_type& t : seq) t &= 0xFF;
    for (uint32_t id = 256; id < 256 + 8 + table % 24 && seq.size() > 1; ++id) {
      const size_t at = rng() % (seq.size() - 1);
      const uint32_t l = seq[at], r = seq[at + 1];
      m.merge_list.push_back({l, r, id});
      Ids next;
      for (size_t i = 0; i < seq.size(); ++i) {
        if (i + 1 < seq.size() && seq[i] == l && seq[i + 1] == r) {
          next.push_back(id);
          ++i;
        } else {
          next.push_back(seq[i]);
        }
      }
      seq = std::move(next);
    }
    m.n_vocab = 256 + m.merge_list.size();
    build_merge_structures(m);
    TokenizerModel prepared = m;
    prepare_for_encoding(prepared);
    for (const std::string& c : alphabet) {
      if (c.size() < 2) continue;
      const Ids alone = encode(m, c, true, MergeMode::ForceScan);
      const std::vector<CharStart>& chars = prepared.encode_tables->char_tokens.starts;
      uint32_t cp = c.size() == 2 ? ((c[0] & 0x1Fu) << 6) | (c[1] & 0x3Fu)
                                  : ((c[0] & 0x0Fu) << 12) | ((c[1] & 0x3Fu) << 6) | (c[2] & 0x3Fu);
      const CharStart entry = chars.empty() ? CharStart{} : chars[cp];
      const std::vector<ByteSet>& sets = prepared.encode_tables->char_tokens.sets;
      auto bytes_in = [&](uint32_t set) {
        size_t k = 0;
        for (int b = 0; b < 256; ++b) k += sets[set].has(static_cast<unsigned char>(b));
        return k;
      };
      if (entry.first != CharStart::NONE && (entry.left != 0 || entry.right != 0)) ++beside_a_byte;
      if (entry.first != CharStart::NONE && std::max(bytes_in(entry.left), bytes_in(entry.right)) > 1) ++beside_bytes;
      if (entry.first != CharStart::NONE && entry.second == CharStart::NONE) {
        ++whole;
        EXPECT_EQ(alone, Ids{static_cast<uint32_t>(entry.first)});
      } else if (entry.first != CharStart::NONE) {
        ++two_tokens;
        EXPECT_EQ(alone, (Ids{static_cast<uint32_t>(entry.first), static_cast<uint32_t>(entry.second)}));
      }
      const CharStart spaced = chars.empty() ? CharStart{} : chars[CharStart::CHARS + cp];
      if (spaced.first != CharStart::NONE) {
        ++after_a_space;
        Ids want{static_cast<uint32_t>(spaced.first)};
        if (spaced.second != CharStart::NONE) want.push_back(static_cast<uint32_t>(spaced.second));
        EXPECT_EQ(encode(m, " " + c, true, MergeMode::ForceScan), want);
      }
    }
    for (int k = 0; k < 40; ++k) {
      // Half of them a piece that starts with a space.
      const std::string text = (k % 2 ? " " : "") + random_text(1 + rng() % 300);
      for (MergeMode mode : {MergeMode::Auto, MergeMode::ForceScan, MergeMode::ForceStream})
        ASSERT_EQ(encode(prepared, text, true, mode), encode(m, text, true, mode)) << "table " << table;
    }
  }
  EXPECT_GT(whole, 50u);
  EXPECT_GT(two_tokens, 5u);
  EXPECT_GT(beside_a_byte, 5u);
  EXPECT_GT(beside_bytes, 5u);  // a neighbour may take an edge first after one of several bytes
  EXPECT_GT(after_a_space, 5u);
}

TEST(EncodeText, ChunksFromTheirCutsGiveTheTextsIds) {
  // Parts that end lines in every way the splitters treat differently
  // (spaces before a break, punctuation taking breaks, breaks before a
  // letter, a digit or a space), so that cuts after a break land next to
  // each kind of piece.
  const std::vector<std::string> words = {"Hello", " world", "\n", "  \n", "\n\n", "!\n", " 123", "'s", "The",
                                          " the", "\xC3\xA9t\xC3\xA9", " ", "  ", "x"};
  const char* parts[] = {"Hello", " world", "'s", "  \n", "The", "!\n", " 123", "\n\n", " the", "\n",
                         "\xC3\xA9t\xC3\xA9", "x", "  ", "\n", " 9"};
  std::string text;
  for (int i = 0; i < 6000; ++i) text += parts[(i * 7 + i / 5) % 15];
  const PretokenizerKind kinds[] = {{SpacePrefixWords, false, 0}, {SpacePrefixWords, true, 0},
                                    {PunctPrefixWords, false, 3}, {CasedWords, true, 3}};
  for (const PretokenizerKind& kind : kinds) {
    TokenizerModel m = byte_model_with_words(words);
    m.pretokenizer_kind = kind;
    ASSERT_EQ(chunk_rule(m), ChunkRule::AtPieceBoundaries);
    const Ids whole = encode(m, text);
    for (size_t chunks : {2u, 7u, 300u}) {
      const std::vector<size_t> cuts = chunk_cuts(text, chunks, ChunkRule::AtPieceBoundaries);
      ASSERT_GE(cuts.size(), std::min<size_t>(chunks, 3) + 1) << chunks;
      EXPECT_EQ(cuts.front(), 0u);
      EXPECT_EQ(cuts.back(), text.size());
      Ids joined;
      EncodeScratch s;
      for (size_t i = 0; i + 1 < cuts.size(); ++i) {
        ASSERT_LT(cuts[i], cuts[i + 1]);
        EXPECT_EQ(encode_chunk(m, text, cuts[i], cuts[i + 1], s), cuts[i + 1]) << int(kind.variant) << " " << i;
        joined.insert(joined.end(), s.merge.out_ids.begin(), s.merge.out_ids.end());
      }
      EXPECT_EQ(joined, whole) << int(kind.variant) << " " << chunks;
    }
  }
  // A chunk asked to end inside a piece ends after it: that is how a wrong
  // cut shows.
  TokenizerModel m = byte_model_with_words(words);
  EncodeScratch s;
  EXPECT_EQ(encode_chunk(m, "Hello world", 0, 3, s), 5u);
  EXPECT_EQ(s.merge.out_ids, (Ids{1000}));
  // Models whose pieces depend on more than the splitter are not cut.
  m.byte_fallback = true;
  EXPECT_EQ(chunk_rule(m), ChunkRule::None);
}

TEST(EncodeText, LinesOfOneWordTextsAreCutWhereNoTokenHoldsABreak) {
  auto rule = [](const std::vector<std::string>& tokens, MetaspaceMode mode, NormalizationForm form) {
    TokenizerModel m = byte_model_with_words({M + "x"});
    for (const std::string& t : tokens) {
      m.decode_table.entries.push_back({static_cast<uint32_t>(m.decode_table.blob.size()), static_cast<uint32_t>(t.size())});
      m.decode_table.blob += t;
    }
    m.metaspace_mode = mode;
    m.normalization_form = form;
    prepare_for_encoding(m);
    return chunk_rule(m);
  };
  const auto none = NormalizationForm::None;
  EXPECT_EQ(rule({"\n", "ab", M + "x"}, MetaspaceMode::ReplaceOnly, none), ChunkRule::AfterLineBreaks);
  EXPECT_EQ(rule({"\n", "ab", M + "x"}, MetaspaceMode::AlwaysPrepend, none), ChunkRule::AfterLineBreaks);
  EXPECT_EQ(rule({"\n", "a\nb"}, MetaspaceMode::ReplaceOnly, none), ChunkRule::None);   // a merge takes a break
  EXPECT_EQ(rule({"\n\n"}, MetaspaceMode::ReplaceOnly, none), ChunkRule::None);
  EXPECT_EQ(rule({"\n"}, MetaspaceMode::ReplaceOnly, NormalizationForm::NFC), ChunkRule::None);
  EXPECT_EQ(rule({"\n"}, MetaspaceMode::PrependIfMissing, none), ChunkRule::None);  // split at markers
  const std::string text = "ab\ncd\n\nef\ngh";
  for (size_t chunks : {2u, 4u, 50u}) {
    const std::vector<size_t> cuts = chunk_cuts(text, chunks, ChunkRule::AfterLineBreaks);
    EXPECT_EQ(cuts.back(), text.size());
    for (size_t i = 1; i + 1 < cuts.size(); ++i) EXPECT_EQ(text[cuts[i] - 1], '\n') << chunks;
  }
  EXPECT_EQ(chunk_cuts("no break at all", 4, ChunkRule::AfterLineBreaks), (std::vector<size_t>{0, 15}));
}

}  // namespace
}  // namespace velkorin

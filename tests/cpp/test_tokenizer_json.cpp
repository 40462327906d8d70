// Loading tokenizer.json files: the real models against figures worked out
// independently (tools/expected_model_figures.py, Python's json module), every
// refusal message on small documents, and the reading rules for vocabularies,
// byte tokens, added tokens and merges.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "load/tokenizer_json.h"

namespace velkorin {
namespace {

namespace fs = std::filesystem;

// A private directory for the documents a test writes, removed afterwards.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "velkorin-load-XXXXXX").string();
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  std::string write(const std::string& name, const std::string& contents) const {
    const std::string p = (path_ / name).string();
    std::ofstream(p, std::ios::binary) << contents;
    return p;
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

std::expected<TokenizerModel, std::string> load_document(const std::string& json) {
  TempDir dir;
  return load_tokenizer_json(dir.write("tokenizer.json", json));
}

TokenizerModel load_ok(const std::string& json) {
  auto model = load_document(json);
  if (!model) {
    ADD_FAILURE() << "refused: " << model.error() << "\n  document: " << json;
    return TokenizerModel();
  }
  return std::move(*model);
}

// A byte-level document around a model section; the bare ByteLevel
// pre-tokenizer is accepted.
std::string byte_level(const std::string& model, const std::string& rest = "") {
  return R"({"pre_tokenizer": {"type": "ByteLevel"}, )" + rest + R"("model": )" + model + "}";
}
std::string byte_fallback(const std::string& vocab_and_merges, const std::string& rest = "") {
  return "{" + rest + R"("model": {"byte_fallback": true, )" + vocab_and_merges + "}}";
}

std::vector<uint8_t> as_bytes(std::string_view s) { return std::vector<uint8_t>(s.begin(), s.end()); }

// ---------------------------------------------------------------------------
// Refusals: one row per message and per ordering rule.

const std::string NORMALIZER_TAIL =
    ": this model rewrites text in a way velkorin does not reproduce (only NFC/NFD/NFKC/NFKD, Lowercase, "
    "StripAccents, Strip, Replace, Prepend and their Sequence are modeled)";
std::string refused_stage(const std::string& quoted) { return "unsupported normalizer stage " + quoted + NORMALIZER_TAIL; }
std::string refused_pretokenizer(const std::string& type) {
  return "unsupported pre_tokenizer stage \"" + type +
         "\": not reproduced (velkorin reproduces Split, Digits, Punctuation, Whitespace, WhitespaceSplit, "
         "CharDelimiterSplit, ByteLevel, Metaspace and their Sequence)";
}
const std::string BL = R"("pre_tokenizer": {"type": "ByteLevel"}, )";
const std::string CUSTOM_NORMALIZER = R"("normalizer": {"type": "Custom"}, )";

struct RefusalCase {
  const char* what;
  std::string document;
  std::string message;
};

TEST(LoadRefusals, EachMessageAndItsPlaceInTheOrder) {
  const std::vector<RefusalCase> cases = {
      // The document itself.
      {"second JSON value", R"({"model": {"vocab": {}}} {})", "bad JSON: trailing characters at line 1 column 26"},
      {"syntax error on line 3", "{\n  \"model\": {\n    \"vocab\": {,}}}",
       "bad JSON: key must be a string at line 3 column 15"},
      {"too deep", std::string(128, '[') + std::string(128, ']'),
       "bad JSON: recursion limit exceeded at line 1 column 128"},
      {"empty file", "", "bad JSON: EOF while parsing a value at line 1 column 1"},
      {"root not an object", R"([{"model": {"vocab": {}}}])", "no model"},
      {"no model key", R"({"vocab": {}, "pre_tokenizer": {"type": "ByteLevel"}})", "no model"},
      {"no model before the normalizer", R"({"normalizer": {"type": "Custom"}})", "no model"},
      // A model of another kind, refused before its pipeline is read.
      {"WordPiece model", R"({"model": {"type": "WordPiece", "vocab": {"a": 0}}})",
       "unsupported model type \"WordPiece\": velkorin reads BPE models only"},
      {"WordPiece model without a type", R"({"model": {"vocab": {"a": 0}, "max_input_chars_per_word": 100}})",
       "unsupported model type \"WordPiece\": velkorin reads BPE models only"},
      {"Unigram model without a type", R"({"model": {"unk_id": 0, "vocab": [["a", 0.0]]}})",
       "unsupported model type \"Unigram\": velkorin reads BPE models only"},
      {"WordLevel model", R"({"model": {"type": "WordLevel", "vocab": {"a": 0}, "unk_token": "a"}})",
       "unsupported model type \"WordLevel\": velkorin reads BPE models only"},
      {"Unigram model before the normalizer", "{" + CUSTOM_NORMALIZER + R"("model": {"type": "Unigram", "vocab": [["a", 0.0]]}})",
       "unsupported model type \"Unigram\": velkorin reads BPE models only"},
      // The normalizer, refused before anything else of the pipeline.
      {"unknown stage", "{" + CUSTOM_NORMALIZER + BL + R"("model": {"vocab": {}}})", refused_stage("\"Custom\"")},
      {"unknown stage after accepted ones",
       R"({"normalizer": {"type": "Sequence", "normalizers": [{"type": "NFC"}, {"type": "Lowercase"}, {"type": "Nmt"}]}, )" + BL +
           R"("model": {"vocab": {}}})",
       refused_stage("\"Nmt\"")},
      {"Replace without a pattern",
       R"({"normalizer": {"type": "Replace", "pattern": {"String": ""}, "content": "\u2581"}, )" + BL +
           R"("model": {"vocab": {}}})",
       "unsupported normalizer \"Replace\" setting \"pattern\" = an object: neither a non-empty String nor a "
       "non-empty Regex"},
      {"Prepend of a number", R"({"normalizer": {"type": "Prepend", "prepend": 1}, )" + BL + R"("model": {"vocab": {}}})",
       "unsupported normalizer \"Prepend\" setting \"prepend\" = 1: not a string"},
      {"nested Sequence",
       R"({"normalizer": {"type": "Sequence", "normalizers": [{"type": "Sequence", "normalizers": []}]}, )" + BL +
           R"("model": {"vocab": {}}})",
       refused_stage("\"Sequence\"")},
      {"normalizer is a string", R"({"normalizer": "NFC", )" + BL + R"("model": {"vocab": {}}})",
       refused_stage("\"<unknown>\"")},
      {"stage without type", R"({"normalizer": {"form": "NFC"}, )" + BL + R"("model": {"vocab": {}}})",
       refused_stage("\"<unknown>\"")},
      {"type not a string", R"({"normalizer": {"type": 1}, )" + BL + R"("model": {"vocab": {}}})",
       refused_stage("\"<unknown>\"")},
      {"empty type", R"({"normalizer": {"type": ""}, )" + BL + R"("model": {"vocab": {}}})",
       refused_stage("\"<unknown>\"")},
      {"type quoted with escapes",
       R"({"normalizer": {"type": "a\"b\\c\td\ne\rf\u0000g\u0007h\u200bi\u00e9"}, )" + BL +
           R"("model": {"vocab": {}}})",
       refused_stage(R"("a\"b\\c\td\ne\rf\0g\u{7}h\u{200b}ié")")},
      {"normalizer before pre-tokenizer", "{" + CUSTOM_NORMALIZER + R"("model": {"vocab": {}}})",
       refused_stage("\"Custom\"")},
      {"normalizer before no vocab", "{" + CUSTOM_NORMALIZER + R"("model": {}})", refused_stage("\"Custom\"")},
      // The pre-tokenizer.
      {"unknown pre-tokenizer", R"({"pre_tokenizer": {"type": "BertPreTokenizer"}, "model": {"vocab": {}}})",
       refused_pretokenizer("BertPreTokenizer")},
      {"pre-tokenizer before no vocab", R"({"pre_tokenizer": {"type": "UnicodeScripts"}, "model": {}})",
       refused_pretokenizer("UnicodeScripts")},
      {"unknown stage inside a sequence",
       R"({"pre_tokenizer": {"type": "Sequence", "pretokenizers": [{"type": "Digits"}, {"type": "Custom"}]}, "model": {"vocab": {}}})",
       refused_pretokenizer("Custom")},
      {"Split of an unknown behavior",
       R"({"pre_tokenizer": {"type": "Split", "pattern": {"String": "a"}, "behavior": "Sideways"}, "model": {"vocab": {}}})",
       "unsupported pre_tokenizer \"Split\" setting \"behavior\" = \"Sideways\": not a split behavior"},
      {"prefix space of a ByteLevel stage between splits",
       R"({"pre_tokenizer": {"type": "Sequence", "pretokenizers": [{"type": "Digits"}, {"type": "ByteLevel", "add_prefix_space": true}, {"type": "Digits"}]}, "model": {"vocab": {}}})",
       "unsupported pre_tokenizer \"ByteLevel\" setting \"add_prefix_space\" = true: reproduced only for a ByteLevel "
       "stage alone, not combined with other pre-tokenizers"},
      {"Metaspace of another marker", R"({"pre_tokenizer": {"type": "Metaspace", "replacement": "_"}, "model": {"vocab": {}}})",
       "unsupported pre_tokenizer \"Metaspace\" setting \"replacement\" = \"_\": velkorin reproduces only the "
       "marker \"\u2581\""},
      {"split pattern with an anchor",
       R"({"pre_tokenizer": {"type": "Sequence", "pretokenizers": [{"type": "Split", "pattern": {"Regex": "\\Aa"}, "behavior": "Isolated"}, {"type": "ByteLevel", "use_regex": false}]}, "model": {"vocab": {}}})",
       "unsupported pre_tokenizer \"Split\" setting \"pattern\" = \"\\\\Aa\": an anchor would match at every piece "
       "boundary"},
      {"byte-fallback model with a pre-tokenizer it cannot use",
       byte_fallback(R"("vocab": {})", R"("pre_tokenizer": {"type": "UnicodeScripts"}, )"),
       refused_pretokenizer("UnicodeScripts")},
      // The decoder of a model that decodes by it, and the model's settings.
      {"decoder not reproduced", byte_fallback(R"("vocab": {})", R"("decoder": {"type": "CTC"}, )"),
       "unsupported decoder stage \"CTC\": not reproduced (velkorin reproduces Replace, Strip, ByteFallback, Fuse, "
       "ByteLevel, Metaspace, BPEDecoder, WordPiece and their Sequence)"},
      {"decoder Replace by a regex",
       byte_fallback(R"("vocab": {})", R"("decoder": {"type": "Sequence", "decoders": [{"type": "Replace", "pattern": {"Regex": "a"}, "content": "b"}]}, )"),
       "unsupported decoder \"Replace\" setting \"pattern\" = an object: velkorin reproduces only a non-empty String "
       "pattern"},
      {"dropout", byte_level(R"({"vocab": {}, "dropout": 0.1})"),
       "unsupported model setting \"dropout\" = 0.1: random merges give no fixed ids (null or 0 means none)"},
      {"suffix of a byte-level model", byte_level(R"({"vocab": {}, "end_of_word_suffix": "</w>"})"),
       "unsupported model setting \"end_of_word_suffix\" = \"</w>\": reproduced only for character-level models, "
       "not byte-level ones"},
      {"unknown token not in the vocabulary",
       R"({"pre_tokenizer": {"type": "Whitespace"}, "model": {"vocab": {"a": 0}, "unk_token": "<unk>"}})",
       "unsupported model setting \"unk_token\" = \"<unk>\": not in the vocabulary"},
      {"unknown token of a byte-level model missing bytes",
       byte_level(R"({"vocab": {"a": 0, "<unk>": 1}, "unk_token": "<unk>"})"),
       "unsupported model setting \"unk_token\" = \"<unk>\": byte 0 has no token of its own, and velkorin does not "
       "write the unknown token for it"},
      {"split pattern that does not compile",
       R"({"pre_tokenizer": {"type": "Sequence", "pretokenizers": [{"type": "Split", "pattern": {"Regex": "a("}, "behavior": "Isolated"}, {"type": "ByteLevel", "use_regex": false}]}, "model": {"vocab": {}}})",
       "cannot compile split regex a(: missing closing parenthesis"},
      // The model section.
      {"model not an object", "{" + BL + R"("model": [1]})", "no vocab"},
      {"vocab missing", "{" + BL + R"("model": {"merges": []}})", "no vocab"},
      {"vocab an array", "{" + BL + R"("model": {"vocab": ["a"]}})", "no vocab"},
      {"model null", "{" + BL + R"("model": null})", "no vocab"},
      {"vocabulary id beyond 32 bits", byte_level(R"({"vocab": {"a": 0, "b": 4294967296}})"),
       "token id 4294967296 in \"vocab\" is too large: ids must not exceed 16777215"},
      {"vocabulary id with the top bit set", byte_level(R"({"vocab": {"a": 2147483648}})"),
       "token id 2147483648 in \"vocab\" is too large: ids must not exceed 16777215"},
      {"vocabulary id just past the table limit", byte_level(R"({"vocab": {"a": 16777216}})"),
       "token id 16777216 in \"vocab\" is too large: ids must not exceed 16777215"},
      {"added-token id beyond 32 bits",
       byte_level(R"({"vocab": {"a": 0}})", R"("added_tokens": [{"id": 18446744073709551615, "content": "x"}], )"),
       "token id 18446744073709551615 in \"added_tokens\" is too large: ids must not exceed 16777215"},
  };
  for (const RefusalCase& c : cases) {
    auto model = load_document(c.document);
    if (model) {
      ADD_FAILURE() << c.what << ": loaded, expected " << c.message;
    } else {
      EXPECT_EQ(model.error(), c.message) << c.what;
    }
  }
}

TEST(LoadRefusals, ReadingTheFile) {
  TempDir dir;
  const std::string missing = (dir.path() / "missing.json").string();
  auto r = load_tokenizer_json(missing);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "cannot read " + missing + ": No such file or directory (os error 2)");

  const std::string directory = dir.path().string();
  r = load_tokenizer_json(directory);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "cannot read " + directory + ": Is a directory (os error 21)");

  const std::string with_nul = std::string("tokenizer") + '\0' + ".json";
  r = load_tokenizer_json(with_nul);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "cannot read " + with_nul + ": file name contained an unexpected NUL byte");

  // Bad UTF-8 is a reading failure, reported even when a syntax error comes first.
  for (const std::string& contents : {std::string("{\"model\": {\"vocab\": {\"\xff\": 0}}}"),
                                      std::string("{\"model\": x, \"a\": \"\xc3\x28\"}"),
                                      std::string("{\"model\": {}}\xed\xa0\x80")}) {
    const std::string path = dir.write("bad-utf8.json", contents);
    r = load_tokenizer_json(path);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "cannot read " + path + ": stream did not contain valid UTF-8");
  }
  // A byte order mark is valid UTF-8 but not JSON.
  r = load_tokenizer_json(dir.write("bom.json", "\xef\xbb\xbf{}"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "bad JSON: expected value at line 1 column 1");
}

TEST(LoadRefusals, AnUnreadableFileIsReportedWithItsSystemReason) {
  if (geteuid() == 0) GTEST_SKIP() << "permissions do not bind root";
  TempDir dir;
  const std::string path = dir.write("locked.json", "{}");
  fs::permissions(path, fs::perms::none);
  auto r = load_tokenizer_json(path);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "cannot read " + path + ": Permission denied (os error 13)");
}

// ---------------------------------------------------------------------------
// What the model section becomes.

TEST(LoadModel, MergesInStringAndArrayForm) {
  const std::string vocab = R"("vocab": {"a": 0, "b": 1, "ab": 2, "c": 3, "b c": 4, "ab c": 5, " b": 6, "a b": 7})";
  struct Case {
    const char* merges;
    std::vector<Merge> expected;
  };
  const std::vector<Case> cases = {
      {R"(["a b"])", {{0, 1, 2}}},
      {R"([["a", "b"]])", {{0, 1, 2}}},
      {R"([["a", "b", "c"]])", {{0, 1, 2}}},  // further elements ignored
      {R"([["a"], "ab", 7, null, ["a", 1], {"a": "b"}, "a b"])", {{0, 1, 2}}},  // malformed entries take no rank
      {R"(["x y", "a b"])", {{0, 1, 2}}},  // x is no key: a b gets rank 0
      {R"(["a b c"])", {{0, 4, 5}}},        // right side "b c", merged "ab c"
      {R"(["a  b"])", {{0, 6, 7}}},         // split at the first space only: right " b"
      {R"(["b c"])", {}},                   // "bc" is not a key
      {R"(["a b", "a b"])", {{0, 1, 2}, {0, 1, 2}}},
  };
  for (const Case& c : cases) {
    TokenizerModel m = load_ok(byte_level("{" + vocab + R"(, "merges": )" + c.merges + "}"));
    ASSERT_EQ(m.merge_list.size(), c.expected.size()) << c.merges;
    for (size_t r = 0; r < c.expected.size(); ++r) {
      EXPECT_EQ(m.merge_list[r].left, c.expected[r].left) << c.merges;
      EXPECT_EQ(m.merge_list[r].right, c.expected[r].right) << c.merges;
      EXPECT_EQ(m.merge_list[r].merged, c.expected[r].merged) << c.merges;
    }
    if (!c.expected.empty()) {
      const MergeLookup hit = m.merge_table.lookup_pair(c.expected[0].left, c.expected[0].right);
      EXPECT_EQ(hit.rank, 0u) << c.merges;  // a pair listed twice is found at its lower rank
      EXPECT_EQ(hit.merged, c.expected[0].merged);
    }
    EXPECT_TRUE(m.monotonic_merges);
  }
  // Missing or non-array merges: no merges at all.
  EXPECT_TRUE(load_ok(byte_level("{" + vocab + "}")).merge_list.empty());
  EXPECT_TRUE(load_ok(byte_level("{" + vocab + R"(, "merges": "a b"})")).merge_list.empty());
}

TEST(LoadModel, MonotonicFlagFollowsTheMergeOrder) {
  const std::string vocab = R"("vocab": {"a": 0, "b": 1, "c": 2, "ab": 3, "abc": 4, "bc": 5, "abbc": 6})";
  EXPECT_TRUE(load_ok(byte_level("{" + vocab + R"(, "merges": ["a b", "ab c"]})")).monotonic_merges);
  // "ab" is used at rank 0 and only made at rank 1.
  EXPECT_FALSE(load_ok(byte_level("{" + vocab + R"(, "merges": ["ab c", "a b"]})")).monotonic_merges);
}

TEST(LoadModel, VocabularyIdsAndSize) {
  // Values other than non-negative integers count as id 0.
  TokenizerModel m = load_ok(byte_level(R"({"vocab": {"x": 3.0, "y": -1, "z": "2", "w": null, "v": 2}})"));
  EXPECT_EQ(m.n_vocab, 3u);
  EXPECT_EQ(m.token_bytes(2), "v");
  EXPECT_EQ(m.token_bytes(1), "");
  const std::string id0(m.token_bytes(0));
  EXPECT_TRUE(id0 == "x" || id0 == "y" || id0 == "z" || id0 == "w") << id0;

  // An empty vocabulary still has one id, which decodes to nothing.
  m = load_ok(byte_level(R"({"vocab": {}})"));
  EXPECT_EQ(m.n_vocab, 1u);
  EXPECT_EQ(m.token_bytes(0), "");
  EXPECT_EQ(m.decode_table.entries.size(), 1u);

  // A repeated key: the later value counts, the earlier one names nothing.
  m = load_ok(byte_level(R"({"vocab": {"a": 5, "b": 0, "a": 1}})"));
  EXPECT_EQ(m.n_vocab, 2u);
  EXPECT_EQ(m.token_bytes(1), "a");
}

TEST(LoadModel, AddedTokensRaiseTheVocabularyAndFillGaps) {
  std::string vocab = R"({"vocab": {)";
  for (int i = 0; i <= 9; ++i) vocab += (i ? ", " : "") + std::string("\"t") + char('0' + i) + "\": " + std::to_string(i);
  vocab += "}}";
  const std::string added =
      R"("added_tokens": [{"id": 50, "content": "<|end|>"}, {"id": 3, "content": "<|three|>"},)"
      R"( {"id": 60}, {"id": "70", "content": "x"}, {"content": "y"}, [80, "z"], {"id": 55.0, "content": "w"},)"
      R"( {"id": 61, "content": 5}], )";
  TokenizerModel m = load_ok(byte_level(vocab, added));
  EXPECT_EQ(m.n_vocab, 62u);  // id 61 has no string content but still counts
  EXPECT_EQ(m.token_bytes(50), "<|end|>");
  EXPECT_EQ(m.token_bytes(3), "t3");  // vocabulary bytes win
  for (TokenId id = 10; id < 50; ++id) EXPECT_EQ(m.token_bytes(id), "") << id;
  EXPECT_EQ(m.token_bytes(60), "");
  EXPECT_EQ(m.token_bytes(61), "");
  // Added contents are taken verbatim: no alphabet, no marker, no byte token.
  m = load_ok(byte_fallback(R"("vocab": {"a": 0})", R"("added_tokens": [{"id": 1, "content": "\u2581<0x41>\u0120"}], )"));
  EXPECT_EQ(m.token_bytes(1), "\u2581<0x41>\u0120");
}

TEST(LoadModel, ByteLevelKeysAndByteTable) {
  TokenizerModel m = load_ok(byte_level(
      R"({"vocab": {"\u0120hello": 7, "a\u4e2d": 8, "\u0120": 5, "\u010a": 6, " ": 2, "\u00ad": 9, "\u00e9": 10, "\u00ff": 11}})",
      R"("added_tokens": [{"id": 0, "content": " "}, {"id": 1, "content": "\n"}], )"));
  EXPECT_EQ(m.token_bytes(7), " hello");
  EXPECT_EQ(m.token_bytes(8), "a\u4e2d");  // outside the alphabet: own UTF-8 bytes
  EXPECT_EQ(m.token_bytes(9), "\u00ad");   // U+00AD is not an alphabet character
  EXPECT_EQ(m.token_bytes(10), "\xe9");
  EXPECT_EQ(m.token_bytes(11), "\xff");
  // Alphabet characters beat lower ids that merely have the same byte.
  EXPECT_EQ(m.byte_token(0x20), 5u);
  EXPECT_EQ(m.byte_token(0x0A), 6u);
  EXPECT_EQ(m.byte_token(0xE9), 10u);
  EXPECT_FALSE(m.byte_token('a'));
  EXPECT_TRUE(m.byte_level);
  EXPECT_FALSE(m.byte_fallback);
  EXPECT_TRUE(m.char_token_map.empty());
  for (int32_t v : m.ascii_token_table) EXPECT_EQ(v, NO_TOKEN);
  // Without an alphabet character the lowest id with the byte is taken.
  m = load_ok(byte_level(R"({"vocab": {" ": 4}})", R"("added_tokens": [{"id": 2, "content": " "}], )"));
  EXPECT_EQ(m.byte_token(0x20), 2u);
}

TEST(LoadModel, ByteFallbackKeys) {
  TokenizerModel m = load_ok(byte_fallback(
      R"("vocab": {"<unk>": 0, "<0x0A>": 3, "<0x0a>": 4, "<0x+A>": 5, "<0xG1>": 6, "\u2581the": 7, "a": 8, "\u2581": 9, "\u00e9": 10, "<0x41>": 11, "<0x0A": 12, "<0x+G>": 13})"));
  EXPECT_EQ(as_bytes(m.token_bytes(3)), std::vector<uint8_t>{0x0A});
  EXPECT_EQ(as_bytes(m.token_bytes(4)), std::vector<uint8_t>{0x0A});
  EXPECT_EQ(as_bytes(m.token_bytes(5)), std::vector<uint8_t>{0x0A});
  EXPECT_EQ(m.token_bytes(6), "<0xG1>");
  EXPECT_EQ(m.token_bytes(7), " the");
  EXPECT_EQ(m.token_bytes(9), " ");
  EXPECT_EQ(m.token_bytes(12), "<0x0A");
  EXPECT_EQ(m.token_bytes(13), "<0x+G>");
  EXPECT_EQ(m.byte_token(0x0A), 3u);  // the lowest id with that byte
  EXPECT_EQ(m.byte_token(0x20), 9u);
  EXPECT_EQ(m.byte_token(0x41), 11u);
  EXPECT_EQ(m.ascii_token_table['a'], 8);
  EXPECT_EQ(m.ascii_token_table['A'], NO_TOKEN);
  EXPECT_EQ(m.char_token_map.find(0x2581), 9u);
  EXPECT_EQ(m.char_token_map.find(0xE9), 10u);
  EXPECT_EQ(m.char_token_map.size(), 2u);
  EXPECT_TRUE(m.byte_fallback);
  EXPECT_FALSE(m.byte_level);
}

TEST(LoadModel, FlagsNeedTheLiteralTrue) {
  TokenizerModel m = load_ok(byte_level(R"({"byte_fallback": "true", "ignore_merges": 1, "vocab": {"a": 0}})"));
  EXPECT_FALSE(m.byte_fallback);
  EXPECT_FALSE(m.vocab_map.has_value());
  m = load_ok(byte_level(R"({"ignore_merges": false, "vocab": {"a": 0}})"));
  EXPECT_FALSE(m.vocab_map.has_value());

  // The whole-piece map keeps the lowest id of each byte string.
  m = load_ok(byte_level(R"({"ignore_merges": true, "vocab": {"\u0120": 3, "ab": 4}})",
                         R"("added_tokens": [{"id": 1, "content": " "}], )"));
  ASSERT_TRUE(m.vocab_map.has_value());
  EXPECT_EQ(m.lookup_piece(" "), 1u);
  EXPECT_EQ(m.lookup_piece("ab"), 4u);
  EXPECT_FALSE(m.lookup_piece(""));
  EXPECT_EQ(m.vocab_map->size(), 2u);
}

TEST(LoadModel, RecordsThePathAsGiven) {
  TempDir dir;
  const std::string path = dir.write("t.json", byte_level(R"({"vocab": {}})"));
  const std::string relative_ish = path.substr(0, path.rfind('/')) + "/./t.json";
  auto m = load_tokenizer_json(relative_ish);
  ASSERT_TRUE(m) << m.error();
  EXPECT_EQ(m->source_path, relative_ish);
  EXPECT_EQ(m->special_tokens, nullptr);
}

// ---------------------------------------------------------------------------
// The real files.

uint64_t fnv1a(const void* data, size_t n, uint64_t h) {
  const auto* p = static_cast<const unsigned char*>(data);
  for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 0x100000001B3ull;
  return h;
}
constexpr uint64_t FNV_BASIS = 0xCBF29CE484222325ull;

// Little-endian words, as the Python side packs them.
void append_u32(std::string& out, uint32_t v) {
  for (int k = 0; k < 4; ++k) out += static_cast<char>((v >> (8 * k)) & 0xFF);
}

std::string hex64(uint64_t v) {
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(v));
  return buf;
}

std::map<std::string, std::string> actual_figures(const TokenizerModel& m) {
  std::map<std::string, std::string> f;
  f["n_vocab"] = std::to_string(m.n_vocab);
  f["merges"] = std::to_string(m.merge_list.size());
  f["monotonic"] = m.monotonic_merges ? "1" : "0";
  f["byte_fallback"] = m.byte_fallback ? "1" : "0";
  f["vocab_map"] = m.vocab_map ? "1" : "0";
  f["vocab_map_size"] = std::to_string(m.vocab_map ? m.vocab_map->size() : 0);
  f["blob_size"] = std::to_string(m.decode_table.blob.size());
  std::string decode;
  for (TokenId id = 0; id < m.n_vocab; ++id) {
    const std::string_view b = m.token_bytes(id);
    append_u32(decode, static_cast<uint32_t>(b.size()));
    decode.append(b);
  }
  f["decode_fnv"] = hex64(fnv1a(decode.data(), decode.size(), FNV_BASIS));
  std::string merges;
  for (const Merge& x : m.merge_list) {
    append_u32(merges, x.left);
    append_u32(merges, x.right);
    append_u32(merges, x.merged);
  }
  f["merges_fnv"] = hex64(fnv1a(merges.data(), merges.size(), FNV_BASIS));
  std::string bytes, ascii;
  size_t byte_tokens = 0;
  for (int32_t v : m.byte_token_table) {
    append_u32(bytes, static_cast<uint32_t>(v));
    byte_tokens += v != NO_TOKEN;
  }
  for (int32_t v : m.ascii_token_table) append_u32(ascii, static_cast<uint32_t>(v));
  f["bytes_fnv"] = hex64(fnv1a(bytes.data(), bytes.size(), FNV_BASIS));
  f["byte_tokens"] = std::to_string(byte_tokens);
  f["ascii_fnv"] = hex64(fnv1a(ascii.data(), ascii.size(), FNV_BASIS));
  f["char_map_size"] = std::to_string(m.char_token_map.size());
  return f;
}

std::map<std::string, std::map<std::string, std::string>> expected_figures() {
  std::ifstream in(std::string(VELKORIN_SOURCE_DIR) + "/tests/cpp/data/expected_models.txt");
  std::map<std::string, std::map<std::string, std::string>> all;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string name, kv;
    fields >> name;
    while (fields >> kv) {
      const size_t eq = kv.find('=');
      all[name][kv.substr(0, eq)] = kv.substr(eq + 1);
    }
  }
  return all;
}

// What the pipeline sections of each file ask for.
struct Pipeline {
  NormalizationForm form;
  MetaspaceMode metaspace;
  bool strip;
  PretokenizerKind kind;
  bool cjk;
};

const std::map<std::string, Pipeline>& expected_pipelines() {
  using M = MetaspaceMode;
  using N = NormalizationForm;
  static const std::map<std::string, Pipeline> p = {
      {"llama3", {N::None, M::Off, false, {PunctPrefixWords, false, 3}, false}},
      {"gpt35turbo", {N::None, M::Off, false, {PunctPrefixWords, false, 3}, false}},
      {"gpt4o", {N::None, M::Off, false, {CasedWords, true, 3}, false}},
      {"qwen3", {N::NFC, M::Off, false, {PunctPrefixWords, false, 1}, false}},
      {"deepseek_v3", {N::None, M::Off, false, {}, true}},
      {"llama2", {N::None, M::AlwaysPrepend, false, {}, false}},  // its Strip decoder is a decoder step
      {"gemma3", {N::None, M::ReplaceOnly, false, {}, false}},
  };
  return p;
}

class RealFile : public ::testing::TestWithParam<std::string> {};

TEST_P(RealFile, LoadsIntoTheExpectedModel) {
  const std::string name = GetParam();
  const fs::path path = fs::path(VELKORIN_SHARED_DIR) / "tokenizers" / (name + ".json");
  if (!fs::exists(path)) GTEST_SKIP() << "the shared tokenizer files are absent: " << path;
  auto model = load_tokenizer_json(path.string());
  ASSERT_TRUE(model) << model.error();
  const TokenizerModel& m = *model;

  const auto all = expected_figures();
  ASSERT_TRUE(all.count(name)) << "no expected figures for " << name;
  const auto actual = actual_figures(m);
  for (const auto& [key, value] : all.at(name)) {
    ASSERT_TRUE(actual.count(key)) << key;
    EXPECT_EQ(actual.at(key), value) << name << " " << key;
  }

  const Pipeline& p = expected_pipelines().at(name);
  EXPECT_EQ(m.normalization_form, p.form);
  EXPECT_EQ(m.metaspace_mode, p.metaspace);
  EXPECT_EQ(m.strip_leading_space, p.strip);
  EXPECT_EQ(m.pretokenizer_kind, p.kind);
  EXPECT_EQ(m.cjk_segmentation, p.cjk);
  EXPECT_TRUE(m.split_regexes.empty());
  EXPECT_EQ(m.byte_level, !m.byte_fallback);
  EXPECT_EQ(m.source_path, path.string());
  EXPECT_EQ(m.decode_table.entries.size(), m.n_vocab);
  EXPECT_EQ(m.decoder != nullptr, m.byte_fallback);  // byte-fallback models decode by their decoder's steps
  EXPECT_FALSE(m.general_pipeline);
  EXPECT_FALSE(m.normalizer_chain);
}

INSTANTIATE_TEST_SUITE_P(SharedTokenizers, RealFile,
                         ::testing::Values("llama3", "gpt35turbo", "gpt4o", "qwen3", "deepseek_v3", "llama2",
                                           "gemma3"),
                         [](const ::testing::TestParamInfo<std::string>& info) { return info.param; });

}  // namespace
}  // namespace velkorin

// Pre-tokenizer recognition and the pipeline sections: which splitter each
// pre_tokenizer shape selects, what is collected as split patterns, what is
// refused, and the normalization form, metaspace mode and strip flag.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "decode/decoder_chain.h"
#include "encode/pretokenize.h"
#include "encode/split_regex.h"
#include "load/json.h"
#include "load/pipeline_stages.h"
#include "load/pretokenizer_recognition.h"
#include "load/quoted_literal.h"

namespace velkorin {
namespace {

JsonDocument parse(const std::string& text) {
  auto doc = parse_json(text);
  if (!doc) throw std::runtime_error("test document does not parse: " + doc.error().message() + "\n" + text);
  return std::move(*doc);
}

// JSON string literal of a pattern.
std::string quoted(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    if (c == '\r') {
      out += "\\r";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out + "\"";
}

std::string split(std::string_view regex, const std::string& behavior = "Isolated", const std::string& extra = "") {
  return R"({"type": "Split", "pattern": {"Regex": )" + quoted(regex) + R"(}, "behavior": ")" + behavior + "\"" +
         extra + "}";
}
const std::string BYTE_LEVEL_NO_REGEX = R"({"type": "ByteLevel", "add_prefix_space": false, "use_regex": false})";
const std::string BYTE_LEVEL_REGEX = R"({"type": "ByteLevel", "use_regex": true})";
const std::string BYTE_LEVEL_PLAIN = R"({"type": "ByteLevel"})";
std::string digits(bool individual) {
  return std::string(R"({"type": "Digits", "individual_digits": )") + (individual ? "true" : "false") + "}";
}
std::string sequence(const std::vector<std::string>& entries) {
  std::string s = R"({"type": "Sequence", "pretokenizers": [)";
  for (size_t i = 0; i < entries.size(); ++i) s += (i ? ", " : "") + entries[i];
  return s + "]}";
}

const std::string CLASSIC = R"('(?:[sdmt]|ll|ve|re)| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)|\s+)";
const std::string CL100K =
    R"((?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}{1,3}| ?[^\s\p{L}\p{N}]+[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+)";
const std::string O200K =
    R"([^\r\n\p{L}\p{N}]?[\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}]*[\p{Ll}\p{Lm}\p{Lo}\p{M}]+(?i:'s|'t|'re|'ve|'m|'ll|'d)?|[^\r\n\p{L}\p{N}]?[\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}]+[\p{Ll}\p{Lm}\p{Lo}\p{M}]*(?i:'s|'t|'re|'ve|'m|'ll|'d)?|\p{N}{1,3}| ?[^\s\p{L}\p{N}]+[\r\n/]*|\s*[\r\n]+|\s+(?!\S)|\s+)";
// The three splits of the CJK pipeline, written out here independently.
const std::string CJK_DIGITS = R"(\p{N}{1,3})";
const std::string CJK_RUNS = "[\u4e00-\u9fa5\u3040-\u309f\u30a0-\u30ff]+";
const std::string CJK_WORDS = std::string(R"([!"#$%&'()*+,\-./:;<=>?@\[\\\]^_`{|}~][A-Za-z]+|[^)") + "\r\n" +
                              R"(\p{L}\p{P}\p{S}]?[\p{L}\p{M}]+| ?[\p{P}\p{S}]+[)" + "\r\n" + R"(]*|\s*[)" +
                              "\r\n" + R"(]+|\s+(?!\S)|\s+)";
std::string cjk_pipeline(const std::string& byte_level) {
  return sequence({split(CJK_DIGITS, "Isolated", R"(, "invert": false)"), split(CJK_RUNS), split(CJK_WORDS), byte_level});
}

const std::string UNSUPPORTED = "unsupported pre_tokenizer (ByteLevel or byte_fallback)";
const std::string UNSUPPORTED_BF =
    "unsupported pre_tokenizer for byte_fallback model (cannot be reproduced; refusing to mistokenize)";

struct Expect {
  PretokenizerKind kind{};
  size_t regexes = 0;
  bool cjk = false;
  std::string error;  // non-empty: refused with this message
};
Expect kind(uint8_t variant, bool option, uint32_t run) { return Expect{{variant, option, run}, 0, false, ""}; }
Expect regexes(size_t n) { return Expect{{}, n, false, ""}; }
Expect refused(const std::string& message) { return Expect{{}, 0, false, message}; }
const Expect NO_SPLITTING{};
const Expect CJK{{}, 0, true, ""};

struct RecognitionCase {
  const char* what;
  std::string pre_tokenizer;  // JSON text; "" = key missing
  bool byte_fallback;
  MetaspaceMode metaspace;
  Expect expect;
};

TEST(PretokenizerRecognition, OutcomeOfEachShape) {
  const MetaspaceMode OFF = MetaspaceMode::Off;
  const std::vector<RecognitionCase> cases = {
      {"bare ByteLevel", BYTE_LEVEL_PLAIN, false, OFF, kind(SpacePrefixWords, false, 0)},
      {"ByteLevel splitting by itself", BYTE_LEVEL_REGEX, false, OFF, kind(SpacePrefixWords, false, 0)},
      {"ByteLevel use_regex not a boolean", R"({"type": "ByteLevel", "use_regex": "no"})", false, OFF,
       kind(SpacePrefixWords, false, 0)},
      {"ByteLevel without splitting", BYTE_LEVEL_NO_REGEX, false, OFF, refused(UNSUPPORTED)},
      {"Sequence of a splitting ByteLevel only", sequence({BYTE_LEVEL_REGEX}), false, OFF, refused(UNSUPPORTED)},
      {"Sequence of a quiet ByteLevel only", sequence({BYTE_LEVEL_NO_REGEX}), false, OFF, refused(UNSUPPORTED)},
      {"Digits then ByteLevel", sequence({digits(true), BYTE_LEVEL_REGEX}), false, OFF,
       kind(SpacePrefixWords, true, 0)},
      {"ByteLevel then Digits", sequence({BYTE_LEVEL_PLAIN, digits(true)}), false, OFF,
       kind(SpacePrefixWords, true, 0)},
      {"classic pattern, any behavior", sequence({split(CLASSIC, "Removed"), BYTE_LEVEL_NO_REGEX}), false, OFF,
       kind(SpacePrefixWords, false, 0)},
      {"classic pattern with single digits", sequence({digits(true), split(CLASSIC, "Removed"), BYTE_LEVEL_NO_REGEX}),
       false, OFF, kind(SpacePrefixWords, true, 0)},
      {"classic pattern written out, isolated",
       sequence({split(R"('s|'t|'re|'ve|'m|'ll|'d| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)|\s+)"),
                 BYTE_LEVEL_NO_REGEX}),
       false, OFF, regexes(1)},
      {"classic pattern written out, removed",
       sequence({split(R"('s|'t|'re|'ve|'m|'ll|'d| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)|\s+)", "Removed"),
                 BYTE_LEVEL_NO_REGEX}),
       false, OFF, refused(UNSUPPORTED)},
      {"cl100k", sequence({split(CL100K, "Removed", R"(, "invert": true)"), BYTE_LEVEL_NO_REGEX}), false, OFF,
       kind(PunctPrefixWords, false, 3)},
      {"o200k", sequence({split(O200K), BYTE_LEVEL_NO_REGEX}), false, OFF, kind(CasedWords, true, 3)},
      {"cased classes without contractions", sequence({split(R"([\p{Lu}\p{Lt}]+|\p{N}+)"), BYTE_LEVEL_NO_REGEX}),
       false, OFF, kind(CasedWords, false, 0)},
      {"letters, no digit marker", sequence({split(R"((?i:'s|'t)|\p{L}+|\p{N})"), BYTE_LEVEL_NO_REGEX}), false, OFF,
       kind(PunctPrefixWords, false, 1)},
      {"letters, digit runs", sequence({split(R"((?i:'s)|\p{L}+|\p{N}+)"), BYTE_LEVEL_NO_REGEX}), false, OFF,
       kind(PunctPrefixWords, false, 0)},
      {"letters with marks",
       sequence({split(R"((?i:'s)|[\p{L}\p{M}]+|[^\s\p{L}\p{M}\p{N}]+|\p{N}{1,3})"), BYTE_LEVEL_NO_REGEX}), false,
       OFF, kind(PunctPrefixWords, true, 3)},
      {"digits entry does not change a marker pattern",
       sequence({digits(true), split(CL100K), BYTE_LEVEL_NO_REGEX}), false, OFF, kind(PunctPrefixWords, false, 3)},
      {"split with a splitting ByteLevel", sequence({split(CL100K), BYTE_LEVEL_REGEX}), false, OFF,
       refused(UNSUPPORTED)},
      {"two isolated splits", sequence({split(R"(\p{N}+)"), split(R"(\p{L}+)"), BYTE_LEVEL_NO_REGEX}), false, OFF,
       regexes(2)},
      {"two splits, one with a literal String pattern",
       sequence({split(CL100K), R"({"type": "Split", "pattern": {"String": " "}, "behavior": "Isolated"})",
                 BYTE_LEVEL_NO_REGEX}),
       false, OFF, refused(UNSUPPORTED)},
      {"unrecognised isolated pattern", sequence({split("[a-z]+"), BYTE_LEVEL_NO_REGEX}), false, OFF, regexes(1)},
      {"anchor \\A", sequence({split(R"(\Afoo)"), BYTE_LEVEL_NO_REGEX}), false, OFF, refused(UNSUPPORTED)},
      {"anchor \\G", sequence({split(R"(\Gfoo)"), BYTE_LEVEL_NO_REGEX}), false, OFF, refused(UNSUPPORTED)},
      {"anchor \\z", sequence({split(R"(foo\z)"), BYTE_LEVEL_NO_REGEX}), false, OFF, refused(UNSUPPORTED)},
      {"anchor \\Z", sequence({split(R"(foo\Z)"), BYTE_LEVEL_NO_REGEX}), false, OFF, refused(UNSUPPORTED)},
      {"CJK pipeline", cjk_pipeline(BYTE_LEVEL_NO_REGEX), false, OFF, CJK},
      {"CJK pipeline, use_regex absent", cjk_pipeline(BYTE_LEVEL_PLAIN), false, OFF, refused(UNSUPPORTED)},
      {"CJK pipeline, use_regex true", cjk_pipeline(BYTE_LEVEL_REGEX), false, OFF, refused(UNSUPPORTED)},
      {"unknown entry type", sequence({R"({"type": "Whitespace"})", BYTE_LEVEL_PLAIN}), false, OFF,
       refused(UNSUPPORTED)},
      {"entry not an object", sequence({"\"ByteLevel\"", BYTE_LEVEL_PLAIN}), false, OFF, refused(UNSUPPORTED)},
      {"empty sequence", sequence({}), false, OFF, refused(UNSUPPORTED)},
      {"pretokenizers not an array", R"({"type": "Sequence", "pretokenizers": {}})", false, OFF,
       refused(UNSUPPORTED)},
      {"missing", "", false, OFF, refused(UNSUPPORTED)},
      {"null", "null", false, OFF, refused(UNSUPPORTED)},
      {"type not a string", R"({"type": ["ByteLevel"]})", false, OFF, refused(UNSUPPORTED)},
      {"Metaspace on a byte-level model", R"({"type": "Metaspace"})", false, MetaspaceMode::PrependIfMissing,
       refused(UNSUPPORTED)},
      {"pattern that does not compile", sequence({split("[a-"), BYTE_LEVEL_NO_REGEX}), false, OFF,
       refused("cannot compile split regex [a-: missing terminating ] for character class")},
      // Byte-fallback models.
      {"byte fallback, missing", "", true, OFF, NO_SPLITTING},
      {"byte fallback, null", "null", true, OFF, NO_SPLITTING},
      {"byte fallback with metaspace, anything", R"({"type": "Whitespace"})", true, MetaspaceMode::ReplaceOnly,
       NO_SPLITTING},
      {"byte fallback with Metaspace", R"({"type": "Metaspace"})", true, MetaspaceMode::PrependIfMissing,
       NO_SPLITTING},
      {"byte fallback, not collectable", R"({"type": "Whitespace"})", true, OFF, refused(UNSUPPORTED_BF)},
      {"byte fallback, bare ByteLevel", BYTE_LEVEL_PLAIN, true, OFF, refused(UNSUPPORTED_BF)},
      {"byte fallback, digits", sequence({digits(false), BYTE_LEVEL_NO_REGEX}), true, OFF, regexes(1)},
      {"byte fallback, CJK pipeline collected", cjk_pipeline(BYTE_LEVEL_NO_REGEX), true, OFF, regexes(3)},
      {"byte fallback, bad pattern", sequence({split("a("), BYTE_LEVEL_NO_REGEX}), true, OFF,
       refused("cannot compile split regex a(: missing closing parenthesis")},
  };
  for (const RecognitionCase& c : cases) {
    const JsonDocument doc = parse(c.pre_tokenizer.empty() ? "{}" : R"({"p": )" + c.pre_tokenizer + "}");
    auto choice = recognize_pretokenizer(doc.root()["p"], c.byte_fallback, c.metaspace);
    if (!c.expect.error.empty()) {
      if (choice) {
        ADD_FAILURE() << c.what << ": accepted, expected " << c.expect.error;
      } else {
        EXPECT_EQ(choice.error(), c.expect.error) << c.what;
      }
      continue;
    }
    if (!choice) {
      ADD_FAILURE() << c.what << ": refused with " << choice.error();
      continue;
    }
    EXPECT_EQ(choice->kind, c.expect.kind) << c.what;
    EXPECT_EQ(choice->split_regexes.size(), c.expect.regexes) << c.what;
    EXPECT_EQ(choice->cjk_segmentation, c.expect.cjk) << c.what;
  }
}

TEST(PretokenizerRecognition, CollectedPatternsInOrder) {
  using List = std::vector<std::string>;
  struct Case {
    const char* what;
    std::string value;
    std::optional<List> expected;
  };
  const std::vector<Case> cases = {
      {"digits and splits", sequence({digits(true), split("a+"), digits(false), BYTE_LEVEL_NO_REGEX}),
       List{R"(\p{N})", "a+", R"(\p{N}+)"}},
      {"digits without a boolean", sequence({R"({"type": "Digits", "individual_digits": 1})", BYTE_LEVEL_NO_REGEX}),
       List{R"(\p{N}+)"}},
      {"splitting ByteLevel first", sequence({BYTE_LEVEL_REGEX, split("a+")}), List{"a+"}},
      {"splitting ByteLevel after a pattern", sequence({split("a+"), BYTE_LEVEL_PLAIN}), std::nullopt},
      {"no ByteLevel", sequence({split("a+")}), std::nullopt},
      {"only ByteLevel", sequence({BYTE_LEVEL_NO_REGEX}), std::nullopt},
      {"inverted split", sequence({split("a+", "Isolated", R"(, "invert": true)"), BYTE_LEVEL_NO_REGEX}),
       std::nullopt},
      {"invert not a boolean", sequence({split("a+", "Isolated", R"(, "invert": "yes")"), BYTE_LEVEL_NO_REGEX}),
       List{"a+"}},
      {"removed split", sequence({split("a+", "Removed"), BYTE_LEVEL_NO_REGEX}), std::nullopt},
      {"literal String pattern",
       sequence({R"({"type": "Split", "pattern": {"String": "a"}, "behavior": "Isolated"})", BYTE_LEVEL_NO_REGEX}),
       std::nullopt},
      {"anchor anywhere in the pattern", sequence({split(R"(a|b\z)"), BYTE_LEVEL_NO_REGEX}), std::nullopt},
      {"escaped backslash before A still counts", sequence({split(R"(\\A)"), BYTE_LEVEL_NO_REGEX}), std::nullopt},
      {"not a Sequence", split("a+"), std::nullopt},
      {"unknown entry", sequence({R"({"type": "Punctuation"})", BYTE_LEVEL_NO_REGEX}), std::nullopt},
  };
  for (const Case& c : cases) {
    const JsonDocument doc = parse(c.value);
    EXPECT_EQ(collect_split_patterns(doc.root()), c.expected) << c.what;
  }
}

TEST(PretokenizerRecognition, SplitEntriesAndTheCjkSequence) {
  struct Case {
    std::string entry;
    bool matches;
  };
  const std::vector<Case> cases = {
      {split("a+"), true},
      {split("a+", "Isolated", R"(, "invert": false)"), true},
      {split("a+", "Isolated", R"(, "invert": null)"), true},
      {split("a+", "Isolated", R"(, "invert": true)"), false},
      {split("a+", "isolated"), false},
      {split("a+", "MergedWithNext"), false},
      {split("a+ "), false},
      {split("a"), false},
      {R"({"type": "Split", "pattern": {"String": "a+"}, "behavior": "Isolated"})", false},
      {R"({"type": "Split", "pattern": "a+", "behavior": "Isolated"})", false},
      {R"({"type": "Digits", "pattern": {"Regex": "a+"}, "behavior": "Isolated"})", false},
      {"[]", false},
  };
  for (const Case& c : cases) EXPECT_EQ(split_entry_matches(parse(c.entry).root(), "a+"), c.matches) << c.entry;

  EXPECT_TRUE(is_cjk_sequence(parse(cjk_pipeline(BYTE_LEVEL_NO_REGEX)).root()));
  EXPECT_FALSE(is_cjk_sequence(parse(cjk_pipeline(BYTE_LEVEL_PLAIN)).root()));
  EXPECT_FALSE(is_cjk_sequence(parse(cjk_pipeline(BYTE_LEVEL_REGEX)).root()));
  EXPECT_FALSE(is_cjk_sequence(parse(sequence({split(CJK_DIGITS), split(CJK_RUNS), split(CJK_WORDS),
                                               BYTE_LEVEL_NO_REGEX, BYTE_LEVEL_NO_REGEX}))
                                   .root()));
  EXPECT_FALSE(is_cjk_sequence(
      parse(sequence({split(CJK_RUNS), split(CJK_DIGITS), split(CJK_WORDS), BYTE_LEVEL_NO_REGEX})).root()));
  // The word pattern must be exact: without its line breaks it is another pattern.
  std::string words_without_breaks = CJK_WORDS;
  std::erase(words_without_breaks, '\r');
  EXPECT_FALSE(is_cjk_sequence(
      parse(sequence({split(CJK_DIGITS), split(CJK_RUNS), split(words_without_breaks), BYTE_LEVEL_NO_REGEX}))
          .root()));
}

// ---------------------------------------------------------------------------
// The normalizer, metaspace mode and decoder flag.

struct StagesCase {
  const char* what;
  std::string sections;  // members of the document besides "model"
  bool byte_fallback;
  NormalizationForm form;
  MetaspaceMode metaspace;
  bool strip;
  bool chain = false;    // the normalizer runs as a chain of stages
  bool general = false;  // the general pipeline encodes
};

TEST(PipelineStages, SettingsReadFromTheSections) {
  using N = NormalizationForm;
  using M = MetaspaceMode;
  const std::string BL = R"("pre_tokenizer": {"type": "ByteLevel"})";
  const std::string PREPEND = R"({"type": "Prepend", "prepend": "\u2581"})";
  const std::string REPLACE = R"({"type": "Replace", "pattern": {"String": " "}, "content": "\u2581"})";
  auto normalizers = [](const std::string& stages) {
    return R"("normalizer": {"type": "Sequence", "normalizers": [)" + stages + "]}";
  };
  const std::vector<StagesCase> cases = {
      {"nothing", BL, false, N::None, M::Off, false},
      {"null normalizer", R"("normalizer": null, )" + BL, false, N::None, M::Off, false},
      {"NFKC", R"("normalizer": {"type": "NFKC"}, )" + BL, false, N::NFKC, M::Off, false},
      {"NFD then NFKC: both run", normalizers(R"({"type": "NFD"}, {"type": "NFKC"})") + ", " + BL, false, N::None,
       M::Off, false, true},
      {"NFC twice", normalizers(R"({"type": "NFC"}, {"type": "NFC"})") + ", " + BL, false, N::NFC, M::Off, false},
      {"Lowercase", normalizers(R"({"type": "NFD"}, {"type": "Lowercase"})") + ", " + BL, false, N::None, M::Off,
       false, true},
      {"empty sequence", normalizers("") + ", " + BL, false, N::None, M::Off, false},
      {"sequence without stages", R"("normalizer": {"type": "Sequence"}, )" + BL, false, N::None, M::Off, false},
      {"sequence with stages not in an array", R"("normalizer": {"type": "Sequence", "normalizers": {"type": "NFC"}}, )" + BL,
       false, N::None, M::Off, false},
      {"Prepend and Replace", normalizers(PREPEND + ", " + REPLACE), true, N::None, M::AlwaysPrepend, false},
      {"Replace then Prepend", normalizers(REPLACE + ", " + PREPEND), true, N::None, M::AlwaysPrepend, false},
      {"Replace alone", R"("normalizer": )" + REPLACE, true, N::None, M::ReplaceOnly, false},
      {"Prepend alone: a prefix, no markers", normalizers(PREPEND), true, N::None, M::Off, false, true},
      {"Replace with NFKC", normalizers(R"({"type": "NFKC"}, )" + REPLACE), true, N::NFKC, M::ReplaceOnly, false},
      {"NFKC after the Replace could make spaces", normalizers(REPLACE + R"(, {"type": "NFKC"})"), true, N::None,
       M::Off, false, true},
      {"Replace with a split at spaces", R"("normalizer": )" + REPLACE +
           R"(, "pre_tokenizer": {"type": "Split", "pattern": {"String": " "}, "behavior": "MergedWithPrevious"})",
       true, N::None, M::ReplaceOnly, false},
      {"Metaspace pre-tokenizer", R"("pre_tokenizer": {"type": "Metaspace"})", true, N::None, M::PrependIfMissing, false},
      {"Metaspace without split", R"("pre_tokenizer": {"type": "Metaspace", "split": false})", true, N::None,
       M::PrependIfMissing, false},
      {"Metaspace never prepending", R"("pre_tokenizer": {"type": "Metaspace", "prepend_scheme": "never"})", true,
       N::None, M::Off, false, false, true},
      {"Metaspace and a normalizer Replace", R"("normalizer": )" + REPLACE + R"(, "pre_tokenizer": {"type": "Metaspace"})",
       true, N::None, M::Off, false, true, true},
      {"Metaspace first in a sequence",
       R"("pre_tokenizer": {"type": "Sequence", "pretokenizers": [{"type": "Metaspace", "replacement": "\u2581"}, {"type": "Digits"}]})",
       true, N::None, M::Off, false, false, true},
      {"ByteLevel with a prefix space: the fast path with the prefix",
       R"("pre_tokenizer": {"type": "ByteLevel", "add_prefix_space": true})", false, N::None, M::Off, false},
      {"ByteLevel with a prefix space and without its regex",
       R"("pre_tokenizer": {"type": "ByteLevel", "add_prefix_space": true, "use_regex": false})", false, N::None,
       M::Off, false, false, true},
      {"ByteLevel without its regex", R"("pre_tokenizer": {"type": "ByteLevel", "use_regex": false})", false, N::None,
       M::Off, false, false, true},
      {"character-level: no ByteLevel stage", R"("pre_tokenizer": {"type": "Whitespace"})", false, N::None, M::Off,
       false, false, true},
      {"Strip of a space", BL + R"(, "decoder": {"type": "Strip", "content": " ", "start": 1})", false, N::None,
       M::Off, true},
      {"Strip of another character", BL + R"(, "decoder": {"type": "Strip", "content": "_"})", false, N::None, M::Off,
       false},
      {"Strip inside a sequence",
       BL + R"(, "decoder": {"type": "Sequence", "decoders": [{"type": "Replace", "pattern": {"String": "\u2581"}, "content": " "}, {"type": "Strip", "content": " "}]})",
       false, N::None, M::Off, true},
      {"ByteLevel decoder", BL + R"(, "decoder": {"type": "ByteLevel"})", false, N::None, M::Off, false},
      {"Metaspace decoder", BL + R"(, "decoder": {"type": "Metaspace"})", false, N::None, M::Off, false},
  };
  for (const StagesCase& c : cases) {
    const JsonDocument doc = parse("{" + c.sections + R"(, "model": {}})");
    auto settings = read_pipeline_stages(doc.root(), c.byte_fallback);
    if (!settings) {
      ADD_FAILURE() << c.what << ": refused with " << settings.error();
      continue;
    }
    EXPECT_EQ(settings->normalization_form, c.form) << c.what;
    EXPECT_EQ(settings->metaspace_mode, c.metaspace) << c.what;
    EXPECT_EQ(settings->strip_leading_space, c.strip) << c.what;
    EXPECT_EQ(settings->normalizer_chain != nullptr, c.chain) << c.what;
    EXPECT_EQ(settings->general_pipeline != nullptr, c.general) << c.what;
    EXPECT_EQ(settings->prefix_space, c.sections.find(R"("add_prefix_space": true)") != std::string::npos) << c.what;
  }
}

// Every Metaspace setting is reproduced: the fast path takes the form that
// prepends and splits, the general pipeline the others; a marker other than
// "▁" and values of the wrong kind are refused by name.
TEST(PipelineStages, MetaspaceSettings) {
  struct Case {
    const char* settings;  // members of the Metaspace object besides "type"
    bool prepend;
    bool split;
    const char* refused;  // the message's setting and value, or nullptr when accepted
  };
  const std::vector<Case> cases = {
      {R"("replacement": "\u2581", "prepend_scheme": "always", "split": true)", true, true, nullptr},
      {R"("replacement": "\u2581", "prepend_scheme": "first", "split": true)", true, true, nullptr},
      {R"("replacement": "\u2581", "add_prefix_space": true)", true, true, nullptr},
      {R"("replacement": "\u2581", "prepend_scheme": "never")", false, true, nullptr},
      {R"("replacement": "\u2581", "prepend_scheme": "first", "split": false)", true, false, nullptr},
      {R"("replacement": "\u2581", "add_prefix_space": false)", false, true, nullptr},
      {R"("replacement": "_", "prepend_scheme": "always")", true, true,
       R"("replacement" = "_": velkorin reproduces only the marker "▁")"},
      {R"("replacement": 9)", true, true, R"("replacement" = 9: velkorin reproduces only the marker "▁")"},
      {R"("replacement": "\u2581", "prepend_scheme": "sometimes")", true, true,
       R"("prepend_scheme" = "sometimes": not one of "always", "first", "never")"},
      {R"("replacement": "\u2581", "split": "no")", true, true, R"("split" = "no": not a boolean)"},
  };
  for (const Case& c : cases) {
    const std::string metaspace = std::string(R"({"type": "Metaspace", )") + c.settings + "}";
    const JsonDocument doc = parse(R"({"pre_tokenizer": )" + metaspace + R"(, "model": {}})");
    for (const bool byte_fallback : {true, false}) {
      auto settings = read_pipeline_stages(doc.root(), byte_fallback);
      if (c.refused) {
        ASSERT_FALSE(settings) << c.settings;
        EXPECT_EQ(settings.error(), std::string("unsupported pre_tokenizer \"Metaspace\" setting ") + c.refused)
            << c.settings;
        continue;
      }
      ASSERT_TRUE(settings) << c.settings << ": " << settings.error();
      const bool fast = byte_fallback && c.prepend;
      EXPECT_EQ(settings->metaspace_whole_text, fast && !c.split) << c.settings;
      EXPECT_EQ(settings->metaspace_mode, fast ? MetaspaceMode::PrependIfMissing : MetaspaceMode::Off) << c.settings;
      ASSERT_EQ(settings->general_pipeline == nullptr, fast) << c.settings;
      if (fast) continue;
      EXPECT_TRUE(settings->general_pipeline->metaspace) << c.settings;
      EXPECT_EQ(settings->general_pipeline->metaspace_prepend, c.prepend) << c.settings;
      EXPECT_EQ(settings->general_pipeline->metaspace_split, c.split) << c.settings;
      EXPECT_EQ(settings->general_pipeline->initial,
                byte_fallback ? InitialTokens::ByteFallback : InitialTokens::Characters)
          << c.settings;
    }
  }
}

TEST(PipelineStages, NormalizerIsRefusedBeforeThePreTokenizerAndTheDecoder) {
  const JsonDocument doc =
      parse(R"({"normalizer": {"type": "Sequence", "normalizers": [{"type": "NFC"}, {"type": "Strip"}, {"type": "Custom"}]},)"
            R"( "pre_tokenizer": {"type": "UnicodeScripts"}, "decoder": {"type": "CTC"}, "model": {}})");
  auto settings = read_pipeline_stages(doc.root(), true);
  ASSERT_FALSE(settings);
  EXPECT_EQ(settings.error(),
            "unsupported normalizer stage \"Custom\": this model rewrites text in a way velkorin does not reproduce "
            "(only NFC/NFD/NFKC/NFKD, Lowercase, StripAccents, Strip, Replace, Prepend and their Sequence are "
            "modeled)");
}

TEST(PipelineStages, QuotingOfStageNames) {
  struct Case {
    std::string raw;
    std::string quoted;
  };
  const std::vector<Case> cases = {
      {"Custom", R"("Custom")"},
      {"<unknown>", R"("<unknown>")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {std::string("t\tr\rn\nz\0", 8), R"("t\tr\rn\nz\0")"},
      {"bell\x07" "del\x7f", R"("bell\u{7}del\u{7f}")"},
      {"nbsp\u00a0zwsp\u200bls\u2028", R"("nbsp\u{a0}zwsp\u{200b}ls\u{2028}")"},
      {"e\u0301", R"("e\u{301}")"},           // a combining mark is shown escaped
      {"pua\ue000", R"("pua\u{e000}")"},
      {"caf\u00e9 \u4e2d \U0001F600 'q'", "\"caf\u00e9 \u4e2d \U0001F600 'q'\""},
  };
  for (const Case& c : cases) EXPECT_EQ(quoted_literal(c.raw), c.quoted) << c.raw;
}

}  // namespace
}  // namespace velkorin

namespace velkorin {
namespace {

// ---------------------------------------------------------------------------
// Decoder steps over token strings, and the replacement of invalid UTF-8.

DecoderChain chain_of(const std::vector<std::string>& tokens, std::vector<DecoderStep> steps, bool missing = false) {
  DecoderChain chain;
  for (const std::string& t : tokens) {
    chain.offset.push_back(static_cast<uint32_t>(chain.blob.size()));
    chain.length.push_back(static_cast<uint32_t>(t.size()));
    chain.named.push_back(1);
    chain.blob += t;
  }
  chain.steps = std::move(steps);
  chain.join_with_space = missing;
  return chain;
}

TEST(DecoderSteps, EachStepAsTheReferenceDecoderDoesIt) {
  using K = DecoderStep::Kind;
  const std::vector<std::string> tokens = {"\u2581\u2581", "\u2581Hello", "<0xE4>", "<0xB8>", "<0xAD>", "<0xE4>",
                                           "x</w>", "##ab", "\u2581"};
  DecoderStep metaspace{K::Metaspace, "\u2581"};
  metaspace.drop_first = true;
  DecoderStep strip{K::Strip, "\u2581"};
  strip.start = 1;
  strip.stop = 1;
  struct Case {
    const char* what;
    std::vector<uint32_t> ids;
    std::vector<DecoderStep> steps;
    bool missing;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"no decoder joins with spaces", {0, 1}, {}, true, "\u2581\u2581 \u2581Hello"},
      {"Metaspace drops every marker of the first token", {0, 1, 8}, {metaspace}, false, " Hello "},
      {"Metaspace with prepend scheme never", {0, 1}, {DecoderStep{K::Metaspace, "\u2581"}}, false, "   Hello"},
      {"a byte run that is text", {2, 3, 4}, {DecoderStep{K::ByteFallback}}, false, "\u4e2d"},
      {"a cut run: one replacement per byte token", {2, 3}, {DecoderStep{K::ByteFallback}}, false, "\ufffd\ufffd"},
      {"a run that is no text is replaced whole", {2, 3, 4, 5}, {DecoderStep{K::ByteFallback}}, false,
       "\ufffd\ufffd\ufffd\ufffd"},
      {"byte tokens without ByteFallback stay literal", {2, 1}, {DecoderStep{K::Fuse}}, false, "<0xE4>\u2581Hello"},
      {"Strip acts on each token", {0, 1, 8}, {strip}, false, "Hello"},
      {"Strip after Fuse acts on the whole", {0, 1}, {DecoderStep{K::Fuse}, strip}, false, "\u2581\u2581Hello"},
      {"BPEDecoder: the suffix is a space but in the last token", {6, 6}, {DecoderStep{K::BpeSuffix, "</w>"}}, false,
       "x x"},
      {"WordPiece joins continuing tokens", {6, 7, 1}, {DecoderStep{K::WordPiece, "##"}}, false,
       "x</w>ab \u2581Hello"},
      {"Replace in each token", {0, 1}, {DecoderStep{K::Replace, "\u2581", " "}}, false, "   Hello"},
      {"ids nothing names and ids past the table are skipped", {99, 1}, {metaspace}, false, "Hello"},
  };
  for (const Case& c : cases) {
    const DecoderChain chain = chain_of(tokens, c.steps, c.missing);
    EXPECT_EQ(decode_with_chain(chain, c.ids), c.want) << c.what;
  }
}

TEST(DecoderSteps, InvalidUtf8IsReplacedByMaximalSubparts) {
  struct Case {
    std::string bytes;
    std::string want;
  };
  const std::string R = "\ufffd";
  const std::vector<Case> cases = {
      {"a\xE4\xB8\xAD" "b", "a\u4e2d" "b"},
      {"\xE4\xB8", R},                      // a cut character is one replacement
      {"\xE4\xB8" "a", R + "a"},
      {"\xC0\x80", R + R},                  // never a lead byte
      {"\xED\xA0\x80", R + R + R},          // a surrogate: its second byte is out of range
      {"\xF0\x9F\x98\x80\xF0\x9F", "\U0001F600" + R},
      {"\xF4\x90\x80\x80", R + R + R + R},  // beyond U+10FFFF
      {"\x80\xBF", R + R},
  };
  for (const Case& c : cases) {
    std::string out;
    append_replacing_invalid_utf8(c.bytes, out);
    EXPECT_EQ(out, c.want);
  }
}

// Split behaviors on one text whose matches are single digits, two of them
// adjacent.
TEST(SplitRules, EveryBehavior) {
  struct Case {
    SplitBehavior behavior;
    bool invert;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {SplitBehavior::Isolated, false, {"a", "1", "2", "b", "3"}},
      {SplitBehavior::Removed, false, {"a", "b"}},
      {SplitBehavior::Removed, true, {"1", "2", "3"}},
      {SplitBehavior::MergedWithPrevious, false, {"a1", "2", "b3"}},
      {SplitBehavior::MergedWithNext, false, {"a", "1", "2b", "3"}},
      {SplitBehavior::Contiguous, false, {"a", "12", "b", "3"}},
      {SplitBehavior::Contiguous, true, {"a", "12", "b", "3"}},
  };
  const std::string text = "a12b3";
  for (const Case& c : cases) {
    const SplitRule rule{R"(\d)", c.behavior, c.invert};
    auto compiled = compile_split_rules(std::span<const SplitRule>(&rule, 1));
    ASSERT_TRUE(compiled) << compiled.error();
    auto scratch = make_regex_scratch();
    std::vector<TokenSpan> spans;
    split_with_regexes(*compiled, text, spans, *scratch);
    std::vector<std::string> got;
    for (const TokenSpan& s : spans) got.push_back(text.substr(s.start, s.end - s.start));
    EXPECT_EQ(got, c.want) << static_cast<int>(c.behavior) << " invert " << c.invert;
  }
}

}  // namespace
}  // namespace velkorin

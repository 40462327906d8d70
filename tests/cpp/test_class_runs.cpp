// The hand-written splitters of the Whitespace and WhitespaceSplit
// pre-tokenizers against their patterns run by PCRE2 (the same rules with the
// engine doing the search): on every code point, on the shared corpus and on
// random texts; a table of cases pins the classes down.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "encode/split_regex.h"
#include "text_fixtures.h"

namespace velkorin {
namespace {

namespace fs = std::filesystem;
using test_text::utf8;

const fs::path kShared = VELKORIN_SHARED_DIR;

// A rule split by hand and the same rule searched by the engine.
struct Pair {
  const char* name;
  SplitRegexList ours, engine;
};

SplitRegexList compiled(const SplitRule& rule) {
  auto list = compile_split_rules(std::span<const SplitRule>(&rule, 1));
  if (!list) throw std::runtime_error(list.error());
  return std::move(*list);
}

std::vector<Pair> pairs() {
  std::vector<Pair> out;
  for (auto [name, rule] : {std::pair{"Whitespace", whitespace_rule()}, {"WhitespaceSplit", whitespace_split_rule()}}) {
    SplitRule by_engine = rule;
    by_engine.runs = ClassRuns::None;
    out.push_back({name, compiled(rule), compiled(by_engine)});
  }
  return out;
}

std::vector<std::string> split(const SplitRegexList& rules, std::string_view text, RegexScratch& scratch) {
  std::vector<TokenSpan> spans;
  split_with_regexes(rules, text, spans, scratch);
  std::vector<std::string> out;
  for (const TokenSpan& s : spans) out.emplace_back(text.substr(s.start, s.end - s.start));
  return out;
}

std::string shown(const std::vector<std::string>& pieces) {
  std::string out;
  for (const std::string& p : pieces) out += "\xC2\xAB" + p + "\xC2\xBB ";
  return out;
}

TEST(ClassRuns, Cases) {
  const std::vector<Pair> rules = pairs();
  const auto& whitespace = rules[0].ours;
  const auto& whitespace_split = rules[1].ours;
  struct Case {
    std::string text;
    std::vector<std::string> words;  // Whitespace
    std::vector<std::string> runs;   // WhitespaceSplit
  };
  const std::vector<Case> cases = {
      {"", {}, {}},
      {"   \t\n", {}, {}},
      {"hello, world!", {"hello", ",", "world", "!"}, {"hello,", "world!"}},
      {"snake_case x__y", {"snake_case", "x__y"}, {"snake_case", "x__y"}},
      {"a...b?!", {"a", "...", "b", "?!"}, {"a...b?!"}},
      // Latin-1 numbers are not word characters in a bracketed \w; decimal
      // digits and letter numbers are.
      {"x\u00B2y 3\u00BD", {"x", "\u00B2", "y", "3", "\u00BD"}, {"x\u00B2y", "3\u00BD"}},
      {"\u0663\u0664 \u2160\u2161x", {"\u0663\u0664", "\u2160\u2161x"}, {"\u0663\u0664", "\u2160\u2161x"}},
      {"\u2460\u2461a", {"\u2460\u2461", "a"}, {"\u2460\u2461a"}},
      // Circled letters are Alphabetic, marks join words, connectors too.
      {"\u24B6bc \U0001F130z", {"\u24B6bc", "\U0001F130z"}, {"\u24B6bc", "\U0001F130z"}},
      {"e\u0301t\u00E9 \u0915\u093F", {"e\u0301t\u00E9", "\u0915\u093F"}, {"e\u0301t\u00E9", "\u0915\u093F"}},
      {"a\u203Fb\uFF3Fc", {"a\u203Fb\uFF3Fc"}, {"a\u203Fb\uFF3Fc"}},
      // White space beyond ASCII splits; U+180E and U+200B are not white space.
      {"a\u00A0b\u3000c\u0085d\u2028e", {"a", "b", "c", "d", "e"}, {"a", "b", "c", "d", "e"}},
      {"a\u180Eb\u200Bc", {"a", "\u180E", "b", "\u200B", "c"}, {"a\u180Eb\u200Bc"}},
      {"\u4E2D\u6587\u3002\uD55C", {"\u4E2D\u6587", "\u3002", "\uD55C"}, {"\u4E2D\u6587\u3002\uD55C"}},
      {"\U0001F600\U0001F44Dok", {"\U0001F600\U0001F44D", "ok"}, {"\U0001F600\U0001F44Dok"}},
      // New in Unicode 15 and 16: a CJK extension I ideograph, Garay digits.
      {"\U0002EBF0\U0002EBF1 \U00010D40\U00010D41", {"\U0002EBF0\U0002EBF1", "\U00010D40\U00010D41"},
       {"\U0002EBF0\U0002EBF1", "\U00010D40\U00010D41"}},
  };
  auto scratch = make_regex_scratch();
  for (const Case& c : cases) {
    EXPECT_EQ(split(whitespace, c.text, *scratch), c.words) << c.text;
    EXPECT_EQ(split(whitespace_split, c.text, *scratch), c.runs) << c.text;
  }
}

// Each code point between neighbours of every class, so that its own class
// decides where the pieces part.
TEST(ClassRuns, EveryCodePointAsTheEngine) {
  auto scratch = make_regex_scratch();
  std::vector<uint32_t> differing;
  for (const Pair& p : pairs()) {
    for (uint32_t c = 0; c <= 0x10FFFF; ++c) {
      if (c >= 0xD800 && c <= 0xDFFF) continue;
      const std::string ch = utf8(c);
      bool same = true;
      for (const char* side : {"a", ".", " "}) {
        const std::string text = side + ch + side;
        same = same && split(p.ours, text, *scratch) == split(p.engine, text, *scratch);
      }
      if (!same) differing.push_back(c);
    }
    EXPECT_TRUE(differing.empty()) << p.name << ": " << differing.size() << " code points, the first U+" << std::hex
                                   << (differing.empty() ? 0 : differing[0]);
    differing.clear();
  }
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(ClassRuns, CorpusAsTheEngine) {
  if (!fs::exists(kShared / "corpus")) GTEST_SKIP() << "shared corpus not present";
  std::vector<fs::path> files;
  for (const auto& e : fs::recursive_directory_iterator(kShared / "corpus"))
    if (e.is_regular_file()) files.push_back(e.path());
  std::sort(files.begin(), files.end());
  ASSERT_GT(files.size(), 500u);
  auto scratch = make_regex_scratch();
  for (const Pair& p : pairs()) {
    for (const fs::path& f : files) {
      const std::string text = read_file(f);
      ASSERT_TRUE(split(p.ours, text, *scratch) == split(p.engine, text, *scratch)) << p.name << " on " << f;
    }
  }
}

TEST(ClassRuns, RandomTextsAsTheEngine) {
  const uint32_t code_points[] = {
      'a', 'Z', '0', '9', '_', '.', ',', '-', '\'', ' ', '\t', '\n', '\r', '\v', '\f',
      0x00B2, 0x00BD, 0x00AA, 0x00B5, 0x00E9, 0x0301, 0x0308, 0x20DD, 0x0903, 0x093F, 0x0915, 0x0663,
      0x2160, 0x2460, 0x24B6, 0x24D0, 0x1F130, 0x1F170, 0x203F, 0x2040, 0xFF3F, 0x00A0, 0x0085, 0x1680,
      0x2000, 0x2028, 0x3000, 0x180E, 0x200B, 0x200D, 0xFEFF, 0x4E2D, 0x3042, 0xAC00, 0x0E01, 0x0628,
      0x3002, 0xFF01, 0x2026, 0x1F600, 0x1F3FD, 0x2EBF0, 0x10D40, 0x0000, 0x007F, 0xE000, 0x0378,
  };
  std::mt19937_64 rng(11);
  auto scratch = make_regex_scratch();
  for (const Pair& p : pairs()) {
    for (int n = 0; n < 50000; ++n) {
      std::string text;
      const size_t count = 1 + rng() % 12;
      for (size_t k = 0; k < count; ++k) text += utf8(code_points[rng() % std::size(code_points)]);
      const auto ours = split(p.ours, text, *scratch), engine = split(p.engine, text, *scratch);
      ASSERT_TRUE(ours == engine) << p.name << " on " << text << "\n  ours:   " << shown(ours)
                                  << "\n  engine: " << shown(engine);
    }
  }
}

}  // namespace
}  // namespace velkorin

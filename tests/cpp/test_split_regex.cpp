// The regex splitter: isolated pieces, per-piece search, empty matches, the
// search budget, compile errors, and concurrent use of one compiled list.
#include "encode/split_regex.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace velkorin {
namespace {

SplitRegexList compile_or_die(const std::vector<std::string>& patterns) {
  auto compiled = compile_split_regexes(patterns);
  if (!compiled) throw std::runtime_error(compiled.error());
  return *std::move(compiled);
}

// Splits and checks the invariants every result must hold: non-empty pieces,
// contiguous, covering the text.
std::vector<std::string> split(const SplitRegexList& regexes, std::string_view text) {
  auto scratch = make_regex_scratch();
  std::vector<TokenSpan> spans;
  split_with_regexes(regexes, text, spans, *scratch);
  std::vector<std::string> out;
  size_t pos = 0;
  for (const TokenSpan& s : spans) {
    EXPECT_EQ(s.start, pos) << "pieces must be contiguous";
    EXPECT_LT(s.start, s.end) << "pieces must be non-empty";
    out.emplace_back(text.substr(s.start, s.end - s.start));
    pos = s.end;
  }
  EXPECT_EQ(pos, text.size()) << "pieces must cover the text";
  return out;
}

std::vector<std::string> split(const std::vector<std::string>& patterns, std::string_view text) {
  return split(compile_or_die(patterns), text);
}

using Pieces = std::vector<std::string>;

struct Case {
  std::vector<std::string> patterns;
  std::string text;
  Pieces expected;
};

TEST(SplitRegex, Cases) {
  const std::vector<Case> cases = {
      // Empty text: no pieces whatever the patterns.
      {{R"(\p{N}+)"}, "", {}},
      {{"", "x*"}, "", {}},
      // A pattern that matches nothing leaves the piece as it is.
      {{"xyz"}, "hello world", {"hello world"}},
      // Each match and each stretch between matches is a piece.
      {{R"(\p{N}+)"}, "ab12cd", {"ab", "12", "cd"}},
      {{R"(\p{N}+)"}, "12ab34", {"12", "ab", "34"}},
      // The second pattern refines each piece separately: on the whole text
      // \p{L}+\p{N}* would take «ab12».
      {{R"(\p{N}+)", R"(\p{L}+\p{N}*)"}, "ab12cd", {"ab", "12", "cd"}},
      {{R"(\p{N}+)", R"(\p{L})"}, "ab12cd", {"a", "b", "12", "c", "d"}},
      // The piece «a » ends the subject, so (?!\S) holds after its space even
      // though the text continues with «b».
      {{R"(\S+\s)", R"(\s+(?!\S))"}, "a b", {"a", " ", "b"}},
      {{R"(\s+(?!\S))"}, "a b", {"a b"}},
      // Anchors see piece ends as text ends.
      {{R"(\p{N}+)", "^.|.$"}, "ab12cd", {"a", "b", "1", "2", "c", "d"}},
      // Empty matches emit nothing and never give empty pieces.
      {{""}, "abc", {"abc"}},
      {{"x*"}, "abc", {"abc"}},
      {{R"(\d*)"}, "ab1c", {"ab", "1", "c"}},
      {{"a*"}, "baab", {"b", "aa", "b"}},
      {{"a*"}, "aaa", {"aaa"}},
      // After an empty match the search moves on by a whole character.
      {{R"(\d*)"}, "é1日2", {"é", "1", "日", "2"}},
      {{R"(\d*)"}, "😀", {"😀"}},
      // Look-behind sees the piece before the search position, not before it.
      {{R"(\p{N}+)", "(?<=a)b|^b"}, "ab1b", {"a", "b", "1", "b"}},
      // Unicode classes and case-insensitive groups (UTF + UCP).
      {{R"((?i:'s|'t)|\p{L}+|\s+)"}, "it'S ÉTÉ", {"it", "'S", " ", "ÉTÉ"}},
      {{R"(\s+)"}, "a\u3000b\u00a0c", {"a", "\u3000", "b", "\u00a0", "c"}},
      {{R"(\w+)"}, "naïve", {"naïve"}},
  };
  for (const Case& c : cases) {
    std::string label = "patterns:";
    for (const auto& p : c.patterns) label += " /" + p + "/";
    EXPECT_EQ(split(c.patterns, c.text), c.expected) << label << " text «" << c.text << "»";
  }
}

TEST(SplitRegex, CompileErrorsGiveThePatternAndTheEngineMessage) {
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"(ab"}, "cannot compile split regex (ab: missing closing parenthesis"},
      {{R"(\d+)", "[a", "(b"}, "cannot compile split regex [a: missing terminating ] for character class"},
      {{R"(\p{Foo})"}, R"(cannot compile split regex \p{Foo}: unknown property after \P or \p)"},
      {{"(?<=a+)b"}, "cannot compile split regex (?<=a+)b: lookbehind assertion is not fixed length"},
  };
  for (const auto& [patterns, message] : cases) {
    auto compiled = compile_split_regexes(patterns);
    ASSERT_FALSE(compiled.has_value()) << message;
    EXPECT_EQ(compiled.error(), message);
  }
}

TEST(SplitRegex, ExhaustedBudgetEndsTheSearchInThatPieceOnly) {
  // (?:a+)+!(?=d) backtracks exponentially on a long run of «a» followed by
  // «!» without «d»: the search fails with the match limit, so the rest of the
  // piece stays whole although its final «c» would match (without the limit
  // the pieces would be «c», run + «!», «c»). The pieces after «|» are
  // searched normally.
  const std::string run(40, 'a');
  const std::string text = "c" + run + "!c" + "|" + "c!c";
  auto regexes = compile_or_die({R"([^|]+|\|)", R"((?:a+)+!(?=d)|c)"});
  auto start = std::chrono::steady_clock::now();
  Pieces pieces = split(regexes, text);
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_EQ(pieces, (Pieces{"c", run + "!c", "|", "c", "!", "c"}));
  EXPECT_LT(seconds, 30.0) << "the match limit must bound the search";
}

// Split by blocks, the pieces come out the same and in order, whatever the
// block size and however the patterns refine each other's pieces (merging
// and removing behaviours included).
TEST(SplitRegex, BlocksHoldThePiecesInOrder) {
  std::vector<SplitRule> rules(3);
  rules[0].pattern = R"(\p{N}{1,3})";
  rules[1].pattern = R"(\s+)";
  rules[1].behavior = SplitBehavior::MergedWithNext;
  rules[2].pattern = R"([^\s\p{L}\p{N}]+)";
  rules[2].behavior = SplitBehavior::Removed;
  auto compiled = compile_split_rules(rules);
  ASSERT_TRUE(compiled) << compiled.error();
  std::string text;
  const char* parts[] = {"Hello", " world", "'s", " 12345", "  \n\n", "日本語", " ÉTÉ", "!!", "\t", " x"};
  for (int i = 0; i < 2000; ++i) text += parts[(i * 7 + i / 3) % 10];
  auto scratch = make_regex_scratch();
  std::vector<TokenSpan> whole;
  split_with_regexes(*compiled, text, whole, *scratch);
  ASSERT_GT(whole.size(), 1000u);
  for (size_t block : {1, 3, 64, 2048, 1 << 20}) {
    struct Sink {
      std::vector<TokenSpan> got;
      size_t blocks = 0;
    } sink;
    split_with_regexes_in_blocks(*compiled, text, *scratch, block, [](void* c, std::span<const TokenSpan> pieces) {
      auto& s = *static_cast<Sink*>(c);
      s.got.insert(s.got.end(), pieces.begin(), pieces.end());
      ++s.blocks;
    }, &sink);
    EXPECT_EQ(sink.got, whole) << "block " << block;
    if (block < 64) EXPECT_GT(sink.blocks, whole.size() / (2 * block + 64)) << "block " << block;
  }
}

TEST(SplitRegex, ManyThreadsShareOneCompiledList) {
  // A cl100k-like word pattern and a digit pattern, on a text that exercises
  // every branch; every thread has its own scratch and must see the same pieces.
  auto regexes = compile_or_die({
      R"(\p{N}{1,3})",
      R"((?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}{1,3}| ?[^\s\p{L}\p{N}]+[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+)",
  });
  std::string text;
  const char* parts[] = {"Hello", " world", "'s", " 12345", "  \n\n", "日本語", " ÉTÉ", "!!", "\t", "😀", " x"};
  for (int i = 0; i < 4000; ++i) text += parts[(i * 7 + i / 3) % 11];
  const Pieces expected = split(regexes, text);
  ASSERT_GT(expected.size(), 4000u);

  constexpr int THREADS = 12;
  std::vector<std::vector<TokenSpan>> results(THREADS);
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t) {
    threads.emplace_back([&, t] {
      auto scratch = make_regex_scratch();
      std::vector<TokenSpan> spans;
      for (int round = 0; round < 20; ++round) {
        split_with_regexes(regexes, text, spans, *scratch);
        if (round == 0) results[t] = spans;
        else if (spans != results[t]) results[t].clear();  // any disagreement shows as a mismatch below
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < THREADS; ++t) {
    Pieces got;
    for (const TokenSpan& s : results[t]) got.emplace_back(text.substr(s.start, s.end - s.start));
    EXPECT_EQ(got, expected) << "thread " << t;
  }
}

}  // namespace
}  // namespace velkorin

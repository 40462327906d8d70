// The special-token matcher against a brute-force search for the
// leftmost-longest match, and encode_with_specials against a direct reading
// of its cutting rule, on random patterns and texts over small alphabets
// (where overlaps, shared prefixes and patterns inside patterns are common).
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "encode/special_matcher.h"
#include "encode/special_tokens.h"

namespace velkorin {
namespace {

// Of the matches starting earliest at or after from, the longest; the first
// index among equal patterns.
std::optional<SpecialMatch> brute_force_find(const std::vector<std::string>& patterns, std::string_view text,
                                             size_t from) {
  for (size_t s = from; s < text.size(); ++s) {
    std::optional<SpecialMatch> best;
    for (size_t i = 0; i < patterns.size(); ++i) {
      const std::string& p = patterns[i];
      if (text.substr(s).starts_with(p) && (!best || s + p.size() > best->end))
        best = SpecialMatch{s, s + p.size(), static_cast<uint32_t>(i)};
    }
    if (best) return best;
  }
  return std::nullopt;
}

std::vector<SpecialMatch> all_matches(const SpecialMatcher& m, std::string_view text) {
  std::vector<SpecialMatch> out;
  size_t from = 0;
  while (auto hit = m.find(text, from)) {
    out.push_back(*hit);
    from = hit->end;
  }
  return out;
}

std::vector<SpecialMatch> all_matches(const std::vector<std::string>& patterns, std::string_view text) {
  std::vector<SpecialMatch> out;
  size_t from = 0;
  while (auto hit = brute_force_find(patterns, text, from)) {
    out.push_back(*hit);
    from = hit->end;
  }
  return out;
}

std::string random_text(std::mt19937& rng, std::string_view alphabet, size_t max_len) {
  std::string s(rng() % (max_len + 1), ' ');
  for (char& c : s) c = alphabet[rng() % alphabet.size()];
  return s;
}

SpecialMatcher built(const std::vector<std::string>& patterns) {
  auto m = SpecialMatcher::build(patterns);
  EXPECT_TRUE(m.has_value()) << m.error();
  return std::move(*m);
}

TEST(SpecialMatcher, LeftmostLongestCases) {
  struct Case {
    std::vector<std::string> patterns;
    std::string text;
    std::vector<SpecialMatch> want;
  };
  const std::vector<Case> cases = {
      {{"<a>", "<a>b"}, "x<a>by", {{1, 5, 1}}},              // longest at the leftmost start
      {{"ab", "b"}, "abb", {{0, 2, 0}, {2, 3, 1}}},           // no overlap: the search goes on at the end
      {{"bcd", "abcdef"}, "abcdef", {{0, 6, 1}}},            // an earlier start found later wins
      {{"bcd", "abcdef"}, "abcdex", {{1, 4, 0}}},            // ... and falls back when it fails
      {{"<S>"}, "<s><S>", {{3, 6, 0}}},                       // byte-exact, case-sensitive
      {{"x", "x"}, "xx", {{0, 1, 0}, {1, 2, 0}}},             // a repeated pattern reports its first index
      {{"\xE2\x96\x81\xE2\x96\x81", "\n\n"}, "a\xE2\x96\x81\xE2\x96\x81\xE2\x96\x81\n\n\n", {{1, 7, 0}, {10, 12, 1}}},
      {{"<|end|>"}, "", {}},
      {{"<|end|>"}, "<|end|", {}},
  };
  for (const Case& c : cases) {
    const SpecialMatcher m = built(c.patterns);
    EXPECT_EQ(all_matches(m, c.text), c.want) << c.text;
  }
}

TEST(SpecialMatcher, AgreesWithBruteForceOnRandomPatterns) {
  std::mt19937 rng(7);
  // Few letters make patterns overlap and nest; with "<ab" every pattern
  // begins with '<' (the memchr skip), with the others with several bytes.
  for (std::string_view alphabet : {"ab", "abc<", "<ab", "\xE2\x96\x81 \n"}) {
    for (int round = 0; round < 300; ++round) {
      std::vector<std::string> patterns(1 + rng() % 6);
      for (std::string& p : patterns) {
        p = random_text(rng, alphabet, 5);
        if (p.empty()) p = std::string(1, alphabet[0]);
      }
      if (alphabet == "<ab")
        for (std::string& p : patterns) p[0] = '<';
      const SpecialMatcher m = built(patterns);
      for (int t = 0; t < 20; ++t) {
        const std::string text = random_text(rng, alphabet, 40);
        ASSERT_EQ(all_matches(m, text), all_matches(patterns, text)) << text;
        const size_t from = text.empty() ? 0 : rng() % text.size();
        const auto got = m.find(text, from), want = brute_force_find(patterns, text, from);
        ASSERT_EQ(got, want) << text << " from " << from;
      }
    }
  }
}

TEST(SpecialMatcher, EveryByteValueAndLongPatterns) {
  // All 256 byte values in patterns (no class left for unused bytes), and a
  // long pattern whose prefix occurs many times in the text.
  std::vector<std::string> patterns;
  for (int b = 0; b < 256; b += 3) patterns.push_back(std::string{char(b), char(255 - b)});
  patterns.push_back(std::string(300, 'a') + "b");
  patterns.push_back("a");
  std::string all;
  for (int b = 0; b < 256; ++b) all += char(b);
  patterns.push_back(all);
  const SpecialMatcher m = built(patterns);
  std::mt19937 rng(3);
  for (int t = 0; t < 50; ++t) {
    std::string text;
    for (int k = 0; k < 5; ++k) {
      text += std::string(rng() % 400, 'a');
      if (rng() % 2) text += 'b';
      if (rng() % 3 == 0) text += all;
      text += char(rng() % 256);
    }
    ASSERT_EQ(all_matches(m, text), all_matches(patterns, text));
  }
}

TEST(SpecialMatcher, RefusesEmptyPatternsAndHugeAutomata) {
  auto empty = SpecialMatcher::build(std::vector<std::string>{"a", ""});
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error(), "pattern 1 is empty; it would match everywhere");

  // Two byte classes (x and the rest): 5 states need 10 transitions.
  const std::vector<std::string> four_x = {"xxxx"};
  EXPECT_TRUE(SpecialMatcher::build(four_x, 10).has_value());
  auto huge = SpecialMatcher::build(four_x, 9);
  ASSERT_FALSE(huge.has_value());
  EXPECT_EQ(huge.error(), "the patterns need an automaton of more than 9 transitions (states times byte classes)");
}

// ---- encode_with_specials on a model whose ids are the bytes themselves ----

constexpr uint32_t SPECIAL_BASE = 1000;

TokenizerModel byte_model() {
  TokenizerModel m;
  for (int b = 0; b < 256; ++b) m.byte_token_table[b] = b;
  m.n_vocab = 256;
  build_merge_structures(m);
  return m;
}

bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// The cutting rule read directly: the gaps' bytes as ids, the specials'
// ids in between, absorbed whitespace dropped.
std::vector<uint32_t> reference_encode(const std::vector<std::string>& contents, const std::vector<uint8_t>& lstrip,
                                       const std::vector<uint8_t>& rstrip, std::string_view text) {
  std::vector<uint32_t> out;
  size_t gap_start = 0, search_from = 0;
  auto gap = [&](size_t a, size_t b) {
    for (size_t k = a; k < b; ++k) out.push_back(static_cast<unsigned char>(text[k]));
  };
  while (auto hit = brute_force_find(contents, text, search_from)) {
    search_from = hit->end;
    size_t left = hit->start, right = hit->end;
    if (lstrip[hit->pattern])
      while (left > gap_start && is_space(text[left - 1])) --left;
    if (rstrip[hit->pattern])
      while (right < text.size() && is_space(text[right])) ++right;
    if (left > gap_start) gap(gap_start, left);
    out.push_back(SPECIAL_BASE + hit->pattern);
    gap_start = right;
  }
  if (gap_start < text.size()) gap(gap_start, text.size());
  return out;
}

std::vector<uint32_t> encode(const TokenizerModel& m, std::string_view text) {
  EncodeScratch scratch;
  std::vector<uint32_t> out{12345};  // cleared first
  encode_with_specials(m, text, scratch, out);
  return out;
}

TEST(EncodeWithSpecials, StripRulesAgreeWithReference) {
  std::mt19937 rng(11);
  TokenizerModel m = byte_model();
  // Patterns that begin or end with whitespace exercise the rule that the
  // search resumes at the match end while the next gap starts after what
  // rstrip absorbed.
  const std::string alphabet = "ab<> \t\n\x0b\x0c\r";
  for (int round = 0; round < 400; ++round) {
    std::vector<std::string> contents(1 + rng() % 4);
    for (std::string& c : contents) {
      c = random_text(rng, "ab<> \n", 3);
      if (c.empty()) c = "<";
    }
    std::vector<uint32_t> ids;
    std::vector<uint8_t> lstrip, rstrip;
    for (size_t i = 0; i < contents.size(); ++i) {
      ids.push_back(SPECIAL_BASE + static_cast<uint32_t>(i));
      lstrip.push_back(rng() % 2);
      rstrip.push_back(rng() % 2);
    }
    ASSERT_TRUE(register_special_tokens(m, contents, ids, lstrip, rstrip, 0).has_value());
    for (int t = 0; t < 20; ++t) {
      const std::string text = random_text(rng, alphabet, 30);
      ASSERT_EQ(encode(m, text), reference_encode(contents, lstrip, rstrip, text)) << text;
    }
  }
}

TEST(EncodeWithSpecials, RegistrationReplacesOrRefuses) {
  TokenizerModel m = byte_model();
  const std::vector<uint32_t> plain = {'x', '<', 'a', '>'};
  EXPECT_EQ(encode(m, "x<a>"), plain);
  ASSERT_TRUE(register_special_tokens(m, std::vector<std::string>{"<a>"}, {7}, {0}, {0}, 0).has_value());
  EXPECT_EQ(encode(m, "x<a>"), (std::vector<uint32_t>{'x', 7}));

  // Refusals leave the registration as it was.
  const std::vector<std::string> two = {"<a>", "<b>"};
  struct Refusal {
    std::vector<std::string> contents;
    std::vector<uint32_t> ids;
    std::vector<uint8_t> lstrip, rstrip;
    std::string message;
  };
  const std::vector<Refusal> refusals = {
      {two, {1}, {0, 0}, {0, 0}, "special tokens: ids holds 1 value for 2 contents; every content needs its own id, lstrip and rstrip"},
      {two, {1, 2}, {}, {0, 0}, "special tokens: lstrip holds 0 values for 2 contents; every content needs its own id, lstrip and rstrip"},
      {two, {1, 2}, {0, 0}, {0}, "special tokens: rstrip holds 1 value for 2 contents; every content needs its own id, lstrip and rstrip"},
      {{"<a>", ""}, {1, 2}, {0, 0}, {0, 0}, "special tokens: contents[1] is empty; an empty special token would match everywhere"},
  };
  for (const Refusal& r : refusals) {
    auto result = register_special_tokens(m, r.contents, r.ids, r.lstrip, r.rstrip, 0);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), r.message);
    EXPECT_EQ(encode(m, "x<a>"), (std::vector<uint32_t>{'x', 7}));
  }

  // Longer arrays are fine; a new registration makes the old contents text again.
  ASSERT_TRUE(register_special_tokens(m, std::vector<std::string>{"<b>"}, {8, 9}, {0, 0}, {0, 0}, 0).has_value());
  EXPECT_EQ(encode(m, "x<a><b>"), (std::vector<uint32_t>{'x', '<', 'a', '>', 8}));
  ASSERT_TRUE(register_special_tokens(m, {}, {}, {}, {}, 2).has_value());
  EXPECT_EQ(m.special_tokens, nullptr);
  EXPECT_EQ(encode(m, "x<a><b>"), (std::vector<uint32_t>{'x', '<', 'a', '>', '<', 'b', '>'}));
}

}  // namespace
}  // namespace velkorin

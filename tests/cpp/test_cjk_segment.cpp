// CJK segmentation: the rules on chosen cases, then equality with PCRE2
// running the three split patterns of the DeepSeek V3 tokenizer.json in order
// (the patterns the hand-written stages replace), on the corpus and on random
// text built to hit every rule.
#include "cjk/cjk_segment.h"

#include <gtest/gtest.h>

#include "text_fixtures.h"

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "encode/split_regex.h"

namespace velkorin {
namespace {

namespace fs = std::filesystem;
using Pieces = std::vector<std::string>;

using velkorin::test_text::utf8;

// Printable form of a text for failure messages: non-ASCII and controls as \u{..}.
std::string escaped(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size();) {
    unsigned char b = s[i];
    uint32_t c = b;
    size_t n = 1;
    if (b >= 0xF0) c = b & 7, n = 4;
    else if (b >= 0xE0) c = b & 15, n = 3;
    else if (b >= 0xC0) c = b & 31, n = 2;
    for (size_t k = 1; k < n && i + k < s.size(); ++k) c = (c << 6) | (s[i + k] & 63);
    i += n;
    if (c >= 0x20 && c < 0x7F && c != '\\') {
      out += char(c);
    } else {
      std::ostringstream o;
      o << "\\u{" << std::hex << std::uppercase << c << "}";
      out += o.str();
    }
  }
  return out;
}

std::string show(const std::vector<TokenSpan>& spans, std::string_view text) {
  std::string out;
  for (const TokenSpan& s : spans) out += "«" + escaped(text.substr(s.start, s.end - s.start)) + "» ";
  return out;
}

Pieces segment(std::string_view text) {
  std::vector<TokenSpan> spans;
  cjk_segment(text.data(), text.size(), spans);
  Pieces out;
  for (const TokenSpan& s : spans) out.emplace_back(text.substr(s.start, s.end - s.start));
  return out;
}

TEST(CjkSegment, Cases) {
  struct Case {
    std::string text;
    Pieces expected;
  };
  const std::vector<Case> cases = {
      {"", {}},
      // Digit groups of at most three, cut before anything else.
      {"12345", {"123", "45"}},
      {"abc123def", {"abc", "123", "def"}},
      {"1a", {"1", "a"}},
      {"x ١٢٣٤", {"x", " ", "١٢٣", "٤"}},
      // Ideograph and kana runs.
      {"Hello世界", {"Hello", "世界"}},
      {"日本語テキスト", {"日本語テキスト"}},
      {"12日34", {"12", "日", "34"}},
      // Inside a kana run the word rules still cut punctuation out.
      {"ア・イ", {"ア", "・", "イ"}},
      // One non-letter prefixes a word, except CR and LF.
      {" hello", {" hello"}},
      {"\thello", {"\thello"}},
      {"\nhello", {"\n", "hello"}},
      {"\u00a0abc", {"\u00a0abc"}},
      {"\u3000\u3000x", {"\u3000", "\u3000x"}},
      // ASCII punctuation takes ASCII letters only.
      {"'hello", {"'hello"}},
      {"'é", {"'", "é"}},
      {"'Hello'", {"'Hello", "'"}},
      {"€uro", {"€", "uro"}},
      // Punctuation runs, with a leading space and trailing line breaks.
      {"...", {"..."}},
      {"a,\n\nb", {"a", ",\n\n", "b"}},
      {" +x", {" +", "x"}},
      {"a.\r\n", {"a", ".\r\n"}},
      // Whitespace runs.
      {"x  y", {"x", " ", " y"}},
      {"x  ", {"x", "  "}},
      {"a  \n b", {"a", "  \n", " b"}},
      {"\r\n\r\n  x", {"\r\n\r\n", " ", " x"}},
      // A piece end is a text end: the spaces before a digit group stay whole.
      {"x  1", {"x", "  ", "1"}},
      // Letters with combining marks, and a mark without a letter.
      {"e\u0301\u0308x", {"e\u0301\u0308x"}},
      {" \u0301", {" \u0301"}},
  };
  for (const Case& c : cases) EXPECT_EQ(segment(c.text), c.expected) << "text «" << escaped(c.text) << "»";
}

TEST(CjkSegment, ReusedListsGiveTheSameResult) {
  const std::string a = "Hello 世界, 12345 times!\n";
  const std::string b = "x";
  std::vector<TokenSpan> pieces{{7, 9}};
  cjk_segment(a.data(), a.size(), pieces);
  std::vector<TokenSpan> first = pieces;
  cjk_segment(b.data(), b.size(), pieces);
  EXPECT_EQ(pieces, (std::vector<TokenSpan>{{0, 1}}));
  cjk_segment(a.data(), a.size(), pieces);
  EXPECT_EQ(pieces, first);
  cjk_segment(a.data(), 0, pieces);
  EXPECT_TRUE(pieces.empty());
}

// Bytes that are not valid UTF-8 follow the decoding rule (a lead byte whose
// sequence would run past the end is one character, the byte value as its
// code point); whatever the bytes, the pieces cover the text without gaps.
TEST(CjkSegment, AnyBytesGiveContiguousPieces) {
  // «\xE4\xB8» cut short reads as U+00E4 (a letter) and U+00B8 (a symbol).
  EXPECT_EQ(segment("\xE4\xB8"), (Pieces{"\xE4", "\xB8"}));
  EXPECT_EQ(segment("ab\xE4"), (Pieces{"ab\xE4"}));
  std::mt19937_64 rng(7);
  const char bytes[] = {'a', 'Z', '1', ' ', '\n', '\r', '.', '\'', '\x80', '\xB2', '\xC3', '\xA9', '\xE4',
                        '\xB8', '\x80', '\xE3', '\x81', '\xF0', '\x9F', '\x98', '\xFF'};
  std::vector<TokenSpan> pieces;
  for (int n = 0; n < 20000; ++n) {
    std::string text(rng() % 24, '\0');
    for (char& b : text) b = bytes[rng() % sizeof bytes];
    cjk_segment(text.data(), text.size(), pieces);
    size_t pos = 0;
    for (const TokenSpan& p : pieces) {
      ASSERT_EQ(p.start, pos) << escaped(text);
      ASSERT_LT(p.start, p.end) << escaped(text);
      pos = p.end;
    }
    ASSERT_EQ(pos, text.size()) << escaped(text);
  }
}

// --- The oracle: the tokenizer.json patterns on PCRE2 ---

// Decodes the JSON string literal starting at the quote at pos.
std::string json_string_at(const std::string& json, size_t pos) {
  std::string out;
  auto hex4 = [&](size_t p) { return uint32_t(std::stoul(json.substr(p, 4), nullptr, 16)); };
  for (size_t i = pos + 1; i < json.size(); ++i) {
    char ch = json[i];
    if (ch == '"') return out;
    if (ch != '\\') {
      out += ch;
      continue;
    }
    char esc = json[++i];
    switch (esc) {
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'u': {
        uint32_t c = hex4(i + 1);
        i += 4;
        if (c >= 0xD800 && c < 0xDC00 && json.compare(i + 1, 2, "\\u") == 0) {
          c = 0x10000 + ((c - 0xD800) << 10) + (hex4(i + 3) - 0xDC00);
          i += 6;
        }
        out += utf8(c);
        break;
      }
      default: out += esc;  // \" \\ \/
    }
  }
  throw std::runtime_error("unterminated JSON string");
}

// The "Regex" strings of the pre_tokenizer section, in order.
std::vector<std::string> pretokenizer_patterns(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::string json((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  size_t begin = json.find("\"pre_tokenizer\"");
  size_t end = json.find("\"post_processor\"", begin);
  std::vector<std::string> patterns;
  for (size_t p = json.find("\"Regex\"", begin); p < end; p = json.find("\"Regex\"", p + 1)) {
    size_t quote = json.find('"', json.find(':', p + 7));
    patterns.push_back(json_string_at(json, quote));
  }
  return patterns;
}

class CjkOracle : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::path file = fs::path(VELKORIN_SHARED_DIR) / "tokenizers" / "deepseek_v3.json";
    if (!fs::exists(file)) GTEST_SKIP() << file << " is absent";
    std::vector<std::string> patterns = pretokenizer_patterns(file);
    ASSERT_EQ(patterns.size(), 3u);
    ASSERT_EQ(patterns[0], R"(\p{N}{1,3})");
    auto compiled = compile_split_regexes(patterns);
    ASSERT_TRUE(compiled.has_value()) << compiled.error();
    regexes_ = *std::move(compiled);
    scratch_ = make_regex_scratch();
  }

  // True when both splitters agree; reports the first few disagreements.
  bool agree(std::string_view text, const std::string& label) {
    split_with_regexes(regexes_, text, expected_, *scratch_);
    cjk_segment(text.data(), text.size(), got_);
    // A few pieces at a time, the same pieces in the same order.
    std::vector<TokenSpan> blocks, block;
    for (size_t pos = 0; pos < text.size();) {
      pos = cjk_segment_from(text.data(), text.size(), pos, 7, block);
      blocks.insert(blocks.end(), block.begin(), block.end());
    }
    EXPECT_EQ(blocks, got_) << label << ": by blocks";
    if (got_ == expected_) return true;
    if (++failures_ <= 5) {
      std::string where;
      if (text.size() > 400) {
        size_t k = 0;
        while (k < got_.size() && k < expected_.size() && got_[k] == expected_[k]) ++k;
        size_t at = k < expected_.size() ? expected_[k].start : text.size();
        size_t from = at > 40 ? at - 40 : 0;
        where = " near byte " + std::to_string(at) + ": «" + escaped(text.substr(from, 120)) + "»";
        ADD_FAILURE() << label << where;
      } else {
        ADD_FAILURE() << label << " text «" << escaped(text) << "»\n  patterns: " << show(expected_, text)
                      << "\n  segment:  " << show(got_, text);
      }
    }
    return false;
  }

  SplitRegexList regexes_;
  RegexScratchPtr scratch_;
  std::vector<TokenSpan> expected_, got_;
  int failures_ = 0;
};

TEST_F(CjkOracle, EqualsThePatternsOnTheCorpus) {
  fs::path corpus = fs::path(VELKORIN_SHARED_DIR) / "corpus";
  if (!fs::exists(corpus)) GTEST_SKIP() << corpus << " is absent";
  size_t files = 0;
  for (const auto& entry : fs::recursive_directory_iterator(corpus)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    agree(text, entry.path().string());
    ++files;
  }
  EXPECT_GT(files, 100u);
  EXPECT_EQ(failures_, 0);
}

// Every code point of the ideograph/kana ranges and their neighbours, alone
// and inside a run, against letters, spaces and punctuation on both sides: a
// run of letters and marks is one word, any other member is cut out of it.
TEST_F(CjkOracle, EveryRunCodePointInsideARun) {
  std::vector<uint32_t> points;
  for (uint32_t c = 0x303E; c <= 0x3101; ++c) points.push_back(c);
  for (uint32_t c = 0x4DFE; c <= 0x9FA7; ++c) points.push_back(c);
  for (uint32_t c : points) {
    const std::string ch = utf8(c);
    for (const std::string& text : {ch, "\u3042" + ch + "\u65E5", "a" + ch + "b", " " + ch + "\u30FB\u30A2 ",
                                    "\u30A2" + ch + ch + "1"}) {
      agree(text, "U+" + std::to_string(c));
    }
    if (failures_ >= 5) break;
  }
  EXPECT_EQ(failures_, 0);
}

// Random text from an alphabet that hits every rule. It holds only characters
// whose classes are the same in Unicode 15.0 and in PCRE2's older data, and
// leaves out U+180E, the one code point where PCRE2's \s differs from
// White_Space (PCRE2 counts it as horizontal space).
TEST_F(CjkOracle, EqualsThePatternsOnRandomText) {
  const std::vector<std::vector<uint32_t>> groups = {
      // ASCII letters of both cases.
      {'a', 'b', 'e', 'x', 'z', 'A', 'B', 'Q', 'Z'},
      // Other letters: Latin with diacritics, titlecase, modifier, other scripts, fullwidth.
      {0xE9, 0xC9, 0xDF, 0xAA, 0xB5, 0x1C5, 0x2B0, 0x3BB, 0x434, 0x628, 0x915, 0xE01, 0xFF21, 0x10400},
      // Digits and other numbers.
      {'0', '1', '5', '9', 0x663, 0xB2, 0xBD, 0x216B, 0x3007, 0xFF13, 0x1D7CE},
      // ASCII punctuation and symbols.
      {'!', '"', '#', '$', '%', '&', '\'', '(', ')', '*', '+', ',', '-', '.', '/', ':', ';', '<', '=', '>', '?',
       '@', '[', '\\', ']', '^', '_', '`', '{', '|', '}', '~'},
      // Other punctuation and symbols.
      {0xAB, 0xBB, 0xA9, 0xB0, 0xB1, 0xBF, 0x2014, 0x2019, 0x201C, 0x2026, 0x20AC, 0x2192, 0x2211, 0x25A0,
       0x3001, 0x3002, 0x300C, 0x303F, 0xFF01, 0x1F3FB},
      // Marks: nonspacing, spacing, enclosing, variation selector.
      {0x301, 0x308, 0x64B, 0x903, 0xE31, 0x20DD, 0xFE0F},
      // CJK ideographs, both inside and just outside the run range.
      {0x4E00, 0x4E8C, 0x65E5, 0x672C, 0x8A9E, 0x9FA5, 0x9FA6, 0x9FFF, 0x4DFF, 0x3400, 0x20000, 0xF900},
      // Kana and the rest of U+3040..U+30FF: unassigned, marks, symbols, punctuation, length mark.
      {0x3040, 0x3041, 0x3042, 0x3093, 0x3099, 0x309A, 0x309B, 0x309F, 0x30A0, 0x30A2, 0x30C6, 0x30FB, 0x30FC,
       0x30FF, 0x3005, 0x3100, 0x31F0},
      // Hangul.
      {0xAC00, 0xD55C, 0x1100, 0x3131},
      // Whitespace, ASCII and other.
      {' ', ' ', ' ', '\t', '\r', '\n', '\n', 0x0B, 0x0C, 0xA0, 0x85, 0x3000, 0x2003, 0x2028, 0x2029, 0x202F,
       0x1680, 0x205F},
      // Controls, format characters, private use, unassigned.
      {0x01, 0x1C, 0x1F, 0x7F, 0x200B, 0x200D, 0xFEFF, 0xE000, 0x378},
      // Emoji.
      {0x1F600, 0x1F44D, 0x2764, 0x1F1EF, 0x1F680},
  };
  const std::vector<int> weights = {8, 4, 5, 5, 3, 3, 4, 4, 2, 8, 1, 2};
  std::mt19937_64 rng(20240611);
  std::discrete_distribution<size_t> pick_group(weights.begin(), weights.end());
  std::uniform_int_distribution<int> length(1, 24);
  std::uniform_int_distribution<int> repeat(1, 5);
  constexpr int TEXTS = 500000;
  for (int n = 0; n < TEXTS && failures_ < 5; ++n) {
    std::string text;
    for (int k = length(rng); k > 0; --k) {
      const auto& g = groups[pick_group(rng)];
      std::string ch = utf8(g[std::uniform_int_distribution<size_t>(0, g.size() - 1)(rng)]);
      // Runs of the same character reach the digit-group and whitespace limits.
      for (int r = (rng() % 4 == 0) ? repeat(rng) : 1; r > 0; --r) text += ch;
    }
    agree(text, "random text " + std::to_string(n));
  }
  EXPECT_EQ(failures_, 0);
}

}  // namespace
}  // namespace velkorin

// The hand-written splitters against the patterns they stand for: PCRE2 (through
// the regex splitter, isolated matches) is the oracle on the shared corpus and
// on random texts built to hit every rule; a table of edge cases pins the
// rules down, including texts that are not valid UTF-8, which PCRE2 refuses.
#include <gtest/gtest.h>

#include "text_fixtures.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "encode/split_regex.h"
#include "pretok/splitters.h"

namespace velkorin {
namespace {

namespace fs = std::filesystem;

const std::string kClassic = R"('(?:[sdmt]|ll|ve|re)| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)|\s+)";
const std::string kCl100k =
    R"((?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}{1,3}| ?[^\s\p{L}\p{N}]+[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+)";
const std::string kQwen3Written =
    R"((?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}| ?[^\s\p{L}\p{N}]+[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+)";
// The letters-with-marks member of the family: marks join letter runs and
// leave the run of other characters.
const std::string kWithMarks =
    R"((?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?[\p{L}\p{M}]+|\p{N}{1,3}| ?[^\s\p{L}\p{M}\p{N}]+[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+)";
const std::string kO200k =
    R"([^\r\n\p{L}\p{N}]?[\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}]*[\p{Ll}\p{Lm}\p{Lo}\p{M}]+(?i:'s|'t|'re|'ve|'m|'ll|'d)?|[^\r\n\p{L}\p{N}]?[\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}]+[\p{Ll}\p{Lm}\p{Lo}\p{M}]*(?i:'s|'t|'re|'ve|'m|'ll|'d)?|\p{N}{1,3}| ?[^\s\p{L}\p{N}]+[\r\n/]*|\s*[\r\n]+|\s+(?!\S)|\s+)";

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

const fs::path kShared = VELKORIN_SHARED_DIR;

// The Split pattern of a tokenizer.json, taken from the text with the few JSON
// escapes such a pattern uses.
std::string split_pattern_of(const fs::path& path) {
  std::string json = read_file(path);
  size_t at = json.find("\"Regex\"");
  if (at == std::string::npos) return {};
  at = json.find('"', json.find(':', at)) + 1;
  std::string out;
  for (; at < json.size() && json[at] != '"'; ++at) {
    if (json[at] != '\\') {
      out += json[at];
      continue;
    }
    char e = json[++at];
    switch (e) {
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'u': {
        uint32_t c = std::stoul(json.substr(at + 1, 4), nullptr, 16);
        at += 4;
        if (c < 0x80) out += char(c);
        else if (c < 0x800) out += char(0xC0 | (c >> 6)), out += char(0x80 | (c & 63));
        else out += char(0xE0 | (c >> 12)), out += char(0x80 | ((c >> 6) & 63)), out += char(0x80 | (c & 63));
        break;
      }
      default: out += e;
    }
  }
  return out;
}

std::vector<std::string> split_by(PretokenizerKind kind, std::string_view text) {
  std::vector<std::string> out;
  for (size_t pos = 0; pos < text.size();) {
    size_t end = next_piece_end(kind, text.data(), text.size(), pos);
    if (end <= pos || end > text.size()) {
      ADD_FAILURE() << "bad piece end " << end << " at " << pos;
      break;
    }
    out.emplace_back(text.substr(pos, end - pos));
    pos = end;
  }
  return out;
}

struct Oracle {
  SplitRegexList regexes;
  RegexScratchPtr scratch = make_regex_scratch();
  std::vector<TokenSpan> spans;

  explicit Oracle(std::vector<std::string> patterns) {
    auto compiled = compile_split_regexes(patterns);
    if (!compiled) throw std::runtime_error(compiled.error());
    regexes = std::move(*compiled);
  }
  std::vector<std::string> split(std::string_view text) {
    split_with_regexes(regexes, text, spans, *scratch);
    std::vector<std::string> out;
    for (const TokenSpan& s : spans) out.emplace_back(text.substr(s.start, s.end - s.start));
    return out;
  }
};

std::string show(const std::vector<std::string>& pieces) {
  std::string out;
  for (const std::string& p : pieces) {
    out += "\xC2\xAB";
    for (unsigned char c : p) {
      char buf[8];
      if (c < 0x20 || c == 0x7F) {
        snprintf(buf, sizeof buf, "\\x%02X", c);
        out += buf;
      } else {
        out += char(c);
      }
    }
    out += "\xC2\xBB ";
  }
  return out;
}

std::string hex(const std::string& text) {
  std::string out;
  char buf[4];
  for (unsigned char c : text) snprintf(buf, sizeof buf, "%02X ", c), out += buf;
  return out;
}

// The first piece where two splits part, with its neighbourhood.
std::string first_difference(const std::vector<std::string>& ours, const std::vector<std::string>& want) {
  size_t i = 0;
  while (i < ours.size() && i < want.size() && ours[i] == want[i]) ++i;
  size_t from = i >= 2 ? i - 2 : 0;
  auto window = [&](const std::vector<std::string>& v) {
    return show(std::vector<std::string>(v.begin() + std::min(from, v.size()),
                                         v.begin() + std::min(i + 3, v.size())));
  };
  return "at piece " + std::to_string(i) + "\n  ours:    " + window(ours) + "\n  pattern: " + window(want);
}

struct Variant {
  const char* name;
  PretokenizerKind kind;
  std::vector<std::string> patterns;
};

std::vector<Variant> variants() {
  std::string qwen3 = split_pattern_of(kShared / "tokenizers" / "qwen3.json");
  if (qwen3.empty()) qwen3 = kQwen3Written;
  return {
      {"space-prefix words", {SpacePrefixWords, false, 0}, {kClassic}},
      {"space-prefix words, individual digits", {SpacePrefixWords, true, 0}, {R"(\p{N})", kClassic}},
      {"punct-prefix words, digit run 3", {PunctPrefixWords, false, 3}, {kCl100k}},
      {"punct-prefix words, digit run 1", {PunctPrefixWords, false, 1}, {qwen3}},
      {"punct-prefix words with marks", {PunctPrefixWords, true, 3}, {kWithMarks}},
      {"cased words with contractions", {CasedWords, true, 3}, {kO200k}},
  };
}

TEST(Splitters, QwenPatternIsTheWrittenOne) {
  std::string qwen3 = split_pattern_of(kShared / "tokenizers" / "qwen3.json");
  if (qwen3.empty()) GTEST_SKIP() << "shared tokenizers not present";
  EXPECT_EQ(qwen3, kQwen3Written);
}

// ---------------------------------------------------------------------------
// Edge cases, as a table. Texts may be invalid UTF-8 (decoding rule).

struct Case {
  PretokenizerKind kind;
  std::string text;
  std::vector<std::string> pieces;
};

const PretokenizerKind V0{SpacePrefixWords, false, 0};
const PretokenizerKind V0D{SpacePrefixWords, true, 0};
const PretokenizerKind V1_3{PunctPrefixWords, false, 3};
const PretokenizerKind V1_1{PunctPrefixWords, false, 1};
const PretokenizerKind V1_0{PunctPrefixWords, false, 0};
const PretokenizerKind V1M{PunctPrefixWords, true, 3};
const PretokenizerKind V2C{CasedWords, true, 3};
const PretokenizerKind V2{CasedWords, false, 3};

const std::string kAcute = "\xCC\x81";   // U+0301 combining acute accent
const std::string kDz = "\xC7\x85";      // U+01C5 titlecase Dz
const std::string kGa = "\xEA\xB0\x80";  // U+AC00 Hangul syllable (Lo)
const std::string kLongS = "\xC5\xBF";   // U+017F long s, folds to s

TEST(Splitters, EdgeCases) {
  const std::vector<Case> cases = {
      // Space-prefix words.
      {V0, "Hello world", {"Hello", " world"}},
      {V0, "a   b", {"a", "  ", " b"}},
      {V0, "x 123", {"x", " 123"}},
      {V0, "I'm", {"I", "'m"}},
      {V0, "I'M", {"I", "'", "M"}},
      {V0, "a  ", {"a", "  "}},
      {V0, "a\tb", {"a", "\t", "b"}},
      {V0, "x  1", {"x", " ", " 1"}},
      {V0, "'", {"'"}},
      {V0, " ", {" "}},
      {V0, "''s", {"''", "s"}},
      {V0, "e" + kAcute + "x", {"e", kAcute, "x"}},
      // ... with individual digits.
      {V0D, "x 123", {"x", " ", "1", "2", "3"}},
      {V0D, "x  1", {"x", "  ", "1"}},
      {V0D, "x  y", {"x", " ", " y"}},
      {V0D, "$1", {"$", "1"}},
      // Punct-prefix words.
      {V1_3, "12345", {"123", "45"}},
      {V1_1, "12345", {"1", "2", "3", "4", "5"}},
      {V1_0, "12345", {"12345"}},
      {V1_3, "HELLO'S", {"HELLO", "'S"}},
      {V1_3, "$hello", {"$hello"}},
      {V1_3, " hello", {" hello"}},
      {V1_3, "\thello", {"\thello"}},
      {V1_3, "\nhello", {"\n", "hello"}},
      {V1_3, "...\n\n", {"...\n\n"}},
      {V1_3, "  \n  x", {"  \n", " ", " x"}},
      {V1_3, " 1", {" ", "1"}},
      {V1_3, "'LL", {"'LL"}},
      {V1_3, "'lx", {"'lx"}},
      {V1_3, "x'" + kLongS, {"x", "'" + kLongS}},  // (?i) 's' matches U+017F
      {V1M, "e" + kAcute + "x", {"e" + kAcute + "x"}},
      {V1_3, "e" + kAcute + "x", {"e", kAcute + "x"}},
      {V1M, kAcute + " ", {kAcute, " "}},
      {V1M, kAcute + kAcute + " ", {kAcute + kAcute, " "}},
      // Cased words.
      {V2C, "HelloWorld", {"Hello", "World"}},
      {V2C, "HELLOworld", {"HELLOworld"}},
      {V2C, "helloWORLD", {"hello", "WORLD"}},
      {V2C, "don't", {"don't"}},
      {V2, "don't", {"don", "'t"}},
      {V2C, "x/\n", {"x", "/\n"}},
      {V2C, "  \n", {"  \n"}},
      {V2C, "HELLO'" + kLongS, {"HELLO'" + kLongS}},
      // The pattern backtracks: an other-letter or a mark before upper-case
      // letters ends the word, and a titlecase letter never continues a
      // lower-case run.
      {V2C, kGa + "A", {kGa, "A"}},
      {V2C, kGa + "Ab", {kGa + "Ab"}},
      {V2C, "A" + kAcute + "B", {"A" + kAcute, "B"}},
      {V2C, "A" + kAcute + "BC d", {"A" + kAcute, "BC", " d"}},
      {V2C, "a" + kDz, {"a", kDz}},
      {V2C, kDz + "a", {kDz + "a"}},
      {V2C, "AB" + kDz, {"AB" + kDz}},
      {V2C, "$" + kAcute, {"$" + kAcute}},
      {V2C, "$$" + kAcute + "x", {"$$" + kAcute, "x"}},
      // The decoding rule: a lead byte whose sequence runs past the end is a
      // one-byte character with its byte value as code point (0xC3 is a
      // Latin-1 letter, 0xE4 a Latin-1 letter, 0xF0 one too); a lone
      // continuation byte is a C1 control, hence Other.
      {V0, "ab\xC3", {"ab\xC3"}},
      {V0, "ab \xE4\xB8", {"ab", " \xE4", "\xB8"}},
      {V1_3, "x\xF0\x9F\x98", {"x\xF0", "\x9F\x98"}},
      {V1_3, "\x80\x81", {"\x80\x81"}},
      {V2C, "A\xC3", {"A\xC3"}},
      {V2C, "a\x85 b", {"a", "\x85", " b"}},
      {V0, "\xE2\x80", {"\xE2", "\x80"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(split_by(c.kind, c.text), c.pieces)
        << "variant " << int(c.kind.variant) << " option " << c.kind.option << " run " << c.kind.max_digit_run
        << " text " << show({c.text}) << "\n got " << show(split_by(c.kind, c.text));
  }
}

// Every variant covers arbitrary bytes (valid or not) with non-empty pieces.
// The flags a character is read with, from the table or past it, against the
// classes of char_classes.h, for every code point: the table is built when the
// library loads, and a wrong or missing entry would cut words nowhere else.
TEST(Splitters, CharacterFlagsFollowTheClasses) {
  using namespace splitter_detail;
  for (uint32_t c = 0; c < 0x110000; ++c) {
    if (c >= 0xD800 && c < 0xE000) continue;
    const std::string ch = test_text::utf8(c);
    const CharFlags f = flags_at(reinterpret_cast<const unsigned char*>(ch.data()), ch.size(), 0);
    ASSERT_EQ(f.length, ch.size()) << std::hex << c;
    const CasedClass k = cased_class(c);
    uint32_t want = 0;
    switch (k) {
      case CasedClass::U: want = kLetter | kUpperRun; break;
      case CasedClass::l: want = kLetter | kLowerRun; break;
      case CasedClass::L: want = kLetter | (is_titlecase(c) ? kUpperRun : kUpperRun | kLowerRun); break;
      case CasedClass::m: want = kMark | kUpperRun | kLowerRun; break;
      case CasedClass::N: want = kNumber; break;
      case CasedClass::S: want = kSpace | (c == '\r' || c == '\n' ? kLineBreak : 0); break;
      case CasedClass::O: want = is_punct_symbol(c) ? kPunctSymbol : 0; break;
    }
    ASSERT_EQ(f.flags, want) << std::hex << "U+" << c;
  }
}

TEST(Splitters, CoverAnyBytes) {
  const std::string kBytes = "a A1 '\n\xC3\xE4\xF0\x80";
  std::mt19937_64 rng(7);
  for (const Variant& v : variants()) {
    for (int n = 0; n < 2000; ++n) {
      std::string text(1 + rng() % 40, '\0');
      for (char& c : text) c = rng() % 4 == 0 ? char(rng() % 256) : kBytes[rng() % kBytes.size()];
      std::string joined;
      for (const std::string& p : split_by(v.kind, text)) joined += p;
      ASSERT_EQ(joined, text) << v.name;
    }
  }
}

// ---------------------------------------------------------------------------
// The oracle: the corpus and random texts.

TEST(Splitters, MatchPatternsOnCorpus) {
  if (!fs::exists(kShared / "corpus")) GTEST_SKIP() << "shared corpus not present";
  std::vector<fs::path> files;
  for (const auto& e : fs::recursive_directory_iterator(kShared / "corpus"))
    if (e.is_regular_file()) files.push_back(e.path());
  std::sort(files.begin(), files.end());
  ASSERT_GT(files.size(), 500u);
  for (const Variant& v : variants()) {
    Oracle oracle(v.patterns);
    for (const fs::path& f : files) {
      std::string text = read_file(f);
      auto want = oracle.split(text);
      auto ours = split_by(v.kind, text);
      ASSERT_TRUE(ours == want) << v.name << " on " << f << ": " << first_difference(ours, want);
    }
  }
}

using velkorin::test_text::utf8;

// Whether PCRE2's Unicode data classifies c as our tables do, for every class
// a pattern asks about. PCRE2 10.42 carries Unicode 14 (so letters, numbers
// and marks new in 15.0, 15.1 and 16.0 are unassigned to it) and its \s takes
// U+180E, which is not White_Space: such code points cannot be compared and
// stay out of the random alphabet.
class PcreAgreement {
 public:
  PcreAgreement() {
    const char* pats[] = {R"(\s)", R"(\p{L})", R"(\p{N})", R"(\p{M})", R"(\p{Lu})", R"(\p{Ll})", R"(\p{Lt})"};
    for (const char* p : pats) {
      int err;
      PCRE2_SIZE off;
      codes_.push_back(pcre2_compile(reinterpret_cast<PCRE2_SPTR>(p), PCRE2_ZERO_TERMINATED,
                                     PCRE2_UTF | PCRE2_UCP | PCRE2_ANCHORED, &err, &off, nullptr));
    }
    md_ = pcre2_match_data_create(2, nullptr);
  }
  ~PcreAgreement() {
    for (auto* c : codes_) pcre2_code_free(c);
    pcre2_match_data_free(md_);
  }
  bool agrees(uint32_t c) const {
    const bool ours[] = {is_space(c), is_letter(c), is_number(c), is_mark(c),
                         is_upper(c), is_lower(c),  is_titlecase(c)};
    std::string s = utf8(c);
    for (size_t k = 0; k < codes_.size(); ++k) {
      bool m = pcre2_match(codes_[k], reinterpret_cast<PCRE2_SPTR>(s.data()), s.size(), 0, 0, md_, nullptr) >= 0;
      if (m != ours[k]) return false;
    }
    return true;
  }

 private:
  std::vector<pcre2_code*> codes_;
  pcre2_match_data* md_;
};

// Atoms that random texts are made of, each aimed at some rule.
std::vector<std::string> alphabet(std::vector<uint32_t>& excluded) {
  std::vector<std::string> atoms = {
      "a", "b", "z", "A", "Q", "Z", "hello", "Hello", "HELLO", "hELLo", "WorldWide", "x",
      "'", "''", "'s", "'S", "'t", "'T", "'m", "'M", "'d", "'D", "'ll", "'LL", "'Ll", "'lL", "'re", "'RE",
      "'Re", "'ve", "'VE", "'vE", "'l", "'r", "'v", "'x", "'e", "don't", "I'm", "YOU'RE",
      "0", "1", "7", "12", "123", "4567", "89012", "345678", "9012345", "67890123",
      " ", " ", " ", "  ", "   ", "\t", "\r", "\n", "\r\n", "\n\n", "\v", "\f", " \n", "\t \r\n ", " \t",
      ".", ",", ";", ":", "!", "?", "-", "_", "(", ")", "[", "]", "{", "}", "\"", "/", "\\", "@", "#", "$",
      "%", "^", "&", "*", "+", "=", "<", ">", "|", "~", "`", "...", "/\n", "--",
  };
  const uint32_t code_points[] = {
      // combining marks (Mn, Mc, Me)
      0x0301, 0x0308, 0x0327, 0x20DD, 0x0903, 0x093E, 0x05B4, 0xFE0F,
      // titlecase and modifier letters
      0x01C5, 0x01C8, 0x01F2, 0x1F88, 0x1FFC, 0x02B0, 0x02C6, 0x3005, 0x30FC, 0xA788,
      // other letters
      0x00E9, 0x00C9, 0x00DF, 0x03A9, 0x03C9, 0x042F, 0x044F, 0x017F, 0x0628, 0x05D0, 0x0915, 0x00AA,
      0x00B5, 0x0E01, 0x1E9E, 0x10400, 0x10428, 0x20000, 0x2A6DF, 0x31350,
      // CJK ideographs, kana, Hangul
      0x4E2D, 0x6587, 0x5B57, 0x3042, 0x30AB, 0x3093, 0xAC00, 0xD55C, 0x1100, 0xFF21, 0xFF41,
      // numbers beyond ASCII
      0x0661, 0x0966, 0xFF10, 0x00B2, 0x00BD, 0x2160, 0x2460, 0x1D7CE, 0x10107, 0x11F50,
      // punctuation and symbols
      0x2026, 0x2014, 0x00AB, 0x00BB, 0x20AC, 0x00A9, 0x00B7, 0x3001, 0x3002, 0xFF01, 0x2212,
      // emoji and their helpers
      0x1F600, 0x1F44D, 0x1F3FD, 0x200D, 0x2764, 0x1F1FA,
      // spaces that are White_Space, and look-alikes that are not
      0x00A0, 0x3000, 0x0085, 0x2028, 0x2029, 0x1680, 0x2000, 0x200A, 0x202F, 0x205F, 0x180E, 0x200B,
      0x001C, 0x001F, 0xFEFF,
      // controls, format, private use, unassigned
      0x0000, 0x0007, 0x007F, 0x0090, 0x00AD, 0xE000, 0x0378, 0x2EBF0, 0x1C89,
  };
  PcreAgreement pcre;
  for (uint32_t c : code_points) {
    if (pcre.agrees(c))
      atoms.push_back(utf8(c));
    else
      excluded.push_back(c);
  }
  return atoms;
}

TEST(Splitters, MatchPatternsOnRandomTexts) {
  std::vector<uint32_t> excluded;
  const std::vector<std::string> atoms = alphabet(excluded);
  // Exactly the code points PCRE2 reads differently are left out.
  EXPECT_EQ(excluded, (std::vector<uint32_t>{0x31350, 0x11F50, 0x180E, 0x2EBF0, 0x1C89}));
  std::mt19937_64 rng(20240101);
  const int kTexts = 100000;
  for (const Variant& v : variants()) {
    Oracle oracle(v.patterns);
    for (int n = 0; n < kTexts; ++n) {
      // Short texts over a small random sub-alphabet, so that rare
      // neighbours meet often.
      size_t pool = 2 + rng() % 10;
      std::vector<const std::string*> sub;
      for (size_t k = 0; k < pool; ++k) sub.push_back(&atoms[rng() % atoms.size()]);
      std::string text;
      size_t count = 1 + rng() % 16;
      for (size_t k = 0; k < count; ++k) text += *sub[rng() % sub.size()];
      auto want = oracle.split(text);
      auto ours = split_by(v.kind, text);
      ASSERT_TRUE(ours == want) << v.name << " on " << show({text}) << "\n"
                                << first_difference(ours, want);
    }
  }
}

// The fast heads, in their portable and (where built) vector forms, decide a
// piece only as the full rules would. (The portable punctuation head looks at
// eight bytes, the others at sixteen, so they may leave different pieces to
// the full rules.)
TEST(Splitters, FastHeadsAgreeWithFullRules) {
  using namespace splitter_detail;
  std::vector<uint32_t> excluded;
  const std::vector<std::string> atoms = alphabet(excluded);
  std::mt19937_64 rng(99);
  size_t decided = 0;
  for (int n = 0; n < 20000; ++n) {
    std::string text;
    while (text.size() < 40) text += atoms[rng() % 60 < 45 ? rng() % 40 : rng() % atoms.size()];
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    for (size_t pos = 0; pos + 16 <= text.size(); ++pos) {
      const bool space = s[pos] == ' ';
      const bool prefix = word_prefix_byte[s[pos]];
      struct Head {
        PretokenizerKind kind;
        size_t swar, vec;
      };
      std::vector<Head> heads = {
          {V0, ascii_word_head_swar(s, pos, space), ascii_word_head(s, pos, space)},
          {V1_3, ascii_word_head_swar(s, pos, prefix), ascii_word_head(s, pos, prefix)},
          {V1M, ascii_word_head_swar(s, pos, prefix), ascii_word_head(s, pos, prefix)},
          {V2, ascii_cased_word_head_swar(s, pos), ascii_cased_word_head(s, pos)},
          {V0, ascii_other_head_swar(s, pos, space, false), ascii_other_head(s, pos, space, false)},
          {V1_3, ascii_other_head_swar(s, pos, space, true), ascii_other_head(s, pos, space, true)},
          {V2, ascii_other_head_swar(s, pos, space, true), ascii_other_head(s, pos, space, true)},
      };
      // As next_piece_end completes them: line breaks after a run of other
      // characters (and '/' for case-aware words).
      for (size_t k = 5; k < 7; ++k)
        for (size_t* e : {&heads[k].swar, &heads[k].vec})
          if (*e) *e = trailing_breaks_end(s, text.size(), *e, k == 6);
      if (s[pos] == '\'') continue;  // contractions go to the full rules first
      for (const Head& h : heads) {
        for (size_t e : {h.swar, h.vec}) {
          if (!e) continue;
          ++decided;
          ASSERT_EQ(e, next_piece_end_full(h.kind, text.data(), text.size(), pos))
              << hex(text) << " at " << pos << " variant " << int(h.kind.variant);
        }
      }
    }
  }
  EXPECT_GT(decided, 100000u);
}

}  // namespace
}  // namespace velkorin

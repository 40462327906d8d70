// Widened split patterns: PCRE2, whatever its Unicode data, must then match
// every code point as our tables classify it; and the rewrite must leave
// alone what is not a class escape.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <gtest/gtest.h>
#include <pcre2.h>

#include <functional>
#include <string>
#include <vector>

#include "encode/split_regex_classes.h"
#include "text_fixtures.h"
#include "unicode/char_classes.h"

namespace velkorin {
namespace {

using velkorin::test_text::utf8;

std::string engine_version() {
  char v[32] = {};
  pcre2_config(PCRE2_CONFIG_UNICODE_VERSION, v);
  return v;
}

struct Compiled {
  explicit Compiled(const std::string& pattern) {
    int err;
    PCRE2_SIZE off;
    code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                         PCRE2_UTF | PCRE2_UCP | PCRE2_ANCHORED | PCRE2_ENDANCHORED, &err, &off, nullptr);
    if (code) pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);
    md = pcre2_match_data_create(1, nullptr);
  }
  ~Compiled() {
    pcre2_code_free(code);
    pcre2_match_data_free(md);
  }
  bool matches(const std::string& s) const {
    return pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(s.data()), s.size(), 0, 0, md, nullptr) >= 0;
  }
  pcre2_code* code;
  pcre2_match_data* md;
};

// Every code point, through patterns of the forms split patterns use: bare
// escapes, negated ones, escapes inside positive and negated classes.
TEST(SplitRegexClasses, EveryCodePointMatchesTheTables) {
  const std::string engine = engine_version();
  struct Case {
    const char* pattern;
    std::function<bool(uint32_t)> member;
  };
  const std::vector<Case> cases = {
      {R"(\p{L})", is_letter},
      {R"(\P{L})", [](uint32_t c) { return !is_letter(c); }},
      {R"(\p{N})", is_number},
      {R"(\p{M})", is_mark},
      {R"(\p{Lu})", is_upper},
      {R"(\p{Ll})", is_lower},
      {R"(\p{Lt})", is_titlecase},
      {R"(\pL)", is_letter},
      {R"(\p{^N})", [](uint32_t c) { return !is_number(c); }},
      {R"(\p{Xan})", [](uint32_t c) { return is_letter(c) || is_number(c); }},
      {R"([\p{P}\p{S}])", is_punct_symbol},
      {R"([\p{L}\p{M}])", [](uint32_t c) { return is_letter(c) || is_mark(c); }},
      {R"([^\s\p{L}\p{N}])", [](uint32_t c) { return !is_space(c) && !is_letter(c) && !is_number(c); }},
      {R"([^\r\n\p{L}\p{P}\p{S}])",
       [](uint32_t c) { return c != '\r' && c != '\n' && !is_letter(c) && !is_punct_symbol(c); }},
      {R"([\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}])", [](uint32_t c) { return (is_letter(c) && !is_lower(c)) || is_mark(c); }},
      {R"(\s)", is_space},
      {R"(\S)", [](uint32_t c) { return !is_space(c); }},
      {R"([\s])", is_space},
      {R"([^\S])", is_space},
  };
  for (const Case& k : cases) {
    const std::string widened = widen_unicode_classes(k.pattern, engine);
    Compiled re(widened);
    ASSERT_NE(re.code, nullptr) << widened;
    int wrong = 0;
    for (uint32_t c = 0; c <= 0x10FFFF && wrong < 5; ++c) {
      if (c >= 0xD800 && c <= 0xDFFF) continue;
      if (re.matches(utf8(c)) != k.member(c)) {
        ++wrong;
        ADD_FAILURE() << k.pattern << " at U+" << std::hex << c;
      }
    }
  }
}

TEST(SplitRegexClasses, RewritesOnlyClassEscapes) {
  // With an engine as new as the tables only \s and \S change.
  const std::string space = R"(\t-\r\x{20}\x{85}\x{A0}\x{1680}\x{2000}-\x{200A}\x{2028}\x{2029}\x{202F}\x{205F}\x{3000})";
  struct Case {
    const char* pattern;
    std::string want;
  } cases[] = {
      {R"(\p{L}+|\p{N}{1,3})", R"(\p{L}+|\p{N}{1,3})"},
      {R"(\s+(?!\S))", "[" + space + "]+(?![\\S\\x{180E}])"},
      {R"([^\s\p{L}])", "[^" + space + R"(\p{L}])"},
      {R"(\Q\s\E\s)", R"(\Q\s\E[)" + space + "]"},
      {R"(\\s)", R"(\\s)"},
      {R"((?#\s)x)", R"((?#\s)x)"},
      {R"([]\s])", "[]" + space + "]"},
      {R"([^]a])", R"([^]a])"},
      {R"([[:space:]\s])", "[[:space:]" + space + "]"},
      {R"(\c\\s)", R"(\c\[)" + space + "]"},
      {R"(\x{20}\n\d)", R"(\x{20}\n\d)"},
  };
  for (const Case& k : cases) EXPECT_EQ(widen_unicode_classes(k.pattern, "16.0.0"), k.want) << k.pattern;

  // With Unicode 15.1 data, the 16.0 capitals join, as a class beside the engine's.
  const std::string upper = widen_unicode_classes(R"(\p{Lu})", "15.1.0");
  ASSERT_EQ(upper.rfind(R"((?:\p{Lu}|[\x{1C89})", 0), 0u) << upper;
  const std::string added = upper.substr(10, upper.size() - 11);  // "[\x{1C89}...]"
  EXPECT_EQ(upper, R"((?:\p{Lu}|)" + added + ")");
  EXPECT_EQ(widen_unicode_classes(R"(\p{lu})", "15.1.0"), R"((?:\p{lu}|)" + added + ")");
  EXPECT_EQ(widen_unicode_classes(R"(\P{Lu}+)", "15.1.0"), "(?:(?!" + added + R"()\P{Lu})+)");
  EXPECT_EQ(widen_unicode_classes(R"([\p{Lu}x]{2})", "15.1.0"), R"((?:[\p{Lu}x]|)" + added + "){2}");
  EXPECT_EQ(widen_unicode_classes(R"([^\p{Lu}\s])", "15.1.0"), "(?:(?!" + added + R"()[^\p{Lu})" + space + "])");
  // What cannot be widened stays.
  for (const char* kept : {R"([\P{L}x])", R"(\p{Cn})", R"(\p{C})", R"(\p{Han})", R"(\p{Any})", R"(\w)"})
    EXPECT_EQ(widen_unicode_classes(kept, "14.0.0"), kept);
  // Unterminated escapes are left for the engine to report.
  EXPECT_EQ(widen_unicode_classes(R"(a\p{L)", "14.0.0"), R"(a\p{L)");
  EXPECT_EQ(widen_unicode_classes("a\\", "14.0.0"), "a\\");
}

}  // namespace
}  // namespace velkorin

// Character classes: the generator's check rows, the edge cases, and a full
// sweep against ICU. ICU's data is an independent reading of the Unicode
// Character Database; where it is older than the tables, the sweep checks
// every code point it assigns and counts the ones assigned since.
#include <gtest/gtest.h>

#include "text_fixtures.h"
#include <unicode/uchar.h>
#include <unicode/uversion.h>

#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "unicode/char_classes.h"

namespace velkorin {
namespace {

namespace ut = unicode_tables;

using velkorin::test_text::utf8;

TEST(CharClasses, CheckRows) {
  EXPECT_EQ(std::string_view(ut::unicode_version), "16.0.0");
  EXPECT_EQ(ut::letter_supp_count, 297u);
  EXPECT_EQ(ut::number_supp_count, 77u);
  EXPECT_EQ(ut::mark_supp_count, 131u);
  EXPECT_EQ(ut::lower_supp_count, 42u);
  EXPECT_EQ(ut::upper_supp_count, 42u);
  EXPECT_EQ(ut::punct_symbol_supp_count, 144u);

  auto eq = [](const ut::CodeRange& r, uint32_t a, uint32_t b) { return r.first == a && r.last == b; };
  auto has = [&](const ut::CodeRange* rs, size_t n, uint32_t a, uint32_t b) {
    for (size_t i = 0; i < n; ++i)
      if (eq(rs[i], a, b)) return true;
    return false;
  };
  EXPECT_TRUE(eq(ut::letter_supp[0], 0x10000, 0x1000B));
  EXPECT_TRUE(eq(ut::letter_supp[1], 0x1000D, 0x10026));
  EXPECT_TRUE(eq(ut::letter_supp[2], 0x10028, 0x1003A));
  EXPECT_TRUE(eq(ut::letter_supp[295], 0x30000, 0x3134A));
  EXPECT_TRUE(eq(ut::letter_supp[296], 0x31350, 0x323AF));
  EXPECT_TRUE(eq(ut::number_supp[0], 0x10107, 0x10133));
  EXPECT_TRUE(eq(ut::number_supp[76], 0x1FBF0, 0x1FBF9));
  EXPECT_TRUE(eq(ut::mark_supp[130], 0xE0100, 0xE01EF));
  EXPECT_TRUE(eq(ut::upper_supp[0], 0x10400, 0x10427));
  EXPECT_TRUE(eq(ut::lower_supp[0], 0x10428, 0x1044F));
  EXPECT_TRUE(eq(ut::punct_symbol_supp[0], 0x10100, 0x10102));
  EXPECT_TRUE(eq(ut::punct_symbol_supp[143], 0x1FB94, 0x1FBEF));
  // Ranges new in 15.1 (CJK extension I) and 16.0 (Garay and outlined digits).
  EXPECT_TRUE(has(ut::letter_supp, ut::letter_supp_count, 0x2EBF0, 0x2EE5D));
  EXPECT_TRUE(has(ut::number_supp, ut::number_supp_count, 0x10D40, 0x10D49));
  EXPECT_TRUE(has(ut::number_supp, ut::number_supp_count, 0x1CCF0, 0x1CCF9));

  // Latin-1 rows: Letter between U+0040 and U+00BF, Number between U+0080 and U+00BF.
  for (uint32_t c = 0x40; c <= 0xBF; ++c) {
    bool want = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == 0xAA || c == 0xB5 || c == 0xBA;
    EXPECT_EQ(is_letter(c), want) << std::hex << c;
  }
  for (uint32_t c = 0x80; c <= 0xBF; ++c) {
    bool want = c == 0xB2 || c == 0xB3 || c == 0xB9 || (c >= 0xBC && c <= 0xBE);
    EXPECT_EQ(is_number(c), want) << std::hex << c;
  }
}

TEST(CharClasses, AsciiTables) {
  for (uint32_t c = 0; c < 128; ++c) {
    char b = 'O', k = 'O';
    if ((c >= 9 && c <= 13) || c == ' ') b = k = 'S';
    else if (c >= '0' && c <= '9') b = k = 'N';
    else if (c >= 'A' && c <= 'Z') b = 'L', k = 'U';
    else if (c >= 'a' && c <= 'z') b = 'L', k = 'l';
    EXPECT_EQ(char(basic_class(c)), b) << c;
    EXPECT_EQ(char(cased_class(c)), k) << c;
  }
}

struct EdgeCase {
  uint32_t c;
  char basic;
  char cased;
  const char* why;
};

TEST(CharClasses, EdgeCases) {
  const EdgeCase cases[] = {
      {0x01C5, 'L', 'L', "titlecase letter is not Upper"},
      {0x00B5, 'L', 'l', "micro sign is a lowercase letter"},
      {0x00AA, 'L', 'L', "feminine ordinal is Lo"},
      {0x02B0, 'L', 'L', "modifier letter"},
      {0x00B2, 'N', 'N', "superscript two"},
      {0x2160, 'N', 'N', "roman numeral one (Nl)"},
      {0x0301, 'O', 'm', "combining acute: basic Other, cased mark"},
      {0x20DD, 'O', 'm', "enclosing mark (Me)"},
      {0x0085, 'S', 'S', "next line"},
      {0x00A0, 'S', 'S', "no-break space"},
      {0x1680, 'S', 'S', "ogham space"},
      {0x2028, 'S', 'S', "line separator"},
      {0x3000, 'S', 'S', "ideographic space"},
      {0x001C, 'O', 'O', "file separator is not White_Space"},
      {0x001D, 'O', 'O', "group separator"},
      {0x001E, 'O', 'O', "record separator"},
      {0x001F, 'O', 'O', "unit separator"},
      {0x200B, 'O', 'O', "zero width space is not White_Space"},
      {0x180E, 'O', 'O', "mongolian vowel separator is not White_Space"},
      {0x2EBF0, 'L', 'L', "CJK extension I, assigned in 15.1"},
      {0x1C89, 'L', 'U', "Cyrillic capital TJE, assigned in 16.0"},
      {0x1C8A, 'L', 'l', "Cyrillic small TJE, assigned in 16.0"},
      {0x10D40, 'N', 'N', "Garay digit zero, assigned in 16.0"},
      {0x1CCF0, 'N', 'N', "outlined digit zero, assigned in 16.0"},
      {0x1FBEF, 'O', 'O', "legacy-computing symbol of 16.0: PunctSymbol, basic Other"},
      {0x16D63, 'L', 'L', "Kirat Rai vowel sign, a letter (Lo) of 16.0"},
      {0x1171E, 'O', 'm', "Ahom medial ra: Mn until 15.1, Mc in 16.0, a mark either way"},
      {0x323B0, 'O', 'O', "CJK extension J, not assigned until 17.0"},
      {0x31350, 'L', 'L', "CJK extension H, supplementary range"},
      {0x323AF, 'L', 'L', "last letter of the last range"},
      {0x10400, 'L', 'U', "Deseret capital, supplementary Upper"},
      {0x10428, 'L', 'l', "Deseret small, supplementary Lower"},
      {0x1D7CE, 'N', 'N', "mathematical bold digit zero"},
      {0x1F600, 'O', 'O', "emoji"},
      {0xE0100, 'O', 'm', "variation selector 17"},
      {0xE000, 'O', 'O', "private use"},
      {0xD800, 'O', 'O', "surrogate"},
      {0x10FFFF, 'O', 'O', "noncharacter"},
      {0x1FFFFF, 'O', 'O', "beyond Unicode, reachable by the decoding rule"},
      {0x4E00, 'L', 'L', "CJK ideograph"},
      {0xAC00, 'L', 'L', "Hangul syllable"},
      {0x00C0, 'L', 'U', "Latin-1 capital"},
      {0x00DF, 'L', 'l', "sharp s"},
  };
  for (const EdgeCase& e : cases) {
    SCOPED_TRACE(e.why);
    EXPECT_EQ(char(basic_class(e.c)), e.basic) << std::hex << e.c;
    EXPECT_EQ(char(cased_class(e.c)), e.cased) << std::hex << e.c;
    if (e.c <= 0x10FFFF && (e.c < 0xD800 || e.c > 0xDFFF)) {
      std::string s = utf8(e.c);
      CasedChar k = cased_class_at(s.data(), s.size(), 0);
      EXPECT_EQ(char(k.cls), e.cased);
      EXPECT_EQ(k.length, s.size());
    }
  }
}

TEST(CharClasses, DecodingRule) {
  struct Case {
    std::string text;
    uint32_t cp, len;
  } cases[] = {
      {"a", 'a', 1},
      {"\xC3\xA9", 0xE9, 2},
      {"\xE4\xB8\x80", 0x4E00, 3},
      {"\xF0\x9F\x98\x80", 0x1F600, 4},
      {"\xC3", 0xC3, 1},              // truncated two-byte lead
      {"\xE4\xB8", 0xE4, 1},          // truncated three-byte lead
      {"\xF0\x9F\x98", 0xF0, 1},      // truncated four-byte lead
      {"\x80", 0x80, 1},              // lone continuation byte
      {"\xFF\x80\x80\x80", 0xFF, 1},  // not a lead byte
      {"\xC3\x41", 0xC1, 2},          // continuation not validated
  };
  for (const Case& c : cases) {
    DecodedChar d = decode_char_at(c.text.data(), c.text.size(), 0);
    EXPECT_EQ(d.code_point, c.cp);
    EXPECT_EQ(d.length, c.len);
  }
}

// Every code point against ICU's general category and White_Space. With ICU's
// Unicode 15.0 data (ICU 72), every code point that ICU assigns must agree
// (no character changed class between 15.0 and 16.0; U+1171E moved from Mn to
// Mc, a mark either way), and the code points ICU leaves unassigned that the
// tables place in a set are exactly those assigned in 15.1 and 16.0.
TEST(CharClasses, AgreesWithIcu) {
  UVersionInfo v;
  u_getUnicodeVersion(v);
  const bool same_version = v[0] == 16 && v[1] == 0;
  if (!same_version && !(v[0] == 15 && v[1] == 0)) GTEST_SKIP() << "ICU's Unicode data is neither 16.0 nor 15.0";
  int mismatches = 0;
  struct NewMembers {
    int letter = 0, number = 0, mark = 0, lower = 0, upper = 0, punct_symbol = 0, space = 0, title = 0;
  } added;
  for (uint32_t c = 0; c <= 0x10FFFF && mismatches < 20; ++c) {
    int8_t t = u_charType(UChar32(c));
    if (t == U_UNASSIGNED && !same_version) {
      added.letter += is_letter(c);
      added.number += is_number(c);
      added.mark += is_mark(c);
      added.lower += is_lower(c);
      added.upper += is_upper(c);
      added.punct_symbol += is_punct_symbol(c);
      added.space += is_space(c);
      added.title += is_titlecase(c);
      continue;
    }
    bool letter = t == U_UPPERCASE_LETTER || t == U_LOWERCASE_LETTER || t == U_TITLECASE_LETTER ||
                  t == U_MODIFIER_LETTER || t == U_OTHER_LETTER;
    bool number = t == U_DECIMAL_DIGIT_NUMBER || t == U_LETTER_NUMBER || t == U_OTHER_NUMBER;
    bool mark = t == U_NON_SPACING_MARK || t == U_COMBINING_SPACING_MARK || t == U_ENCLOSING_MARK;
    bool ps = t == U_CONNECTOR_PUNCTUATION || t == U_DASH_PUNCTUATION || t == U_START_PUNCTUATION ||
              t == U_END_PUNCTUATION || t == U_INITIAL_PUNCTUATION || t == U_FINAL_PUNCTUATION ||
              t == U_OTHER_PUNCTUATION || t == U_MATH_SYMBOL || t == U_CURRENCY_SYMBOL ||
              t == U_MODIFIER_SYMBOL || t == U_OTHER_SYMBOL;
    bool space = u_isUWhiteSpace(UChar32(c));
    bool title = t == U_TITLECASE_LETTER;
    bool ok = is_letter(c) == letter && is_number(c) == number && is_mark(c) == mark &&
              is_lower(c) == (t == U_LOWERCASE_LETTER) && is_upper(c) == (t == U_UPPERCASE_LETTER) &&
              is_punct_symbol(c) == ps && is_space(c) == space && is_titlecase(c) == title;
    if (!ok) {
      ++mismatches;
      ADD_FAILURE() << "U+" << std::hex << c << " category " << int(t);
    }
  }
  if (same_version) return;
  // Assigned in 15.1 (622 letters, 5 symbols) and 16.0, as the generator's data counts them.
  EXPECT_EQ(added.letter, 4924);
  EXPECT_EQ(added.upper, 27);
  EXPECT_EQ(added.lower, 25);
  EXPECT_EQ(added.number, 80);
  EXPECT_EQ(added.mark, 51);
  EXPECT_EQ(added.punct_symbol, 757);
  EXPECT_EQ(added.space, 0);
  EXPECT_EQ(added.title, 0);
}

}  // namespace
}  // namespace velkorin

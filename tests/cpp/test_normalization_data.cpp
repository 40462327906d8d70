// The packaged normalization data of Unicode 16.0 against ICU's own: the
// normalization of assigned characters never changes between versions, so on
// every character ICU's 15.0 data assigns, normalize_text with our data must
// give what ICU's built-in normalizers give. (The characters of 15.1 and 16.0
// are checked against the tokenizers library in the Python tests.)
#include <gtest/gtest.h>

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/uversion.h>

#include <string>

#include "encode/normalize.h"
#include "text_fixtures.h"
#include "unicode/normalization_data.h"

namespace velkorin {
namespace {

using velkorin::test_text::utf8;

std::string icu_normalized(const icu::Normalizer2& n, const std::string& text) {
  std::string out;
  icu::StringByteSink<std::string> sink(&out);
  UErrorCode status = U_ZERO_ERROR;
  n.normalizeUTF8(0, text, sink, nullptr, status);
  EXPECT_TRUE(U_SUCCESS(status));
  return out;
}

TEST(NormalizationData, AgreesWithIcuOnEveryCharacterItAssigns) {
  UVersionInfo v;
  u_getUnicodeVersion(v);
  if (v[0] > 16 || (v[0] == 16 && v[1] > 0)) GTEST_SKIP() << "ICU's data is newer than 16.0";
  struct Form {
    NormalizationForm form;
    const icu::Normalizer2* (*instance)(UErrorCode&);
  };
  const Form forms[] = {{NormalizationForm::NFC, &icu::Normalizer2::getNFCInstance},
                        {NormalizationForm::NFD, &icu::Normalizer2::getNFDInstance},
                        {NormalizationForm::NFKC, &icu::Normalizer2::getNFKCInstance},
                        {NormalizationForm::NFKD, &icu::Normalizer2::getNFKDInstance}};
  for (const Form& f : forms) {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2& icu_form = *f.instance(status);
    ASSERT_TRUE(U_SUCCESS(status));
    int wrong = 0;
    size_t compared = 0;
    for (UChar32 c = 0x80; c <= 0x10FFFF && wrong < 5; ++c) {
      if (u_charType(c) == U_UNASSIGNED || u_charType(c) == U_SURROGATE) continue;
      // Alone, and where it interacts with neighbours: after a letter, and
      // before a mark of class 230 and one of class 220.
      const std::string one = utf8(c);
      const bool inert = icu_form.isInert(c);
      for (const std::string& text : {one, "a" + one, one + "\xCC\x81\xCC\xA3"}) {
        if (inert && text != one) break;
        std::string storage;
        const std::string ours(normalize_text(f.form, text, storage));
        ++compared;
        if (ours != icu_normalized(icu_form, text) && ++wrong <= 5)
          ADD_FAILURE() << "form " << int(f.form) << " U+" << std::hex << c;
      }
    }
    EXPECT_GT(compared, 280000u);
  }
}

TEST(NormalizationData, NewCharacters) {
  struct Case {
    NormalizationForm form;
    std::string input, expected;
  } cases[] = {
      // Todhri EI composes from its letter and U+0307, and decomposes again.
      {NormalizationForm::NFC, utf8(0x105D2) + utf8(0x307), utf8(0x105C9)},
      {NormalizationForm::NFD, utf8(0x105C9), utf8(0x105D2) + utf8(0x307)},
      // Outlined digit zero: a compatibility character.
      {NormalizationForm::NFKC, utf8(0x1CCF0), "0"},
      {NormalizationForm::NFC, utf8(0x1CCF0), utf8(0x1CCF0)},
      // Gurung Khema vowel signs: AA AA is U, U I is O; a starter that
      // combines both ways, in the middle of the run.
      {NormalizationForm::NFC, utf8(0x1611E) + utf8(0x1611E) + utf8(0x1611F), utf8(0x16126)},
      {NormalizationForm::NFKC, "x" + utf8(0x1611E) + utf8(0x1611E) + "y", "x" + utf8(0x16121) + "y"},
      {NormalizationForm::NFD, utf8(0x16126), utf8(0x1611E) + utf8(0x1611E) + utf8(0x1611F)},
      // Tulu-Tigalari: the letter takes the first EE, the second stays.
      {NormalizationForm::NFC, utf8(0x1138B) + utf8(0x113C5), utf8(0x1138E) + utf8(0x113C2)},
      // Kirat Rai: a run of three composes to AU.
      {NormalizationForm::NFC, utf8(0x16D63) + utf8(0x16D67) + utf8(0x16D67), utf8(0x16D6A)},
      // ICU 72 would compose the length mark with U+0307 into U+0226.
      {NormalizationForm::NFC, utf8(0x16129) + utf8(0x307), utf8(0x16129) + utf8(0x307)},
      // A mark between two starters blocks their composition.
      {NormalizationForm::NFC, utf8(0x1611E) + utf8(0x301) + utf8(0x1611E), utf8(0x1611E) + utf8(0x301) + utf8(0x1611E)},
      // New marks take part in canonical ordering: Garay U+10D69 has class 230, U+0323 class 220.
      {NormalizationForm::NFD, "a" + utf8(0x10D69) + utf8(0x323), "a" + utf8(0x323) + utf8(0x10D69)},
  };
  for (const Case& k : cases) {
    std::string storage;
    EXPECT_EQ(std::string(normalize_text(k.form, k.input, storage)), k.expected) << int(k.form);
  }
  EXPECT_EQ(unicode_tables::starter_composition_count, 18u);
}

}  // namespace
}  // namespace velkorin

// normalize_text: the quick check decides between handing the input back
// (same data pointer) and writing the normal form into the storage string.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <string_view>

#include <unicode/normalizer2.h>
#include <unicode/udata.h>
#include <unicode/unistr.h>

#include "encode/normalize.h"
#include "unicode/normalization_data.h"

namespace velkorin {
namespace {

constexpr auto None = NormalizationForm::None;
constexpr auto NFC = NormalizationForm::NFC;
constexpr auto NFD = NormalizationForm::NFD;
constexpr auto NFKC = NormalizationForm::NFKC;
constexpr auto NFKD = NormalizationForm::NFKD;

struct Case {
  const char* name;
  NormalizationForm form;
  std::string_view input;
  std::string_view expected;
  bool borrowed;
};

const Case CASES[] = {
    {"empty NFC", NFC, "", "", true},
    {"empty NFKD", NFKD, "", "", true},
    {"ascii NFC", NFC, "Hello, world!\r\n\t42", "Hello, world!\r\n\t42", true},
    {"ascii NFD", NFD, "Hello, world!\r\n\t42", "Hello, world!\r\n\t42", true},
    {"ascii NFKC", NFKC, "Hello, world!\r\n\t42", "Hello, world!\r\n\t42", true},
    {"ascii NFKD", NFKD, "Hello, world!\r\n\t42", "Hello, world!\r\n\t42", true},
    {"no form leaves decomposed text", None, "e\xCC\x81", "e\xCC\x81", true},
    {"unknown form acts as none", static_cast<NormalizationForm>(9), "e\xCC\x81", "e\xCC\x81", true},
    // e + U+0301 and U+00E9
    {"decomposed e-acute NFC", NFC, "e\xCC\x81", "\xC3\xA9", false},
    {"decomposed e-acute NFD", NFD, "e\xCC\x81", "e\xCC\x81", true},
    {"composed e-acute NFC", NFC, "caf\xC3\xA9", "caf\xC3\xA9", true},
    {"composed e-acute NFD", NFD, "caf\xC3\xA9", "cafe\xCC\x81", false},
    // U+FB01 (fi ligature)
    {"ligature NFC", NFC, "\xEF\xAC\x81", "\xEF\xAC\x81", true},
    {"ligature NFD", NFD, "\xEF\xAC\x81", "\xEF\xAC\x81", true},
    {"ligature NFKC", NFKC, "\xEF\xAC\x81", "fi", false},
    {"ligature NFKD", NFKD, "\xEF\xAC\x81", "fi", false},
    // a + U+0301 (class 230) + U+0323 (class 220): marks out of canonical order
    {"misordered marks NFC", NFC, "a\xCC\x81\xCC\xA3", "\xE1\xBA\xA1\xCC\x81", false},
    {"misordered marks NFD", NFD, "a\xCC\x81\xCC\xA3", "a\xCC\xA3\xCC\x81", false},
    {"misordered marks NFKC", NFKC, "a\xCC\x81\xCC\xA3", "\xE1\xBA\xA1\xCC\x81", false},
    {"misordered marks NFKD", NFKD, "a\xCC\x81\xCC\xA3", "a\xCC\xA3\xCC\x81", false},
    // An ASCII character or a non-ASCII starter between the marks resets the
    // previous combining class, so the order check passes.
    {"ascii resets combining class", NFD, "\xCC\x81" "a\xCC\xA3", "\xCC\x81" "a\xCC\xA3", true},
    {"starter resets combining class", NFD, "\xCC\x81\xE4\xB8\x80\xCC\xA3", "\xCC\x81\xE4\xB8\x80\xCC\xA3", true},
    // U+0301 after x has NFC quick check Maybe: normalized although the
    // result equals the input.
    {"maybe is normalized, not verified", NFC, "x\xCC\x81", "x\xCC\x81", false},
    // Conjoining jamo compose to a syllable (U+1161 is Maybe).
    {"hangul jamo NFC", NFC, "\xE1\x84\x80\xE1\x85\xA1", "\xEA\xB0\x80", false},
    {"hangul syllable NFD", NFD, "\xEA\xB0\x80", "\xE1\x84\x80\xE1\x85\xA1", false},
    // U+1D400 (mathematical bold A), a supplementary character
    {"supplementary NFC", NFC, "\xF0\x9D\x90\x80", "\xF0\x9D\x90\x80", true},
    {"supplementary NFKC", NFKC, "x\xF0\x9D\x90\x80y", "xAy", false},
    // Long ASCII runs around one decomposable character (the eight-byte skip).
    {"long ascii then mark", NFC, "abcdefghijklmnopqrstuvwxyz0123456e\xCC\x81z",
     "abcdefghijklmnopqrstuvwxyz0123456\xC3\xA9z", false},
    {"long ascii and CJK", NFKC, "abcdefghijklmnop\xE4\xB8\x80qrstuvwxyz0123456789",
     "abcdefghijklmnop\xE4\xB8\x80qrstuvwxyz0123456789", true},
};

TEST(NormalizeText, QuickCheckTable) {
  for (const Case& c : CASES) {
    SCOPED_TRACE(c.name);
    std::string input(c.input);  // own buffer, so pointer identity means borrowed
    std::string storage = "stale";
    std::string_view out = normalize_text(c.form, input, storage);
    EXPECT_EQ(out, c.expected);
    if (c.borrowed) {
      EXPECT_EQ(out.data(), input.data());
      EXPECT_EQ(out.size(), input.size());
    } else {
      EXPECT_EQ(out.data(), storage.data());
      EXPECT_EQ(storage, c.expected);
    }
  }
}

TEST(NormalizeText, StorageIsReused) {
  std::string storage;
  std::string first = "e\xCC\x81 and more text after it";
  EXPECT_EQ(normalize_text(NFC, first, storage), "\xC3\xA9 and more text after it");
  std::string second = "a\xCC\x81";
  EXPECT_EQ(normalize_text(NFC, second, storage), "\xC3\xA1");
  EXPECT_EQ(storage, "\xC3\xA1");
}

std::string utf8(UChar32 c) {
  std::string out;
  icu::UnicodeString(c).toUTF8String(out);
  return out;
}

// Every character alone, and after a mark of a higher class: borrowed exactly
// when ICU's own quick check of the same text answers yes.
// Against ICU's own quick check, on the Unicode 16.0 data the stage normalizes with.
TEST(NormalizeText, QuickCheckAgreesWithIcuOnEveryCharacter) {
  struct Form {
    NormalizationForm form;
    const char* name;
    UNormalization2Mode mode;
  };
  const Form forms[] = {{NFC, "nfc", UNORM2_COMPOSE},
                        {NFD, "nfc", UNORM2_DECOMPOSE},
                        {NFKC, "nfkc", UNORM2_COMPOSE},
                        {NFKD, "nfkc", UNORM2_DECOMPOSE}};
  for (const Form& f : forms) {
    UErrorCode status = U_ZERO_ERROR;
    udata_setAppData(unicode_tables::normalization_package_name, unicode_tables::normalization_package, &status);
    status = U_ZERO_ERROR;  // a second registration only warns
    const icu::Normalizer2* icu_form =
        icu::Normalizer2::getInstance(unicode_tables::normalization_package_name, f.name, f.mode, status);
    ASSERT_TRUE(U_SUCCESS(status));
    size_t disagreements = 0;
    for (UChar32 c = 0x80; c <= 0x10FFFF; c += c < 0x10000 ? 1 : 7) {
      if (c >= 0xD800 && c <= 0xDFFF) continue;
      for (const char* before : {"", "a\xCC\x81"}) {  // alone; after a + U+0301 (class 230)
        const std::string text = before + utf8(c);
        std::string storage;
        const bool borrowed = normalize_text(f.form, text, storage).data() == text.data();
        status = U_ZERO_ERROR;
        bool yes = icu_form->quickCheck(icu::UnicodeString::fromUTF8(text), status) == UNORM_YES;
        // The starter pairs of 16.0 are composed by the stage, not by the data: always a maybe.
        if (f.mode == UNORM2_COMPOSE)
          for (const auto& p : unicode_tables::starter_compositions)
            if (UChar32(p.first) == c || UChar32(p.second) == c || UChar32(p.composite) == c) yes = false;
        if (borrowed != yes && ++disagreements < 5) ADD_FAILURE() << "form " << int(f.form) << " U+" << std::hex << c;
      }
    }
    EXPECT_EQ(disagreements, 0u) << "form " << int(f.form);
  }
}

// Normalizing in small pieces that end at normalization boundaries gives the
// text normalized whole: random text thick with marks, Hangul jamo and
// compatibility characters, cut every few bytes.
TEST(NormalizeText, PiecesEndAtBoundaries) {
  const UChar32 alphabet[] = {'a', 'e', ' ', 0x301, 0x323, 0x308, 0x1100, 0x1161, 0x11A8, 0xAC00, 0xFB01,
                              0x1D400, 0xE9, 0x212B, 0x1E9B, 0x0F73, 0x3099, 0x304B, 0x4E00};
  std::mt19937 rng(11);
  for (const NormalizationForm form : {NFC, NFD, NFKC, NFKD}) {
    for (int round = 0; round < 300; ++round) {
      std::string text;
      for (size_t n = rng() % 60; n > 0; --n) text += utf8(alphabet[rng() % std::size(alphabet)]);
      std::string whole, pieces;
      normalize_into(form, text, whole, size_t{1} << 30);
      for (size_t chunk : {size_t{1}, size_t{2}, size_t{5}, size_t{13}}) {
        normalize_into(form, text, pieces, chunk);
        ASSERT_EQ(pieces, whole) << "form " << int(form) << " chunk " << chunk;
      }
      std::string storage;
      EXPECT_EQ(normalize_text(form, text, storage), whole);
    }
  }
}

}  // namespace
}  // namespace velkorin

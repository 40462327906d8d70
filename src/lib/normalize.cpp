#include "lib/normalize.h"

#include <unicode/bytestream.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unorm2.h>

#include <cstdint>
#include <cstring>

namespace velkorin {
namespace {

struct FormData {
  UProperty quick_check;
  const icu::Normalizer2* (*instance)(UErrorCode&);
};

const FormData* form_data(NormalizationForm form) {
  static const FormData nfc{UCHAR_NFC_QUICK_CHECK, &icu::Normalizer2::getNFCInstance};
  static const FormData nfd{UCHAR_NFD_QUICK_CHECK, &icu::Normalizer2::getNFDInstance};
  static const FormData nfkc{UCHAR_NFKC_QUICK_CHECK, &icu::Normalizer2::getNFKCInstance};
  static const FormData nfkd{UCHAR_NFKD_QUICK_CHECK, &icu::Normalizer2::getNFKDInstance};
  switch (form) {
    case NormalizationForm::NFC: return &nfc;
    case NormalizationForm::NFD: return &nfd;
    case NormalizationForm::NFKC: return &nfkc;
    case NormalizationForm::NFKD: return &nfkd;
    default: return nullptr;
  }
}

// Position of the first non-ASCII byte at or after pos; eight bytes at a time,
// since most text handed to a normalizing model is mostly ASCII.
size_t skip_ascii(const unsigned char* s, size_t len, size_t pos) {
  while (pos + 8 <= len) {
    uint64_t w;
    std::memcpy(&w, s + pos, 8);
    if (w & 0x8080808080808080ull) break;
    pos += 8;
  }
  while (pos < len && s[pos] < 0x80) ++pos;
  return pos;
}

enum class QuickCheck { Yes, Maybe, No };

// The input is valid UTF-8, so a lead byte tells the length and the
// continuation bytes need no checks.
QuickCheck quick_check(UProperty property, std::string_view text) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const size_t len = text.size();
  bool maybe = false;
  uint8_t prev_cc = 0;
  size_t pos = 0;
  while (pos < len) {
    if (s[pos] < 0x80) {
      size_t next = skip_ascii(s, len, pos);
      prev_cc = 0;
      pos = next;
      if (pos == len) break;
    }
    uint32_t b = s[pos];
    UChar32 c;
    if (b < 0xE0) {
      c = static_cast<UChar32>(((b & 0x1F) << 6) | (s[pos + 1] & 0x3F));
      pos += 2;
    } else if (b < 0xF0) {
      c = static_cast<UChar32>(((b & 0x0F) << 12) | ((s[pos + 1] & 0x3F) << 6) | (s[pos + 2] & 0x3F));
      pos += 3;
    } else {
      c = static_cast<UChar32>(((b & 0x07) << 18) | ((s[pos + 1] & 0x3F) << 12) |
                               ((s[pos + 2] & 0x3F) << 6) | (s[pos + 3] & 0x3F));
      pos += 4;
    }
    const uint8_t cc = u_getCombiningClass(c);
    if (cc != 0 && cc < prev_cc) return QuickCheck::No;
    const int32_t qc = u_getIntPropertyValue(c, property);
    if (qc == UNORM_NO) return QuickCheck::No;
    if (qc == UNORM_MAYBE) maybe = true;
    prev_cc = cc;
  }
  return maybe ? QuickCheck::Maybe : QuickCheck::Yes;
}

}  // namespace

std::string_view normalize_text(NormalizationForm form, std::string_view text, std::string& storage) {
  const FormData* data = form_data(form);
  if (data == nullptr) return text;
  if (quick_check(data->quick_check, text) == QuickCheck::Yes) return text;

  // A maybe is not verified: normalizing is cheaper than a full check of
  // text that is rarely already normal.
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* normalizer = data->instance(status);
  storage.clear();
  if (U_SUCCESS(status)) {
    storage.reserve(text.size() + text.size() / 4 + 8);
    icu::StringByteSink<std::string> sink(&storage);
    normalizer->normalizeUTF8(0, icu::StringPiece(text.data(), static_cast<int32_t>(text.size())), sink,
                              nullptr, status);
  }
  if (U_FAILURE(status)) {
    // ICU fails only on allocation or on texts over 2 GiB; neither leaves a
    // normalized result, so the text goes on as it is.
    return text;
  }
  return storage;
}

}  // namespace velkorin

#include "encode/normalize.h"

#include <unicode/bytestream.h>
#include <unicode/normalizer2.h>
#include <unicode/udata.h>
#include <unicode/ustring.h>
#include <unicode/uchar.h>
#include <unicode/unorm2.h>
#include <unicode/utf8.h>
#include <unicode/utypes.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "unicode/normalization_data.h"
#include "unicode/char_classes.h"
#include "unicode/utf8_chars.h"

namespace velkorin {
namespace {

// Combining class | quick check << 8 of one character.
using CharProperties = uint16_t;

struct SupplementaryChar {
  uint32_t code_point;
  CharProperties properties;
};

struct FormData {
  const icu::Normalizer2* (*instance)(UErrorCode&);
  const CharProperties* (*bmp)();  // per BMP code point
  // Beyond the BMP, the characters that are not inert, in code point order;
  // every other one has class 0 and quick check yes.
  const std::vector<SupplementaryChar>& (*supplementary)();
};

// The normalizers run on the Unicode 16.0.0 data generated into
// src/unicode/normalization_data.cpp, the version of the tokenizers library:
// ICU 72's own data is of 15.0 and would leave the characters of 16.0 as they
// are (no Tulu-Tigalari or Kirat Rai compositions, no compatibility mapping of
// the outlined digits). An ICU that cannot read the package (its format is
// ICU 72's) but carries 16.0 itself normalizes with its own data.
template <int Form>
const icu::Normalizer2* packaged_instance(UErrorCode& status) {
  static const icu::Normalizer2* const instance = [] {
    const bool compat = Form == 3 || Form == 4;
    const bool compose = Form == 1 || Form == 3;
    UErrorCode s = U_ZERO_ERROR;
    udata_setAppData(unicode_tables::normalization_package_name, unicode_tables::normalization_package, &s);
    const icu::Normalizer2* n =
        U_FAILURE(s) ? nullptr
                     : icu::Normalizer2::getInstance(unicode_tables::normalization_package_name,
                                                     compat ? "nfkc" : "nfc",
                                                     compose ? UNORM2_COMPOSE : UNORM2_DECOMPOSE, s);
    if (U_SUCCESS(s) && n != nullptr) return n;
    const std::string reason = u_errorName(s);
    UVersionInfo version;
    u_getUnicodeVersion(version);
    if (version[0] < 16) throw std::runtime_error("normalization data unusable: " + reason);
    s = U_ZERO_ERROR;
    n = compat ? (compose ? icu::Normalizer2::getNFKCInstance(s) : icu::Normalizer2::getNFKDInstance(s))
               : (compose ? icu::Normalizer2::getNFCInstance(s) : icu::Normalizer2::getNFDInstance(s));
    if (U_FAILURE(s)) throw std::runtime_error(std::string("normalizer unavailable: ") + u_errorName(s));
    return n;
  }();
  (void)status;
  return instance;
}

// Whether c takes part in one of Unicode 16.0's compositions of two starters,
// which the packaged data maps one way and compose_starter_pairs composes.
bool in_starter_composition(uint32_t c) {
  using unicode_tables::starter_compositions;
  static const auto [low, high] = [] {
    uint32_t lo = UINT32_MAX, hi = 0;
    for (const auto& p : starter_compositions) {
      lo = std::min({lo, p.first, p.second, p.composite});
      hi = std::max({hi, p.first, p.second, p.composite});
    }
    return std::pair{lo, hi};
  }();
  if (c < low || c > high) return false;
  for (const auto& p : starter_compositions)
    if (c == p.first || c == p.second || c == p.composite) return true;
  return false;
}

// A one-character string's quick check is the character's property.
CharProperties properties_of(const icu::Normalizer2& n, UChar32 c) {
  UErrorCode status = U_ZERO_ERROR;
  const UNormalizationCheckResult qc = n.quickCheck(icu::UnicodeString(c), status);
  if (U_FAILURE(status)) throw std::runtime_error(std::string("quick check failed: ") + u_errorName(status));
  return static_cast<CharProperties>(n.getCombiningClass(c) | (qc << 8));
}

// The two properties of every character, read from the normalizer once per
// form and process: a table load per BMP character instead of two library
// calls, which made the check slower than the normalization it is meant to
// avoid; beyond it a search of the few characters that are not inert.
template <int Form>
const CharProperties* bmp_properties() {
  static const std::unique_ptr<CharProperties[]> table = [] {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2& n = *packaged_instance<Form>(status);
    auto t = std::make_unique<CharProperties[]>(0x10000);
    for (UChar32 c = 0x80; c < 0x10000; ++c) {
      if (c >= 0xD800 && c <= 0xDFFF) continue;  // surrogates never occur in UTF-8
      t[c] = properties_of(n, c);
    }
    return t;
  }();
  return table.get();
}

template <int Form>
const std::vector<SupplementaryChar>& supplementary_properties() {
  static const std::vector<SupplementaryChar> chars = [] {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2& n = *packaged_instance<Form>(status);
    std::vector<SupplementaryChar> out;
    // The composing forms must see the starter pairs, which their data does not compose.
    constexpr bool compose = Form == 1 || Form == 3;
    constexpr auto maybe = static_cast<CharProperties>(UNORM_MAYBE << 8);
    for (UChar32 c = 0x10000; c <= 0x10FFFF; ++c) {
      if (compose && in_starter_composition(static_cast<uint32_t>(c)))
        out.push_back({static_cast<uint32_t>(c), maybe});
      else if (!n.isInert(c))
        out.push_back({static_cast<uint32_t>(c), properties_of(n, c)});
    }
    return out;
  }();
  return chars;
}

const FormData* form_data(NormalizationForm form) {
  static const FormData nfc{&packaged_instance<1>, &bmp_properties<1>, &supplementary_properties<1>};
  static const FormData nfd{&packaged_instance<2>, &bmp_properties<2>, &supplementary_properties<2>};
  static const FormData nfkc{&packaged_instance<3>, &bmp_properties<3>, &supplementary_properties<3>};
  static const FormData nfkd{&packaged_instance<4>, &bmp_properties<4>, &supplementary_properties<4>};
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
QuickCheck quick_check(const FormData& form, std::string_view text) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const size_t len = text.size();
  const CharProperties* bmp = nullptr;
  const std::vector<SupplementaryChar>* supplementary = nullptr;
  bool maybe = false;
  uint32_t prev_cc = 0;
  size_t pos = 0;
  while (pos < len) {
    if (s[pos] < 0x80) {
      pos = skip_ascii(s, len, pos);
      prev_cc = 0;
      if (pos == len) break;
    }
    if (bmp == nullptr) bmp = form.bmp();
    const uint32_t b = s[pos];
    uint32_t cc, qc;
    if (b < 0xF0) {
      uint32_t c;
      if (b < 0xE0) {
        c = ((b & 0x1F) << 6) | (s[pos + 1] & 0x3F);
        pos += 2;
      } else {
        c = ((b & 0x0F) << 12) | ((s[pos + 1] & 0x3F) << 6) | (s[pos + 2] & 0x3F);
        pos += 3;
      }
      const uint32_t v = bmp[c];
      cc = v & 0xFF;
      qc = v >> 8;
    } else {
      const uint32_t c = ((b & 0x07) << 18) | ((s[pos + 1] & 0x3F) << 12) | ((s[pos + 2] & 0x3F) << 6) |
                         (s[pos + 3] & 0x3F);
      pos += 4;
      if (supplementary == nullptr) supplementary = &form.supplementary();
      const auto it = std::lower_bound(supplementary->begin(), supplementary->end(), c,
                                       [](const SupplementaryChar& x, uint32_t v) { return x.code_point < v; });
      const uint32_t v = it != supplementary->end() && it->code_point == c ? it->properties : UNORM_YES << 8;
      cc = v & 0xFF;
      qc = v >> 8;
    }
    if (cc != 0 && cc < prev_cc) return QuickCheck::No;
    if (qc == UNORM_NO) return QuickCheck::No;
    if (qc == UNORM_MAYBE) maybe = true;
    prev_cc = cc;
  }
  return maybe ? QuickCheck::Maybe : QuickCheck::Yes;
}

// Unicode 16.0's compositions of two starters (Tulu-Tigalari, Gurung Khema
// and Kirat Rai vowel signs), which ICU 72 cannot represent, since some of
// their characters combine both with the one before and with the one after:
// the packaged data leaves them decomposed, and every run of the characters
// they involve is decomposed and composed again here, pair by pair. Between
// starters, composing the adjacent pair from the left is the whole of
// canonical composition.
void compose_starter_pairs(std::string& text) {
  using unicode_tables::starter_compositions;
  auto decompose = [](uint32_t c, std::vector<uint32_t>& out, auto& self) -> void {
    for (const auto& p : starter_compositions)
      if (p.composite == c) {
        self(p.first, out, self);
        self(p.second, out, self);
        return;
      }
    out.push_back(c);
  };
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const size_t len = text.size();
  if (text.find('\xF0') == std::string::npos) return;  // all of them lie beyond the BMP
  std::string out;
  std::vector<uint32_t> run;
  size_t copied = 0, pos = 0;
  auto code_point = [&](size_t i) {
    return ((s[i] & 0x07u) << 18) | ((s[i + 1] & 0x3Fu) << 12) | ((s[i + 2] & 0x3Fu) << 6) | (s[i + 3] & 0x3Fu);
  };
  while (pos < len) {
    if (s[pos] != 0xF0 || !in_starter_composition(code_point(pos))) {
      pos += s[pos] < 0x80 ? 1 : s[pos] < 0xE0 ? 2 : s[pos] < 0xF0 ? 3 : 4;
      continue;
    }
    const size_t start = pos;
    run.clear();
    while (pos < len && s[pos] == 0xF0 && in_starter_composition(code_point(pos))) {
      decompose(code_point(pos), run, decompose);
      pos += 4;
    }
    size_t n = 0;
    for (const uint32_t c : run) {
      bool composed = false;
      if (n > 0)
        for (const auto& p : starter_compositions)
          if (p.first == run[n - 1] && p.second == c) {
            run[n - 1] = p.composite;
            composed = true;
            break;
          }
      if (!composed) run[n++] = c;
    }
    out.append(text, copied, start - copied);
    for (size_t k = 0; k < n; ++k) {
      const uint32_t c = run[k];
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
    copied = pos;
  }
  if (copied == 0) return;
  out.append(text, copied, len - copied);
  text.swap(out);
}

}  // namespace

void normalize_into(NormalizationForm form, std::string_view text, std::string& out, size_t chunk_bytes) {
  out.clear();
  const FormData* data = form_data(form);
  if (data == nullptr) {
    out.assign(text);
    return;
  }
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* normalizer = data->instance(status);
  if (U_FAILURE(status)) throw std::runtime_error(std::string("normalizer unavailable: ") + u_errorName(status));
  out.reserve(text.size() + text.size() / 4 + 8);
  icu::StringByteSink<std::string> sink(&out);
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const size_t len = text.size();
  size_t pos = 0;
  while (pos < len) {
    // ICU takes at most 2 GiB at once. A chunk ends only before a character
    // with a normalization boundary before it, so that no composition or
    // reordering spans two chunks.
    size_t end = len;
    if (len - pos > chunk_bytes) {
      end = pos + std::max<size_t>(chunk_bytes, 1);
      while (end < len) {
        while (end < len && (s[end] & 0xC0) == 0x80) ++end;  // to a character start
        if (end >= len) break;
        UChar32 c;
        int32_t i = 0;
        const int32_t avail = static_cast<int32_t>(std::min<size_t>(4, len - end));
        U8_NEXT(s + end, i, avail, c);
        if (c >= 0 && normalizer->hasBoundaryBefore(c)) break;
        end += static_cast<size_t>(i);
      }
    }
    if (end - pos > static_cast<size_t>(INT32_MAX))
      throw std::length_error("text too long to normalize: no normalization boundary within 2 GiB");
    normalizer->normalizeUTF8(0, icu::StringPiece(text.data() + pos, static_cast<int32_t>(end - pos)), sink, nullptr,
                              status);
    if (U_FAILURE(status)) throw std::runtime_error(std::string("normalization failed: ") + u_errorName(status));
    pos = end;
  }
  if (form == NormalizationForm::NFC || form == NormalizationForm::NFKC) compose_starter_pairs(out);
}

void prepare_normalization(NormalizationForm form) {
  const FormData* data = form_data(form);
  if (data == nullptr) return;
  UErrorCode status = U_ZERO_ERROR;
  data->instance(status);
  data->bmp();
}

std::string_view normalize_text(NormalizationForm form, std::string_view text, std::string& storage) {
  const FormData* data = form_data(form);
  if (data == nullptr) return text;
  if (quick_check(*data, text) == QuickCheck::Yes) return text;
  // A maybe is not verified: normalizing is cheaper than a full check of
  // text that is rarely already normal.
  normalize_into(form, text, storage, size_t{1} << 30);
  return storage;
}

}  // namespace velkorin

namespace velkorin {
namespace {

// Each character by itself, so no context (such as a final sigma) changes
// its mapping: the full lowercase mapping of the character alone.
void lowercase(std::string_view text, std::string& out) {
  out.clear();
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const size_t n = char_length(static_cast<unsigned char>(text[i]));
    append_lowercase(code_point_at(text, i, n), out);
    i += n;
  }
}

void strip_accents(std::string_view text, std::string& out) {
  out.clear();
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const size_t n = char_length(static_cast<unsigned char>(text[i]));
    if (n == 1 || !is_accent(code_point_at(text, i, n))) out.append(text.substr(i, n));
    i += n;
  }
}

void strip_white_space(std::string_view text, bool left, bool right, std::string& out) {
  size_t begin = 0, end = text.size();
  if (left) {
    while (begin < end) {
      const size_t n = char_length(static_cast<unsigned char>(text[begin]));
      if (!u_isUWhiteSpace(code_point_at(text, begin, n))) break;
      begin += n;
    }
  }
  if (right) {
    while (end > begin) {
      size_t start = end - 1;
      while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
      if (!u_isUWhiteSpace(code_point_at(text, start, end - start))) break;
      end = start;
    }
  }
  out.assign(text.substr(begin, end - begin));
}

void replace_all(const NormalizerStage& stage, std::string_view text, std::string& out, RegexScratchPtr& scratch) {
  out.clear();
  if (!stage.regex.empty()) {
    if (!scratch) scratch = make_regex_scratch();
    std::vector<TokenSpan> matches;
    find_matches(*stage.regex.front(), text, matches, *scratch);
    size_t last = 0;
    for (const TokenSpan& m : matches) {
      out.append(text.substr(last, m.start - last)).append(stage.to);
      last = m.end;
    }
    out.append(text.substr(last));
    return;
  }
  for (size_t pos = 0;;) {
    const size_t hit = stage.from.empty() ? std::string_view::npos : text.find(stage.from, pos);
    if (hit == std::string_view::npos) {
      out.append(text.substr(pos));
      return;
    }
    out.append(text.substr(pos, hit - pos)).append(stage.to);
    pos = hit + stage.from.size();
  }
}


std::string_view normalized_by_model(const TokenizerModel& model, std::string_view text, std::string& storage,
                                    bool prefix_allowed) {
  if (!model.normalizer_chain) return normalize_text(model.normalization_form, text, storage);
  std::string current(text), next;
  RegexScratchPtr scratch;
  for (const NormalizerStage& stage : model.normalizer_chain->stages) {
    switch (stage.kind) {
      case NormalizerStage::Kind::Form: {
        const std::string_view done = normalize_text(stage.form, current, next);
        if (done.data() == current.data()) continue;
        break;
      }
      case NormalizerStage::Kind::Lowercase: lowercase(current, next); break;
      case NormalizerStage::Kind::StripAccents: strip_accents(current, next); break;
      case NormalizerStage::Kind::Strip: strip_white_space(current, stage.left, stage.right, next); break;
      case NormalizerStage::Kind::Replace: replace_all(stage, current, next, scratch); break;
      case NormalizerStage::Kind::Prepend:
        if (current.empty() || !prefix_allowed) continue;
        next.assign(stage.to).append(current);
        break;
    }
    current.swap(next);
  }
  storage = std::move(current);
  return storage;
}

}  // namespace

std::string_view normalize_for_model(const TokenizerModel& model, std::string_view text, std::string& storage,
                                     bool prefix_allowed) {
  const std::string_view t = normalized_by_model(model, text, storage, prefix_allowed);
  if (!model.prefix_space || t.empty() || t.front() == ' ') return t;
  if (t.data() == storage.data()) {
    storage.insert(storage.begin(), ' ');
  } else {
    storage.assign(" ").append(t);
  }
  return storage;
}


}  // namespace velkorin

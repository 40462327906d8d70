// Unicode normalization with a quick check that lets normalized text through.
#pragma once

#include <string>
#include <string_view>

#include "bpe/model.h"
#include "encode/split_regex.h"

namespace velkorin {

// Returns text itself when it is already normal (quick check yes), otherwise
// the normalized text written into storage.
std::string_view normalize_text(NormalizationForm form, std::string_view text, std::string& storage);

// Writes the normal form of text into out, handing the normalizer pieces of
// about chunk_bytes that end at normalization boundaries (normalize_text
// uses 1 GiB pieces; tests use small ones). Throws only when the normalizer
// itself fails.
void normalize_into(NormalizationForm form, std::string_view text, std::string& out, size_t chunk_bytes);

// Makes what normalizing most text to form reads, once per process: the
// library's normalizer and the table of the properties of the BMP's
// characters that the quick check reads (63,000 of them, each asked of the
// library). Made on first use otherwise, which cost a model's first text a
// millisecond; the loader calls it for the forms the model normalizes to.
// The characters beyond the BMP that are not inert are still found on first
// use: that takes a scan of a million code points, some 15 ms. Throws as
// normalize_into does.
void prepare_normalization(NormalizationForm form);

// One stage of a normalizer that is more than a single Unicode form.
struct NormalizerStage {
  enum class Kind : uint8_t {
    Form,          // a Unicode normalization form
    Lowercase,     // each character's full lowercase mapping
    StripAccents,  // marks (Mn, Mc, Me) removed
    Strip,         // white space removed at the start (left) and at the end (right)
    Replace,       // every match of the pattern (regex) or of the text (from) becomes to
    Prepend,       // to in front of a text that is not empty
  };
  Kind kind = Kind::Form;
  NormalizationForm form = NormalizationForm::None;
  std::string from;
  std::string to;
  SplitRegexList regex;  // one compiled pattern for a regex Replace, else empty
  bool left = false;
  bool right = false;
};

struct NormalizerChain {
  std::vector<NormalizerStage> stages;
};

// The model's preparation of text before splitting: its chain of normalizer
// stages when it has one, otherwise its one form (normalize_text), then the
// prefix space of a model that adds one. Returns text itself when nothing
// changes it. Without prefix_allowed a chain's Prepend stages are skipped,
// as the metaspace modes skip theirs for fragments after a special token.
std::string_view normalize_for_model(const TokenizerModel& model, std::string_view text, std::string& storage,
                                     bool prefix_allowed = true);

}  // namespace velkorin

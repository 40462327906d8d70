// The normalizer, pre_tokenizer and decoder sections of a tokenizer.json
// document, reduced to the few settings the encoder and decoder reproduce.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "bpe/model.h"
#include "load/json.h"
#include "encode/split_regex.h"

namespace velkorin {

struct PipelineSettings {
  NormalizationForm normalization_form = NormalizationForm::None;
  MetaspaceMode metaspace_mode = MetaspaceMode::Off;
  bool strip_leading_space = false;
  PretokenizerKind pretokenizer_kind;
  SplitRegexList split_regexes;
  bool cjk_segmentation = false;
};

// document is the whole tokenizer.json root. Refuses a normalizer stage that is
// not reproduced (checked first), then an unusable pre_tokenizer.
std::expected<PipelineSettings, std::string> read_pipeline_stages(const JsonValue& document, bool byte_fallback);

}  // namespace velkorin

// The normalizer, pre_tokenizer and decoder sections of a tokenizer.json
// document, reduced to the settings the encoder and decoder reproduce.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "bpe/model.h"
#include "decode/decoder_chain.h"
#include "encode/normalize.h"
#include "encode/pretokenize.h"
#include "encode/split_regex.h"
#include "load/json.h"

namespace velkorin {

struct PipelineSettings {
  NormalizationForm normalization_form = NormalizationForm::None;
  MetaspaceMode metaspace_mode = MetaspaceMode::Off;
  bool metaspace_whole_text = false;  // a Metaspace pre-tokenizer whose split is false
  bool prefix_space = false;          // a lone ByteLevel pre-tokenizer's add_prefix_space
  bool strip_leading_space = false;
  PretokenizerKind pretokenizer_kind;
  SplitRegexList split_regexes;
  bool cjk_segmentation = false;
  // Normalizer stages beyond one form, in order; null when the form and the
  // metaspace mode above say it all.
  std::shared_ptr<NormalizerChain> normalizer_chain;
  // The general pipeline, when the settings need it (the loader adds the
  // character tables); null for the fast paths.
  std::shared_ptr<GeneralPipeline> general_pipeline;
  // Character-level: neither byte fallback nor a ByteLevel stage, so initial
  // tokens are characters and the vocabulary is plain text.
  bool char_level = false;
  // Byte-fallback and character-level models decode by these steps.
  bool decode_by_steps = false;
  std::vector<DecoderStep> decoder_steps;
  bool decoder_missing = false;
};

// document is the whole tokenizer.json root. Refuses a normalizer stage that is
// not reproduced (checked first), then an unusable pre_tokenizer, then an
// unusable decoder.
std::expected<PipelineSettings, std::string> read_pipeline_stages(const JsonValue& document, bool byte_fallback);

}  // namespace velkorin

// Normalizers are refused unless every stage is one the encoder reproduces:
// a Unicode normalization form or the SentencePiece space-marker stages. The
// metaspace mode, the normalization form and the decoder's strip flag are then
// read off the sections, and the pre-tokenizer decides the splitter.
#include "load/pipeline_stages.h"

#include <cstdio>
#include <optional>
#include <span>
#include <vector>

#include "load/pretokenizer_recognition.h"
#include "load/quoted_literal.h"

namespace velkorin {

namespace {

constexpr std::string_view METASPACE = "\u2581";

std::optional<std::string_view> type_of(const JsonValue& v) {
  const JsonValue& t = v["type"];
  if (!t.is_string()) return std::nullopt;
  return t.string();
}

std::optional<NormalizationForm> form_of(std::string_view type) {
  if (type == "NFC") return NormalizationForm::NFC;
  if (type == "NFD") return NormalizationForm::NFD;
  if (type == "NFKC") return NormalizationForm::NFKC;
  if (type == "NFKD") return NormalizationForm::NFKD;
  return std::nullopt;
}

bool is_string_equal(const JsonValue& v, std::string_view s) { return v.is_string() && v.string() == s; }

bool is_metaspace_prepend(const JsonValue& stage) {
  return type_of(stage) == "Prepend" && is_string_equal(stage["prepend"], METASPACE);
}

bool is_metaspace_replace(const JsonValue& stage) {
  return type_of(stage) == "Replace" && is_string_equal(stage["content"], METASPACE) &&
         is_string_equal(stage["pattern"]["String"], " ");
}

bool is_accepted_stage(const JsonValue& stage) {
  const std::optional<std::string_view> type = type_of(stage);
  if (!type) return false;
  if (form_of(*type)) return true;
  return is_metaspace_prepend(stage) || is_metaspace_replace(stage);
}

// The stages a normalizer consists of: a Sequence's "normalizers" (none when
// that is not an array), the normalizer itself otherwise, nothing for null.
std::span<const JsonValue> normalizer_stages(const JsonValue& normalizer) {
  if (normalizer.is_null()) return {};
  if (normalizer.is_object() && type_of(normalizer) == "Sequence") return normalizer["normalizers"].array();
  return std::span<const JsonValue>(&normalizer, 1);
}

std::string refused_stage_message(const JsonValue& stage) {
  const std::optional<std::string_view> type = type_of(stage);
  const std::string_view name = type && !type->empty() ? *type : std::string_view("<unknown>");
  return "unsupported normalizer stage " + quoted_literal(name) +
         ": this model rewrites text in a way velkorin does not reproduce (only NFC/NFD/NFKC/NFKD and the "
         "SentencePiece metaspace Prepend/Replace are modeled)";
}

// The encoder reproduces a Metaspace pre-tokenizer that writes spaces as
// "▁", starts a word at every marker and prepends one unless the text starts
// with it. Any other setting tokenizes differently; its key is returned.
std::optional<std::string_view> unreproduced_metaspace_setting(const JsonValue& metaspace) {
  const JsonValue& replacement = metaspace["replacement"];
  if (!replacement.is_null() && !is_string_equal(replacement, METASPACE)) return "replacement";
  const JsonValue& scheme = metaspace["prepend_scheme"];
  if (!scheme.is_null() && !is_string_equal(scheme, "always") && !is_string_equal(scheme, "first"))
    return "prepend_scheme";
  const JsonValue& split = metaspace["split"];
  if (!split.is_null() && !split.is_true()) return "split";
  const JsonValue& add_prefix_space = metaspace["add_prefix_space"];
  if (!add_prefix_space.is_null() && !add_prefix_space.is_true())
    return "add_prefix_space";
  return std::nullopt;
}

// The Metaspace pre-tokenizers of the document: the pre_tokenizer itself or
// the entries of a Sequence.
std::vector<const JsonValue*> metaspace_pretokenizers(const JsonValue& pre_tokenizer) {
  std::vector<const JsonValue*> found;
  if (type_of(pre_tokenizer) == "Metaspace") found.push_back(&pre_tokenizer);
  if (type_of(pre_tokenizer) == "Sequence")
    for (const JsonValue& entry : pre_tokenizer["pretokenizers"].array())
      if (type_of(entry) == "Metaspace") found.push_back(&entry);
  return found;
}

MetaspaceMode metaspace_mode_of(const JsonValue& pre_tokenizer, std::span<const JsonValue> stages) {
  if (type_of(pre_tokenizer) == "Metaspace") return MetaspaceMode::PrependIfMissing;
  if (type_of(pre_tokenizer) == "Sequence")
    for (const JsonValue& entry : pre_tokenizer["pretokenizers"].array())
      if (type_of(entry) == "Metaspace") return MetaspaceMode::PrependIfMissing;
  bool replace = false, prepend = false;
  for (const JsonValue& stage : stages) {
    replace = replace || is_metaspace_replace(stage);
    prepend = prepend || is_metaspace_prepend(stage);
  }
  if (replace) return prepend ? MetaspaceMode::AlwaysPrepend : MetaspaceMode::ReplaceOnly;
  return MetaspaceMode::Off;
}

NormalizationForm normalization_form_of(const JsonValue& normalizer) {
  const std::optional<std::string_view> type = type_of(normalizer);
  if (!type) return NormalizationForm::None;
  if (std::optional<NormalizationForm> form = form_of(*type)) return *form;
  if (*type == "Sequence") {
    // One form per model: the first one listed.
    for (const JsonValue& stage : normalizer["normalizers"].array()) {
      const std::optional<std::string_view> t = type_of(stage);
      if (!t) continue;
      if (std::optional<NormalizationForm> form = form_of(*t)) return *form;
    }
  }
  return NormalizationForm::None;
}

bool is_strip_space(const JsonValue& decoder) {
  return type_of(decoder) == "Strip" && is_string_equal(decoder["content"], " ");
}

bool strips_leading_space(const JsonValue& decoder) {
  if (is_strip_space(decoder)) return true;
  if (type_of(decoder) == "Sequence")
    for (const JsonValue& d : decoder["decoders"].array())
      if (is_strip_space(d)) return true;
  return false;
}

}  // namespace

std::expected<PipelineSettings, std::string> read_pipeline_stages(const JsonValue& document, bool byte_fallback) {
  const JsonValue& normalizer = document["normalizer"];
  const std::span<const JsonValue> stages = normalizer_stages(normalizer);
  for (const JsonValue& stage : stages)
    if (!is_accepted_stage(stage)) return std::unexpected(refused_stage_message(stage));

  const JsonValue& pre_tokenizer = document["pre_tokenizer"];
  for (const JsonValue* metaspace : metaspace_pretokenizers(pre_tokenizer))
    if (std::optional<std::string_view> key = unreproduced_metaspace_setting(*metaspace))
      return std::unexpected("unsupported Metaspace pre_tokenizer setting " + quoted_literal(*key) +
                             ": velkorin reproduces only replacement \"\u2581\", split true and prepend_scheme "
                             "\"always\" or \"first\"");
  PipelineSettings settings;
  settings.metaspace_mode = metaspace_mode_of(pre_tokenizer, stages);
  settings.normalization_form = normalization_form_of(normalizer);
  settings.strip_leading_space = strips_leading_space(document["decoder"]);

  auto choice = recognize_pretokenizer(pre_tokenizer, byte_fallback, settings.metaspace_mode);
  if (!choice) return std::unexpected(std::move(choice.error()));
  settings.pretokenizer_kind = choice->kind;
  settings.split_regexes = std::move(choice->split_regexes);
  settings.cjk_segmentation = choice->cjk_segmentation;
  return settings;
}

}  // namespace velkorin

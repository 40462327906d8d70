// Normalizers are refused unless every stage is one the encoder reproduces.
// A normalizer of one Unicode form and the SentencePiece space-marker stages
// folds into the model's form and metaspace mode, the fast path; any other
// reproduced normalizer becomes a chain of stages. The pre-tokenizer chooses
// a hand-written splitter, CJK segmentation or split patterns when it can,
// and otherwise the general pipeline of split rules; the decoder is read into
// steps for the models whose decoding follows it.
#include "load/pipeline_stages.h"

#include <optional>
#include <span>
#include <vector>

#include "load/pretokenizer_recognition.h"
#include "load/quoted_literal.h"

namespace velkorin {

namespace {

constexpr std::string_view METASPACE = METASPACE_MARKER;

// The split of a ByteLevel stage that splits by itself.
constexpr std::string_view BYTE_LEVEL_PATTERN =
    R"('s|'t|'re|'ve|'m|'ll|'d| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)|\s+)";
// Unicode punctuation and the ASCII punctuation characters.
constexpr std::string_view PUNCTUATION_CLASS = R"([\p{P}\x21-\x2F\x3A-\x40\x5B-\x60\x7B-\x7E])";

constexpr std::string_view REFUSED_NORMALIZER_TAIL =
    ": this model rewrites text in a way velkorin does not reproduce (only NFC/NFD/NFKC/NFKD, Lowercase, "
    "StripAccents, Strip, Replace, Prepend and their Sequence are modeled)";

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

// A boolean member, or fallback when absent; nothing when present with
// another type.
std::optional<bool> bool_member(const JsonValue& v, std::string_view key, bool fallback) {
  const JsonValue& b = v[key];
  if (b.is_null()) return fallback;
  if (!b.is_bool()) return std::nullopt;
  return b.is_true();
}

// The JSON text of a value, for messages: strings quoted, others by kind.
std::string shown(const JsonValue& v) {
  if (v.is_string()) return quoted_literal(v.string());
  if (v.is_null()) return "null";
  if (v.is_bool()) return v.is_true() ? "true" : "false";
  if (std::optional<uint64_t> n = v.unsigned_integer()) return std::to_string(*n);
  if (v.is_object()) return "an object";
  if (v.type() == JsonType::Array) return "an array";
  return "a number";
}

std::string refused_setting(std::string_view section, std::string_view type, std::string_view key,
                            const std::string& value, std::string_view why) {
  return "unsupported " + std::string(section) + " " + quoted_literal(type) + " setting " + quoted_literal(key) +
         " = " + value + ": " + std::string(why);
}

bool is_metaspace_prepend(const JsonValue& stage) {
  return type_of(stage) == "Prepend" && is_string_equal(stage["prepend"], METASPACE);
}

bool is_metaspace_replace(const JsonValue& stage) {
  return type_of(stage) == "Replace" && is_string_equal(stage["content"], METASPACE) &&
         is_string_equal(stage["pattern"]["String"], " ");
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
  return "unsupported normalizer stage " + quoted_literal(name) + std::string(REFUSED_NORMALIZER_TAIL);
}

// A String or Regex pattern object as a regular expression.
std::optional<std::string> pattern_regex(const JsonValue& pattern) {
  if (pattern["String"].is_string()) return literal_pattern(pattern["String"].string());
  if (pattern["Regex"].is_string()) return std::string(pattern["Regex"].string());
  return std::nullopt;
}

std::expected<SplitRegexList, std::string> compile_one(std::string pattern, SplitBehavior behavior, bool invert) {
  const SplitRule rule{std::move(pattern), behavior, invert};
  return compile_split_rules(std::span<const SplitRule>(&rule, 1));
}

std::expected<NormalizerStage, std::string> read_normalizer_stage(const JsonValue& stage) {
  const std::optional<std::string_view> type = type_of(stage);
  if (!type) return std::unexpected(refused_stage_message(stage));
  NormalizerStage s;
  if (std::optional<NormalizationForm> form = form_of(*type)) {
    s.form = *form;
    return s;
  }
  if (*type == "Lowercase") {
    s.kind = NormalizerStage::Kind::Lowercase;
    return s;
  }
  if (*type == "StripAccents") {
    s.kind = NormalizerStage::Kind::StripAccents;
    return s;
  }
  if (*type == "Strip") {
    s.kind = NormalizerStage::Kind::Strip;
    const std::optional<bool> left = bool_member(stage, "strip_left", true);
    const std::optional<bool> right = bool_member(stage, "strip_right", true);
    if (!left) return std::unexpected(refused_setting("normalizer", *type, "strip_left", shown(stage["strip_left"]), "not a boolean"));
    if (!right) return std::unexpected(refused_setting("normalizer", *type, "strip_right", shown(stage["strip_right"]), "not a boolean"));
    s.left = *left;
    s.right = *right;
    return s;
  }
  if (*type == "Prepend") {
    s.kind = NormalizerStage::Kind::Prepend;
    if (!stage["prepend"].is_string())
      return std::unexpected(refused_setting("normalizer", *type, "prepend", shown(stage["prepend"]), "not a string"));
    s.to = stage["prepend"].string();
    return s;
  }
  if (*type == "Replace") {
    s.kind = NormalizerStage::Kind::Replace;
    if (!stage["content"].is_string())
      return std::unexpected(refused_setting("normalizer", *type, "content", shown(stage["content"]), "not a string"));
    s.to = stage["content"].string();
    const JsonValue& pattern = stage["pattern"];
    if (pattern["String"].is_string() && !pattern["String"].string().empty()) {
      s.from = pattern["String"].string();
      return s;
    }
    if (pattern["Regex"].is_string() && !pattern["Regex"].string().empty()) {
      auto compiled = compile_one(std::string(pattern["Regex"].string()), SplitBehavior::Isolated, false);
      if (!compiled) return std::unexpected(std::move(compiled.error()));
      s.regex = std::move(*compiled);
      return s;
    }
    return std::unexpected(refused_setting("normalizer", *type, "pattern", shown(pattern), "neither a non-empty String nor a non-empty Regex"));
  }
  return std::unexpected(refused_stage_message(stage));
}

// The settings of a Metaspace stage, whether it splits and prepends, or the
// refusal naming the setting.
struct MetaspaceSettings {
  bool prepend = true;  // prepend scheme "always" or "first"
  bool split = true;
};

std::expected<MetaspaceSettings, std::string> read_metaspace(const JsonValue& m, std::string_view section) {
  MetaspaceSettings settings;
  const JsonValue& replacement = m["replacement"];
  if (!replacement.is_null() && !is_string_equal(replacement, METASPACE))
    return std::unexpected(refused_setting(section, "Metaspace", "replacement", shown(replacement),
                                           "velkorin reproduces only the marker \"\u2581\""));
  const JsonValue& scheme = m["prepend_scheme"];
  const JsonValue& add_prefix_space = m["add_prefix_space"];
  if (!scheme.is_null()) {
    if (is_string_equal(scheme, "never")) {
      settings.prepend = false;
    } else if (!is_string_equal(scheme, "always") && !is_string_equal(scheme, "first")) {
      return std::unexpected(refused_setting(section, "Metaspace", "prepend_scheme", shown(scheme),
                                             "not one of \"always\", \"first\", \"never\""));
    }
  } else if (!add_prefix_space.is_null()) {
    // The older form: a prefix space means "always", none means "never".
    if (!add_prefix_space.is_bool())
      return std::unexpected(refused_setting(section, "Metaspace", "add_prefix_space", shown(add_prefix_space), "not a boolean"));
    settings.prepend = add_prefix_space.is_true();
  }
  const std::optional<bool> split = bool_member(m, "split", true);
  if (!split) return std::unexpected(refused_setting(section, "Metaspace", "split", shown(m["split"]), "not a boolean"));
  settings.split = *split;
  return settings;
}

std::span<const JsonValue> pretokenizer_entries(const JsonValue& pre_tokenizer) {
  if (pre_tokenizer.is_null()) return {};
  if (type_of(pre_tokenizer) == "Sequence") return pre_tokenizer["pretokenizers"].array();
  return std::span<const JsonValue>(&pre_tokenizer, 1);
}

std::optional<SplitBehavior> behavior_of(std::string_view name) {
  if (name == "Isolated") return SplitBehavior::Isolated;
  if (name == "Removed") return SplitBehavior::Removed;
  if (name == "MergedWithPrevious") return SplitBehavior::MergedWithPrevious;
  if (name == "MergedWithNext") return SplitBehavior::MergedWithNext;
  if (name == "Contiguous") return SplitBehavior::Contiguous;
  return std::nullopt;
}

bool prefixes_space(const JsonValue& byte_level) { return byte_level["add_prefix_space"].is_true(); }

// Whether the fast paths read the pre-tokenizer as its pipeline means it:
// no ByteLevel stage adds a prefix space, no Metaspace stage, and every
// Split keeps all of the text (isolated, or inverted and removing the gaps,
// which the recognised patterns never leave).
bool fast_paths_apply(std::span<const JsonValue> entries) {
  for (const JsonValue& e : entries) {
    const std::optional<std::string_view> type = type_of(e);
    if (type == "ByteLevel" && prefixes_space(e) && entries.size() != 1) return false;
    if (type == "Metaspace") return false;
    if (type == "Split") {
      const bool invert = e["invert"].is_true();
      const bool isolated = is_string_equal(e["behavior"], "Isolated");
      const bool removed_gaps = is_string_equal(e["behavior"], "Removed") && invert;
      if (!isolated && !removed_gaps) return false;
    }
  }
  return true;
}

std::string refused_pretokenizer(std::string_view type, std::string_view why) {
  return "unsupported pre_tokenizer stage " + quoted_literal(type) + ": " + std::string(why);
}

// The general pipeline's reading of the pre-tokenizer: its stages in order
// as split rules, with the Metaspace and ByteLevel stages' text changes.
std::expected<std::shared_ptr<GeneralPipeline>, std::string> general_pipeline_of(const JsonValue& pre_tokenizer) {
  auto p = std::make_shared<GeneralPipeline>();
  std::vector<SplitRule> rules;
  const std::span<const JsonValue> entries = pretokenizer_entries(pre_tokenizer);
  if (!pre_tokenizer.is_null() && type_of(pre_tokenizer) == "Sequence" && !pre_tokenizer["pretokenizers"].is_array())
    return std::unexpected(refused_setting("pre_tokenizer", "Sequence", "pretokenizers", shown(pre_tokenizer["pretokenizers"]), "not an array"));
  for (size_t i = 0; i < entries.size(); ++i) {
    const JsonValue& e = entries[i];
    const std::optional<std::string_view> type = type_of(e);
    if (!type) return std::unexpected(refused_pretokenizer("<unknown>", "a stage without a type"));
    const bool first = i == 0;
    if (*type == "Split") {
      const std::optional<std::string> regex = pattern_regex(e["pattern"]);
      if (!regex || regex->empty())
        return std::unexpected(refused_setting("pre_tokenizer", *type, "pattern", shown(e["pattern"]), "neither a non-empty String nor a non-empty Regex"));
      const JsonValue& b = e["behavior"];
      const std::optional<SplitBehavior> behavior = b.is_string() ? behavior_of(b.string()) : std::nullopt;
      if (!behavior)
        return std::unexpected(refused_setting("pre_tokenizer", *type, "behavior", shown(b), "not a split behavior"));
      const std::optional<bool> invert = bool_member(e, "invert", false);
      if (!invert) return std::unexpected(refused_setting("pre_tokenizer", *type, "invert", shown(e["invert"]), "not a boolean"));
      // Each piece is searched as a text of its own, so an anchor would match
      // at every piece boundary.
      for (std::string_view anchor : {R"(\A)", R"(\G)", R"(\z)", R"(\Z)"})
        if (e["pattern"]["Regex"].is_string() && regex->find(anchor) != std::string::npos)
          return std::unexpected(refused_setting("pre_tokenizer", *type, "pattern", shown(e["pattern"]["Regex"]),
                                                 "an anchor would match at every piece boundary"));
      rules.push_back(SplitRule{*regex, *behavior, *invert});
    } else if (*type == "Digits") {
      rules.push_back(SplitRule{e["individual_digits"].is_true() ? R"(\p{N})" : R"(\p{N}+)"});
    } else if (*type == "Punctuation") {
      SplitBehavior behavior = SplitBehavior::Isolated;
      if (!e["behavior"].is_null()) {
        const std::optional<SplitBehavior> b = e["behavior"].is_string() ? behavior_of(e["behavior"].string()) : std::nullopt;
        if (!b) return std::unexpected(refused_setting("pre_tokenizer", *type, "behavior", shown(e["behavior"]), "not a split behavior"));
        behavior = *b;
      }
      rules.push_back(SplitRule{std::string(PUNCTUATION_CLASS), behavior});
    } else if (*type == "Whitespace") {
      rules.push_back(whitespace_rule());
    } else if (*type == "WhitespaceSplit") {
      rules.push_back(whitespace_split_rule());
    } else if (*type == "CharDelimiterSplit") {
      const JsonValue& d = e["delimiter"];
      if (!d.is_string() || d.string().empty())
        return std::unexpected(refused_setting("pre_tokenizer", *type, "delimiter", shown(d), "not a character"));
      rules.push_back(SplitRule{literal_pattern(d.string()), SplitBehavior::Removed});
    } else if (*type == "ByteLevel") {
      const std::optional<bool> use_regex = bool_member(e, "use_regex", true);
      if (!use_regex) return std::unexpected(refused_setting("pre_tokenizer", *type, "use_regex", shown(e["use_regex"]), "not a boolean"));
      // The prefix space goes before the whole text. Combined with other
      // stages the reference library refuses it, so it is refused here too.
      if (prefixes_space(e)) {
        if (entries.size() != 1)
          return std::unexpected(refused_setting("pre_tokenizer", *type, "add_prefix_space", "true",
                                                 "reproduced only for a ByteLevel stage alone, not combined with "
                                                 "other pre-tokenizers"));
      }
      if (*use_regex) rules.push_back(SplitRule{std::string(BYTE_LEVEL_PATTERN)});
    } else if (*type == "Metaspace") {
      if (!first) return std::unexpected(refused_pretokenizer(*type, "reproduced only as the first stage"));
      auto m = read_metaspace(e, "pre_tokenizer");
      if (!m) return std::unexpected(std::move(m.error()));
      p->metaspace = true;
      p->metaspace_prepend = m->prepend;
      p->metaspace_split = m->split;
    } else {
      return std::unexpected(refused_pretokenizer(*type, "not reproduced (velkorin reproduces Split, Digits, Punctuation, "
                                                         "Whitespace, WhitespaceSplit, CharDelimiterSplit, ByteLevel, "
                                                         "Metaspace and their Sequence)"));
    }
  }
  auto compiled = compile_split_rules(rules);
  if (!compiled) return std::unexpected(std::move(compiled.error()));
  p->rules = std::move(*compiled);
  return p;
}

std::expected<std::vector<DecoderStep>, std::string> read_decoder(const JsonValue& decoder) {
  std::vector<DecoderStep> steps;
  std::span<const JsonValue> entries(&decoder, 1);
  if (type_of(decoder) == "Sequence") {
    if (!decoder["decoders"].is_array())
      return std::unexpected(refused_setting("decoder", "Sequence", "decoders", shown(decoder["decoders"]), "not an array"));
    entries = decoder["decoders"].array();
  }
  using Kind = DecoderStep::Kind;
  for (const JsonValue& d : entries) {
    const std::optional<std::string_view> type = type_of(d);
    if (!type) return std::unexpected("unsupported decoder stage \"<unknown>\": a stage without a type");
    DecoderStep s;
    if (*type == "Replace") {
      s.kind = Kind::Replace;
      const JsonValue& pattern = d["pattern"];
      if (!pattern["String"].is_string() || pattern["String"].string().empty())
        return std::unexpected(refused_setting("decoder", *type, "pattern", shown(pattern), "velkorin reproduces only a non-empty String pattern"));
      if (!d["content"].is_string())
        return std::unexpected(refused_setting("decoder", *type, "content", shown(d["content"]), "not a string"));
      s.from = pattern["String"].string();
      s.to = d["content"].string();
    } else if (*type == "Strip") {
      s.kind = Kind::Strip;
      const std::optional<uint64_t> start = d["start"].unsigned_integer(), stop = d["stop"].unsigned_integer();
      if (!d["content"].is_string() || d["content"].string().empty())
        return std::unexpected(refused_setting("decoder", *type, "content", shown(d["content"]), "not a character"));
      if (!start) return std::unexpected(refused_setting("decoder", *type, "start", shown(d["start"]), "not a count"));
      if (!stop) return std::unexpected(refused_setting("decoder", *type, "stop", shown(d["stop"]), "not a count"));
      s.from = d["content"].string();
      s.start = static_cast<uint32_t>(std::min<uint64_t>(*start, 0xFFFFFFFFu));
      s.stop = static_cast<uint32_t>(std::min<uint64_t>(*stop, 0xFFFFFFFFu));
    } else if (*type == "ByteFallback") {
      s.kind = Kind::ByteFallback;
    } else if (*type == "Fuse") {
      s.kind = Kind::Fuse;
    } else if (*type == "ByteLevel") {
      s.kind = Kind::ByteLevel;
    } else if (*type == "Metaspace") {
      s.kind = Kind::Metaspace;
      const JsonValue& replacement = d["replacement"];
      if (!replacement.is_string() || replacement.string().empty())
        return std::unexpected(refused_setting("decoder", *type, "replacement", shown(replacement), "not a character"));
      s.from = replacement.string();
      const JsonValue& scheme = d["prepend_scheme"];
      if (scheme.is_string()) {
        if (scheme.string() != "always" && scheme.string() != "first" && scheme.string() != "never")
          return std::unexpected(refused_setting("decoder", *type, "prepend_scheme", shown(scheme), "not one of \"always\", \"first\", \"never\""));
        s.drop_first = scheme.string() != "never";
      } else {
        s.drop_first = d["add_prefix_space"].is_null() || d["add_prefix_space"].is_true();
      }
    } else if (*type == "BPEDecoder") {
      s.kind = Kind::BpeSuffix;
      s.from = d["suffix"].is_string() ? std::string(d["suffix"].string()) : std::string("</w>");
    } else if (*type == "WordPiece") {
      s.kind = Kind::WordPiece;
      s.from = d["prefix"].is_string() ? std::string(d["prefix"].string()) : std::string("##");
      s.drop_first = !d["cleanup"].is_bool() || d["cleanup"].is_true();
    } else {
      return std::unexpected("unsupported decoder stage " + quoted_literal(*type) +
                             ": not reproduced (velkorin reproduces Replace, Strip, ByteFallback, Fuse, ByteLevel, "
                             "Metaspace, BPEDecoder, WordPiece and their Sequence)");
    }
    steps.push_back(std::move(s));
  }
  return steps;
}

MetaspaceMode metaspace_mode_of_normalizer(std::span<const JsonValue> stages) {
  bool replace = false, prepend = false;
  for (const JsonValue& stage : stages) {
    replace = replace || is_metaspace_replace(stage);
    prepend = prepend || is_metaspace_prepend(stage);
  }
  if (replace) return prepend ? MetaspaceMode::AlwaysPrepend : MetaspaceMode::ReplaceOnly;
  return MetaspaceMode::Off;
}

// Whether the stages are one Unicode form and the metaspace Replace (with or
// without its Prepend), in an order the fast path's order (form first, then
// the marker) reproduces: a compatibility form after the Replace could make
// new spaces that stay spaces.
bool folds_into_form_and_mode(std::span<const NormalizerStage> stages, std::span<const JsonValue> json) {
  std::optional<NormalizationForm> form;
  bool replace = false, prepend = false;
  for (size_t i = 0; i < stages.size(); ++i) {
    const NormalizerStage& s = stages[i];
    if (s.kind == NormalizerStage::Kind::Form) {
      if (form && *form != s.form) return false;
      if (replace && (s.form == NormalizationForm::NFKC || s.form == NormalizationForm::NFKD)) return false;
      form = s.form;
    } else if (is_metaspace_replace(json[i])) {
      replace = true;
    } else if (is_metaspace_prepend(json[i])) {
      prepend = true;
    } else {
      return false;
    }
  }
  return !prepend || replace;
}

}  // namespace

std::expected<PipelineSettings, std::string> read_pipeline_stages(const JsonValue& document, bool byte_fallback) {
  PipelineSettings settings;

  // 1. The normalizer.
  const JsonValue& normalizer = document["normalizer"];
  const std::span<const JsonValue> json_stages = normalizer_stages(normalizer);
  std::vector<NormalizerStage> stages;
  for (const JsonValue& stage : json_stages) {
    if (type_of(stage) == "Sequence") return std::unexpected(refused_stage_message(stage));
    auto s = read_normalizer_stage(stage);
    if (!s) return std::unexpected(std::move(s.error()));
    stages.push_back(std::move(*s));
  }
  const bool folded = folds_into_form_and_mode(stages, json_stages);
  if (folded) {
    for (const NormalizerStage& s : stages)
      if (s.kind == NormalizerStage::Kind::Form) settings.normalization_form = s.form;
  } else {
    settings.normalizer_chain = std::make_shared<NormalizerChain>();
    settings.normalizer_chain->stages = std::move(stages);
  }
  const MetaspaceMode normalizer_mode = folded ? metaspace_mode_of_normalizer(json_stages) : MetaspaceMode::Off;

  // 2. The pre-tokenizer.
  const JsonValue& pre_tokenizer = document["pre_tokenizer"];
  const std::span<const JsonValue> entries = pretokenizer_entries(pre_tokenizer);
  bool has_byte_level = false;
  for (const JsonValue& e : entries) has_byte_level = has_byte_level || type_of(e) == "ByteLevel";
  settings.char_level = !byte_fallback && !has_byte_level;

  bool fast = !settings.char_level && fast_paths_apply(entries);
  // A lone Metaspace stage that prepends and splits is the fast path's
  // metaspace mode, for byte-fallback models.
  if (byte_fallback && normalizer_mode != MetaspaceMode::Off) {
    // The normalizer has made every space a marker: the fast path cuts no
    // further, which is exact when the pre-tokenizer only splits at spaces.
    fast = true;
    for (const JsonValue& e : entries)
      if (!(type_of(e) == "Split" && is_string_equal(e["pattern"]["String"], " "))) fast = false;
    settings.metaspace_mode = normalizer_mode;
  } else if (byte_fallback && entries.size() == 1 && type_of(entries[0]) == "Metaspace") {
    auto m = read_metaspace(entries[0], "pre_tokenizer");
    if (!m) return std::unexpected(std::move(m.error()));
    fast = m->prepend;
    settings.metaspace_mode = MetaspaceMode::PrependIfMissing;
    settings.metaspace_whole_text = !m->split;
  } else {
    settings.metaspace_mode = normalizer_mode;
  }
  if (fast) {
    auto choice = recognize_pretokenizer(pre_tokenizer, byte_fallback, settings.metaspace_mode);
    if (choice) {
      settings.pretokenizer_kind = choice->kind;
      settings.split_regexes = std::move(choice->split_regexes);
      settings.cjk_segmentation = choice->cjk_segmentation;
    } else {
      fast = false;  // the general pipeline reads it, or says precisely what it refuses
    }
  }
  if (!fast) {
    auto general = general_pipeline_of(pre_tokenizer);
    if (!general) return std::unexpected(std::move(general.error()));
    // The normalizer's marker stages stay with the fast metaspace path; with
    // the general pipeline they run as normalizer stages.
    if (settings.metaspace_mode != MetaspaceMode::Off && !settings.normalizer_chain && normalizer_mode != MetaspaceMode::Off) {
      settings.normalizer_chain = std::make_shared<NormalizerChain>();
      for (const JsonValue& stage : json_stages) settings.normalizer_chain->stages.push_back(*read_normalizer_stage(stage));
      settings.normalization_form = NormalizationForm::None;
    }
    settings.metaspace_mode = MetaspaceMode::Off;
    settings.metaspace_whole_text = false;
    (*general)->initial = settings.char_level ? InitialTokens::Characters
                          : byte_fallback     ? InitialTokens::ByteFallback
                                              : InitialTokens::Bytes;
    settings.general_pipeline = std::move(*general);
  }

  // The prefix space of a lone ByteLevel stage comes before everything the
  // splitter sees (the general pipeline refuses it in any other place).
  settings.prefix_space = entries.size() == 1 && type_of(entries[0]) == "ByteLevel" && prefixes_space(entries[0]);

  // 3. The decoder.
  const JsonValue& decoder = document["decoder"];
  settings.decode_by_steps = byte_fallback || settings.char_level;
  if (settings.decode_by_steps) {
    settings.decoder_missing = decoder.is_null();
    if (!decoder.is_null()) {
      auto steps = read_decoder(decoder);
      if (!steps) return std::unexpected(std::move(steps.error()));
      settings.decoder_steps = std::move(*steps);
    }
  } else {
    // Byte-level models decode every token through the byte alphabet and
    // added tokens verbatim, whatever the decoder section holds; only a
    // Strip of one leading space is read.
    auto is_strip_space = [](const JsonValue& d) {
      return type_of(d) == "Strip" && is_string_equal(d["content"], " ");
    };
    settings.strip_leading_space = is_strip_space(decoder);
    if (type_of(decoder) == "Sequence")
      for (const JsonValue& d : decoder["decoders"].array()) settings.strip_leading_space |= is_strip_space(d);
  }
  return settings;
}

}  // namespace velkorin

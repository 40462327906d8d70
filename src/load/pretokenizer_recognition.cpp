// The split patterns of published tokenizers are recognised by exact text or by
// a few marker substrings; each recognised form has a hand-written splitter
// that cuts text exactly as the pattern would. Pipelines that are only isolated
// regex splits fall back to the regex splitter. Everything else is refused at
// load, rather than tokenised differently from the model's own pipeline.
#include "load/pretokenizer_recognition.h"

#include <array>
#include <span>

namespace velkorin {

namespace {

constexpr std::string_view CLASSIC_PATTERN = R"('(?:[sdmt]|ll|ve|re)| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)|\s+)";
constexpr std::string_view CASE_CLASS_MARKER = R"([\p{Lu}\p{Lt})";
constexpr std::string_view CASE_INSENSITIVE_MARKER = "(?i:";
constexpr std::string_view LETTERS_WITH_MARKS_MARKER = R"([\p{L}\p{M}]+)";
constexpr std::string_view PUNCT_WITH_MARKS_MARKER = R"([^\s\p{L}\p{M}\p{N}])";
constexpr std::string_view PLAIN_LETTERS_MARKER = R"(\p{L}+)";
constexpr std::string_view DIGIT_GROUP_MARKER = R"(\p{N}{1,3})";
constexpr std::string_view DIGIT_RUN_MARKER = R"(\p{N}+)";
constexpr std::string_view SINGLE_DIGIT_PATTERN = R"(\p{N})";
constexpr std::array<std::string_view, 4> ANCHORS = {R"(\A)", R"(\G)", R"(\z)", R"(\Z)"};

// Runs of ideographs (U+4E00..U+9FA5), hiragana and katakana.
constexpr std::string_view CJK_PATTERN = "[\u4E00-\u9FA5\u3040-\u309F\u30A0-\u30FF]+";
// Punctuation followed by ASCII letters, words with an optional prefix,
// symbol runs with trailing newlines, then the whitespace rules.
constexpr std::string_view CJK_WORD_PATTERN =
    R"([!"#$%&'()*+,\-./:;<=>?@\[\\\]^_`{|}~][A-Za-z]+|[^)"
    "\r\n"
    R"(\p{L}\p{P}\p{S}]?[\p{L}\p{M}]+| ?[\p{P}\p{S}]+[)"
    "\r\n"
    R"(]*|\s*[)"
    "\r\n"
    R"(]+|\s+(?!\S)|\s+)";

static_assert(CLASSIC_PATTERN.size() == 71);
static_assert(CJK_PATTERN.size() == 24);
static_assert(CJK_WORD_PATTERN.size() == 126);

constexpr std::string_view UNSUPPORTED = "unsupported pre_tokenizer (ByteLevel or byte_fallback)";
constexpr std::string_view UNSUPPORTED_BYTE_FALLBACK =
    "unsupported pre_tokenizer for byte_fallback model (cannot be reproduced; refusing to mistokenize)";

bool contains(std::string_view haystack, std::string_view needle) {
  return haystack.find(needle) != std::string_view::npos;
}

// "type" when it is a string; nothing otherwise.
std::optional<std::string_view> type_of(const JsonValue& v) {
  const JsonValue& t = v["type"];
  if (!t.is_string()) return std::nullopt;
  return t.string();
}

bool has_type(const JsonValue& v, std::string_view type) { return type_of(v) == type; }

// The Regex string of a Split entry's "pattern" object, if there is one.
std::optional<std::string_view> regex_of(const JsonValue& entry) {
  const JsonValue& r = entry["pattern"]["Regex"];
  if (!r.is_string()) return std::nullopt;
  return r.string();
}

// A boolean member, or fallback when absent or of another type.
bool bool_or(const JsonValue& v, std::string_view key, bool fallback) {
  const JsonValue& b = v[key];
  return b.is_bool() ? b.is_true() : fallback;
}

bool is_false(const JsonValue& v) { return v.type() == JsonType::False; }

uint32_t digit_rule(std::string_view pattern) {
  if (contains(pattern, DIGIT_GROUP_MARKER)) return 3;
  if (contains(pattern, DIGIT_RUN_MARKER)) return 0;
  return 1;
}

PretokenizerKind space_prefix_words(bool individual_digits) {
  return PretokenizerKind{SpacePrefixWords, individual_digits, 0};
}

std::expected<PretokenizerChoice, std::string> regex_choice(const std::vector<std::string>& patterns) {
  auto compiled = compile_split_regexes(std::span<const std::string>(patterns));
  if (!compiled) return std::unexpected(std::move(compiled.error()));
  PretokenizerChoice choice;
  choice.split_regexes = std::move(*compiled);
  return choice;
}

// Collected patterns run through the regex splitter; nothing collectable is
// refused.
std::expected<PretokenizerChoice, std::string> fallback(const JsonValue& pre_tokenizer) {
  std::optional<std::vector<std::string>> patterns = collect_split_patterns(pre_tokenizer);
  if (!patterns) return std::unexpected(std::string(UNSUPPORTED));
  return regex_choice(*patterns);
}

std::optional<PretokenizerKind> kind_from_sequence(const JsonValue& sequence) {
  std::span<const JsonValue> entries = sequence["pretokenizers"].array();
  if (entries.empty()) return std::nullopt;
  size_t split_count = 0;
  std::optional<std::string_view> pattern;
  bool digits = false, saw_byte_level = false, use_regex = false;
  for (const JsonValue& entry : entries) {
    const std::optional<std::string_view> type = type_of(entry);
    if (!type) return std::nullopt;
    if (*type == "Split") {
      ++split_count;
      pattern = regex_of(entry);  // "behavior" and "invert" do not matter here
    } else if (*type == "Digits") {
      digits = bool_or(entry, "individual_digits", false);
    } else if (*type == "ByteLevel") {
      saw_byte_level = true;
      use_regex = bool_or(entry, "use_regex", true);
    } else {
      return std::nullopt;
    }
  }
  if (!saw_byte_level || split_count > 1) return std::nullopt;
  if (!pattern && use_regex && digits) return space_prefix_words(true);
  if (!pattern || use_regex) return std::nullopt;
  const std::string_view p = *pattern;
  if (contains(p, CASE_CLASS_MARKER))
    return PretokenizerKind{CasedWords, contains(p, CASE_INSENSITIVE_MARKER), digit_rule(p)};
  if (p == CLASSIC_PATTERN) return space_prefix_words(digits);
  if (contains(p, CASE_INSENSITIVE_MARKER) && contains(p, LETTERS_WITH_MARKS_MARKER) &&
      contains(p, PUNCT_WITH_MARKS_MARKER))
    return PretokenizerKind{PunctPrefixWords, true, digit_rule(p)};
  if (contains(p, CASE_INSENSITIVE_MARKER) && contains(p, PLAIN_LETTERS_MARKER))
    return PretokenizerKind{PunctPrefixWords, false, digit_rule(p)};
  return std::nullopt;
}

}  // namespace

bool split_entry_matches(const JsonValue& entry, std::string_view pattern) {
  if (!has_type(entry, "Split")) return false;
  const JsonValue& behavior = entry["behavior"];
  if (!behavior.is_string() || behavior.string() != "Isolated") return false;
  if (entry["invert"].is_true()) return false;
  return regex_of(entry) == pattern;
}

bool is_cjk_sequence(const JsonValue& value) {
  if (!has_type(value, "Sequence")) return false;
  std::span<const JsonValue> entries = value["pretokenizers"].array();
  return entries.size() == 4 && split_entry_matches(entries[0], DIGIT_GROUP_MARKER) &&
         split_entry_matches(entries[1], CJK_PATTERN) && split_entry_matches(entries[2], CJK_WORD_PATTERN) &&
         has_type(entries[3], "ByteLevel") && is_false(entries[3]["use_regex"]);
}

std::optional<std::vector<std::string>> collect_split_patterns(const JsonValue& value) {
  if (!has_type(value, "Sequence")) return std::nullopt;
  std::span<const JsonValue> entries = value["pretokenizers"].array();
  if (entries.empty()) return std::nullopt;
  std::vector<std::string> patterns;
  bool saw_byte_level = false;
  for (const JsonValue& entry : entries) {
    const std::optional<std::string_view> type = type_of(entry);
    if (!type) return std::nullopt;
    if (*type == "Digits") {
      patterns.emplace_back(entry["individual_digits"].is_true() ? SINGLE_DIGIT_PATTERN : DIGIT_RUN_MARKER);
    } else if (*type == "ByteLevel") {
      saw_byte_level = true;
      // A ByteLevel stage that splits by itself is only harmless before any
      // pattern: after one it would cut the pieces again.
      if (!is_false(entry["use_regex"]) && !patterns.empty()) return std::nullopt;
    } else if (*type == "Split") {
      const JsonValue& behavior = entry["behavior"];
      if (!behavior.is_string() || behavior.string() != "Isolated") return std::nullopt;
      if (entry["invert"].is_true()) return std::nullopt;
      const std::optional<std::string_view> regex = regex_of(entry);
      if (!regex) return std::nullopt;
      // Pieces are searched as texts of their own, so anchors would match at
      // every piece boundary.
      for (std::string_view anchor : ANCHORS)
        if (contains(*regex, anchor)) return std::nullopt;
      patterns.emplace_back(*regex);
    } else {
      return std::nullopt;
    }
  }
  if (!saw_byte_level || patterns.empty()) return std::nullopt;
  return patterns;
}

std::expected<PretokenizerChoice, std::string> recognize_pretokenizer(const JsonValue& pre_tokenizer,
                                                                     bool byte_fallback,
                                                                     MetaspaceMode metaspace_mode) {
  if (byte_fallback) {
    if (metaspace_mode != MetaspaceMode::Off) return PretokenizerChoice{};
    std::optional<std::vector<std::string>> patterns = collect_split_patterns(pre_tokenizer);
    if (patterns) return regex_choice(*patterns);
    if (pre_tokenizer.is_null()) return PretokenizerChoice{};
    return std::unexpected(std::string(UNSUPPORTED_BYTE_FALLBACK));
  }
  if (is_cjk_sequence(pre_tokenizer)) {
    PretokenizerChoice choice;
    choice.cjk_segmentation = true;
    return choice;
  }
  const std::optional<std::string_view> type = type_of(pre_tokenizer);
  if (type == "Sequence") {
    if (std::optional<PretokenizerKind> kind = kind_from_sequence(pre_tokenizer)) {
      PretokenizerChoice choice;
      choice.kind = *kind;
      return choice;
    }
    return fallback(pre_tokenizer);
  }
  if (type == "ByteLevel" && !is_false(pre_tokenizer["use_regex"])) {
    PretokenizerChoice choice;
    choice.kind = space_prefix_words(false);
    return choice;
  }
  return fallback(pre_tokenizer);
}

}  // namespace velkorin

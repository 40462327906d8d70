// Which splitter a tokenizer.json "pre_tokenizer" section asks for: a
// hand-written splitter, CJK segmentation, compiled split patterns, or none
// (byte-fallback models only); anything else is refused.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bpe/model.h"
#include "load/json.h"
#include "encode/split_regex.h"

namespace velkorin {

struct PretokenizerChoice {
  PretokenizerKind kind;        // neutral unless a hand-written splitter was chosen
  SplitRegexList split_regexes;  // empty unless split patterns were collected
  bool cjk_segmentation = false;
};

// pre_tokenizer is the section's value (null when the key is missing).
std::expected<PretokenizerChoice, std::string> recognize_pretokenizer(const JsonValue& pre_tokenizer,
                                                                     bool byte_fallback,
                                                                     MetaspaceMode metaspace_mode);

// The exact four-stage pipeline of digit groups, ideographs and kana, words and
// a non-splitting ByteLevel stage.
bool is_cjk_sequence(const JsonValue& value);

// An isolated, non-inverted Split whose Regex is exactly pattern.
bool split_entry_matches(const JsonValue& entry, std::string_view pattern);

// The patterns of a Sequence made only of isolated Splits, Digits and a
// ByteLevel stage, in order; nothing when the sequence is not of that shape.
std::optional<std::vector<std::string>> collect_split_patterns(const JsonValue& value);

}  // namespace velkorin

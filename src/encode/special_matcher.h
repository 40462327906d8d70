// A multi-pattern matcher for the texts of special tokens: an Aho-Corasick
// automaton with leftmost-longest semantics, as the added tokens of a
// tokenizer.json are found in text. Byte-exact, unanchored; immutable once
// built, so any number of threads may search it at once.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velkorin {

struct SpecialMatch {
  size_t start;
  size_t end;
  uint32_t pattern;  // index of the pattern in the list the matcher was built from
  bool operator==(const SpecialMatch&) const = default;
};

class SpecialMatcher {
 public:
  // The automaton is a full transition table over byte classes; beyond this
  // many transitions (states times classes) the build is refused.
  static constexpr size_t MAX_TRANSITIONS = size_t{1} << 26;

  // Refused, with the reason: an empty pattern (it would match everywhere),
  // or an automaton of more than max_transitions. A pattern given twice is
  // reported by its first index.
  static std::expected<SpecialMatcher, std::string> build(std::span<const std::string> patterns,
                                                          size_t max_transitions = MAX_TRANSITIONS);

  // The leftmost-longest match starting at or after from: of the matches
  // that start earliest, the longest. None when no pattern occurs from there on.
  std::optional<SpecialMatch> find(std::string_view text, size_t from) const;

 private:
  static constexpr uint32_t NO_PATTERN = UINT32_MAX;
  struct State {
    uint32_t depth;      // length of the pattern prefix this state stands for
    uint32_t pattern;    // longest pattern that ends here (a suffix of the prefix), or NO_PATTERN
    uint32_t match_len;  // its length
  };

  // Where in text, at or after pos, a pattern may begin; text.size() if nowhere.
  size_t next_candidate(std::string_view text, size_t pos) const;

  std::vector<uint32_t> next_;  // state * n_classes_ + class -> state; state 0 is the root
  std::vector<State> states_;
  std::array<uint8_t, 256> byte_class_{};  // bytes in no pattern share class 0 (unless every byte is in one)
  std::array<bool, 256> starts_pattern_{};
  uint32_t n_classes_ = 1;
  int single_first_byte_ = -1;  // the only byte any pattern begins with, or -1
};

}  // namespace velkorin

#include "pretok/class_runs.h"

#include <array>

#include "unicode/char_classes.h"

namespace velkorin {
namespace {

enum RunClass : uint8_t { Word = 0, Space = 1, Other = 2 };

inline constexpr std::array<uint8_t, 128> ascii_run_class = [] {
  std::array<uint8_t, 128> t{};
  for (int c = 0; c < 128; ++c) {
    const bool word = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
    const bool space = (c >= 0x09 && c <= 0x0D) || c == ' ';
    t[c] = word ? Word : space ? Space : Other;
  }
  return t;
}();

// The class of the character at i and its length.
inline RunClass class_at(const char* text, size_t end, size_t i, size_t& length) {
  const auto b = static_cast<unsigned char>(text[i]);
  if (b < 0x80) {
    length = 1;
    return static_cast<RunClass>(ascii_run_class[b]);
  }
  const DecodedChar d = decode_char_at(text, end, i);
  length = d.length;
  if (is_word(d.code_point)) return Word;
  return is_space(d.code_point) ? Space : Other;
}

}  // namespace

void find_class_runs(ClassRuns kind, const char* text, size_t start, size_t end, std::vector<TokenSpan>& found) {
  size_t i = start;
  size_t length = 0;
  RunClass cls = i < end ? class_at(text, end, i, length) : Space;
  while (i < end) {
    // A run of one class from i; the class after it is known when it ends.
    const size_t run = i;
    const RunClass run_class = cls;
    i += length;
    while (i < end && (cls = class_at(text, end, i, length)) == run_class) i += length;
    const bool match = kind == ClassRuns::WhiteSpace ? run_class == Space : run_class != Space;
    if (match) found.push_back({run, i});
  }
}

}  // namespace velkorin

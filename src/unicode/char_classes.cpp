// The out-of-line part of the character classes: supplementary-plane ranges
// and the lowercase mappings.
#include "unicode/char_classes.h"

#include <algorithm>

#include "unicode/utf8_chars.h"

namespace velkorin::unicode_detail {

// Half-open search over the list indices for the last range whose first is at
// most c; c is a member when it does not pass that range's last.
bool in_ranges(const unicode_tables::CodeRange* ranges, size_t count, uint32_t c) {
  size_t lo = 0, hi = count;
  while (lo < hi) {
    size_t mid = lo + (hi - lo) / 2;
    if (ranges[mid].first <= c)
      lo = mid + 1;
    else
      hi = mid;
  }
  return lo > 0 && c <= ranges[lo - 1].last;
}

}  // namespace velkorin::unicode_detail

namespace velkorin {

void append_lowercase(uint32_t c, std::string& out) {
  if (c < 0x80) {
    out += static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    return;
  }
  if (!has_lowercase(c)) {
    append_code_point(c, out);
    return;
  }
  const auto* first = unicode_tables::lowercase_mappings;
  const auto* last = first + unicode_tables::lowercase_mapping_count;
  const auto* m = std::lower_bound(first, last, c, [](const auto& e, uint32_t v) { return e.from < v; });
  append_code_point(m->to[0], out);
  if (m->to[1] != 0) append_code_point(m->to[1], out);
}

}  // namespace velkorin

// The out-of-line part of the character classes: supplementary-plane ranges.
#include "unicode/char_classes.h"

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

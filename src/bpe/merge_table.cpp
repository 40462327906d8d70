// The pair table: one 16-byte slot per merge in a power-of-two array that is
// at most a third full, filled in rank order.
#include "bpe/merge_table.h"

namespace velkorin {

MergeTable build_merge_table(std::span<const Merge> merges) {
  uint64_t capacity = 16;
  while (capacity < 3 * static_cast<uint64_t>(merges.size())) capacity *= 2;

  MergeTable table;
  table.slots.assign(capacity, MergeSlot{0, 0, 0});
  table.mask = capacity - 1;
  MergeSlot* slots = table.slots.data();
  for (size_t rank = 0; rank < merges.size(); ++rank) {
    const Merge& m = merges[rank];
    const uint64_t key = pair_key(m.left, m.right);
    uint64_t i = fmix64(key) & table.mask;
    // No duplicate check: a repeated pair lands later on the same probe path,
    // so lookups keep finding its lower rank.
    while (slots[i].key != 0) i = (i + 1) & table.mask;
    slots[i] = MergeSlot{key, static_cast<uint32_t>(rank), m.merged};
  }
  return table;
}

}  // namespace velkorin

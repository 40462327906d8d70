// A filter of the keys a hash table holds, read before its slots.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace velkorin {

// Two bits of one 64-bit word per key, both chosen by the key's hash: the
// word by its bits from 40 on, the two bits by bits 20 to 31 (the tables in
// front of which it stands index their slots by the low bits). A key whose
// two bits are not both set is absent, told without touching the slots. At
// about eight bits per key, small enough to stay in a core's cache, about
// one absent key in twenty passes. Holds nothing until reset.
class KeyFilter {
 public:
  // Empties the filter to words 64-bit words, a power of two.
  void reset(size_t words) {
    words_.assign(words, 0);
    mask_ = words - 1;
  }
  void add(uint64_t hash) { words_[word(hash)] |= bits(hash); }
  bool may_hold(uint64_t hash) const {
    const uint64_t b = bits(hash);
    return (words_.data()[word(hash)] & b) == b;
  }
  // Requests the word that may_hold(hash) reads.
  void prefetch(uint64_t hash) const { __builtin_prefetch(words_.data() + word(hash)); }
  std::span<const uint64_t> words() const { return words_; }

 private:
  size_t word(uint64_t hash) const { return (hash >> 40) & mask_; }
  static uint64_t bits(uint64_t hash) {
    return (uint64_t{1} << ((hash >> 20) & 63)) | (uint64_t{1} << ((hash >> 26) & 63));
  }

  std::vector<uint64_t> words_ = std::vector<uint64_t>(1, 0);
  uint64_t mask_ = 0;
};

}  // namespace velkorin

// What a cache that keeps an entry only from its second sight on remembers of
// the first: one bit a key.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

namespace velkorin {

// A key met is a bit of BITS (128 KiB, made on first use), chosen by the low
// bits of its hash; the bits are cleared once an eighth of them is set, so
// that a key is told met only if it came back within some hundred thousand
// others. A key whose bit another one set counts as met: it is kept at once,
// which costs a cache no more than keeping every key did.
class SeenFilter {
 public:
  static constexpr size_t BITS = size_t{1} << 20;

  // Whether the key of hash was met since the last clearing; it is from now on.
  bool seen_before(uint64_t hash) {
    if (!words_) words_ = std::make_unique<uint64_t[]>(BITS / 64);
    const size_t bit = hash & (BITS - 1);
    uint64_t& word = words_[bit / 64];
    const uint64_t mask = uint64_t{1} << (bit % 64);
    if (word & mask) return true;
    word |= mask;
    if (++set_ >= BITS / 8) {
      std::memset(words_.get(), 0, BITS / 8);
      set_ = 0;
    }
    return false;
  }

 private:
  std::unique_ptr<uint64_t[]> words_;
  size_t set_ = 0;
};

}  // namespace velkorin

// What a cache that keeps an entry only from its second sight on remembers of
// the first: one bit a key.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

namespace velkorin {

// A key met is a bit, chosen by the low bits of its hash; the bits are
// cleared once an eighth of them is set, so that a key is told met only if
// it came back within some hundred thousand others. A key whose bit another
// one set counts as met: it is kept at once, which costs a cache no more than
// keeping every key did.
//
// The bits start at FIRST_BITS (4 KiB, made on first use) and double at each
// clearing up to MAX_BITS (128 KiB): a fresh process's first texts then do
// not wait on the system handing out the 32 pages of the largest size (5 to
// 9% of a first pass over the UDHR's Thai, CJK or Japanese texts). The keys
// met before a doubling are forgotten with the bits, as at any clearing.
class SeenFilter {
 public:
  static constexpr size_t FIRST_BITS = size_t{1} << 15;
  static constexpr size_t MAX_BITS = size_t{1} << 20;

  // Whether the key of hash was met since the last clearing; it is from now on.
  bool seen_before(uint64_t hash) {
    if (!words_) clear(FIRST_BITS);
    const size_t bit = hash & (bits_ - 1);
    uint64_t& word = words_[bit / 64];
    const uint64_t mask = uint64_t{1} << (bit % 64);
    if (word & mask) return true;
    word |= mask;
    if (++set_ >= bits_ / 8) clear(bits_ < MAX_BITS ? 2 * bits_ : bits_);
    return false;
  }

  size_t bits() const { return bits_; }

 private:
  // All bits clear, bits of them.
  void clear(size_t bits) {
    if (bits != bits_) {
      words_ = std::make_unique<uint64_t[]>(bits / 64);
      bits_ = bits;
    } else {
      std::memset(words_.get(), 0, bits / 8);
    }
    set_ = 0;
  }

  std::unique_ptr<uint64_t[]> words_;
  size_t bits_ = 0;
  size_t set_ = 0;
};

}  // namespace velkorin

// What a cache that keeps an entry only from its second sight on remembers of
// the first: one bit a key.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

namespace velkorin {

// A key met is a bit, chosen by the low bits of its hash. A key whose bit
// another one set counts as met: it is kept at once, which costs a cache no
// more than keeping every key did.
//
// The bits start at FIRST_BITS (4 KiB, made on first use) and double, each
// time a thirty-second as many keys as they hold came since the last time,
// up to MAX_BITS (128 KiB): a fresh process's first texts then do not wait on
// the system handing out the 32 pages of the largest size (5 to 9% of a
// first pass over the UDHR's Thai, CJK or Japanese texts). A doubling keeps
// every key met: each bit is set in both halves of the new bits, where the
// keys it stood for now fall. Forgetting them instead, a piece met before a
// doubling and again after was merged a third time or more: of the 30,000
// pieces a first pass over the UDHR's Latin texts merges, the third and
// fourth passes still merged 15,000 and 6,000 again (172 and 75 now, on
// gpt4o). At MAX_BITS, the bits are cleared once a quarter of them is set,
// so that a key is told met only if it came back within some hundred
// thousand others.
class SeenFilter {
 public:
  static constexpr size_t FIRST_BITS = size_t{1} << 15;
  static constexpr size_t MAX_BITS = size_t{1} << 20;

  // Whether the key of hash was met since the last clearing; it is from now on.
  bool seen_before(uint64_t hash) {
    if (!words_) start();
    const size_t bit = hash & (bits_ - 1);
    uint64_t& word = words_[bit / 64];
    const uint64_t mask = uint64_t{1} << (bit % 64);
    if (word & mask) return true;
    word |= mask;
    ++set_;
    if (bits_ < MAX_BITS) {
      if (++added_ >= bits_ / 32) grow();
    } else if (set_ >= bits_ / 4) {
      std::memset(words_.get(), 0, bits_ / 8);
      set_ = 0;
    }
    return false;
  }

  size_t bits() const { return bits_; }

 private:
  void start() {
    words_ = std::make_unique<uint64_t[]>(FIRST_BITS / 64);
    bits_ = FIRST_BITS;
    set_ = added_ = 0;
  }
  // Twice the bits, every key met still met.
  void grow() {
    const size_t words = bits_ / 64;
    auto twice = std::make_unique_for_overwrite<uint64_t[]>(2 * words);
    std::memcpy(twice.get(), words_.get(), words * sizeof(uint64_t));
    std::memcpy(twice.get() + words, words_.get(), words * sizeof(uint64_t));
    words_ = std::move(twice);
    bits_ *= 2;
    set_ *= 2;
    added_ = 0;
  }

  std::unique_ptr<uint64_t[]> words_;
  size_t bits_ = 0;
  size_t set_ = 0;    // bits set
  size_t added_ = 0;  // keys met first since the last doubling
};

}  // namespace velkorin

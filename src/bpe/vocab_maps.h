// Hash maps of the vocabulary: whole pieces (VocabMap) and single characters
// of byte-fallback models (CharTokenMap). Both are flat open-addressing tables
// probed linearly and kept at most half full, so a lookup is one hash and
// usually one cache line.
#pragma once

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bpe/huge_pages.h"

namespace velkorin {

// Byte string -> lowest id having those bytes.
class VocabMap {
 public:
  void reserve(size_t n) {
    size_t cap = 16;
    while (cap < 2 * n) cap *= 2;
    if (cap > slots_.size()) rehash(cap);
  }

  // Keeps an existing entry, so inserting ids in increasing order keeps the lowest.
  void insert(std::string_view bytes, uint32_t id) {
    if (bytes.empty()) {
      if (!has_empty_) {
        has_empty_ = true;
        empty_id_ = id;
      }
      return;
    }
    if (2 * (size_ + 1) > slots_.size()) rehash(slots_.empty() ? 16 : 2 * slots_.size());
    const uint64_t h = hash_bytes(bytes);
    const uint32_t tag = static_cast<uint32_t>(h >> 32);
    for (size_t i = h & mask_;; i = (i + 1) & mask_) {
      Slot& s = slots_[i];
      if (s.length == 0) {
        s = Slot{static_cast<uint32_t>(blob_.size()), static_cast<uint32_t>(bytes.size()), id, tag};
        blob_.append(bytes);
        ++size_;
        return;
      }
      if (s.tag == tag && key_equals(s, bytes)) return;
    }
  }

  std::optional<uint32_t> find(std::string_view bytes) const {
    if (bytes.empty()) return has_empty_ ? std::optional<uint32_t>(empty_id_) : std::nullopt;
    if (size_ == 0) return std::nullopt;
    const uint64_t h = hash_bytes(bytes);
    const uint32_t tag = static_cast<uint32_t>(h >> 32);
    const Slot* slots = slots_.data();
    for (size_t i = h & mask_;; i = (i + 1) & mask_) {
      const Slot& s = slots[i];
      if (s.length == 0) return std::nullopt;
      if (s.tag == tag && key_equals(s, bytes)) return s.id;
    }
  }

  size_t size() const { return size_ + (has_empty_ ? 1 : 0); }

  // Every non-empty key with its id, f(bytes, id), in no particular order.
  template <class F>
  void for_each(F f) const {
    for (const Slot& s : slots_)
      if (s.length != 0) f(std::string_view(blob_.data() + s.offset, s.length), s.id);
  }

 private:
  // length 0 marks an empty slot; the empty key is kept aside.
  struct Slot {
    uint32_t offset;
    uint32_t length;
    uint32_t id;
    uint32_t tag;  // high half of the hash, to skip most key compares
  };

  static uint64_t load_le(const char* p, size_t n) {
    uint64_t v = 0;
    std::memcpy(&v, p, n);
    return v;
  }

  // 8 bytes per round through a multiply-xorshift mix; the tail is read as
  // one short word. Good enough spread for token strings, and cheap.
  static uint64_t hash_bytes(std::string_view s) {
    const char* p = s.data();
    size_t n = s.size();
    uint64_t h = 0x9E3779B97F4A7C15ull ^ (n * 0xC2B2AE3D27D4EB4Full);
    while (n >= 8) {
      h = (h ^ load_le(p, 8)) * 0xFF51AFD7ED558CCDull;
      h ^= h >> 32;
      p += 8;
      n -= 8;
    }
    if (n) {
      h = (h ^ load_le(p, n)) * 0xFF51AFD7ED558CCDull;
      h ^= h >> 32;
    }
    h *= 0xC4CEB9FE1A85EC53ull;
    h ^= h >> 33;
    return h;
  }

  bool key_equals(const Slot& s, std::string_view bytes) const {
    return s.length == bytes.size() && std::memcmp(blob_.data() + s.offset, bytes.data(), bytes.size()) == 0;
  }

  void rehash(size_t cap) {
    HugePageVector<Slot> old;
    old.swap(slots_);
    slots_.assign(cap, Slot{0, 0, 0, 0});
    mask_ = cap - 1;
    for (const Slot& s : old) {
      if (s.length == 0) continue;
      const uint64_t h = hash_bytes(std::string_view(blob_.data() + s.offset, s.length));
      size_t i = h & mask_;
      while (slots_[i].length != 0) i = (i + 1) & mask_;
      slots_[i] = s;
    }
  }

  HugePageVector<Slot> slots_;
  std::string blob_;
  size_t mask_ = 0;
  size_t size_ = 0;  // non-empty keys
  bool has_empty_ = false;
  uint32_t empty_id_ = 0;
};

// Code point -> id of the token that is exactly that character.
class CharTokenMap {
 public:
  void set(uint32_t code_point, uint32_t id) {
    if (code_point == EMPTY) return;  // not a code point
    if (2 * (size_ + 1) > slots_.size()) rehash(slots_.empty() ? 64 : 2 * slots_.size());
    for (size_t i = home(code_point);; i = (i + 1) & mask_) {
      Slot& s = slots_[i];
      if (s.key == code_point) {
        s.id = id;
        return;
      }
      if (s.key == EMPTY) {
        s = Slot{code_point, id};
        ++size_;
        return;
      }
    }
  }

  std::optional<uint32_t> find(uint32_t code_point) const {
    if (size_ == 0 || code_point == EMPTY) return std::nullopt;
    const Slot* slots = slots_.data();
    for (size_t i = home(code_point);; i = (i + 1) & mask_) {
      if (slots[i].key == code_point) return slots[i].id;
      if (slots[i].key == EMPTY) return std::nullopt;
    }
  }

  bool empty() const { return size_ == 0; }
  size_t size() const { return size_; }

 private:
  // Code points never reach all-ones, so it marks an empty slot.
  static constexpr uint32_t EMPTY = 0xFFFFFFFFu;
  struct Slot {
    uint32_t key;
    uint32_t id;
  };

  size_t home(uint32_t cp) const { return static_cast<size_t>((cp * 0x9E3779B97F4A7C15ull) >> 32) & mask_; }

  void rehash(size_t cap) {
    std::vector<Slot> old;
    old.swap(slots_);
    slots_.assign(cap, Slot{EMPTY, 0});
    mask_ = cap - 1;
    for (const Slot& s : old) {
      if (s.key == EMPTY) continue;
      size_t i = home(s.key);
      while (slots_[i].key != EMPTY) i = (i + 1) & mask_;
      slots_[i] = s;
    }
  }

  std::vector<Slot> slots_;
  size_t mask_ = 0;
  size_t size_ = 0;
};

}  // namespace velkorin

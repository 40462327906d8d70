#include "encode/whole_text_cache.h"

#include <algorithm>
#include <cstring>

#include "bpe/merge_table.h"

namespace velkorin {
namespace {

// memcpy with a null pointer is undefined even for no bytes, and an empty text, id list or
// arena may have a null data().
void copy_bytes(void* to, const void* from, size_t n) {
  if (n != 0) std::memcpy(to, from, n);
}

}  // namespace

uint64_t text_hash(uint64_t seed, std::string_view text) {
  const char* p = text.data();
  const size_t n = text.size();
  uint64_t h = fmix64(seed ^ (n * 0x9E3779B97F4A7C15ull));
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t w;
    std::memcpy(&w, p + i, 8);
    h = (h ^ w) * 0xFF51AFD7ED558CCDull;
    h ^= h >> 29;
  }
  uint64_t w = 0;
  copy_bytes(&w, p + i, n - i);
  h = fmix64(h ^ w);
  return h == 0 ? 1 : h;
}

void WholeTextCache::set_budget(size_t bytes) {
  budget_ = bytes;
  clear();
}

void WholeTextCache::clear() {
  std::fill(slots_.begin(), slots_.end(), Slot{});
  arena_.clear();
  entries_ = 0;
}

const WholeTextCache::Slot* WholeTextCache::lookup(uint64_t key, std::string_view text) const {
  if (entries_ == 0) return nullptr;
  const uint64_t h = text_hash(key, text);
  const size_t mask = slots_.size() - 1;
  for (size_t i = h & mask;; i = (i + 1) & mask) {
    const Slot& s = slots_[i];
    if (s.hash == 0) return nullptr;
    if (s.hash == h && s.key == key && s.len == text.size() &&
        (s.len == 0 || std::memcmp(arena_.data() + s.at, text.data(), s.len) == 0))
      return &s;
  }
}

void WholeTextCache::append_ids(const Slot& s, std::vector<uint32_t>& out) const {
  const size_t at = out.size();
  out.resize(at + s.n_ids);
  copy_bytes(out.data() + at, arena_.data() + s.at + s.len, s.n_ids * sizeof(uint32_t));
}

bool WholeTextCache::find(uint64_t key, std::string_view text, std::vector<uint32_t>& out) const {
  const Slot* s = lookup(key, text);
  if (s == nullptr) return false;
  append_ids(*s, out);
  return true;
}

bool WholeTextCache::find(uint64_t key, std::string_view text, std::vector<uint32_t>& ids,
                          std::vector<TokenSpan>& spans, size_t base) const {
  const Slot* s = lookup(key, text);
  if (s == nullptr || !s->has_spans) return false;
  append_ids(*s, ids);
  const unsigned char* bounds = arena_.data() + s->at + s->len + s->n_ids * sizeof(uint32_t);
  const size_t at = spans.size();
  spans.resize(at + s->n_ids);
  for (size_t i = 0; i < s->n_ids; ++i) {
    uint32_t pair[2];
    std::memcpy(pair, bounds + i * sizeof pair, sizeof pair);
    spans[at + i] = {base + pair[0], base + pair[1]};
  }
  return true;
}

void WholeTextCache::store(uint64_t key, std::string_view text, const uint32_t* ids, size_t n_ids,
                           const TokenSpan* spans) {
  const size_t size = text.size() + n_ids * sizeof(uint32_t) * (spans ? 3 : 1);
  if (size > budget_ / 16) return;
  const uint64_t h = text_hash(key, text);
  if (!seen_.seen_before(h)) return;
  if (arena_.size() + size > budget_) clear();
  if (arena_.capacity() < budget_) arena_.reserve(budget_);  // address space; pages come as written
  // Slots for twice the entries: grown before the table is half full.
  if (2 * (entries_ + 1) > slots_.size()) {
    std::vector<Slot> old(std::max<size_t>(64, 2 * slots_.size()));
    old.swap(slots_);
    const size_t mask = slots_.size() - 1;
    for (const Slot& s : old) {
      if (s.hash == 0) continue;
      size_t i = s.hash & mask;
      while (slots_[i].hash != 0) i = (i + 1) & mask;
      slots_[i] = s;
    }
  }
  const size_t mask = slots_.size() - 1;
  size_t i = h & mask;
  while (slots_[i].hash != 0) i = (i + 1) & mask;
  const size_t at = arena_.size();
  arena_.resize(at + size);
  copy_bytes(arena_.data() + at, text.data(), text.size());
  copy_bytes(arena_.data() + at + text.size(), ids, n_ids * sizeof(uint32_t));
  if (spans != nullptr) {
    // Within the text, which is shorter than the budget: 32 bits hold them.
    unsigned char* bounds = arena_.data() + at + text.size() + n_ids * sizeof(uint32_t);
    for (size_t k = 0; k < n_ids; ++k) {
      const uint32_t pair[2] = {static_cast<uint32_t>(spans[k].start), static_cast<uint32_t>(spans[k].end)};
      std::memcpy(bounds + k * sizeof pair, pair, sizeof pair);
    }
  }
  slots_[i] = Slot{h, key, static_cast<uint32_t>(at), static_cast<uint32_t>(text.size()),
                   static_cast<uint32_t>(n_ids), spans != nullptr};
  ++entries_;
}

}  // namespace velkorin

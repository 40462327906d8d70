// Hash maps of the vocabulary: whole pieces (VocabMap) and single characters
// of byte-fallback models (CharTokenMap).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace velkorin {

// Byte string -> lowest id having those bytes.
class VocabMap {
 public:
  void reserve(size_t n) { map_.reserve(n); }
  // Keeps an existing entry, so inserting ids in increasing order keeps the lowest.
  void insert(std::string_view bytes, uint32_t id) { map_.try_emplace(std::string(bytes), id); }
  std::optional<uint32_t> find(std::string_view bytes) const {
    auto it = map_.find(std::string(bytes));
    if (it == map_.end()) return std::nullopt;
    return it->second;
  }
  size_t size() const { return map_.size(); }

 private:
  std::unordered_map<std::string, uint32_t> map_;
};

// Code point -> id of the token that is exactly that character.
class CharTokenMap {
 public:
  void set(uint32_t code_point, uint32_t id) { map_[code_point] = id; }
  std::optional<uint32_t> find(uint32_t code_point) const {
    auto it = map_.find(code_point);
    if (it == map_.end()) return std::nullopt;
    return it->second;
  }
  bool empty() const { return map_.empty(); }
  size_t size() const { return map_.size(); }

 private:
  std::unordered_map<uint32_t, uint32_t> map_;
};

}  // namespace velkorin

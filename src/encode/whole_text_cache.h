// Ids of whole texts, and their spans, for the models whose whole text is
// one word (a normalizer-made metaspace text): a paragraph met again is
// answered at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "encode/seen_filter.h"
#include "pretok/pieces.h"

namespace velkorin {

// A 64-bit hash of text under seed, eight bytes a round; never 0.
uint64_t text_hash(uint64_t seed, std::string_view text);

// Kept per thread from text to text. An entry holds the text's bytes and its
// ids, and their byte spans in the text when the caller gave them, tagged
// with the caller's key (the prepared model's serial and what else decides
// the ids); a hit needs that key and the same bytes, compared in full, so it
// answers exactly what encoding the text again would. A text is kept from
// its second sight on: most texts of a corpus are met once, and keeping
// them all cost a first pass over short paragraphs a tenth of its time (the
// arena's pages, the copies). Entries take at most
// the budget in bytes; a text whose entry would take more than a sixteenth of
// it is not kept, and an entry that does not fit drops every entry, so that a
// thread that moves to other texts soon keeps those instead.
class WholeTextCache {
 public:
  static constexpr size_t DEFAULT_BUDGET = size_t{16} << 20;

  // Drops every entry; the budget holds from the next store on.
  void set_budget(size_t bytes);

  // Appends the ids kept for text under key to out; false when none are.
  bool find(uint64_t key, std::string_view text, std::vector<uint32_t>& out) const;
  // The same for an entry kept with spans, whose spans are appended to
  // spans, shifted by base; false when no such entry is kept.
  bool find(uint64_t key, std::string_view text, std::vector<uint32_t>& ids, std::vector<TokenSpan>& spans,
            size_t base) const;

  // Keeps the ids of text under key (a text not kept before), and the spans
  // of the ids in text when given (n_ids of them), when the same key and
  // text were stored before; the first time, only that they were.
  void store(uint64_t key, std::string_view text, const uint32_t* ids, size_t n_ids,
             const TokenSpan* spans = nullptr);

  size_t entries() const { return entries_; }
  size_t bytes_used() const { return arena_.size(); }

 private:
  struct Slot {
    uint64_t hash;  // of key and text; 0 = empty
    uint64_t key;
    uint32_t at;    // in arena_: the text's bytes, its ids, then their spans
    uint32_t len;
    uint32_t n_ids;
    uint32_t has_spans;  // each a start and an end, 32 bits each
  };
  const Slot* lookup(uint64_t key, std::string_view text) const;
  void append_ids(const Slot& s, std::vector<uint32_t>& out) const;
  void clear();

  size_t budget_ = DEFAULT_BUDGET;
  std::vector<Slot> slots_;  // open addressing, at most half full
  std::vector<unsigned char> arena_;
  size_t entries_ = 0;
  SeenFilter seen_;
};

}  // namespace velkorin

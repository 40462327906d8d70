// The ordinary encode pipeline: normalize, split, look up or merge each piece.
#pragma once

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bpe/merger.h"
#include "encode/split_regex.h"

namespace velkorin {

// Pieces this thread merged, kept from text to text: a word that is no
// single token recurs across the texts of a corpus, and is merged once. An
// entry is two cache lines holding the piece's bytes and ids inline (room
// for a run of some twenty CJK characters with their ids), tagged
// with the serial of the prepared model that gave them (EncodeTables::serial);
// a hit needs that model and the same bytes, so an entry answers exactly what
// merging the piece again would. Direct-mapped, written over on collision; a
// piece or result too long for a line is not kept.
struct MergedPieceCache {
  static constexpr size_t ENTRIES = 16384;  // 2 MiB, allocated on first use
  // Bytes of a line left for the piece and its ids together.
  static constexpr size_t PAYLOAD = 118;

  struct alignas(128) Entry {
    uint64_t model;  // 0 = empty
    uint8_t len;     // the piece's bytes, then its ids, packed in data
    uint8_t n_ids;
    char data[PAYLOAD];
  };
  static_assert(sizeof(Entry) == 128);

  static constexpr bool fits(size_t len, size_t n_ids) { return len + n_ids * sizeof(uint32_t) <= PAYLOAD; }

  // A power of two in size: ENTRIES once used, unless given another size
  // before; empty until then.
  std::vector<Entry> entries;
};

// Everything one encode needs besides the model; reusable between texts on
// one thread, and between models. Only the cache of merged pieces carries
// anything from one text to the next, and it changes no ids.
struct EncodeScratch {
  MergeScratch merge;
  std::vector<TokenSpan> pieces;
  std::vector<TokenSpan> pieces_scratch;
  std::string normalized;
  std::string metaspace;
  RegexScratchPtr regex;
  MergedPieceCache merged;
};

// Appends the ids of text to scratch.merge.out_ids (cleared first). Never fails.
void encode_text(const TokenizerModel& model, std::string_view text, MergeMode mode,
                 bool prefix_allowed, EncodeScratch& scratch);

// Pieces of up to 16 bytes that encode to one id, keyed by their bytes. A flat
// table probed linearly, at most half full; a key is two words read from the
// piece (overlapping for short pieces) and its length, so a probe compares
// three integers and never touches a string.
class ShortPieceMap {
 public:
  static constexpr size_t MAX_LEN = 16;

  // The first and last bytes of a piece, overlapping, and its length: together
  // they fix the piece.
  struct Key {
    uint64_t a, b;
    uint32_t len;
  };
  static Key key_of(const char* p, size_t n) {
    if (n > 8) return {load(p, 8), load(p + n - 8, 8), static_cast<uint32_t>(n)};
    if (n >= 4) return {load(p, 4) | (load(p + n - 4, 4) << 32), 0, static_cast<uint32_t>(n)};
    if (n >= 2) return {load(p, 2) | (load(p + n - 2, 2) << 16), 0, static_cast<uint32_t>(n)};
    return {static_cast<unsigned char>(p[0]), 0, 1};
  }
  static uint64_t hash_of(const Key& k) {
    return fmix64(k.a * 0x9E3779B97F4A7C15ull ^ (k.b + k.len) * 0xC2B2AE3D27D4EB4Full);
  }

  // Entries in increasing id order; a repeated key keeps its first id.
  void build(const std::vector<std::pair<std::string_view, uint32_t>>& entries);

  // Pieces of up to 8 bytes, most of them, live in a table of 16-byte slots
  // (four to a cache line); the table is read for nearly every piece, and
  // its size decides how much of it stays in cache.
  std::optional<uint32_t> find(const Key& k, uint64_t hash) const {
    if (k.len <= 8) {
      if (short_.empty()) return std::nullopt;
      for (size_t i = hash & short_mask_;; i = (i + 1) & short_mask_) {
        const ShortSlot& s = short_[i];
        if (s.len == k.len && s.a == k.a) return s.id;
        if (s.len == 0) return std::nullopt;
      }
    }
    if (long_.empty()) return std::nullopt;
    for (size_t i = hash & long_mask_;; i = (i + 1) & long_mask_) {
      const LongSlot& s = long_[i];
      if (s.len == k.len && s.a == k.a && s.b == k.b) return s.id;
      if (s.len == 0) return std::nullopt;
    }
  }
  // len in 1 .. MAX_LEN.
  std::optional<uint32_t> find(const char* p, size_t len) const {
    const Key k = key_of(p, len);
    return find(k, hash_of(k));
  }
  size_t size() const { return size_; }

 private:
  struct ShortSlot {
    uint64_t a;
    uint32_t id;
    uint32_t len;  // 0 = empty
  };
  struct LongSlot {
    uint64_t a, b;
    uint32_t id;
    uint32_t len;  // 0 = empty
  };
  static uint64_t load(const char* p, size_t n) {
    uint64_t v = 0;
    std::memcpy(&v, p, n);
    return v;
  }
  std::vector<ShortSlot> short_;
  std::vector<LongSlot> long_;
  size_t short_mask_ = 0;
  size_t long_mask_ = 0;
  size_t size_ = 0;
};

// The encoder's tables derived from a complete model (TokenizerModel::encode_tables).
struct EncodeTables {
  // Unique to one preparation of one model in this process, never 0: what
  // ties an entry of a MergedPieceCache to its model.
  uint64_t serial = 0;
  // Metaspace models: the marker-spelled texts of every merge whose left
  // token ends in something other than the marker and whose right token
  // starts with it, the merges that can join two pieces cut at a marker.
  std::vector<std::pair<std::string, std::string>> metaspace_joins;
  // With a whole-piece vocabulary: its entries of up to 16 bytes. Otherwise:
  // the tokens of up to 16 bytes whose own text encodes to exactly that token,
  // so that a piece equal to one is answered without merging.
  ShortPieceMap short_pieces;
};

// Derives EncodeTables; called once on a complete model (merges, decode table
// and splitter final). A model that was never prepared still encodes exactly:
// its normalizer-made metaspace texts are then merged whole instead of piece
// by piece, and every piece is merged.
void prepare_for_encoding(TokenizerModel& model);

}  // namespace velkorin

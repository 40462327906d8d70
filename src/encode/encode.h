// The ordinary encode pipeline: normalize, split, look up or merge each piece.
#pragma once

#include <array>
#include <bit>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bpe/huge_pages.h"
#include "bpe/key_filter.h"
#include "bpe/merger.h"
#include "encode/seen_filter.h"
#include "encode/split_regex.h"
#include "encode/whole_text_cache.h"

namespace velkorin {

// Pieces this thread merged, kept from text to text: a word that is no
// single token recurs across the texts of a corpus, and is merged once. An
// entry holds the piece's bytes and ids inline, tagged with the serial of the
// prepared model that gave them (EncodeTables::serial); a hit needs that model
// and the same bytes, so an entry answers exactly what merging the piece again
// would. A piece is kept from its second sight on: most of the pieces of a
// corpus that are no single token are met once (more than half of the
// UDHR's words in most scripts), and each one kept costs its line, a share
// of the pages the table grows into (the system zeroes them, about a
// microsecond each here) and the lines it pushes back; a first pass over the
// UDHR's Cyrillic, Greek or Korean texts on the metaspace models went a
// fifth faster than keeping every piece at once, and Latin, Cyrillic and
// Indic texts on the byte-level ones 4 to 6%.
//
// Entries come in five line sizes, so that short words (most of them) take
// half a cache line (a first pass then backs half the pages it would with
// whole ones) and a long run of CJK, Thai or Indic characters still fits;
// the smallest size that holds an entry is its only place. Each size
// is a table of sets of four lines, the newer entries first; a new entry
// pushes out the oldest. With two lines a set, a table a third full drops
// some 6% of its entries to sets that overflow; with four, 1%. A piece or
// result too long for the largest line is not kept. Beside each table, a
// word a set of the tags of its entries (eight bits of their hashes): a
// lookup reads the line of a way only where the tag is the piece's, and
// that of a piece not kept mostly reads none (warm passes 2 to 9% faster
// than reading the header of every way in turn, on the byte-level models'
// Latin, Cyrillic, Indic and code).
//
// Each table starts small and doubles in place, once it has taken a quarter
// as many entries as it has lines: a thread that encodes a little touches
// little memory, and the first texts of a thread do not wait on the system
// handing out the pages of a table they barely use. The address space of
// every table at its largest is reserved at the first entry a thread keeps,
// a table is backed at its own first entry, and a growth backs only the new
// half; each set splits into itself and its twin there by one more bit of
// the hash.
class MergedPieceCache {
 public:
  static constexpr size_t SIZES = 5;
  static constexpr size_t LINE_BYTES[SIZES] = {32, 64, 128, 256, 1024};
  static constexpr size_t WAYS = 4;  // lines a set
  // Lines of each size at most, unless set otherwise: 8, 8, 8, 1 and 1 MiB,
  // so at most 26 MiB a thread, reached only by a thread that meets some
  // 100,000 words that are no single token (a few MB of text in languages
  // with many word forms): a cache smaller than the words that recur across
  // a corpus misses on nearly all of them. Words of Latin script mostly take
  // 32 bytes, those of scripts written with two or three bytes a letter 64.
  static constexpr size_t LINES[SIZES] = {262144, 131072, 65536, 4096, 1024};
  // Lines of each size at its first entry: 32, 32, 32, 16 and 16 KiB, each
  // backed at once (8 or 4 pages, some 1.5 us each here; four times that
  // was a quarter of the first pass over a short text).
  static constexpr size_t START_LINES[SIZES] = {1024, 512, 256, 64, 16};

  // The highest serial of a model whose pieces are kept (EncodeTables::serial):
  // the tables prepared after a billion others in one process take serial 0,
  // and their pieces are merged each time.
  static constexpr uint64_t MAX_MODEL = (uint64_t{1} << 30) - 1;
  // The 16 bits of a hash that name its set in a table of any size (the
  // low ones of them, as many as the table needs).
  static uint32_t place_of(uint64_t hash) { return hash >> 32 & 0xFFFF; }
  // An entry's first eight bytes, all zero in an empty line: the serial of
  // its model, its piece's length and the count of its ids (the piece's
  // bytes, then its ids, follow), and the 16 bits of its hash that place it
  // in a table of any size, by which a growth moves it.
  struct Header {
    uint64_t bits = 0;
    Header() = default;
    Header(uint64_t model, size_t len, size_t n_ids, uint64_t hash)
        : bits(model | uint64_t{len} << 30 | uint64_t{n_ids} << 40 | uint64_t{place_of(hash)} << 48) {}
    uint64_t model() const { return bits & MAX_MODEL; }
    size_t len() const { return bits >> 30 & 0x3FF; }
    size_t n_ids() const { return bits >> 40 & 0xFF; }
    uint32_t place() const { return static_cast<uint32_t>(bits >> 48); }
    // Whether the entry is of this model and a piece this long: a test of
    // one word, where the bytes are compared only after.
    bool holds(uint64_t model, size_t len) const {
      return (bits & ((uint64_t{1} << 40) - 1)) == (model | uint64_t{len} << 30);
    }
  };
  static constexpr size_t HEADER = sizeof(Header);
  static_assert(HEADER == 8);
  static constexpr size_t MAX_PAYLOAD = LINE_BYTES[SIZES - 1] - HEADER;
  static_assert(MAX_PAYLOAD < 0x400 && MAX_PAYLOAD / sizeof(uint32_t) <= 0xFF, "len and n_ids fit the header");
  static_assert(LINES[0] / WAYS <= 0x10000, "16 bits of the hash name every set");

  static constexpr size_t payload(size_t len, size_t n_ids) { return len + n_ids * sizeof(uint32_t); }
  static constexpr bool fits(size_t len, size_t n_ids) { return payload(len, n_ids) <= MAX_PAYLOAD; }

  // Lines of every size, from the next use on and without growing: at least
  // WAYS, rounded up to a power of two. Drops every entry.
  void set_lines(size_t lines);

  // Appends the ids kept for the piece under model to out; false when none are.
  // hash is the piece's, as the encoder computes it.
  bool find(uint64_t model, const char* data, size_t len, uint64_t hash, std::vector<uint32_t>& out) {
    // An entry lives in the smallest size that holds it, and a piece has at
    // most one id per byte: only the sizes between those two bounds are read.
    for (size_t c = 0; c < SIZES; ++c) {
      if (HEADER + len > LINE_BYTES[c]) continue;
      if (c > 0 && HEADER + payload(len, len) <= LINE_BYTES[c - 1]) break;
      if (tables_[c] == nullptr) continue;  // no entry of this size yet
      const size_t s = set_index(c, place_of(hash));
      const unsigned char* set = set_lines(c, s);
      // Only the lines whose tag is the piece's are read.
      for (uint32_t ways = ways_tagged(tags_[c][s], tag_of(hash)); ways != 0; ways &= ways - 1) {
        const unsigned char* line = set + (std::countr_zero(ways) / 8) * LINE_BYTES[c];
        Header h;
        std::memcpy(&h, line, HEADER);
        if (h.holds(model, len) && std::memcmp(line + HEADER, data, len) == 0) {
          size_t n_ids = h.n_ids();
          // Known to be small, the copy below would be made a string
          // instruction, whose start costs more than a call of memcpy.
          asm("" : "+r"(n_ids));
          const size_t at = out.size();
          out.resize(at + n_ids);
          std::memcpy(out.data() + at, line + HEADER + len, n_ids * sizeof(uint32_t));
          return true;
        }
      }
    }
    return false;
  }

  // Requests the lines find reads first for a piece of len bytes: the tags
  // of each set it looks in, and the set's first line, of the sizes that
  // hold entries. Always inlined: a function that only prefetches counts as
  // free of effects, and its calls would be dropped.
  [[gnu::always_inline]] void prefetch(size_t len, uint64_t hash) const {
    for (size_t c = 0; c < SIZES; ++c) {
      if (HEADER + len > LINE_BYTES[c]) continue;
      if (c > 0 && HEADER + payload(len, len) <= LINE_BYTES[c - 1]) break;
      if (tables_[c] == nullptr) continue;
      const size_t s = set_index(c, place_of(hash));
      __builtin_prefetch(tags_[c].data() + s);
      __builtin_prefetch(set_lines(c, s));
    }
  }

  // Keeps the ids of a piece (fits(len, n_ids) holds) under model, from its
  // second sight on.
  void store(uint64_t model, const char* data, size_t len, uint64_t hash, const uint32_t* ids, size_t n_ids) {
    if (!seen_.seen_before(hash)) return;
    if (held_.empty() || held_.back().model != model) adopt(model);
    if (!ready()) allocate();
    size_t c = 0;
    while (HEADER + payload(len, n_ids) > LINE_BYTES[c]) ++c;
    if (tables_[c] == nullptr) back(c);
    const Header h(model, len, n_ids, hash);
    unsigned char* line = place(c, h, tag_of(hash));
    std::memcpy(line + HEADER, data, len);
    std::memcpy(line + HEADER + len, ids, n_ids * sizeof(uint32_t));
    ++held_.back().stored;
    if (4 * ++stored_[c] >= lines_[c] && lines_[c] < max_lines_[c]) grow(c);
  }

  // Every kept entry: f(model, piece bytes, ids).
  template <class F>
  void for_each_entry(F f) const {
    for (size_t c = 0; c < SIZES; ++c) {
      if (!tables_[c]) continue;
      for (size_t i = 0; i < lines_[c]; ++i) {
        const unsigned char* line = tables_[c] + i * LINE_BYTES[c];
        Header h;
        std::memcpy(&h, line, HEADER);
        if (h.bits == 0) continue;
        std::vector<uint32_t> ids(h.n_ids());
        std::memcpy(ids.data(), line + HEADER + h.len(), ids.size() * sizeof(uint32_t));
        f(h.model(), std::string_view(reinterpret_cast<const char*>(line + HEADER), h.len()), ids);
      }
    }
  }

  size_t lines(size_t size_index) const { return lines_[size_index]; }

 private:
  struct Release {
    Release() : bytes(0) {}
    explicit Release(size_t b) : bytes(b) {}
    size_t bytes;
    void operator()(unsigned char* p) const { release_reserved_block(p, bytes); }
  };
  bool ready() const { return static_cast<bool>(block_); }
  // Reserves the block of every table at its largest; none is backed yet.
  void allocate();
  // Backs table c at its first size, for its first entry.
  void back(size_t c);
  // Drops every entry and the tables' pages; they start again at their first sizes.
  void drop_tables();
  void grow(size_t c);
  // Makes model the one whose entries are stored now. A model met here for
  // the first time when most of the entries the tables took (three in four)
  // are of models that are gone (their Tokenizer objects freed) finds the
  // tables dropped, to start small again: its entries then lie close
  // together instead of spread over tables grown for others, and their
  // pages go back to the system.
  void adopt(uint64_t model);
  // The short-piece table indexes by the low bits of a hash; the cache takes high ones.
  size_t set_index(size_t c, uint32_t place) const { return place & (lines_[c] / WAYS - 1); }
  // The first line of set s of table c.
  unsigned char* set_lines(size_t c, size_t s) const { return tables_[c] + s * WAYS * LINE_BYTES[c]; }
  // A set's tags: byte w is the tag of way w's entry, 0 for an empty line.
  // A tag is eight more bits of the piece's hash (never 0), so that a lookup
  // reads the line of a way only when its tag is the piece's (and that of
  // one in 255 of the others), and a piece not kept mostly reads none: at a
  // byte a line, the tags stay in the core's cache where the lines do not.
  static uint32_t tag_of(uint64_t hash) {
    const uint32_t t = static_cast<uint32_t>(hash >> 56);
    return t != 0 ? t : 1;
  }
  // A bit set in byte w for each way w whose tag is tag (the lowest bit of
  // the byte), none elsewhere.
  static uint32_t ways_tagged(uint32_t tags, uint32_t tag) {
    const uint32_t x = tags ^ (tag * 0x01010101u);
    // 0x80 in each zero byte of x, exactly: no carry crosses a byte.
    return (~(((x & 0x7F7F7F7Fu) + 0x7F7F7F7Fu) | x) & 0x80808080u) >> 7;
  }
  // The first line of the entry's set, with h written and its payload to
  // follow, tagged tag; the lines there move one place back (only the bytes
  // they use), with their tags, and the last is dropped.
  unsigned char* place(size_t c, const Header& h, uint32_t tag) {
    const size_t s = set_index(c, h.place());
    unsigned char* set = set_lines(c, s);
    for (size_t way = WAYS - 1; way > 0; --way) {
      const unsigned char* from = set + (way - 1) * LINE_BYTES[c];
      Header older;
      std::memcpy(&older, from, HEADER);
      std::memcpy(set + way * LINE_BYTES[c], from, older.bits == 0 ? HEADER : HEADER + payload(older.len(), older.n_ids()));
    }
    std::memcpy(set, &h, HEADER);
    tags_[c][s] = tags_[c][s] << 8 | tag;
    return set;
  }

  size_t first_lines_[SIZES] = {START_LINES[0], START_LINES[1], START_LINES[2], START_LINES[3], START_LINES[4]};
  size_t lines_[SIZES] = {START_LINES[0], START_LINES[1], START_LINES[2], START_LINES[3], START_LINES[4]};
  size_t max_lines_[SIZES] = {LINES[0], LINES[1], LINES[2], LINES[3], LINES[4]};
  size_t stored_[SIZES] = {};  // entries written since the table was made
  // The address space of every table at its largest, in one block reserved at
  // first use (one call to the system instead of one a size, a third of a
  // thread's first text on a short corpus); each table's first lines are
  // backed at its first entry, so that a size no piece needs costs nothing.
  std::unique_ptr<unsigned char, Release> block_;
  size_t offsets_[SIZES] = {};         // of each table in block_
  unsigned char* tables_[SIZES] = {};  // null until backed
  std::vector<uint32_t> tags_[SIZES];  // a word a set of each backed table
  SeenFilter seen_;
  // The models whose entries the tables may hold, with the entries each
  // stored; the last is the model of the last store.
  struct Held {
    uint64_t model;
    size_t stored;
  };
  std::vector<Held> held_;
};

// Everything one encode needs besides the model; reusable between texts on
// one thread, and between models. Only the caches of merged pieces and of
// whole texts carry anything from one text to the next, and they change no ids.
struct EncodeScratch {
  MergeScratch merge;
  std::vector<TokenSpan> pieces;
  std::string normalized;
  std::string metaspace;
  RegexScratchPtr regex;
  MergedPieceCache merged;
  WholeTextCache whole_texts;
};

// The key under which an EncodeScratch's whole-text cache keeps the ids of
// text for model under prefix_allowed (with their spans, when with_spans),
// for the models whose whole text is one word; 0 for the others, whose texts
// are not kept.
uint64_t whole_text_key(const TokenizerModel& model, bool prefix_allowed, bool with_spans);

// Appends the ids of text to scratch.merge.out_ids (cleared first). Never fails.
void encode_text(const TokenizerModel& model, std::string_view text, MergeMode mode,
                 bool prefix_allowed, EncodeScratch& scratch);

// A long text in chunks, on many threads, by one of two rules.
//
// AtPieceBoundaries: for the models whose pieces come from the hand-written
// splitters alone, the pieces after a piece boundary do not depend on the
// text before it, so chunks that start at piece boundaries encode
// independently. Where the pieces lie is only known by splitting, so
// chunk_cuts guesses: each worker encodes from its cut (encode_chunk) and
// ends on a piece boundary at or past the next; every chunk began at a true
// boundary exactly when each ended on the next cut (the first starts at 0),
// and the chunks' ids then are the text's.
//
// AfterLineBreaks: for the models whose whole text is one word, with
// nothing to normalize but the markers, and whose line breaks stand alone
// (EncodeTables::line_breaks_stand_alone): no merge crosses a line break,
// so the text cut after line breaks is encoded chunk by chunk with
// encode_text, the first chunk as the text would be and the others without
// the prefix a text's start takes.
enum class ChunkRule : uint8_t { None, AtPieceBoundaries, AfterLineBreaks };
ChunkRule chunk_rule(const TokenizerModel& model);
// Cuts 0 = c0 < c1 < ... < ck = t.size(), about t.size() / chunks apart;
// fewer where the text offers no place to cut. AtPieceBoundaries: of the
// text to split (after normalize_for_model), after a line break and before
// an ASCII letter; AfterLineBreaks: of the caller's text, after a line break.
std::vector<size_t> chunk_cuts(std::string_view t, size_t chunks, ChunkRule rule);
// AtPieceBoundaries: the ids of the pieces of t from `from`, a piece
// boundary, up to the first piece end at or past `to`, in
// scratch.merge.out_ids (cleared first); returns that end.
size_t encode_chunk(const TokenizerModel& model, std::string_view t, size_t from, size_t to, EncodeScratch& scratch);

// Pieces of up to 16 bytes that encode to one id, keyed by their bytes. A flat
// table probed linearly, at most half full; a key is two words read from the
// piece (overlapping for short pieces) and its length, so a probe compares
// three integers and never touches a string.
//
// In front of it, a filter of the keys held (a quarter of a MiB for the
// 200,000 tokens of o200k), read instead of the slots, which are megabytes
// and mostly out of a core's cache: the words of most scripts but English are
// no single token, and are answered by the cache of merged pieces after a
// lookup here that finds nothing.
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
  [[gnu::always_inline]] std::optional<uint32_t> find(const Key& k, uint64_t hash) const {
    if (!filter_.may_hold(hash)) return std::nullopt;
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
  // The slot where find(k, hash) starts; null when it reads none.
  const void* first_slot(const Key& k, uint64_t hash) const {
    if (!filter_.may_hold(hash)) return nullptr;
    if (k.len <= 8) return short_.empty() ? nullptr : &short_[hash & short_mask_];
    return long_.empty() ? nullptr : &long_[hash & long_mask_];
  }
  // len in 1 .. MAX_LEN.
  std::optional<uint32_t> find(const char* p, size_t len) const {
    const Key k = key_of(p, len);
    return find(k, hash_of(k));
  }
  size_t size() const { return size_; }
  // f(bytes) for the storage of each of its tables: its slots and its filter.
  template <class F>
  void for_each_table(F f) const {
    f(std::as_bytes(std::span(short_)));
    f(std::as_bytes(std::span(long_)));
    f(std::as_bytes(filter_.words()));
  }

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
  KeyFilter filter_;
  HugePageVector<ShortSlot> short_;
  HugePageVector<LongSlot> long_;
  size_t short_mask_ = 0;
  size_t long_mask_ = 0;
  size_t size_ = 0;
};

// A set of byte values.
struct ByteSet {
  std::array<uint64_t, 4> words = {};
  bool has(unsigned char b) const { return (words[b >> 6] >> (b & 63)) & 1; }
  void add(unsigned char b) { words[b >> 6] |= uint64_t{1} << (b & 63); }
  bool empty() const { return (words[0] | words[1] | words[2] | words[3]) == 0; }
};

// How one character of two or three bytes, or a space and a character at
// the start of a piece, enters merging (CharTokens::starts): as one or two
// tokens, or as its bytes where a neighbour could take one of them first,
// which it can only do where the byte next to it on that side is one of the
// set left or right (indexes into CharTokens::sets, 0 for none).
struct CharStart {
  static constexpr uint32_t NONE = 0xFFFFF;  // ids are below it where the table is built
  static constexpr uint32_t CHARS = 0x10000;  // the code points with an entry
  static constexpr uint32_t SETS = 1u << 12;  // sets an index can name
  uint64_t first : 20 = NONE;   // NONE: as its bytes wherever it stands
  uint64_t second : 20 = NONE;  // NONE: as one token
  uint64_t left : 12 = 0;
  uint64_t right : 12 = 0;
};
static_assert(sizeof(CharStart) == 8);

// EncodeTables::char_tokens: starts[cp] for a character of two or three
// bytes anywhere in a piece, starts[CHARS + cp] for a space and a character
// of one to three bytes at the start of a piece; sets[0] is empty. Empty
// when no entry qualifies.
struct CharTokens {
  std::vector<CharStart> starts;
  std::vector<ByteSet> sets;
  bool empty() const { return starts.empty(); }
};

// The encoder's tables derived from a complete model (TokenizerModel::encode_tables).
struct EncodeTables {
  // Takes the next serial, and enters it among the live ones that the caches
  // of merged pieces ask about; the destructor takes it out.
  EncodeTables();
  EncodeTables(const EncodeTables&) = delete;
  EncodeTables& operator=(const EncodeTables&) = delete;
  ~EncodeTables();

  // Unique to one preparation of one model in this process: what ties an
  // entry of a MergedPieceCache to its model. 0, no cache, past
  // MergedPieceCache::MAX_MODEL preparations.
  const uint64_t serial;
  // Metaspace models: the marker-spelled texts of every merge whose left
  // token ends in something other than the marker and whose right token
  // starts with it, the merges that can join two pieces cut at a marker.
  std::vector<std::pair<std::string, std::string>> metaspace_joins;
  // Models without byte fallback: per code point below U+10000, the tokens
  // that the bytes of that character (or a space and it, at the start of a
  // piece) merge into alone, taken as its initial tokens where no merge
  // across its edges can come before the last of its own merges, so that
  // merging from them gives the ids merging from its bytes gives.
  CharTokens char_tokens;
  // Byte-fallback models with a metaspace marker: per character, the token
  // that the marker's token and that character's merge into at the start of
  // a piece, where nothing can come between them first (marker_units in
  // encode.cpp tells when); a piece starting with the two enters merging with
  // it in their place.
  CharTokenMap marker_units;
  // With a whole-piece vocabulary: its entries of up to 16 bytes. Otherwise:
  // the tokens of up to 16 bytes whose own text encodes to exactly that token,
  // so that a piece equal to one is answered without merging.
  ShortPieceMap short_pieces;
  // The id of a piece of one byte, in every mode: the vocabulary's entry for
  // it where a whole-piece vocabulary has one, else the byte's token; -1
  // where there is neither (the byte is dropped).
  std::array<int32_t, 256> one_byte_pieces{};
  // No token of two bytes or more holds a line break: no merge ever takes
  // one, so on a model whose whole text is one word the ids of the lines
  // are merged apart (chunk_rule).
  bool line_breaks_stand_alone = false;
  // Per id, the length of its text, up to LONG_TOKEN (which says: that long
  // or longer). A byte an id, where the decode table takes eight and spreads
  // them over a vocabulary's megabytes: walking the tokens of a text reads it.
  static constexpr uint8_t LONG_TOKEN = 255;
  std::vector<uint8_t> token_lengths;
};

// Derives EncodeTables; called once on a complete model (merges, decode table
// and splitter final). A model that was never prepared still encodes exactly:
// its normalizer-made metaspace texts are then merged whole instead of piece
// by piece, and every piece is merged.
void prepare_for_encoding(TokenizerModel& model);

// Reads the tables that the pieces of a text look up, so that a process's
// first texts find them in the processor's caches instead of in memory:
// loading wrote most of them long before it ended, and what it did since
// pushed them out, while every word of a first pass over new text looks them
// up. The last step of making a tokenizer, after everything else it writes.
// Reading them costs gpt4o's load about a millisecond of 110 and gemma3's
// some ten of 200; a fresh process's first pass over the UDHR's texts of a
// script went 3 to 19% faster (gpt4o Latin 3%, Greek 8%, Cyrillic 12%;
// llama3 Korean 19%; gemma3 Cyrillic 6%, Korean 12%), and 5 to 16% more
// when the reading followed the forming of the Python ints of the ids
// instead of coming before it (gemma3 Japanese 5%, Thai 6%; gpt4o English
// prose 8%; deepseek_v3 Japanese 12%).
void bring_into_cache(const TokenizerModel& model);

}  // namespace velkorin

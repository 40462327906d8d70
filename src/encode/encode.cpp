#include "encode/encode.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <span>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <unordered_set>

#include <pthread.h>

#ifdef __GLIBC__
#include <malloc.h>
#endif

#include "bpe/byte_fallback.h"
#include "cjk/cjk_segment.h"
#include "encode/normalize.h"
#include "encode/pretokenize.h"
#include "pretok/splitters.h"
#include "unicode/utf8_chars.h"

namespace velkorin {
namespace {

constexpr std::string_view MARKER = METASPACE_MARKER;
constexpr size_t MARKER_LEN = MARKER.size();

// The code point of the character of two or three bytes at i (its lead byte
// is checked by the caller) and its width, or width 0: the piece is valid
// UTF-8, but a cut inside a character must not read past it, so the
// continuation bytes are checked.
inline uint32_t char_at(const unsigned char* bytes, size_t i, size_t len, size_t& w) {
  const unsigned b = bytes[i];
  w = 0;
  if (b < 0xE0) {
    if (i + 1 < len && (bytes[i + 1] & 0xC0) == 0x80) return w = 2, ((b & 0x1Fu) << 6) | (bytes[i + 1] & 0x3Fu);
  } else if (i + 2 < len && (bytes[i + 1] & 0xC0) == 0x80 && (bytes[i + 2] & 0xC0) == 0x80) {
    return w = 3, ((b & 0x0Fu) << 12) | ((bytes[i + 1] & 0x3Fu) << 6) | (bytes[i + 2] & 0x3Fu);
  }
  return 0;
}

// Places the tokens of c, the entry of the units bytes[i .. end), if the
// bytes beside them allow it; returns whether it did.
inline bool place_unit(const CharStart& c, const ByteSet* sets, const unsigned char* bytes, size_t i, size_t end,
                       size_t len, uint32_t* out, size_t& n) {
  if (c.first == CharStart::NONE || (c.left != 0 && i > 0 && sets[c.left].has(bytes[i - 1])) ||
      (c.right != 0 && end < len && sets[c.right].has(bytes[end])))
    return false;
  out[n++] = c.first;
  out[n] = c.second;  // room: never more tokens than bytes
  n += c.second != CharStart::NONE;
  return true;
}

// Initial tokens of a piece of a model without byte fallback, into
// ms.piece_ids: one per byte, bytes without a token skipped, except that a
// character of two or three bytes with an entry in chars
// (EncodeTables::char_tokens, or null) enters as its one or two tokens, and
// so does a space at the start of the piece with the character after it.
// Starting from whole characters gives the same ids with a third of the
// tokens for most scripts, and leaves the characters a vocabulary splits
// (rare ideographs, Hangul) no merges of their own.
inline void initial_tokens(const TokenizerModel& model, const CharTokens* chars, const char* data, size_t len,
                           MergeScratch& ms) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(data);
  const int32_t* table = model.byte_token_table.data();
  // Written through a raw pointer: the vector only grows to the largest piece.
  std::vector<uint32_t>& ids = ms.piece_ids;
  if (ids.size() < len) ids.resize(len);
  uint32_t* out = ids.data();
  size_t n = 0;
  size_t i = 0;
  const CharStart* starts = chars != nullptr ? chars->starts.data() : nullptr;
  const ByteSet* sets = chars != nullptr ? chars->sets.data() : nullptr;
  if (starts != nullptr && len > 2 && bytes[0] == ' ' && (bytes[1] < 0x80 || (bytes[1] >= 0xC0 && bytes[1] < 0xF0))) {
    size_t w = 1;
    const uint32_t cp = bytes[1] < 0x80 ? bytes[1] : char_at(bytes, 1, len, w);
    if (w != 0 && place_unit(starts[CharStart::CHARS + cp], sets, bytes, 0, 1 + w, len, out, n)) i = 1 + w;
  }
  while (i < len) {
    const unsigned b = bytes[i];
    if (starts != nullptr && b >= 0xC0 && b < 0xF0) {
      size_t w;
      const uint32_t cp = char_at(bytes, i, len, w);
      if (w != 0 && place_unit(starts[cp], sets, bytes, i, i + w, len, out, n)) {
        i += w;
        continue;
      }
    }
    const int32_t t = table[b];
    out[n] = static_cast<uint32_t>(t);
    n += t >= 0;
    ++i;
  }
  ids.resize(n);
}

// The ids of a piece of a model without byte fallback: its initial tokens
// merged.
inline void merge_bytes(const TokenizerModel& model, const CharTokens* chars, const char* data, size_t len,
                        MergeMode mode, MergeScratch& ms) {
  if (len == 1) {
    // A one-byte piece is its own token under every merger; most
    // punctuation and single spaces take this road.
    const int32_t t = model.byte_token_table[static_cast<unsigned char>(data[0])];
    if (t >= 0) ms.out_ids.push_back(static_cast<uint32_t>(t));
    return;
  }
  initial_tokens(model, chars, data, len, ms);
  merge_piece(model, ms, mode);
}

// What answers a piece before merging. The short-piece table answers in
// every mode for a whole-piece vocabulary (it holds the vocabulary's own
// answers) but only under Auto otherwise, and so does the cache of merged
// pieces: the forced modes exist to run their merger on every piece.
struct Shortcuts {
  // Not a shortcut but the start of every merge, in every mode: the
  // characters that enter merging as one token (EncodeTables::char_tokens).
  const CharTokens* chars = nullptr;
  // Also in every mode: what a piece of one byte gives (EncodeTables::one_byte_pieces),
  // and the tokens a piece of a byte-fallback model may start with (EncodeTables::marker_units).
  const int32_t* one_byte = nullptr;
  const CharTokenMap* marker_units = nullptr;
  const ShortPieceMap* shorts = nullptr;
  MergedPieceCache* cache = nullptr;
  uint64_t serial = 0;  // the model's, as its cache entries carry it
};

Shortcuts shortcuts_for(const TokenizerModel& model, const EncodeTables* tables, MergeMode mode,
                        MergedPieceCache& cache) {
  Shortcuts sc;
  if (tables == nullptr) return sc;
  if (!tables->char_tokens.empty()) sc.chars = &tables->char_tokens;
  sc.one_byte = tables->one_byte_pieces.data();
  if (!tables->marker_units.empty()) sc.marker_units = &tables->marker_units;
  if (tables->short_pieces.size() != 0 && (mode == MergeMode::Auto || model.vocab_map))
    sc.shorts = &tables->short_pieces;
  if (mode == MergeMode::Auto && tables->serial != 0) {
    sc.cache = &cache;
    sc.serial = tables->serial;
  }
  return sc;
}

// A hash of a piece longer than the short-piece keys: eight bytes a round,
// the last word read overlapping.
inline uint64_t hash_long_piece(const char* p, size_t n) {
  uint64_t h = n * 0x9E3779B97F4A7C15ull;
  size_t i = 0;
  for (; i + 8 < n; i += 8) {
    uint64_t w;
    std::memcpy(&w, p + i, 8);
    h = (h ^ w) * 0xFF51AFD7ED558CCDull;
    h ^= h >> 32;
  }
  uint64_t w;
  std::memcpy(&w, p + n - 8, 8);
  return fmix64(h ^ w);
}

// What asking the short-piece table and the cache about a piece found: its
// ids, appended to ms.out_ids (answered), or the hash that what merging
// gives is kept under.
struct Asked {
  bool answered;
  uint64_t hash;
};

// Asks the short-piece table, then the cache, about a piece. With a cache,
// len is in 1 .. MergedPieceCache::MAX_PAYLOAD; without, in 1 .. ShortPieceMap::MAX_LEN.
[[gnu::always_inline]] inline Asked ask_piece(const Shortcuts& sc, const char* data, size_t len, MergeScratch& ms) {
  uint64_t h;
  if (len <= ShortPieceMap::MAX_LEN) {
    const ShortPieceMap::Key k = ShortPieceMap::key_of(data, len);
    h = ShortPieceMap::hash_of(k);
    if (sc.shorts != nullptr) {
      if (auto id = sc.shorts->find(k, h)) {
        ms.out_ids.push_back(*id);
        return {true, h};
      }
    }
    if (sc.cache == nullptr) return {false, h};
  } else {
    h = hash_long_piece(data, len);
  }
  return {sc.cache->find(sc.serial, data, len, h, ms.out_ids), h};
}

// Keeps in the cache, where there is one, the ids that merging a piece
// asked about appended from `before` on.
inline void keep_piece(const Shortcuts& sc, const char* data, size_t len, const Asked& asked, MergeScratch& ms,
                       size_t before) {
  if (sc.cache == nullptr) return;
  const size_t n = ms.out_ids.size() - before;
  if (MergedPieceCache::fits(len, n)) sc.cache->store(sc.serial, data, len, asked.hash, ms.out_ids.data() + before, n);
}

// Answers a piece (as ask_piece), or runs merge (which appends the piece's
// ids) and keeps what it gave. Returns whether it merged.
template <class Merge>
[[gnu::always_inline]] inline bool answer_piece(const Shortcuts& sc, const char* data, size_t len, MergeScratch& ms, const Merge& merge) {
  const Asked asked = ask_piece(sc, data, len, ms);
  if (asked.answered) return false;
  const size_t before = ms.out_ids.size();
  merge();
  keep_piece(sc, data, len, asked, ms, before);
  return true;
}

inline bool answerable(const Shortcuts& sc, size_t len, size_t min_len) {
  if (len < min_len) return false;
  if (sc.cache != nullptr) return len <= MergedPieceCache::MAX_PAYLOAD;
  return sc.shorts != nullptr && len <= ShortPieceMap::MAX_LEN;
}

// The ids of a piece of a model without byte fallback that no shortcut
// answered: its whole-vocabulary entry, or its bytes' initial tokens merged.
// Out of line: the hot loop over pieces that are answered then keeps its
// values in registers instead of laying them out for this call.
[[gnu::noinline]] void merge_new_piece(const TokenizerModel& model, const Shortcuts& sc, const char* data,
                                       size_t len, MergeMode mode, MergeScratch& ms) {
  // The short-piece table holds every entry of the vocabulary of its
  // lengths, and answering the piece asked it already.
  const bool asked = sc.shorts != nullptr && len >= 2 && len <= ShortPieceMap::MAX_LEN;
  if (model.vocab_map && !asked) {
    if (auto id = model.vocab_map->find(std::string_view(data, len))) {
      ms.out_ids.push_back(*id);
      return;
    }
  }
  merge_bytes(model, sc.chars, data, len, mode, ms);
}

// One piece of a model without byte fallback: a one-byte piece's token, an
// answer from the short-piece table or the cache, or merge_new_piece's ids,
// kept. Returns whether it was merged.
[[gnu::always_inline]] inline bool encode_piece(const TokenizerModel& model, const Shortcuts& sc, const char* data,
                                                size_t len, MergeMode mode, MergeScratch& ms) {
  if (len == 1 && sc.one_byte != nullptr) {
    // A tenth of the pieces of code and prose.
    const int32_t t = sc.one_byte[static_cast<unsigned char>(data[0])];
    if (t >= 0) ms.out_ids.push_back(static_cast<uint32_t>(t));
    return false;
  }
  auto merge = [&] { merge_new_piece(model, sc, data, len, mode, ms); };
  if (answerable(sc, len, 2)) return answer_piece(sc, data, len, ms, merge);
  merge();
  return true;
}

// Requests the table lines that answering a piece reads first. Each is
// most often a miss to memory; requested a few pieces ahead, the misses of
// those pieces overlap instead of following each other. Always inlined: the
// compiler counts a function that only prefetches as free of effects, and
// drops its calls.
[[gnu::always_inline]] inline void prefetch_piece(const Shortcuts& sc, const char* data, size_t len) {
  if (len < 2) return;
  uint64_t h;
  if (len <= ShortPieceMap::MAX_LEN) {
    const ShortPieceMap::Key k = ShortPieceMap::key_of(data, len);
    h = ShortPieceMap::hash_of(k);
    if (sc.shorts != nullptr) {
      if (const void* slot = sc.shorts->first_slot(k, h)) __builtin_prefetch(slot);
    }
  } else if (len <= MergedPieceCache::MAX_PAYLOAD) {
    h = hash_long_piece(data, len);
  } else {
    return;
  }
  if (sc.cache != nullptr) sc.cache->prefetch(len, h);
}

// The pieces of text, in order. Pieces of a splitter's text mostly recur and
// are answered from lines already in cache; hashing each a second time to
// request its lines ahead would cost a fifth of a warm pass. A piece that had
// to be merged, though, was met for the first time, and so most likely are
// those after it (a new text, or one whose pieces never recur, such as random
// characters): after such a piece, the table lines of the piece AHEAD on are
// requested, so that the misses of new pieces overlap instead of following
// each other.
inline void encode_pieces(const TokenizerModel& model, const Shortcuts& sc, std::string_view text,
                          std::span<const TokenSpan> pieces, MergeMode mode, MergeScratch& ms) {
  constexpr size_t AHEAD = 8;
  const char* d = text.data();
  const size_t n = pieces.size();
  bool merged = false;
  for (size_t i = 0; i < n; ++i) {
    if (merged && i + AHEAD < n) {
      const TokenSpan& ahead = pieces[i + AHEAD];
      prefetch_piece(sc, d + ahead.start, ahead.end - ahead.start);
    }
    const TokenSpan& p = pieces[i];
    merged = p.end > p.start && encode_piece(model, sc, d + p.start, p.end - p.start, mode, ms);
  }
}

inline void fallback_piece(const TokenizerModel& model, const Shortcuts& sc, std::string_view piece, MergeMode mode,
                           MergeScratch& ms) {
  auto merge = [&] { merge_with_byte_fallback(model, piece, ms, mode, sc.marker_units); };
  if (answerable(sc, piece.size(), 1))
    answer_piece(sc, piece.data(), piece.size(), ms, merge);
  else
    merge();
}

inline bool marker_at(const char* s, size_t len, size_t pos) {
  return pos + MARKER_LEN <= len && std::memcmp(s + pos, MARKER.data(), MARKER_LEN) == 0;
}

// The first marker at or after pos, or len. UTF-8 is self-synchronising, so
// E2 96 81 found at any byte offset is the marker character itself.
inline size_t next_marker(const char* s, size_t len, size_t pos) {
  while (pos < len) {
    const void* hit = std::memchr(s + pos, 0xE2, len - pos);
    if (hit == nullptr) return len;
    pos = static_cast<size_t>(static_cast<const char*>(hit) - s);
    if (marker_at(s, len, pos)) return pos;
    ++pos;
  }
  return len;
}

// Whether a merge could join the tokens on both sides of pos.
inline bool join_at(const std::vector<std::pair<std::string, std::string>>& joins, std::string_view m, size_t pos) {
  for (const auto& [left, right] : joins) {
    if (left.size() <= pos && m.substr(pos - left.size(), left.size()) == left &&
        m.substr(pos, right.size()) == right)
      return true;
  }
  return false;
}

// Past this many joins a join test per cut costs more than merging whole.
constexpr size_t MAX_JOINS = 32;

// Spaces become the marker and a marker may be prepended. What follows
// depends on where the marker came from:
//  - a Metaspace pre-tokenizer (PrependIfMissing) splits the text before
//    every marker, so «▁▁world» is two words, «▁» and «▁world»;
//  - a normalizer (ReplaceOnly, AlwaysPrepend) does not split at all: the
//    whole text is one word. Merging it piece by piece, each piece a run of
//    markers and the characters up to the next marker, gives the same ids
//    unless a merge joins a token that ends before a marker to one starting
//    with it (such as «>» + «▁</»); the cut is skipped wherever one could.
//    With a whole-piece vocabulary the whole text is looked up first.
void encode_metaspace_text(const TokenizerModel& model, const EncodeTables* tables, std::string_view text,
                           MergeMode mode, bool prefix_allowed, EncodeScratch& scratch) {
  std::string& m = scratch.metaspace;
  m.clear();
  const size_t spaces = static_cast<size_t>(std::count(text.begin(), text.end(), ' '));
  m.reserve(text.size() + spaces * (MARKER_LEN - 1) + 4);

  bool prepend = false;
  if (prefix_allowed) {
    if (model.metaspace_mode == MetaspaceMode::AlwaysPrepend) {
      prepend = true;
    } else if (model.metaspace_mode == MetaspaceMode::PrependIfMissing) {
      // The transformed text starts with a marker exactly when the text
      // starts with a space or with a marker of its own.
      prepend = !(text[0] == ' ' || marker_at(text.data(), text.size(), 0));
    }
  }
  if (prepend) m.append(MARKER);
  const char* s = text.data();
  const size_t len = text.size();
  size_t run = 0;
  while (const void* hit = std::memchr(s + run, ' ', len - run)) {
    const size_t i = static_cast<size_t>(static_cast<const char*>(hit) - s);
    m.append(s + run, i - run);
    m.append(MARKER);
    run = i + 1;
  }
  m.append(s + run, len - run);

  const char* d = m.data();
  const size_t n = m.size();
  MergeScratch& ms = scratch.merge;
  const bool each_marker = model.metaspace_mode == MetaspaceMode::PrependIfMissing && !model.metaspace_whole_text;
  bool lookup = true;
  if (!model.byte_fallback && model.vocab_map && !each_marker) {
    if (auto id = model.vocab_map->find(m)) {
      ms.out_ids.push_back(*id);
      return;
    }
    lookup = false;  // the word is the whole text; its pieces are only merged
  }
  Shortcuts sc;  // set below once the text is known to be cut
  const CharTokens* chars = tables != nullptr && !tables->char_tokens.empty() ? &tables->char_tokens : nullptr;
  auto piece = [&](size_t start, size_t end) {
    if (model.byte_fallback)
      fallback_piece(model, sc, std::string_view(d + start, end - start), mode, ms);
    else if (lookup)
      encode_piece(model, sc, d + start, end - start, mode, ms);
    else
      merge_bytes(model, chars, d + start, end - start, mode, ms);
  };

  if (each_marker) {
    if (lookup) sc = shortcuts_for(model, tables, mode, scratch.merged);
    size_t pos = 0;
    while (pos < n) {
      const size_t start = pos;
      if (marker_at(d, n, pos)) pos += MARKER_LEN;
      pos = next_marker(d, n, pos);
      piece(start, pos);
    }
    return;
  }
  if (tables == nullptr || tables->metaspace_joins.size() > MAX_JOINS) {
    piece(0, n);
    return;
  }
  if (lookup) sc = shortcuts_for(model, tables, mode, scratch.merged);
  const auto& joins = tables->metaspace_joins;
  // The end of the piece that starts at start.
  auto cut = [&](size_t start) {
    size_t pos = start;
    while (pos < n) {
      while (marker_at(d, n, pos)) pos += MARKER_LEN;
      pos = next_marker(d, n, pos);
      if (pos < n && !joins.empty() && join_at(joins, m, pos)) continue;
      break;
    }
    return pos;
  };
  // Each piece's lookups start while the piece before it is answered or merged.
  size_t start = 0;
  size_t end = cut(0);
  while (start < n) {
    const size_t next_end = end < n ? cut(end) : n;
    if (lookup && end < n) prefetch_piece(sc, d + end, next_end - end);
    piece(start, end);
    start = end;
    end = next_end;
  }
}

// A text that is one word whole is answered from the whole-text cache when
// it was met before (under Auto, as every cache).
void encode_metaspace(const TokenizerModel& model, const EncodeTables* tables, std::string_view text,
                      MergeMode mode, bool prefix_allowed, EncodeScratch& scratch) {
  if (text.empty()) return;
  const uint64_t key = mode == MergeMode::Auto ? whole_text_key(model, prefix_allowed, false) : 0;
  if (key == 0) {
    encode_metaspace_text(model, tables, text, mode, prefix_allowed, scratch);
    return;
  }
  std::vector<uint32_t>& out = scratch.merge.out_ids;
  if (scratch.whole_texts.find(key, text, out)) return;
  const size_t before = out.size();
  encode_metaspace_text(model, tables, text, mode, prefix_allowed, scratch);
  scratch.whole_texts.store(key, text, out.data() + before, out.size() - before);
}

// A token's text as it stands in the text handed to the merger: the decode
// tables of byte-fallback models spell the marker as a space.
std::string spelled(const TokenizerModel& model, uint32_t id) {
  std::string out;
  for (char c : model.token_bytes(id)) {
    if (model.byte_fallback && model.metaspace_mode != MetaspaceMode::Off && c == ' ')
      out.append(MARKER);
    else
      out.push_back(c);
  }
  return out;
}

bool valid_utf8(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  for (size_t i = 0; i < n;) {
    const unsigned b = p[i];
    size_t len;
    uint32_t c, min;
    if (b < 0x80) {
      ++i;
      continue;
    } else if ((b & 0xE0) == 0xC0) {
      len = 2, c = b & 0x1F, min = 0x80;
    } else if ((b & 0xF0) == 0xE0) {
      len = 3, c = b & 0x0F, min = 0x800;
    } else if ((b & 0xF8) == 0xF0) {
      len = 4, c = b & 0x07, min = 0x10000;
    } else {
      return false;
    }
    if (i + len > n) return false;
    for (size_t k = 1; k < len; ++k) {
      if ((p[i + k] & 0xC0) != 0x80) return false;
      c = (c << 6) | (p[i + k] & 0x3F);
    }
    if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

// The short pieces of a model without a whole-piece vocabulary: every token
// whose own text, encoded as one piece, gives back exactly that token. Most
// tokens do; the check keeps out the few whose text merges otherwise.
std::vector<std::pair<std::string, uint32_t>> self_encoding_tokens(const TokenizerModel& model) {
  const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(model.n_vocab, model.decode_table.entries.size()));
  std::vector<std::string> text(n);
  std::vector<uint8_t> keep(n, 0);
  auto check = [&](uint32_t lo, uint32_t hi) {
    MergeScratch ms;
    for (uint32_t id = lo; id < hi; ++id) {
      std::string t = spelled(model, id);
      if (t.empty() || t.size() > ShortPieceMap::MAX_LEN) continue;
      ms.out_ids.clear();
      if (model.byte_fallback) {
        if (!valid_utf8(t)) continue;
        merge_with_byte_fallback(model, t, ms, MergeMode::Auto);
      } else {
        if (t.size() < 2) continue;
        merge_bytes(model, nullptr, t.data(), t.size(), MergeMode::Auto, ms);
      }
      if (ms.out_ids.size() == 1 && ms.out_ids[0] == id) {
        keep[id] = 1;
        text[id] = std::move(t);
      }
    }
  };
  // A few hundred thousand short merges: spread over a few threads so that
  // loading stays quick.
  const unsigned workers = std::clamp(std::thread::hardware_concurrency(), 1u, 8u);
  if (workers == 1 || n < 4096) {
    check(0, n);
  } else {
    std::vector<std::thread> pool;
    const uint32_t step = (n + workers - 1) / workers;
    for (unsigned w = 0; w < workers; ++w) {
      const uint32_t lo = std::min(n, w * step), hi = std::min(n, lo + step);
      try {
        pool.emplace_back(check, lo, hi);
      } catch (const std::system_error&) {
        check(lo, hi);  // no thread to be had: this one does the share
      }
    }
    for (std::thread& t : pool) t.join();
  }
  std::vector<std::pair<std::string, uint32_t>> out;
  for (uint32_t id = 0; id < n; ++id)
    if (keep[id]) out.emplace_back(std::move(text[id]), id);
  return out;
}

// EncodeTables::marker_units. A piece of a byte-fallback model that starts
// with the metaspace marker has nothing left of it: the marker's token meets
// only the token of the character after it. The two merge before anything
// else touches either of them when their merge ranks below every merge whose
// left element is that character's token or the token they make, the only
// merges that could first join one of them to what follows; a merge whose
// left element is the marker's token needs it on the right of something.
// Merging from that token then gives the ids merging from the two gives.
CharTokenMap marker_units(const TokenizerModel& model) {
  CharTokenMap units;
  if (!model.byte_fallback || model.metaspace_mode == MetaspaceMode::Off) return units;
  const std::optional<uint32_t> marker = model.char_token_map.find(METASPACE_CHAR);
  if (!marker) return units;
  const auto first_left = [&](uint32_t id) { return id < model.first_left.size() ? model.first_left[id] : NO_RANK; };
  for (uint32_t r = first_left(*marker); r != NO_RANK; r = model.next_same_left[r]) {
    const Merge& m = model.merge_list[r];
    if (model.merge_table.lookup_pair(m.left, m.right).rank != r) continue;  // a repeat of a pair
    if (first_left(m.right) <= r || first_left(m.merged) <= r) continue;
    // The right element must be the token a character enters merging as.
    const std::string_view text = model.token_bytes(m.right);
    if (text.empty() || char_length(static_cast<unsigned char>(text[0])) != text.size()) continue;
    const uint32_t cp = code_point_at(text, 0, text.size());
    if (character_token(model, cp) == m.right) units.set(cp, m.merged);
  }
  return units;
}

// EncodeTables::char_tokens. A character's bytes merged alone, lowest rank
// first, pass through states whose first token can meet a token to its left
// and whose last token can meet one to its right, up to the state it ends in.
// When no merge that could join such an edge token to a neighbour ranks
// before the character's own last merge, the character reaches that end
// before anything crosses its edges, whatever its neighbours are, so it may
// as well enter merging there: as one token, or as the two a three-byte
// character keeps after one merge. (A merge across an edge is never one of
// the character's own: its right element would start with a continuation
// byte.) Such merges may exist on a side: each meets the character in one
// byte, as a left neighbour always ends in the byte right before the
// character and a right one starts with the byte right after it, so where
// that byte is none of those bytes (the side's set), none of them can apply.
// Byte-level tables join a space to a lead byte, or a continuation byte to
// the lead byte of the next character (a Cyrillic consonant after an "о"),
// and keep most characters out of the table without this. The same holds
// for a space and the character after it at the start of a piece, where
// nothing stands to their left: with a space in front of most words, a word
// of such a table's second alphabet (Greek, Cyrillic, Arabic, Hangul) then
// enters merging with one or two tokens fewer; so does a word of ASCII
// letters, whose first one most tables join to the space before anything
// else it meets.
CharTokens character_tokens(const TokenizerModel& model) {
  if (model.byte_fallback) return {};
  const uint64_t n_ids = model.n_vocab;
  if (n_ids > CharStart::NONE) return {};
  // The merges of each right element, rank-ordered: by_right[right_at[t] .. right_at[t + 1]).
  std::vector<uint32_t> right_at(n_ids + 1, 0), by_right(model.merge_list.size());
  for (const Merge& m : model.merge_list)
    if (m.right < n_ids) ++right_at[m.right + 1];
  for (uint64_t t = 0; t < n_ids; ++t) right_at[t + 1] += right_at[t];
  {
    std::vector<uint32_t> fill(right_at.begin(), right_at.end() - 1);
    for (uint32_t r = 0; r < model.merge_list.size(); ++r)
      if (model.merge_list[r].right < n_ids) by_right[fill[model.merge_list[r].right]++] = r;
  }
  // The first and last byte of every token, from the bytes' tokens through
  // the merges in rank order; -2 where unknown (a token made before its
  // elements, or by merges that disagree), which blocks like a second byte.
  struct Edges {
    int16_t front = -2, back = -2;
    bool made = false;
  };
  std::vector<Edges> edge_byte(n_ids);
  for (int b = 0; b < 256; ++b) {
    const int32_t t = model.byte_token_table[b];
    if (t >= 0 && static_cast<uint64_t>(t) < n_ids) edge_byte[t] = {static_cast<int16_t>(b), static_cast<int16_t>(b), true};
  }
  for (const Merge& m : model.merge_list) {
    if (m.left >= n_ids || m.right >= n_ids || m.merged >= n_ids) continue;
    Edges& e = edge_byte[m.merged];
    const int16_t front = edge_byte[m.left].front, back = edge_byte[m.right].back;
    e.front = !e.made || e.front == front ? front : -2;
    e.back = !e.made || e.back == back ? back : -2;
    e.made = true;
  }
  const bool every_byte = std::ranges::all_of(model.byte_token_table, [](int32_t t) { return t >= 0; });
  // The bytes in which the neighbours of the merges up to rank last meet
  // token t, added to meet; false where one of them is unknown.
  auto meet_left = [&](uint32_t t, uint32_t last, ByteSet& meet) {
    if (t >= n_ids) return true;
    for (uint32_t k = right_at[t]; k < right_at[t + 1] && by_right[k] <= last; ++k) {
      const int b = edge_byte[model.merge_list[by_right[k]].left].back;
      if (b < 0) return false;
      meet.add(static_cast<unsigned char>(b));
    }
    return true;
  };
  auto meet_right = [&](uint32_t t, uint32_t last, ByteSet& meet) {
    if (t >= model.first_left.size()) return true;
    for (uint32_t r = model.first_left[t]; r <= last && r != NO_RANK; r = model.next_same_left[r]) {
      const int b = edge_byte[model.merge_list[r].right].front;
      if (b < 0) return false;
      meet.add(static_cast<unsigned char>(b));
    }
    return true;
  };
  CharTokens out;
  out.sets.push_back({});
  std::map<std::array<uint64_t, 4>, uint32_t> set_index;
  // The index of set, 0 for the empty one; false when no index is left.
  auto index_of = [&](const ByteSet& set, uint32_t& index) {
    if (set.empty()) return index = 0, true;
    const auto [it, added] = set_index.try_emplace(set.words, static_cast<uint32_t>(out.sets.size()));
    if (added) {
      if (out.sets.size() == CharStart::SETS) {
        set_index.erase(it);
        return false;
      }
      out.sets.push_back(set);
    }
    index = it->second;
    return true;
  };

  // How the units b[0 .. n) (n <= 4 bytes) enter merging, or NONE in first:
  // merged alone, lowest rank first (the leftmost of equal ranks), their
  // tokens pass through states whose edge tokens may meet neighbours. At
  // the start of a piece nothing stands to their left.
  auto start_of = [&](const unsigned char* b, size_t n, bool at_piece_start) {
    CharStart c;
    uint32_t t[4];
    for (size_t k = 0; k < n; ++k) {
      const int32_t v = model.byte_token_table[b[k]];
      if (v < 0) return c;
      t[k] = static_cast<uint32_t>(v);
    }
    uint32_t last_rank = NO_RANK;  // none yet
    std::array<uint32_t, 4> firsts{}, lasts{};  // the edge tokens of the states passed through
    size_t states = 0;
    for (;;) {
      firsts[states] = t[0];
      lasts[states++] = t[n - 1];
      if (n == 1) break;
      size_t at = 0;
      MergeLookup best = model.merge_table.lookup_pair(t[0], t[1]);
      for (size_t k = 1; k + 1 < n; ++k) {
        const MergeLookup next = model.merge_table.lookup_pair(t[k], t[k + 1]);
        if (next.rank < best.rank) best = next, at = k;
      }
      if (best.rank == NO_RANK) break;
      last_rank = last_rank == NO_RANK ? best.rank : std::max(last_rank, best.rank);
      t[at] = best.merged;
      for (size_t k = at + 1; k + 1 < n; ++k) t[k] = t[k + 1];
      --n;
    }
    // Tokens that never merged are the bytes as they come.
    if (last_rank == NO_RANK || n > 2) return c;
    ByteSet left, right;
    for (size_t k = 0; k < states; ++k)
      if ((!at_piece_start && !meet_left(firsts[k], last_rank, left)) || !meet_right(lasts[k], last_rank, right))
        return c;
    // The bytes next to the units are their neighbours' edges only when
    // no byte is skipped for want of a token.
    if (!every_byte && (!left.empty() || !right.empty())) return c;
    uint32_t l, r;
    if (!index_of(left, l) || !index_of(right, r)) return c;
    c.first = t[0];
    if (n == 2) c.second = t[1];
    c.left = l;
    c.right = r;
    return c;
  };

  constexpr uint32_t CHARS = CharStart::CHARS;
  std::vector<CharStart>& starts = out.starts;
  starts.resize(2 * CHARS);
  bool any = false;
  std::string unit;
  for (uint32_t cp = 0; cp < CHARS; ++cp) {
    unit = " ";
    append_code_point(cp, unit);  // nothing for a surrogate
    if (unit.size() == 1) continue;
    const auto* b = reinterpret_cast<const unsigned char*>(unit.data());
    // A character of one byte is its own initial token; after a space at
    // the start of a piece, the two may still enter as one.
    if (cp >= 0x80) starts[cp] = start_of(b + 1, unit.size() - 1, false);
    starts[CHARS + cp] = start_of(b, unit.size(), true);
    any = any || starts[cp].first != CharStart::NONE || starts[CHARS + cp].first != CharStart::NONE;
  }
  if (!any) return {};
  return out;
}

// Serials of prepared models, counted over the whole process.
std::atomic<uint64_t> next_tables_serial{0};

// The serials of the tables that exist. Never destroyed: tables of models
// kept in static objects may go after the static objects of this file. Its
// lock is held across fork(), so that a child never gets it taken mid-change
// by a thread it does not have (the pools' workers look it up as they meet
// a model).
struct LiveSerials {
  std::mutex mutex;
  std::unordered_set<uint64_t> serials;
};
LiveSerials& live_serials() {
  static LiveSerials* live = [] {
    auto* made = new LiveSerials;
    pthread_atfork([] { live_serials().mutex.lock(); }, [] { live_serials().mutex.unlock(); },
                   [] { std::construct_at(&live_serials().mutex); });
    return made;
  }();
  return *live;
}

}  // namespace

EncodeTables::EncodeTables() : serial([] {
  const uint64_t s = next_tables_serial.fetch_add(1, std::memory_order_relaxed) + 1;
  return s <= MergedPieceCache::MAX_MODEL ? s : 0;
}()) {
  if (serial == 0) return;
  LiveSerials& live = live_serials();
  std::lock_guard<std::mutex> lock(live.mutex);
  live.serials.insert(serial);
}

EncodeTables::~EncodeTables() {
  LiveSerials& live = live_serials();
  std::lock_guard<std::mutex> lock(live.mutex);
  live.serials.erase(serial);
}

void MergedPieceCache::adopt(uint64_t model) {
  const auto it = std::find_if(held_.begin(), held_.end(), [&](const Held& h) { return h.model == model; });
  if (it != held_.end()) {
    std::rotate(it, it + 1, held_.end());
    return;
  }
  size_t gone = 0, alive = 0;
  {
    LiveSerials& live = live_serials();
    std::lock_guard<std::mutex> lock(live.mutex);
    std::erase_if(held_, [&](const Held& h) {
      const bool dead = live.serials.count(h.model) == 0;
      (dead ? gone : alive) += h.stored;
      return dead;
    });
  }
  if (ready() && gone > 3 * alive) {
    drop_tables();
    held_.clear();
  }
  held_.push_back({model, 0});
}

void MergedPieceCache::drop_tables() {
  block_.reset();
  for (size_t c = 0; c < SIZES; ++c) {
    tables_[c] = nullptr;
    tags_[c] = {};
    lines_[c] = first_lines_[c];
    stored_[c] = 0;
  }
}

void MergedPieceCache::set_lines(size_t lines) {
  for (size_t c = 0; c < SIZES; ++c) {
    size_t n = WAYS;
    while (n < lines) n *= 2;
    first_lines_[c] = max_lines_[c] = n;
  }
  drop_tables();
}

void MergedPieceCache::grow(size_t c) {
  const size_t line = LINE_BYTES[c];
  const size_t old_sets = lines_[c] / WAYS;
  const size_t set_bytes = WAYS * line;
  unsigned char* table = tables_[c];
  if (!back_reserved_block(table, old_sets * set_bytes, 2 * old_sets * set_bytes)) return;  // keeps its size
  lines_[c] *= 2;
  stored_[c] = 0;
  std::vector<uint32_t>& tags = tags_[c];
  tags.resize(2 * old_sets, 0);
  // The entries of set s stay there or move to set s + old_sets, by one more
  // bit of their hash, in the order they had, with their tags: the newer
  // stay in front. The new half is all zeros, and a line left behind gets an
  // empty header.
  for (size_t set = 0; set < old_sets; ++set) {
    unsigned char* lower = table + set * set_bytes;
    unsigned char* upper = lower + old_sets * set_bytes;
    const uint32_t old_tags = tags[set];
    uint32_t lower_tags = 0, upper_tags = 0;
    size_t kept = 0, moved = 0;
    for (size_t way = 0; way < WAYS; ++way) {
      unsigned char* from = lower + way * line;
      Header h;
      std::memcpy(&h, from, HEADER);
      if (h.bits == 0) continue;
      const size_t used = HEADER + payload(h.len(), h.n_ids());
      const uint32_t tag = old_tags >> (8 * way) & 0xFF;
      if ((h.place() & old_sets) != 0) {
        upper_tags |= tag << (8 * moved);
        std::memcpy(upper + moved++ * line, from, used);
      } else {
        lower_tags |= tag << (8 * kept);
        if (kept++ != way) std::memcpy(lower + (kept - 1) * line, from, used);
      }
    }
    for (size_t way = kept; way < WAYS; ++way) std::memset(lower + way * line, 0, HEADER);
    tags[set] = lower_tags;
    tags[set + old_sets] = upper_tags;
    stored_[c] += kept + moved;
  }
}

void MergedPieceCache::allocate() {
  // A table whose largest size holds a huge page starts on a huge page's
  // boundary, so that growing past it can take huge pages.
  const auto lay_out = [&] {
    size_t at = 0;
    for (size_t c = 0; c < SIZES; ++c) {
      const size_t bytes = max_lines_[c] * LINE_BYTES[c];
      const size_t align = bytes >= HUGE_PAGE ? HUGE_PAGE : SMALL_PAGE;
      at = (at + align - 1) & ~(align - 1);
      offsets_[c] = at;
      at += bytes;
    }
    return at;
  };
  size_t reserved = lay_out();
  auto* p = static_cast<unsigned char*>(reserve_block(reserved));
  if (p == nullptr) {
    // Without the address space to grow into (a tight limit on it), the
    // tables keep the sizes they start at.
    for (size_t c = 0; c < SIZES; ++c) max_lines_[c] = lines_[c];
    reserved = lay_out();
    p = static_cast<unsigned char*>(reserve_block(reserved));
    if (p == nullptr) throw std::bad_alloc();
  }
  block_ = std::unique_ptr<unsigned char, Release>(p, Release(reserved));
  for (size_t c = 0; c < SIZES; ++c) {
    tables_[c] = nullptr;
    stored_[c] = 0;
  }
}

void MergedPieceCache::back(size_t c) {
  unsigned char* table = block_.get() + offsets_[c];
  if (!back_reserved_block(table, 0, lines_[c] * LINE_BYTES[c])) throw std::bad_alloc();
  tags_[c].assign(lines_[c] / WAYS, 0);
  tables_[c] = table;
}

void ShortPieceMap::build(const std::vector<std::pair<std::string_view, uint32_t>>& entries) {
  size_t n_short = 0, n_long = 0;
  for (const auto& [bytes, id] : entries) {
    if (bytes.empty() || bytes.size() > MAX_LEN) continue;
    (bytes.size() <= 8 ? n_short : n_long) += 1;
  }
  // At most half full, so that a miss ends after a probe or two.
  auto capacity = [](size_t n) {
    size_t cap = 16;
    while (cap < 2 * n) cap *= 2;
    return cap;
  };
  short_.assign(capacity(n_short), ShortSlot{0, 0, 0});
  long_.assign(capacity(n_long), LongSlot{0, 0, 0, 0});
  short_mask_ = short_.size() - 1;
  long_mask_ = long_.size() - 1;
  size_t words = 1;
  while (64 * words < 8 * (n_short + n_long)) words *= 2;
  filter_.reset(words);
  size_ = 0;
  for (const auto& [bytes, id] : entries) {
    if (bytes.empty() || bytes.size() > MAX_LEN) continue;
    const Key k = key_of(bytes.data(), bytes.size());
    const uint64_t h = hash_of(k);
    filter_.add(h);
    if (k.len <= 8) {
      size_t i = h & short_mask_;
      while (short_[i].len != 0 && !(short_[i].len == k.len && short_[i].a == k.a)) i = (i + 1) & short_mask_;
      if (short_[i].len != 0) continue;  // repeated key: the first id stays
      short_[i] = ShortSlot{k.a, id, k.len};
    } else {
      size_t i = h & long_mask_;
      while (long_[i].len != 0 && !(long_[i].len == k.len && long_[i].a == k.a && long_[i].b == k.b))
        i = (i + 1) & long_mask_;
      if (long_[i].len != 0) continue;
      long_[i] = LongSlot{k.a, k.b, id, k.len};
    }
    ++size_;
  }
}

namespace {

// Reads a byte of every cache line of bytes.
void read_lines(std::span<const std::byte> bytes) {
  unsigned sum = 0;
  for (size_t at = 0; at < bytes.size(); at += 64) sum += static_cast<unsigned>(bytes[at]);
  asm volatile("" : : "r"(sum));
}

}  // namespace

void bring_into_cache(const TokenizerModel& model) {
  const MergeTable& merges = model.merge_table;
  if (!merges.packed.empty()) {
    read_lines(std::as_bytes(std::span(merges.packed.slots)));
    read_lines(std::as_bytes(merges.packed.filter.words()));
  } else {
    read_lines(std::as_bytes(std::span(merges.slots)));
  }
  if (model.merged_offset == NO_RANK) read_lines(std::as_bytes(std::span(model.merge_list)));
  if (const EncodeTables* tables = model.encode_tables.get()) {
    tables->short_pieces.for_each_table(read_lines);
    read_lines(std::as_bytes(std::span(tables->char_tokens.starts)));
    read_lines(std::as_bytes(std::span(tables->char_tokens.sets)));
  }
}

void prepare_for_encoding(TokenizerModel& model) {
  prepare_normalization(model.normalization_form);
  if (model.normalizer_chain)
    for (const NormalizerStage& stage : model.normalizer_chain->stages)
      if (stage.kind == NormalizerStage::Kind::Form) prepare_normalization(stage.form);
  auto tables = std::make_shared<EncodeTables>();

  if (model.metaspace_mode != MetaspaceMode::Off) {
    const char space_or_marker_end = model.byte_fallback ? ' ' : MARKER.back();
    for (const Merge& mg : model.merge_list) {
      const std::string_view l = model.token_bytes(mg.left);
      const std::string_view r = model.token_bytes(mg.right);
      if (l.empty() || r.empty()) continue;
      // Cheap byte tests first; the spelled texts settle the rest.
      if (l.back() == space_or_marker_end && (model.byte_fallback || l.ends_with(MARKER))) continue;
      if (model.byte_fallback ? r.front() != ' ' : !r.starts_with(MARKER)) continue;
      tables->metaspace_joins.emplace_back(spelled(model, mg.left), spelled(model, mg.right));
    }
  }

  std::vector<std::pair<std::string_view, uint32_t>> entries;
  std::vector<std::pair<std::string, uint32_t>> owned;
  if (model.vocab_map) {
    // Every entry of the vocabulary of 2 .. MAX_LEN bytes, so that for those
    // lengths a miss here means a miss there as well.
    model.vocab_map->for_each([&](std::string_view b, uint32_t id) {
      if (b.size() >= 2 && b.size() <= ShortPieceMap::MAX_LEN) entries.emplace_back(b, id);
    });
  } else {
    owned = self_encoding_tokens(model);
    entries.reserve(owned.size());
    for (const auto& [t, id] : owned) entries.emplace_back(t, id);
  }
  tables->short_pieces.build(entries);
  tables->char_tokens = character_tokens(model);
  tables->marker_units = marker_units(model);
  for (int b = 0; b < 256; ++b) {
    const char c = static_cast<char>(b);
    const auto id = model.vocab_map ? model.vocab_map->find(std::string_view(&c, 1)) : std::nullopt;
    tables->one_byte_pieces[b] = id ? static_cast<int32_t>(*id) : model.byte_token_table[b];
  }
  tables->token_lengths.reserve(model.decode_table.entries.size());
  for (const DecodeTable::Entry& e : model.decode_table.entries)
    tables->token_lengths.push_back(static_cast<uint8_t>(std::min<uint32_t>(e.length, EncodeTables::LONG_TOKEN)));
  tables->line_breaks_stand_alone = std::none_of(
      model.decode_table.entries.begin(), model.decode_table.entries.end(), [&](const DecodeTable::Entry& e) {
        return e.length >= 2 && std::string_view(model.decode_table.blob).substr(e.offset, e.length).find('\n') !=
                                    std::string_view::npos;
      });
  model.encode_tables = std::move(tables);
#ifdef __GLIBC__
  // Loading leaves the heap full of freed parse buffers, which the process
  // would keep holding while the model's big tables live in mappings of
  // their own; they go back to the system.
  malloc_trim(0);
#endif
}

uint64_t whole_text_key(const TokenizerModel& model, bool prefix_allowed, bool with_spans) {
  const EncodeTables* tables = model.encode_tables.get();
  const bool one_word = model.general_pipeline == nullptr && model.metaspace_mode != MetaspaceMode::Off &&
                        (model.metaspace_mode != MetaspaceMode::PrependIfMissing || model.metaspace_whole_text);
  if (!one_word || tables == nullptr || tables->serial == 0) return 0;
  return tables->serial * 4 + (with_spans ? 2 : 0) + (prefix_allowed ? 1 : 0);
}

namespace {

// A long text is split and encoded a block of pieces at a time, so that its
// pieces stay in cache between the two and take no fresh memory.
constexpr size_t BLOCK = 2048;

// The sink that runs f on each block of pieces (context: &f).
template <class F>
BlockSink sink_of(const F&) {
  return [](void* f, std::span<const TokenSpan> pieces) { (*static_cast<F*>(f))(pieces); };
}

}  // namespace

// Splits t with the hand-written splitter from pos, a piece boundary, up to
// the first piece end at or past `to`, and encodes the pieces in blocks;
// returns that end. The splitter sees all of t, so the pieces are those of
// splitting the whole text.
size_t split_and_encode(const TokenizerModel& model, const Shortcuts& sc, std::string_view t, size_t pos, size_t to,
                        MergeMode mode, EncodeScratch& scratch) {
  const PretokenizerKind kind = model.pretokenizer_kind;
  const char* s = t.data();
  const size_t len = t.size();
  // Room for a block, written by index; grown once for the scratch's life.
  std::vector<TokenSpan>& pieces = scratch.pieces;
  if (pieces.size() < BLOCK) pieces.resize(BLOCK);
  TokenSpan* block = pieces.data();
  with_variant(kind, [&](auto variant) {
    while (pos < to) {
      size_t n = 0;
      for (; pos < to && n < BLOCK; ++n) {
        const size_t end = next_piece_end_of<variant()>(kind, s, len, pos);
        if (end <= pos || end > len) throw std::logic_error("splitter returned no progress");
        block[n] = {pos, end};
        pos = end;
      }
      encode_pieces(model, sc, t, std::span<const TokenSpan>(block, n), mode, scratch.merge);
    }
  });
  return pos;
}

void encode_text(const TokenizerModel& model, std::string_view text, MergeMode mode, bool prefix_allowed,
                 EncodeScratch& scratch) {
  MergeScratch& ms = scratch.merge;
  ms.out_ids.clear();
  const EncodeTables* tables = model.encode_tables.get();
  const std::string_view t = normalize_for_model(model, text, scratch.normalized, prefix_allowed);
  // Ordinary text runs at about four bytes per token; one reservation
  // saves the first several regrowths of the output.
  if (ms.out_ids.capacity() < t.size() / 4) ms.out_ids.reserve(t.size() / 4 + 16);

  if (model.general_pipeline) {
    encode_general(model, *model.general_pipeline, t, mode, prefix_allowed, scratch);
    return;
  }

  if (model.metaspace_mode != MetaspaceMode::Off) {
    encode_metaspace(model, tables, t, mode, prefix_allowed, scratch);
    return;
  }

  const Shortcuts sc = shortcuts_for(model, tables, mode, scratch.merged);
  if (model.byte_fallback) {
    if (model.split_regexes.empty()) {
      fallback_piece(model, sc, t, mode, ms);
      return;
    }
    if (!scratch.regex) scratch.regex = make_regex_scratch();
    auto encode_block = [&](std::span<const TokenSpan> pieces) {
      for (const TokenSpan& p : pieces) fallback_piece(model, sc, t.substr(p.start, p.end - p.start), mode, ms);
    };
    split_with_regexes_in_blocks(model.split_regexes, t, *scratch.regex, BLOCK, sink_of(encode_block), &encode_block);
    return;
  }

  if (model.cjk_segmentation) {
    for (size_t pos = 0; pos < t.size();) {
      pos = cjk_segment_from(t.data(), t.size(), pos, BLOCK, scratch.pieces);
      encode_pieces(model, sc, t, scratch.pieces, mode, ms);
    }
    return;
  }
  if (!model.split_regexes.empty()) {
    if (!scratch.regex) scratch.regex = make_regex_scratch();
    auto encode_block = [&](std::span<const TokenSpan> pieces) { encode_pieces(model, sc, t, pieces, mode, ms); };
    split_with_regexes_in_blocks(model.split_regexes, t, *scratch.regex, BLOCK, sink_of(encode_block), &encode_block);
    return;
  }

  split_and_encode(model, sc, t, 0, t.size(), mode, scratch);
}

ChunkRule chunk_rule(const TokenizerModel& model) {
  if (model.general_pipeline || model.cjk_segmentation || !model.split_regexes.empty()) return ChunkRule::None;
  if (model.metaspace_mode == MetaspaceMode::Off)
    return model.byte_fallback ? ChunkRule::None : ChunkRule::AtPieceBoundaries;
  const EncodeTables* tables = model.encode_tables.get();
  const bool plain = model.normalization_form == NormalizationForm::None && !model.normalizer_chain;
  if (plain && tables && tables->line_breaks_stand_alone && whole_text_key(model, true, false) != 0)
    return ChunkRule::AfterLineBreaks;
  return ChunkRule::None;
}

std::vector<size_t> chunk_cuts(std::string_view t, size_t chunks, ChunkRule rule) {
  std::vector<size_t> cuts{0};
  for (size_t k = 1; k < chunks; ++k) {
    size_t at = std::max(cuts.back() + 1, t.size() * k / chunks);
    for (; at < t.size(); ++at) {
      if (t[at - 1] != '\n') continue;
      // Before a piece boundary, no piece of the hand-written splitters runs
      // over a line break into a letter.
      if (rule == ChunkRule::AfterLineBreaks || ((t[at] | 0x20) >= 'a' && (t[at] | 0x20) <= 'z')) break;
    }
    if (at >= t.size()) break;
    cuts.push_back(at);
  }
  cuts.push_back(t.size());
  return cuts;
}

size_t encode_chunk(const TokenizerModel& model, std::string_view t, size_t from, size_t to, EncodeScratch& scratch) {
  scratch.merge.out_ids.clear();
  const Shortcuts sc = shortcuts_for(model, model.encode_tables.get(), MergeMode::Auto, scratch.merged);
  return split_and_encode(model, sc, t, from, to, MergeMode::Auto, scratch);
}

}  // namespace velkorin

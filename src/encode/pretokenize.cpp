#include "encode/pretokenize.h"

#include <algorithm>
#include <string>
#include <vector>

#include "unicode/utf8_chars.h"
#include "bpe/byte_fallback.h"
#include "encode/whole_text_cache.h"

namespace velkorin {
namespace {

constexpr std::string_view MARKER = "\u2581";
// Longer pieces are rare enough to be merged each time.
constexpr size_t MAX_CACHED_PIECE = 64;

// Initial tokens of a character-level piece: the token of each character as
// spelled at its place; an unknown character gives the unknown token (one
// for a run of them when fused), or nothing without one.
void character_tokens(const CharLevelVocab& vocab, std::string_view piece, std::vector<uint32_t>& ids) {
  ids.clear();
  bool pending_unk = false;
  for (size_t i = 0; i < piece.size();) {
    const size_t n = std::min(char_length(static_cast<unsigned char>(piece[i])), piece.size() - i);
    const bool first = i == 0, last = i + n == piece.size();
    const CharPlace place = first ? (last ? Alone : First) : (last ? Last : Inside);
    const std::optional<uint32_t> id = vocab.by_place[place].find(code_point_at(piece, i, n));
    i += n;
    if (id) {
      if (pending_unk) ids.push_back(*vocab.unk);
      pending_unk = false;
      ids.push_back(*id);
      continue;
    }
    if (!vocab.unk) continue;
    if (pending_unk && !vocab.fuse_unk) ids.push_back(*vocab.unk);
    pending_unk = true;
  }
  if (pending_unk) ids.push_back(*vocab.unk);
}

void encode_piece(const TokenizerModel& model, const GeneralPipeline& p, std::string_view piece, MergeMode mode,
                  MergeScratch& ms) {
  if (piece.empty()) return;
  if (p.initial != InitialTokens::ByteFallback) {
    if (std::optional<TokenId> id = model.lookup_piece(piece)) {
      ms.out_ids.push_back(*id);
      return;
    }
  }
  switch (p.initial) {
    case InitialTokens::ByteFallback: merge_with_byte_fallback(model, piece, ms, mode); return;
    case InitialTokens::Bytes:
      ms.piece_ids.clear();
      for (char c : piece)
        if (std::optional<TokenId> t = model.byte_token(static_cast<uint8_t>(c))) ms.piece_ids.push_back(*t);
      break;
    case InitialTokens::Characters: character_tokens(p.chars, piece, ms.piece_ids); break;
  }
  merge_piece(model, ms, mode);
}

}  // namespace

void encode_general(const TokenizerModel& model, const GeneralPipeline& p, std::string_view text, MergeMode mode,
                    bool prefix_allowed, EncodeScratch& scratch) {
  if (text.empty()) return;
  std::string& t = scratch.metaspace;
  t.clear();
  if (p.metaspace) {
    const bool starts_with_marker = text.front() == ' ' || text.starts_with(MARKER);
    if (p.metaspace_prepend && prefix_allowed && !starts_with_marker) t.append(MARKER);
    for (char c : text) {
      if (c == ' ')
        t.append(MARKER);
      else
        t += c;
    }
  } else {
    t.append(text);
  }

  // Pieces before the split rules: the whole text, or one per marker.
  std::vector<TokenSpan> words;
  if (p.metaspace && p.metaspace_split) {
    // Every marker starts a piece: «▁▁a» is «▁» and «▁a».
    size_t start = 0;
    for (size_t pos = t.find(MARKER, 1); pos != std::string::npos; pos = t.find(MARKER, pos + MARKER.size())) {
      words.push_back({start, pos});
      start = pos;
    }
    words.push_back({start, t.size()});
  } else {
    words.push_back({0, t.size()});
  }

  MergeScratch& ms = scratch.merge;
  // Words recur across the texts of a corpus: each is merged once and kept
  // in the thread's cache of merged pieces, under the model's serial. The
  // forced merge modes exist to run their merger on every piece: only Auto
  // answers from the cache.
  const uint64_t serial = model.encode_tables ? model.encode_tables->serial : 0;
  MergedPieceCache* cache = mode == MergeMode::Auto && serial != 0 ? &scratch.merged : nullptr;
  auto cached = [&](size_t len) { return cache != nullptr && len != 0 && len <= MAX_CACHED_PIECE; };
  // The pieces of one word, in order. Each piece's cache set is requested a
  // few pieces before it is read, so that the misses of those pieces overlap
  // instead of following each other.
  constexpr size_t AHEAD = 8;
  std::vector<uint64_t> hashes;
  auto emit_all = [&](std::string_view word, const std::vector<TokenSpan>& pieces) {
    const size_t n = pieces.size();
    hashes.resize(n);
    auto ask = [&](size_t i) {
      const std::string_view piece = word.substr(pieces[i].start, pieces[i].end - pieces[i].start);
      if (!cached(piece.size())) return;
      hashes[i] = text_hash(0, piece);
      cache->prefetch(piece.size(), hashes[i]);
    };
    for (size_t i = 0; i < std::min(n, AHEAD); ++i) ask(i);
    for (size_t i = 0; i < n; ++i) {
      if (i + AHEAD < n) ask(i + AHEAD);
      const std::string_view piece = word.substr(pieces[i].start, pieces[i].end - pieces[i].start);
      if (!cached(piece.size())) {
        encode_piece(model, p, piece, mode, ms);
        continue;
      }
      const uint64_t h = hashes[i];
      if (cache->find(serial, piece.data(), piece.size(), h, ms.out_ids)) continue;
      const size_t before = ms.out_ids.size();
      encode_piece(model, p, piece, mode, ms);
      const size_t made = ms.out_ids.size() - before;
      if (MergedPieceCache::fits(piece.size(), made))
        cache->store(serial, piece.data(), piece.size(), h, ms.out_ids.data() + before, made);
    }
  };
  if (p.rules.empty()) {
    emit_all(t, words);
    return;
  }
  if (!scratch.regex) scratch.regex = make_regex_scratch();
  std::vector<TokenSpan> pieces;
  for (const TokenSpan& w : words) {
    const std::string_view word = std::string_view(t).substr(w.start, w.end - w.start);
    split_with_regexes(p.rules, word, pieces, *scratch.regex);
    emit_all(word, pieces);
  }
}

}  // namespace velkorin

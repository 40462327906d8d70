#include "lib/encode.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "bpe/byte_fallback.h"
#include "cjk/cjk_segment.h"
#include "lib/normalize.h"
#include "pretok/splitters.h"

namespace velkorin {
namespace {

constexpr char MARKER[] = "\xE2\x96\x81";  // U+2581, the metaspace marker
constexpr size_t MARKER_LEN = 3;

// Initial tokens of a piece of a model without byte fallback: one per byte,
// bytes without a token skipped; then merged.
inline void merge_bytes(const TokenizerModel& model, const char* data, size_t len, MergeMode mode,
                        MergeScratch& ms) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(data);
  const int32_t* table = model.byte_token_table.data();
  if (len == 1) {
    // A one-byte piece is its own token under every merger; most
    // punctuation and single spaces take this road.
    const int32_t t = table[bytes[0]];
    if (t >= 0) ms.out_ids.push_back(static_cast<uint32_t>(t));
    return;
  }
  // Written through a raw pointer: the vector only grows to the largest piece.
  std::vector<uint32_t>& ids = ms.piece_ids;
  if (ids.size() < len) ids.resize(len);
  uint32_t* out = ids.data();
  size_t n = 0;
  for (size_t i = 0; i < len; ++i) {
    const int32_t t = table[bytes[i]];
    out[n] = static_cast<uint32_t>(t);
    n += t >= 0;
  }
  ids.resize(n);
  merge_piece(model, ms, mode);
}

// One piece of a model without byte fallback: a whole-vocabulary hit, or its
// bytes' initial tokens merged.
inline void encode_piece(const TokenizerModel& model, const char* data, size_t len, MergeMode mode,
                         MergeScratch& ms) {
  if (model.vocab_map) {
    if (auto id = model.vocab_map->find(std::string_view(data, len))) {
      ms.out_ids.push_back(*id);
      return;
    }
  }
  merge_bytes(model, data, len, mode, ms);
}

inline bool marker_at(const char* s, size_t len, size_t pos) {
  return pos + MARKER_LEN <= len && std::memcmp(s + pos, MARKER, MARKER_LEN) == 0;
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
void encode_metaspace(const TokenizerModel& model, std::string_view text, MergeMode mode, bool prefix_allowed,
                      EncodeScratch& scratch) {
  if (text.empty()) return;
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
  if (prepend) m.append(MARKER, MARKER_LEN);
  const char* s = text.data();
  const size_t len = text.size();
  size_t run = 0;
  for (size_t i = 0; i < len; ++i) {
    if (s[i] == ' ') {
      m.append(s + run, i - run);
      m.append(MARKER, MARKER_LEN);
      run = i + 1;
    }
  }
  m.append(s + run, len - run);

  const char* d = m.data();
  const size_t n = m.size();
  MergeScratch& ms = scratch.merge;
  const bool each_marker = model.metaspace_mode == MetaspaceMode::PrependIfMissing;
  bool lookup = true;
  if (!model.byte_fallback && model.vocab_map && !each_marker) {
    if (auto id = model.vocab_map->find(m)) {
      ms.out_ids.push_back(*id);
      return;
    }
    lookup = false;  // the word is the whole text; its pieces are only merged
  }
  auto piece = [&](size_t start, size_t end) {
    if (model.byte_fallback)
      merge_with_byte_fallback(model, std::string_view(d + start, end - start), ms, mode);
    else if (lookup)
      encode_piece(model, d + start, end - start, mode, ms);
    else
      merge_bytes(model, d + start, end - start, mode, ms);
  };

  if (each_marker) {
    size_t pos = 0;
    while (pos < n) {
      const size_t start = pos;
      if (marker_at(d, n, pos)) pos += MARKER_LEN;
      pos = next_marker(d, n, pos);
      piece(start, pos);
    }
    return;
  }
  const auto& joins = model.metaspace_joins;
  if (!model.metaspace_joins_ready || joins.size() > MAX_JOINS) {
    piece(0, n);
    return;
  }
  size_t start = 0;
  size_t pos = 0;
  while (pos < n) {
    while (marker_at(d, n, pos)) pos += MARKER_LEN;
    pos = next_marker(d, n, pos);
    if (pos < n && !joins.empty() && join_at(joins, m, pos)) continue;
    piece(start, pos);
    start = pos;
  }
}

// A token's text as it stands in the metaspace-transformed text: the decode
// tables of byte-fallback models spell the marker as a space.
std::string marker_spelled(const TokenizerModel& model, uint32_t id) {
  std::string out;
  for (char c : model.token_bytes(id)) {
    if (model.byte_fallback && c == ' ')
      out.append(MARKER, MARKER_LEN);
    else
      out.push_back(c);
  }
  return out;
}

}  // namespace

void prepare_for_encoding(TokenizerModel& model) {
  model.metaspace_joins.clear();
  if (model.metaspace_mode != MetaspaceMode::Off) {
    const char space_or_marker_end = model.byte_fallback ? ' ' : MARKER[MARKER_LEN - 1];
    for (const Merge& mg : model.merge_list) {
      const std::string_view l = model.token_bytes(mg.left);
      const std::string_view r = model.token_bytes(mg.right);
      if (l.empty() || r.empty()) continue;
      // Cheap byte tests first; the spelled texts settle the rest.
      if (l.back() == space_or_marker_end && (model.byte_fallback || l.ends_with(MARKER))) continue;
      if (model.byte_fallback ? r.front() != ' ' : !r.starts_with(MARKER)) continue;
      model.metaspace_joins.emplace_back(marker_spelled(model, mg.left), marker_spelled(model, mg.right));
    }
  }
  model.metaspace_joins_ready = true;
}

void encode_text(const TokenizerModel& model, std::string_view text, MergeMode mode, bool prefix_allowed,
                 EncodeScratch& scratch) {
  MergeScratch& ms = scratch.merge;
  ms.out_ids.clear();
  const std::string_view t = normalize_text(model.normalization_form, text, scratch.normalized);

  if (model.metaspace_mode != MetaspaceMode::Off) {
    encode_metaspace(model, t, mode, prefix_allowed, scratch);
    return;
  }

  if (model.byte_fallback) {
    if (model.split_regexes.empty()) {
      merge_with_byte_fallback(model, t, ms, mode);
      return;
    }
    if (!scratch.regex) scratch.regex = make_regex_scratch();
    split_with_regexes(model.split_regexes, t, scratch.pieces, *scratch.regex);
    for (const TokenSpan& p : scratch.pieces) merge_with_byte_fallback(model, t.substr(p.start, p.end - p.start), ms, mode);
    return;
  }

  if (model.cjk_segmentation || !model.split_regexes.empty()) {
    if (model.cjk_segmentation) {
      cjk_segment(t.data(), t.size(), scratch.pieces, scratch.pieces_scratch);
    } else {
      if (!scratch.regex) scratch.regex = make_regex_scratch();
      split_with_regexes(model.split_regexes, t, scratch.pieces, *scratch.regex);
    }
    for (const TokenSpan& p : scratch.pieces) {
      if (p.end > p.start) encode_piece(model, t.data() + p.start, p.end - p.start, mode, ms);
    }
    return;
  }

  const PretokenizerKind kind = model.pretokenizer_kind;
  const char* s = t.data();
  const size_t len = t.size();
  size_t pos = 0;
  while (pos < len) {
    const size_t end = next_piece_end(kind, s, len, pos);
    if (end <= pos || end > len) throw std::logic_error("splitter returned no progress");
    encode_piece(model, s + pos, end - pos, mode, ms);
    pos = end;
  }
}

}  // namespace velkorin

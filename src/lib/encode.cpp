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

inline void handle_piece(const TokenizerModel& model, std::string_view text, size_t start, size_t end,
                         MergeMode mode, MergeScratch& ms) {
  if (model.byte_fallback)
    merge_with_byte_fallback(model, text.substr(start, end - start), ms, mode);
  else
    encode_piece(model, text.data() + start, end - start, mode, ms);
}

inline bool marker_at(const char* s, size_t len, size_t pos) {
  return pos + MARKER_LEN <= len && std::memcmp(s + pos, MARKER, MARKER_LEN) == 0;
}

// Spaces become the marker, a marker may be prepended, and the result is cut
// before every marker that follows something other than a marker.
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
      const bool starts_with_marker = text[0] == ' ' || marker_at(text.data(), text.size(), 0);
      prepend = !starts_with_marker;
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

  // UTF-8 is self-synchronising, so E2 96 81 found at any byte offset is the
  // marker character and never the tail of another character.
  const char* d = m.data();
  const size_t n = m.size();
  size_t pos = 0;
  MergeScratch& ms = scratch.merge;
  while (pos < n) {
    const size_t start = pos;
    while (marker_at(d, n, pos)) pos += MARKER_LEN;
    while (pos < n) {
      const void* hit = std::memchr(d + pos, 0xE2, n - pos);
      if (hit == nullptr) {
        pos = n;
        break;
      }
      pos = static_cast<size_t>(static_cast<const char*>(hit) - d);
      if (marker_at(d, n, pos)) break;
      ++pos;
    }
    handle_piece(model, m, start, pos, mode, ms);
  }
}

}  // namespace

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

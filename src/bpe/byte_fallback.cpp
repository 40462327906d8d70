// Initial tokens of a byte-fallback piece: each character's own token when the
// vocabulary has one, else the byte tokens of its UTF-8 bytes; then the merge.
#include "bpe/byte_fallback.h"

#include <algorithm>
#include <optional>

#include "unicode/utf8_chars.h"

namespace velkorin {

void merge_with_byte_fallback(const TokenizerModel& model, std::string_view piece, MergeScratch& scratch,
                              MergeMode mode, const CharTokenMap* marker_units) {
  std::vector<uint32_t>& ids = scratch.piece_ids;
  ids.clear();
  const auto* s = reinterpret_cast<const unsigned char*>(piece.data());
  const size_t n = piece.size();
  const bool no_chars = model.char_token_map.empty();
  size_t i = 0;
  constexpr size_t marker = METASPACE_MARKER.size();
  if (marker_units != nullptr && n > marker && piece.starts_with(METASPACE_MARKER)) {
    // The character after the marker, when the piece holds it whole.
    const size_t w = char_length(s[marker]);
    if (marker + w <= n) {
      if (auto unit = marker_units->find(code_point_at(piece, marker, w))) {
        ids.push_back(*unit);
        i = marker + w;
      }
    }
  }
  while (i < n) {
    const unsigned char b = s[i];
    if (b < 0x80) {
      if (auto t = character_token(model, b)) {
        ids.push_back(*t);
      } else if (int32_t bt = model.byte_token_table[b]; bt >= 0) {
        ids.push_back(static_cast<uint32_t>(bt));
      }
      ++i;
      continue;
    }
    // The piece is valid UTF-8, so the lead byte gives the length. (A piece
    // cut inside a character would send the bytes it has to byte tokens.)
    const size_t full = char_length(b);
    const size_t len = std::min(full, n - i);
    std::optional<uint32_t> own;
    if (!no_chars && len == full) own = character_token(model, code_point_at(piece, i, len));
    if (own) {
      ids.push_back(*own);
    } else {
      for (size_t k = 0; k < len; ++k)
        if (int32_t bt = model.byte_token_table[s[i + k]]; bt >= 0) ids.push_back(static_cast<uint32_t>(bt));
    }
    i += len;
  }
  merge_piece(model, scratch, mode);
}

}  // namespace velkorin

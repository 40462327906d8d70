#include "encode/offsets.h"

#include <stdexcept>

#include "cjk/cjk_segment.h"
#include "encode/encode.h"
#include "encode/normalize.h"
#include "pretok/splitters.h"

namespace velkorin {

namespace {

constexpr std::string_view NOT_BYTE_LEVEL =
    "encode_with_offsets is only available for ByteLevel models (byte_fallback/SentencePiece transform "
    "the text, so offsets wouldn't map to the original)";
constexpr std::string_view NOT_NORMALIZED =
    "encode_with_offsets: input is not already normalized and this model applies a Unicode normalizer; "
    "byte offsets into the original text are undefined (normalize the text first)";
constexpr std::string_view NOT_MONOTONIC =
    "encode_with_offsets: this model's merge table is non-monotonic and requires the canonical merger, "
    "which the offset path does not implement; offsets would not match encode() (encode/decode are "
    "unaffected)";
constexpr std::string_view NOT_FAST_PIPELINE =
    "encode_with_offsets: this model's pre-tokenizer settings run on the general encode pipeline, which the "
    "offset path does not implement; offsets would not match encode() (encode/decode are unaffected)";

}  // namespace

void encode_piece_with_offsets(const TokenizerModel& model, std::string_view text, size_t start, size_t end,
                               OffsetScratch& scratch) {
  if (start == end) return;
  if (auto id = model.lookup_piece(text.substr(start, end - start))) {
    scratch.ids.push_back(*id);
    scratch.spans.push_back({start, end});
    return;
  }
  // Most words are one token: the encoder's table of short pieces that merge
  // into exactly one token answers them without merging.
  const EncodeTables* tables = model.encode_tables.get();
  if (tables && end - start <= ShortPieceMap::MAX_LEN) {
    if (auto id = tables->short_pieces.find(text.data() + start, end - start)) {
      scratch.ids.push_back(*id);
      scratch.spans.push_back({start, end});
      return;
    }
  }
  SpannedTokens& piece = scratch.piece;
  piece.ids.clear();
  piece.spans.clear();
  for (size_t p = start; p < end; ++p) {
    // Bytes without a token are covered by no span.
    if (auto id = model.byte_token(static_cast<uint8_t>(text[p]))) {
      piece.ids.push_back(*id);
      piece.spans.push_back({p, p + 1});
    }
  }
  merge_with_spans(model, piece);
  scratch.ids.insert(scratch.ids.end(), piece.ids.begin(), piece.ids.end());
  scratch.spans.insert(scratch.spans.end(), piece.spans.begin(), piece.spans.end());
}

std::expected<void, std::string> encode_with_offsets(const TokenizerModel& model, std::string_view text,
                                                     OffsetScratch& scratch) {
  scratch.ids.clear();
  scratch.spans.clear();
  if (!model.byte_level) return std::unexpected(std::string(NOT_BYTE_LEVEL));
  if (model.normalization_form != NormalizationForm::None || model.normalizer_chain) {
    // Spans count bytes of the caller's text, so it must be the text the
    // model merges: one its normalizer leaves as it is.
    const std::string_view normal = normalize_for_model(model, text, scratch.normalized);
    if (normal != text) return std::unexpected(std::string(NOT_NORMALIZED));
  }
  if (!model.monotonic_merges) return std::unexpected(std::string(NOT_MONOTONIC));
  // The general pipeline (prefix spaces, other split behaviors) cuts pieces
  // this path does not: its spans would not belong to encode()'s ids.
  if (model.general_pipeline) return std::unexpected(std::string(NOT_FAST_PIPELINE));

  if (model.cjk_segmentation || !model.split_regexes.empty()) {
    if (model.cjk_segmentation) {
      cjk_segment(text.data(), text.size(), scratch.pieces);
    } else {
      if (!scratch.regex) scratch.regex = make_regex_scratch();
      split_with_regexes(model.split_regexes, text, scratch.pieces, *scratch.regex);
    }
    for (const TokenSpan& p : scratch.pieces) encode_piece_with_offsets(model, text, p.start, p.end, scratch);
    return {};
  }
  const size_t len = text.size();
  size_t pos = 0;
  while (pos < len) {
    const size_t end = next_piece_end(model.pretokenizer_kind, text.data(), len, pos);
    if (end <= pos || end > len) throw std::logic_error("splitter returned no progress");
    encode_piece_with_offsets(model, text, pos, end, scratch);
    pos = end;
  }
  return {};
}

}  // namespace velkorin

// The span-carrying encode: the ids of encode_text for every model, and for
// each token the span of the caller's text that produced it.
//
// The ids come from the ordinary pipeline unchanged. The spans come from the
// text the mergers saw: the caller's text normalized and given its markers and
// prefix spaces, built once more here with, for every byte, the byte range of
// the caller's text it stands for. Each token's own text covers the next bytes
// of that text, so walking the tokens across it gives each token's bytes, and
// a token spans the union of the ranges its bytes stand for.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "bpe/model.h"
#include "encode/encode.h"
#include "pretok/pieces.h"

namespace velkorin {

// A text built from the caller's, with the caller's byte range of each of its
// bytes. Bytes copied unchanged stand for themselves; the bytes of a
// character the pipeline made or changed stand for the whole characters it
// came from.
struct AlignedText {
  std::string text;
  std::vector<uint32_t> start, end;  // per byte of text

  void clear() {
    text.clear();
    start.clear();
    end.clear();
  }
  void append(std::string_view bytes, uint32_t from, uint32_t to) {
    text.append(bytes);
    start.insert(start.end(), bytes.size(), from);
    end.insert(end.end(), bytes.size(), to);
  }
};

// Everything one call needs besides the encode scratch; reusable on one thread.
struct SpanScratch {
  std::vector<uint32_t> ids;     // the result: ids, and
  std::vector<TokenSpan> spans;  // their byte spans in the caller's text
  AlignedText aligned, work;
  std::string normalized;
};

// Appends the ids of text (those of encode_text with prefix_allowed) and
// their spans to scratch.ids and scratch.spans; spans are shifted by base,
// the text's place in a longer one. The models whose whole text is one word
// keep both in encode's whole-text cache. Throws std::logic_error when the
// tokens do not spell the text the pipeline made, which would be a fault here.
void append_with_spans(const TokenizerModel& model, std::string_view text, size_t base, bool prefix_allowed,
                       EncodeScratch& encode, SpanScratch& scratch);

// The byte spans of ids, the tokens that encode_chunk gave for text[from,
// to), appended to spans: for the models whose chunks are cut at piece
// boundaries, on a text that normalize_for_model leaves as it is, so that the
// tokens spell the caller's bytes.
void append_chunk_spans(const TokenizerModel& model, std::string_view text, size_t from, size_t to,
                        std::span<const uint32_t> ids, std::vector<TokenSpan>& spans);

// The ids and spans of text (scratch.ids and scratch.spans, cleared first).
void encode_with_spans(const TokenizerModel& model, std::string_view text, EncodeScratch& encode,
                       SpanScratch& scratch);

// The same with the model's registered special tokens spliced in, as
// encode_with_specials cuts them: a special token spans its own match.
void encode_special_with_spans(const TokenizerModel& model, std::string_view text, EncodeScratch& encode,
                               SpanScratch& scratch);

// Byte spans of text made character spans, in place: a span runs from the
// character holding its first byte to the end of the character holding its
// last, so a token that covers part of a character spans all of it. Empty
// spans stay empty, at the character their byte starts.
void spans_to_characters(std::string_view text, std::vector<TokenSpan>& spans);

}  // namespace velkorin

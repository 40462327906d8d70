#include "decode/decode_stream.h"

#include <algorithm>
#include <optional>
#include <string_view>

#include "decode/decode.h"
#include "decode/decoder_chain.h"
#include "unicode/utf8_chars.h"

namespace velkorin {
namespace {

constexpr std::string_view REPLACEMENT_CHARACTER = "\xEF\xBF\xBD";

// Reused from step to step on each thread: a step then allocates nothing
// once they have grown.
struct StreamScratch {
  std::vector<uint32_t> kept;
  std::string bytes;
  std::string text;
};

StreamScratch& thread_stream_scratch() {
  thread_local StreamScratch scratch;
  return scratch;
}

// decode's text of ids as a str holds it: the decoder's text, or the
// gathered bytes with the leading-space edit and invalid UTF-8 replaced, as
// the conversion to str replaces it. True when that text, as the window's,
// settles the stream (see DecodeStream::settled).
bool decoded_text(const TokenizerModel& model, std::span<const uint32_t> ids, bool skip_special_tokens,
                  std::string& out) {
  StreamScratch& scratch = thread_stream_scratch();
  if (skip_special_tokens && !model.special_ids.empty()) {
    scratch.kept.clear();
    for (uint32_t id : ids)
      if (!std::ranges::binary_search(model.special_ids, id)) scratch.kept.push_back(id);
    ids = scratch.kept;
  }
  if (model.decoder) {
    decode_with_chain_into(*model.decoder, ids, out);  // valid UTF-8 already
    return !out.empty();
  }
  std::string& bytes = scratch.bytes;
  bytes.clear();
  for (uint32_t id : ids)
    if (id < model.n_vocab) bytes.append(model.token_bytes(id));
  const bool gathered_any = !bytes.empty();
  apply_leading_space_edit(model, bytes);
  out.clear();
  append_replacing_invalid_utf8(bytes, out);
  return gathered_any && out == bytes;
}

enum class Utf8Shape : uint8_t { Complete, CutShort, Invalid };

// Complete: valid UTF-8. CutShort: valid but for a last character that
// lacks its last bytes, which more bytes may complete. The ranges are those
// by which invalid UTF-8 is replaced: a character cut short at the end is
// one U+FFFD there, anything else invalid is not at the end alone.
Utf8Shape utf8_shape(std::string_view bytes) {
  const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
  const size_t n = bytes.size();
  for (size_t i = 0; i < n;) {
    const unsigned b = s[i];
    if (b < 0x80) {
      ++i;
      continue;
    }
    const Utf8Lead lead = utf8_lead(static_cast<unsigned char>(b));
    if (!lead.valid) return Utf8Shape::Invalid;
    for (size_t k = 1; k <= lead.continuation; ++k) {
      if (i + k == n) return Utf8Shape::CutShort;
      if (!lead.admits(k, s[i + k])) return Utf8Shape::Invalid;
    }
    i += lead.continuation + 1u;
  }
  return Utf8Shape::Complete;
}

// Decoder steps after which a text not empty stays the start of the text of
// more tokens that are not byte tokens: byte tokens joined into their text,
// then all tokens fused, then leading characters stripped. What a strip
// removes lies within a text that it leaves not empty.
bool steps_keep_settled_text(const DecoderChain& chain) {
  if (chain.join_with_space) return false;
  size_t k = 0;
  while (k < chain.steps.size() && chain.steps[k].kind == DecoderStep::Kind::ByteFallback) ++k;
  if (k == chain.steps.size() || chain.steps[k].kind != DecoderStep::Kind::Fuse) return false;
  for (++k; k < chain.steps.size(); ++k)
    if (chain.steps[k].kind != DecoderStep::Kind::Strip || chain.steps[k].stop != 0) return false;
  return true;
}

StreamShortcut shortcut_of(const TokenizerModel& model) {
  if (!model.decoder) return StreamShortcut::Bytes;
  return steps_keep_settled_text(*model.decoder) ? StreamShortcut::DecoderText : StreamShortcut::None;
}

// The token's own text as the shortcut adds it: its bytes, or its decoder
// text; empty when the id contributes nothing or may be a byte token.
// The decoder text of id before the steps left for decode time; empty when
// the chain names no such token.
std::string_view chain_text(const DecoderChain& chain, uint32_t id) {
  if (id >= chain.offset.size() || !chain.named[id]) return {};
  return std::string_view(chain.blob).substr(chain.offset[id], chain.length[id]);
}

std::string_view own_text(const TokenizerModel& model, StreamShortcut shortcut, uint32_t id) {
  if (shortcut == StreamShortcut::Bytes) return id < model.n_vocab ? model.token_bytes(id) : std::string_view();
  const std::string_view text = chain_text(*model.decoder, id);
  // The byte-fallback step may join a byte token to others.
  return byte_token_value(text) ? std::string_view() : text;
}

// text decoded alone, as the prefix of a window of its ids: with the
// decoder's edits at the start.
void prefix_of_piece(const TokenizerModel& model, StreamShortcut shortcut, std::string_view text,
                     std::string& prefix) {
  if (shortcut == StreamShortcut::Bytes) {
    const bool strip = model.strip_leading_space && text.starts_with(' ');
    prefix.assign(text.substr(strip ? 1 : 0));
    return;
  }
  prefix.assign(text);
  for (const DecoderStep& step : model.decoder->steps)
    if (step.kind == DecoderStep::Kind::Strip) prefix = apply_token_step(step, prefix);
}

// The window's ids become those of the piece just given out.
void window_of_piece(DecodeStream& stream, uint32_t id) {
  stream.window.erase_front(stream.prefix_index);
  stream.window.push_back(id);
  stream.prefix_index = stream.window.size();
  stream.pending.clear();
}

// Decoder text: a byte token after a settled window. The byte tokens since
// the last piece have their bytes in pending. When those bytes are UTF-8,
// they are the new piece: the run of byte tokens they belong to (with those
// the last piece ends in, if any) is UTF-8 too, as that piece's text ends on
// a character boundary. Otherwise the run's text is one U+FFFD per token and
// the step holds. A token that is not a byte token takes the general step.
std::optional<StreamStep> byte_run_step(const TokenizerModel& model, DecodeStream& stream, uint32_t id,
                                        std::string& owned, std::string_view& piece) {
  const std::optional<uint8_t> byte = byte_token_value(chain_text(*model.decoder, id));
  if (!byte) return std::nullopt;
  owned.assign(stream.pending);
  owned += static_cast<char>(*byte);
  if (utf8_shape(owned) != Utf8Shape::Complete) {
    stream.pending.swap(owned);
    stream.window.push_back(id);
    return StreamStep::Held;
  }
  if (owned.ends_with(REPLACEMENT_CHARACTER)) return std::nullopt;
  piece = owned;
  window_of_piece(stream, id);
  stream.prefix_stale = false;
  prefix_of_piece(model, StreamShortcut::DecoderText, owned, stream.prefix);
  stream.settled = !stream.prefix.empty();
  return StreamStep::Text;
}

// The number of continuation bytes that bytes starts with.
size_t leading_continuations(std::string_view bytes) {
  size_t k = 0;
  while (k < bytes.size() && is_continuation(bytes[k])) ++k;
  return k;
}

// Where the last character of bytes (not empty) begins.
size_t last_character_start(std::string_view bytes) {
  size_t lead = bytes.size() - 1;
  while (lead > 0 && is_continuation(bytes[lead])) --lead;
  return lead;
}

// How many bytes the last character of bytes lacks, when their shape is
// CutShort.
size_t bytes_lacking(std::string_view bytes) {
  const size_t lead = last_character_start(bytes);
  return char_length(static_cast<unsigned char>(bytes[lead])) - (bytes.size() - lead);
}

// Bytes: one id after a settled window. The window's bytes are valid UTF-8,
// so they end on a character boundary and decode the same whatever follows,
// and the leading-space edit falls within them; the text of the window and
// the ids after it is the prefix followed by the bytes of those ids (pending,
// a character cut short, and this id's) with invalid UTF-8 replaced. By the
// id's shape (StreamTable): when those bytes are valid (and do not end in
// U+FFFD) they are the new piece and the window becomes their ids; when
// they end in a character cut short the step holds. Anything else takes the
// general step (nullopt).
std::optional<StreamStep> byte_step(const TokenizerModel& model, const StreamTable& table, DecodeStream& stream,
                                    uint32_t id, std::string& owned, std::string_view& piece) {
  const uint8_t shape = id < table.own.size() ? table.own[id] : 0;
  if (!(shape & StreamTable::WELL_FORMED)) return std::nullopt;
  const std::string_view bytes = model.token_bytes(id);
  const size_t leading = StreamTable::leading(shape);
  size_t lacking = StreamTable::cut(shape);
  std::string& pending = stream.pending;
  if (pending.empty()) {
    // Whole characters that are not a piece by themselves (none, or ending
    // in U+FFFD), or continuation bytes with no character to continue.
    if (leading != 0 || lacking == 0) return std::nullopt;
    pending.assign(bytes);
    stream.window.push_back(id);
    return StreamStep::Held;
  }
  // The id's first bytes go on with pending's last character: all of them
  // (the id is continuation bytes only), or those it lacks, exactly.
  const size_t lead = last_character_start(pending);
  const size_t present = pending.size() - lead;
  const size_t needed = char_length(static_cast<unsigned char>(pending[lead])) - present;
  if (leading > needed || (leading < needed && leading != bytes.size())) return std::nullopt;
  if (leading > 0 && !utf8_lead(static_cast<unsigned char>(pending[lead])).admits(present, bytes[0]))
    return std::nullopt;
  if (leading < needed) lacking = needed - leading;
  const size_t joined = pending.size();
  pending.append(bytes);
  if (lacking > 0) {
    stream.window.push_back(id);
    return StreamStep::Held;
  }
  if (pending.ends_with(REPLACEMENT_CHARACTER)) {
    pending.resize(joined);  // as it was: the general step reads it
    return std::nullopt;
  }
  owned.swap(pending);
  piece = owned;
  window_of_piece(stream, id);
  // The window's ids are those of the piece: their decode is the piece,
  // edited as prefix_of_piece edits it, and is made when a step needs it.
  stream.prefix_stale = true;
  return StreamStep::Text;
}

// One id after a settled window: Bytes by byte_step. Decoder text: the
// steps leave the window's text as it is (steps_keep_settled_text), and the
// id's decoder text, when complete, follows it. Anything else takes the
// general step (nullopt).
std::optional<StreamStep> settled_step(const TokenizerModel& model, const StreamTable& table, DecodeStream& stream,
                                       uint32_t id, std::string& owned, std::string_view& piece) {
  if (own_piece_step(model, table, stream, id)) {
    piece = {};
    return StreamStep::TokenText;
  }
  if (stream.skip_special_tokens && std::ranges::binary_search(model.special_ids, id)) return std::nullopt;
  if (table.shortcut == StreamShortcut::Bytes) return byte_step(model, table, stream, id, owned, piece);
  const std::string_view own = own_text(model, table.shortcut, id);
  if (own.empty()) return byte_run_step(model, stream, id, owned, piece);
  // After a run of byte tokens cut short: its U+FFFDs and the token's text,
  // by the general step.
  if (!stream.pending.empty()) return std::nullopt;
  if (utf8_shape(own) != Utf8Shape::Complete || own.ends_with(REPLACEMENT_CHARACTER)) return std::nullopt;
  piece = own;
  window_of_piece(stream, id);
  stream.prefix_stale = false;
  prefix_of_piece(model, table.shortcut, own, stream.prefix);
  stream.settled = !stream.prefix.empty();
  return StreamStep::TokenText;
}

std::string invalid_prefix_message(uint32_t id, std::string_view prefix, std::string_view text) {
  std::string message = "Invalid prefix encountered while decoding stream. Token ID: ";
  message += std::to_string(id);
  message += ", Expected prefix: '";
  message += prefix;
  message += "', Actual string: '";
  message += text;
  message += "'";
  return message;
}

}  // namespace

StreamTable make_stream_table(const TokenizerModel& model) {
  StreamTable table;
  table.shortcut = shortcut_of(model);
  if (table.shortcut == StreamShortcut::None) return table;
  const size_t n = table.shortcut == StreamShortcut::Bytes
                       ? std::min<size_t>(model.n_vocab, model.decode_table.entries.size())
                       : model.decoder->offset.size();
  table.own.assign(n, 0);
  std::string prefix;
  for (size_t id = 0; id < n; ++id) {
    const std::string_view own = own_text(model, table.shortcut, static_cast<uint32_t>(id));
    uint8_t& flags = table.own[id];
    if (table.shortcut == StreamShortcut::Bytes) {
      const size_t leading = leading_continuations(own);
      const std::string_view rest = own.substr(leading);
      const Utf8Shape shape = utf8_shape(rest);
      if (leading <= 3 && shape != Utf8Shape::Invalid) {
        const size_t cut = shape == Utf8Shape::CutShort ? bytes_lacking(rest) : 0;
        flags = static_cast<uint8_t>(StreamTable::WELL_FORMED | leading << StreamTable::LEADING_SHIFT |
                                     cut << StreamTable::CUT_SHIFT);
      }
    }
    if (own.empty() || utf8_shape(own) != Utf8Shape::Complete || own.ends_with(REPLACEMENT_CHARACTER)) continue;
    // Bytes: whole characters settle the window whatever their decoded text.
    prefix_of_piece(model, table.shortcut, own, prefix);
    const bool settles = table.shortcut == StreamShortcut::Bytes || !prefix.empty();
    flags |= StreamTable::OWN_PIECE | (settles ? StreamTable::SETTLES : 0);
  }
  return table;
}

std::string_view stream_token_text(const TokenizerModel& model, const StreamTable& table, uint32_t id) {
  return own_text(model, table.shortcut, id);
}

StreamStep step_decode_stream(const TokenizerModel& model, const StreamTable& table, DecodeStream& stream,
                              std::span<const uint32_t> ids, std::string& owned, std::string_view& piece) {
  if (stream.settled && ids.size() == 1)
    if (std::optional<StreamStep> outcome = settled_step(model, table, stream, ids[0], owned, piece)) return *outcome;
  if (stream.prefix_stale) {
    decoded_text(model, stream.window.ids().first(stream.prefix_index), stream.skip_special_tokens,
                 stream.prefix);
    stream.prefix_stale = false;
  }
  stream.settled = false;
  stream.pending.clear();
  stream.window.append(ids);
  std::string& text = thread_stream_scratch().text;
  const bool window_settles = decoded_text(model, stream.window.ids(), stream.skip_special_tokens, text);
  // Text that ends in U+FFFD may be a character still cut short: it waits
  // for the next ids, which may complete it.
  if (text.size() <= stream.prefix.size() || text.ends_with(REPLACEMENT_CHARACTER)) return StreamStep::Held;
  if (!text.starts_with(stream.prefix)) {
    const uint32_t last = stream.window.empty() ? 0 : stream.window.back();
    owned = invalid_prefix_message(last, stream.prefix, text);
    piece = owned;
    return StreamStep::InvalidPrefix;
  }
  owned.assign(text, stream.prefix.size());
  piece = owned;
  // The window now starts at the ids of the piece just given out, the
  // context that the next piece's text is decoded in.
  const size_t next_index = stream.window.size() - stream.prefix_index;
  stream.window.erase_front(stream.prefix_index);
  bool settles = window_settles;
  if (stream.prefix_index == 0) {
    stream.prefix.swap(text);  // the window is unchanged, and so is its text
  } else {
    settles = decoded_text(model, stream.window.ids(), stream.skip_special_tokens, stream.prefix);
  }
  stream.prefix_index = next_index;
  stream.settled = settles && table.shortcut != StreamShortcut::None;
  return StreamStep::Text;
}

DecodeStream start_decode_stream(const TokenizerModel& model, const StreamTable& table,
                                 std::span<const uint32_t> prompt, bool skip_special_tokens) {
  DecodeStream stream;
  stream.skip_special_tokens = skip_special_tokens;
  std::string discarded;
  std::string_view piece;
  // From an empty stream no text can fail to extend the empty prefix.
  step_decode_stream(model, table, stream, prompt, discarded, piece);
  // With no ids yet, the first token's bytes are the text that follows, as
  // after a settled window, when no leading-space edit waits for them.
  if (stream.window.empty())
    stream.settled = table.shortcut == StreamShortcut::Bytes && !model.strip_leading_space;
  return stream;
}

}  // namespace velkorin

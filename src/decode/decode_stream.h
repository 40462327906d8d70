// Text of an id sequence that grows one id at a time, as a model generates
// it: each step gives the text the new ids add, or nothing while that text
// would end in an incomplete character.
//
// The stream keeps a short window of ids: those of the last piece it gave
// out and those after it. Each step decodes the window and gives out what
// extends the window's text as of the last piece, so that a decoder's edits
// at the start of a text (a dropped leading space, byte tokens that only
// form a character together) are applied as a whole decode applies them,
// and the work per step depends on the window, not on the stream's length.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "bpe/model.h"

namespace velkorin {

// How the text of one more id follows from a stream's text when its window
// is settled, without a decode of the window: that text followed by the id's
// own bytes (no decoder steps), or by its decoder text (steps that only act
// across byte tokens and at the start of the text); None: never.
enum class StreamShortcut : uint8_t { None, Bytes, DecoderText };

// What the streams of one model derive from it once: the shortcut, and per
// id whether its own text alone is the next piece after a settled window
// (whole UTF-8 text, not empty, not ending in U+FFFD, not a byte token), so
// that a step of such an id reads one byte of this table and none of the
// token's text. With Bytes, the byte also gives the UTF-8 shape of the
// token's bytes, by which a step joins them to a character cut short before
// them without reading them through.
struct StreamTable {
  static constexpr uint8_t OWN_PIECE = 1;  // the id's own text is a piece by itself
  static constexpr uint8_t SETTLES = 2;    // and the window of that id alone is settled
  // Bytes: the bytes after the token's first continuation bytes (at most
  // three, counted by LEADING) are UTF-8 but for a last character that may
  // be cut short, lacking the number of bytes CUT says.
  static constexpr uint8_t WELL_FORMED = 4;
  static constexpr unsigned LEADING_SHIFT = 3, CUT_SHIFT = 5;  // two bits each
  static constexpr unsigned leading(uint8_t own) { return (own >> LEADING_SHIFT) & 3u; }
  static constexpr unsigned cut(uint8_t own) { return (own >> CUT_SHIFT) & 3u; }
  StreamShortcut shortcut = StreamShortcut::None;
  std::vector<uint8_t> own;  // per id; ids past its end have none of the flags
};

StreamTable make_stream_table(const TokenizerModel& model);

// The ids of a stream's window: a few of them inline, so that a step of a
// short window touches no memory but the stream's own; more on the heap.
class StreamWindow {
 public:
  std::span<const uint32_t> ids() const { return {data(), size_}; }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  uint32_t back() const { return data()[size_ - 1]; }
  void assign_one(uint32_t id) {
    inline_[0] = id;
    size_ = 1;
  }
  void append(std::span<const uint32_t> ids) {
    const size_t n = size_ + ids.size();
    if (n <= INLINE) {
      std::ranges::copy(ids, inline_.begin() + size_);
    } else {
      if (size_ <= INLINE) heap_.assign(inline_.begin(), inline_.begin() + size_);
      heap_.insert(heap_.end(), ids.begin(), ids.end());
    }
    size_ = static_cast<uint32_t>(n);
  }
  void push_back(uint32_t id) { append(std::span(&id, 1)); }
  // Drops the first k ids.
  void erase_front(size_t k) {
    if (size_ <= INLINE) {
      std::copy(inline_.begin() + k, inline_.begin() + size_, inline_.begin());
    } else {
      heap_.erase(heap_.begin(), heap_.begin() + static_cast<ptrdiff_t>(k));
      if (heap_.size() <= INLINE) std::ranges::copy(heap_, inline_.begin());
    }
    size_ -= static_cast<uint32_t>(k);
  }

 private:
  static constexpr size_t INLINE = 7;
  const uint32_t* data() const { return size_ <= INLINE ? inline_.data() : heap_.data(); }
  uint32_t size_ = 0;
  std::array<uint32_t, INLINE> inline_{};
  std::vector<uint32_t> heap_;  // all the ids while there are more than INLINE
};

// The fields a step reads first come first, so that a short step reads one
// or two cache lines of it.
struct DecodeStream {
  // The window's first prefix_index ids are those of the last piece and
  // their text does not depend on what follows: valid UTF-8 bytes, not empty
  // (Bytes), or a text not empty (DecoderText). The ids after them have
  // their bytes in pending: with Bytes the start of a character cut short,
  // with DecoderText a run of byte tokens that is not UTF-8 yet.
  bool settled = false;
  // While set, prefix is not yet written (a step by the table leaves it to
  // the next step that needs it, which decodes those ids).
  bool prefix_stale = false;
  bool skip_special_tokens = false;
  size_t prefix_index = 0;  // where the window starts after the next piece
  std::string pending;
  StreamWindow window;
  // The decoded text of window[0, prefix_index) as last given out.
  std::string prefix;
};

enum class StreamStep : uint8_t {
  Held,           // nothing new yet: the text is no longer, or ends in U+FFFD
  Text,           // piece holds the new text
  TokenText,      // the new text is the token's own (its bytes, or its decoder text): piece holds it
  InvalidPrefix,  // the window's text no longer starts with what was given out; piece holds the message
};

// Appends ids to the stream and decodes. piece is the new text (Text) or the
// message (InvalidPrefix): a view into the model's tables, valid as long as
// the model is, or into owned. With TokenText piece may be empty: the text is
// then stream_token_text of the id. The ids stay in the window whatever the
// outcome.
StreamStep step_decode_stream(const TokenizerModel& model, const StreamTable& table, DecodeStream& stream,
                              std::span<const uint32_t> ids, std::string& owned, std::string_view& piece);

// The own text of id that a TokenText step gives out.
std::string_view stream_token_text(const TokenizerModel& model, const StreamTable& table, uint32_t id);

// The commonest step, taken before any other: an id whose own text is a
// piece by itself, after a settled window of whole characters. The window
// becomes that id, its text that piece (TokenText). False when the step is
// not of that kind; nothing is changed then.
[[gnu::always_inline]] inline bool own_piece_step(const TokenizerModel& model, const StreamTable& table,
                                                  DecodeStream& stream, uint32_t id) {
  if (!stream.settled || !stream.pending.empty() || id >= table.own.size()) return false;
  const uint8_t own = table.own[id];
  if (!(own & StreamTable::OWN_PIECE)) return false;
  if (stream.skip_special_tokens && std::ranges::binary_search(model.special_ids, id)) return false;
  stream.window.assign_one(id);
  stream.prefix_index = 1;
  stream.prefix_stale = true;
  stream.settled = (own & StreamTable::SETTLES) != 0;
  return true;
}

// Steps streams[i] by ids[i] for every i in turn, handing each outcome to
// done(i, outcome, piece) as soon as that stream has stepped (piece as
// step_decode_stream gives it, valid until the next step; owned holds it
// when the model's tables do not).
template <typename Done>
void step_decode_streams(const TokenizerModel& model, const StreamTable& table, std::span<DecodeStream* const> streams,
                         std::span<const uint32_t> ids, std::string& owned, Done&& done) {
  // The table entries of the ids (random, seldom in cache) are all asked
  // for first, so that their loads overlap; the first two lines of the
  // streams a few places ahead while the steps go.
  for (uint32_t id : ids)
    if (id < table.own.size()) __builtin_prefetch(&table.own[id]);
  constexpr size_t AHEAD = 8;
  for (size_t i = 0; i < ids.size(); ++i) {
    if (i + AHEAD < ids.size()) {
      __builtin_prefetch(streams[i + AHEAD], 1);
      __builtin_prefetch(reinterpret_cast<const char*>(streams[i + AHEAD]) + 64, 1);
    }
    std::string_view piece;
    const StreamStep outcome = own_piece_step(model, table, *streams[i], ids[i])
                                   ? StreamStep::TokenText
                                   : step_decode_stream(model, table, *streams[i], ids.subspan(i, 1), owned, piece);
    done(i, outcome, piece);
  }
}

// A stream that has taken prompt as context: its text is never given out,
// but a prompt ending inside a character is completed by the first piece.
DecodeStream start_decode_stream(const TokenizerModel& model, const StreamTable& table,
                                 std::span<const uint32_t> prompt, bool skip_special_tokens);

}  // namespace velkorin

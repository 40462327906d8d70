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

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "bpe/model.h"

namespace velkorin {

struct DecodeStream {
  std::vector<uint32_t> window;
  std::string prefix;       // the decoded text of window[0, prefix_index) as last given out
  size_t prefix_index = 0;  // where the window starts after the next piece
  bool skip_special_tokens = false;
  // How the text of one more id follows from the prefix when the window is
  // settled, without a decode of the window: the prefix followed by the id's
  // own bytes (no decoder steps), or by its decoder text (steps that only act
  // across byte tokens and at the start of the text); None: never.
  enum class Shortcut : uint8_t { None, Bytes, DecoderText } shortcut = Shortcut::None;
  // The window's first prefix_index ids are those of the last piece and
  // their text does not depend on what follows: valid UTF-8 bytes, not empty
  // (Bytes), or a text not empty (DecoderText). With Bytes, the ids after
  // them have the bytes in pending: the start of a character cut short.
  bool settled = false;
  std::string pending;
};

enum class StreamStep : uint8_t {
  Held,           // nothing new yet: the text is no longer, or ends in U+FFFD
  Text,           // piece holds the new text
  TokenText,      // the new text is the token's own (its bytes, or its decoder text): piece holds it
  InvalidPrefix,  // the window's text no longer starts with what was given out; piece holds the message
};

// Appends ids to the stream and decodes. piece is the new text (Text) or the
// message (InvalidPrefix): a view into the model's tables, valid as long as
// the model is, or into owned. The ids stay in the window whatever the
// outcome.
StreamStep step_decode_stream(const TokenizerModel& model, DecodeStream& stream, std::span<const uint32_t> ids,
                              std::string& owned, std::string_view& piece);

// Steps streams[i] by ids[i], for every i, into out[i] (outcome and piece,
// as step_decode_stream gives them; owned[i] holds what the model's tables
// do not).
struct StreamPiece {
  StreamStep outcome;
  std::string_view text;
};
void step_decode_streams(const TokenizerModel& model, std::span<DecodeStream* const> streams,
                         std::span<const uint32_t> ids, std::span<StreamPiece> out, std::span<std::string> owned);

// A stream that has taken prompt as context: its text is never given out,
// but a prompt ending inside a character is completed by the first piece.
DecodeStream start_decode_stream(const TokenizerModel& model, std::span<const uint32_t> prompt,
                                 bool skip_special_tokens);

}  // namespace velkorin

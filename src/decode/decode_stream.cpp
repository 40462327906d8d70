#include "decode/decode_stream.h"

#include <algorithm>
#include <string_view>

#include "decode/decode.h"
#include "decode/decoder_chain.h"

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
// the conversion to str replaces it.
void decoded_text(const TokenizerModel& model, std::span<const uint32_t> ids, bool skip_special_tokens,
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
    return;
  }
  std::string& bytes = scratch.bytes;
  bytes.clear();
  for (uint32_t id : ids)
    if (id < model.n_vocab) bytes.append(model.token_bytes(id));
  apply_leading_space_edit(model, bytes);
  out.clear();
  append_replacing_invalid_utf8(bytes, out);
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

StreamStep step_decode_stream(const TokenizerModel& model, DecodeStream& stream, std::span<const uint32_t> ids,
                              std::string& piece) {
  stream.window.insert(stream.window.end(), ids.begin(), ids.end());
  std::string& text = thread_stream_scratch().text;
  decoded_text(model, stream.window, stream.skip_special_tokens, text);
  // Text that ends in U+FFFD may be a character still cut short: it waits
  // for the next ids, which may complete it.
  if (text.size() <= stream.prefix.size() || text.ends_with(REPLACEMENT_CHARACTER)) return StreamStep::Held;
  if (!text.starts_with(stream.prefix)) {
    const uint32_t last = stream.window.empty() ? 0 : stream.window.back();
    piece = invalid_prefix_message(last, stream.prefix, text);
    return StreamStep::InvalidPrefix;
  }
  piece.assign(text, stream.prefix.size());
  // The window now starts at the ids of the piece just given out, the
  // context that the next piece's text is decoded in.
  const size_t next_index = stream.window.size() - stream.prefix_index;
  stream.window.erase(stream.window.begin(), stream.window.begin() + static_cast<ptrdiff_t>(stream.prefix_index));
  if (stream.prefix_index == 0) {
    stream.prefix.swap(text);  // the window is unchanged, and so is its text
  } else {
    decoded_text(model, stream.window, stream.skip_special_tokens, stream.prefix);
  }
  stream.prefix_index = next_index;
  return StreamStep::Text;
}

DecodeStream start_decode_stream(const TokenizerModel& model, std::span<const uint32_t> prompt,
                                 bool skip_special_tokens) {
  DecodeStream stream;
  stream.skip_special_tokens = skip_special_tokens;
  std::string discarded;
  // From an empty stream no text can fail to extend the empty prefix.
  step_decode_stream(model, stream, prompt, discarded);
  return stream;
}

}  // namespace velkorin

// The decoder of a tokenizer.json as a list of steps over token strings, for
// the models whose decoding follows their decoder (byte-fallback and
// character-level models): tokens are written as text, so what a decoder
// does to them, and where, decides the decoded text.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velkorin {

struct DecoderStep {
  enum class Kind : uint8_t {
    Replace,       // every occurrence of from becomes to, in each token
    Strip,         // up to start leading and stop trailing `from` characters, in each token
    ByteFallback,  // runs of <0xHH> tokens become their text, or one U+FFFD per token when not UTF-8
    Fuse,          // all tokens become one
    Metaspace,     // the marker `from` becomes a space; the first token's are dropped when drop_first
    ByteLevel,     // tokens of alphabet characters become their bytes; then one token, invalid UTF-8 replaced
    BpeSuffix,     // the suffix `from` becomes a space, except in the last token, where it is dropped
    WordPiece,     // the prefix `from` is dropped from continuing tokens; others start a new word
  };
  Kind kind = Kind::Fuse;
  std::string from;
  std::string to;
  uint32_t start = 0;
  uint32_t stop = 0;
  bool drop_first = false;  // Metaspace: prepend scheme other than "never"; WordPiece: cleanup
};

// Token strings by id, after the steps that act on every token alike (they
// are applied once, at load), and what remains to be done at decode time.
struct DecoderChain {
  std::string blob;
  std::vector<uint32_t> offset;  // per id, into blob
  std::vector<uint32_t> length;
  std::vector<uint8_t> named;  // ids that neither vocabulary nor added tokens name are left out
  std::vector<DecoderStep> steps;
  bool join_with_space = false;  // no decoder: the tokens are joined by one space
};

// Splits the steps into those applied to each token string at load (a prefix
// of steps that treat every token alike) and the rest.
size_t steps_applied_at_load(std::span<const DecoderStep> steps);

// Applies a step that treats every token alike to one token string.
std::string apply_token_step(const DecoderStep& step, std::string_view token);

// The decoded text of ids (valid UTF-8).
std::string decode_with_chain(const DecoderChain& chain, std::span<const uint32_t> ids);
// The same into out, for callers that decode a few ids very often (a decode
// stream): it allocates nothing once its buffers have grown.
void decode_with_chain_into(const DecoderChain& chain, std::span<const uint32_t> ids, std::string& out);

// The byte of a token that the ByteFallback step reads as a byte token
// (<0xHH>; a sign before one digit reads too), else nullopt.
std::optional<uint8_t> byte_token_value(std::string_view token);

// Appends bytes to out with every maximal ill-formed subsequence replaced by
// U+FFFD.
void append_replacing_invalid_utf8(std::string_view bytes, std::string& out);

}  // namespace velkorin

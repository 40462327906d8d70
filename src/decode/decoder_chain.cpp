// Decoding by the decoder's own steps. The token list lives in one buffer
// with a span per token; each step reads one list and writes the next, so a
// decode costs a pass per remaining step and no allocation per token.
#include "decode/decoder_chain.h"

#include <algorithm>
#include <array>
#include <optional>

#include "unicode/utf8_chars.h"

namespace velkorin {
namespace {

constexpr std::string_view REPLACEMENT_CHARACTER = "\xEF\xBF\xBD";

struct Span {
  uint32_t offset;
  uint32_t length;
};

struct TokenList {
  std::string blob;
  std::vector<Span> spans;

  std::string_view at(size_t i) const { return std::string_view(blob).substr(spans[i].offset, spans[i].length); }
  void begin_token() { spans.push_back(Span{static_cast<uint32_t>(blob.size()), 0}); }
  void end_token() { spans.back().length = static_cast<uint32_t>(blob.size() - spans.back().offset); }
  void push(std::string_view token) {
    begin_token();
    blob.append(token);
    end_token();
  }
  void clear() {
    blob.clear();
    spans.clear();
  }
};

void append_replaced(std::string_view token, std::string_view from, std::string_view to, std::string& out) {
  if (from.empty()) {
    out.append(token);
    return;
  }
  for (size_t pos = 0;;) {
    const size_t hit = token.find(from, pos);
    if (hit == std::string_view::npos) {
      out.append(token.substr(pos));
      return;
    }
    out.append(token.substr(pos, hit - pos));
    out.append(to);
    pos = hit + from.size();
  }
}

// Up to start leading and stop trailing characters equal to content; a token
// that both ends would cross becomes empty.
std::string_view stripped(std::string_view token, std::string_view content, uint32_t start, uint32_t stop) {
  size_t begin = 0;
  for (uint32_t k = 0; k < start && begin < token.size() && token.substr(begin).starts_with(content); ++k)
    begin += content.size();
  size_t end = token.size();
  for (uint32_t k = 0; k < stop && end > 0 && token.substr(0, end).ends_with(content); ++k) end -= content.size();
  if (content.empty() || end < begin) return {};
  return token.substr(begin, end - begin);
}


}  // namespace

std::optional<uint8_t> byte_token_value(std::string_view t) {
  if (t.size() != 6 || !t.starts_with("<0x") || t[5] != '>') return std::nullopt;
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  if (t[3] == '+') {
    const int d = hex(t[4]);
    return d < 0 ? std::nullopt : std::optional<uint8_t>(static_cast<uint8_t>(d));
  }
  const int hi = hex(t[3]), lo = hex(t[4]);
  if (hi < 0 || lo < 0) return std::nullopt;
  return static_cast<uint8_t>(hi * 16 + lo);
}

namespace {

bool is_valid_utf8(std::string_view bytes) {
  const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
  const size_t n = bytes.size();
  for (size_t i = 0; i < n;) {
    if (s[i] < 0x80) {
      ++i;
      continue;
    }
    const Utf8Lead lead = utf8_lead(s[i]);
    if (!lead.valid || i + lead.continuation >= n) return false;
    for (size_t k = 1; k <= lead.continuation; ++k)
      if (!lead.admits(k, s[i + k])) return false;
    i += lead.continuation + 1u;
  }
  return true;
}

// Byte tokens joined into their text, or one U+FFFD per token of a run that
// is not UTF-8, and every token fused into one, written to out token by
// token: what the ByteFallback and Fuse steps give together, in one pass.
class ByteFallbackFuser {
 public:
  explicit ByteFallbackFuser(std::string& out) : out_(out) {}
  void add(std::string_view token) {
    if (std::optional<uint8_t> b = byte_token_value(token)) {
      if (count_++ == 0) run_start_ = out_.size();
      out_ += static_cast<char>(*b);
      return;
    }
    finish();
    out_.append(token);
  }
  // Ends the run of byte tokens the text ends with, if any.
  void finish() {
    if (count_ == 0) return;
    if (!is_valid_utf8(std::string_view(out_).substr(run_start_))) {
      out_.resize(run_start_);
      for (size_t k = 0; k < count_; ++k) out_.append(REPLACEMENT_CHARACTER);
    }
    count_ = 0;
  }

 private:
  std::string& out_;
  size_t run_start_ = 0;  // where the current run of byte tokens' bytes starts in out
  size_t count_ = 0;
};

void append_byte_fallback_fused(const TokenList& in, std::string& out) {
  ByteFallbackFuser fuser(out);
  for (size_t i = 0; i < in.spans.size(); ++i) fuser.add(in.at(i));
  fuser.finish();
}

// The byte-level alphabet, character to byte (-1 outside it).
const std::array<int16_t, 0x144>& byte_of_alphabet_char() {
  static const std::array<int16_t, 0x144> table = [] {
    std::array<int16_t, 0x144> t{};
    t.fill(-1);
    uint32_t next = 0x100;
    for (uint32_t b = 0; b < 256; ++b) {
      const bool printable = (b >= 0x21 && b <= 0x7E) || (b >= 0xA1 && b <= 0xAC) || b >= 0xAE;
      t[printable ? b : next++] = static_cast<int16_t>(b);
    }
    return t;
  }();
  return table;
}

// A token of alphabet characters stands for their bytes; any other token
// for its own text.
void append_byte_level(std::string_view token, std::string& out) {
  const auto& table = byte_of_alphabet_char();
  const size_t mark = out.size();
  for (size_t i = 0; i < token.size();) {
    const size_t n = std::min(char_length(static_cast<unsigned char>(token[i])), token.size() - i);
    const uint32_t cp = code_point_at(token, i, n);
    if (cp >= table.size() || table[cp] < 0) {
      out.resize(mark);
      out.append(token);
      return;
    }
    out += static_cast<char>(table[cp]);
    i += n;
  }
}

void word_piece_cleanup(std::string& s) {
  static constexpr std::pair<std::string_view, std::string_view> RULES[] = {
      {" .", "."},   {" ?", "?"},     {" !", "!"},   {" ,", ","},   {" ' ", "'"},           {" n't", "n't"},
      {" 'm", "'m"}, {" do not", " don't"}, {" 's", "'s"}, {" 've", "'ve"}, {" 're", "'re"},
  };
  for (const auto& [from, to] : RULES) {
    std::string next;
    append_replaced(s, from, to, next);
    s = std::move(next);
  }
}

// A step that treats every token alike, applied to token, appended to out.
void append_token_step(const DecoderStep& step, std::string_view token, std::string& out) {
  if (step.kind == DecoderStep::Kind::Replace) {
    append_replaced(token, step.from, step.to, out);
  } else if (step.kind == DecoderStep::Kind::Strip) {
    out.append(stripped(token, step.from, step.start, step.stop));
  } else {
    out.append(token);
  }
}

void run_step(const DecoderStep& step, const TokenList& in, TokenList& out) {
  out.clear();
  out.blob.reserve(in.blob.size());
  const size_t n = in.spans.size();
  switch (step.kind) {
    case DecoderStep::Kind::Replace:
    case DecoderStep::Kind::Strip:
      for (size_t i = 0; i < n; ++i) {
        out.begin_token();
        append_token_step(step, in.at(i), out.blob);
        out.end_token();
      }
      return;
    case DecoderStep::Kind::ByteFallback: {
      std::string bytes;
      size_t count = 0;
      auto flush = [&] {
        if (count == 0) return;
        if (is_valid_utf8(bytes)) {
          out.push(bytes);
        } else {
          for (size_t k = 0; k < count; ++k) out.push(REPLACEMENT_CHARACTER);
        }
        bytes.clear();
        count = 0;
      };
      for (size_t i = 0; i < n; ++i) {
        const std::string_view t = in.at(i);
        if (std::optional<uint8_t> b = byte_token_value(t)) {
          bytes += static_cast<char>(*b);
          ++count;
          continue;
        }
        flush();
        out.push(t);
      }
      flush();
      return;
    }
    case DecoderStep::Kind::Fuse:
      out.blob = in.blob;
      out.spans.push_back(Span{0, static_cast<uint32_t>(in.blob.size())});
      return;
    case DecoderStep::Kind::Metaspace:
      for (size_t i = 0; i < n; ++i) {
        out.begin_token();
        append_replaced(in.at(i), step.from, i == 0 && step.drop_first ? "" : " ", out.blob);
        out.end_token();
      }
      return;
    case DecoderStep::Kind::ByteLevel: {
      std::string bytes;
      for (size_t i = 0; i < n; ++i) append_byte_level(in.at(i), bytes);
      out.begin_token();
      append_replacing_invalid_utf8(bytes, out.blob);
      out.end_token();
      return;
    }
    case DecoderStep::Kind::BpeSuffix:
      for (size_t i = 0; i < n; ++i) {
        out.begin_token();
        append_replaced(in.at(i), step.from, i + 1 == n ? "" : " ", out.blob);
        out.end_token();
      }
      return;
    case DecoderStep::Kind::WordPiece:
      for (size_t i = 0; i < n; ++i) {
        std::string t(in.at(i));
        if (i != 0) {
          if (!step.from.empty() && t.starts_with(step.from))
            t.erase(0, step.from.size());
          else
            t = " " + t;
        }
        if (step.drop_first) word_piece_cleanup(t);
        out.push(t);
      }
      return;
  }
}

bool is_token_step(DecoderStep::Kind kind) {
  return kind == DecoderStep::Kind::Replace || kind == DecoderStep::Kind::Strip;
}

}  // namespace

size_t steps_applied_at_load(std::span<const DecoderStep> steps) {
  size_t k = 0;
  while (k < steps.size() && is_token_step(steps[k].kind)) ++k;
  return k;
}

std::string apply_token_step(const DecoderStep& step, std::string_view token) {
  std::string out;
  append_token_step(step, token, out);
  return out;
}

namespace {

// Runs the decode in the two lists given; the decoded tokens end in list.
void run_chain(const DecoderChain& chain, std::span<const uint32_t> ids, TokenList& list, TokenList& next) {
  list.clear();
  const size_t n = chain.offset.size();
  size_t total = 0;
  for (uint32_t id : ids)
    if (id < n) total += chain.length[id];
  list.blob.reserve(total);
  list.spans.reserve(ids.size());
  for (uint32_t id : ids) {
    if (id >= n || !chain.named[id]) continue;
    list.push(std::string_view(chain.blob).substr(chain.offset[id], chain.length[id]));
  }
  for (size_t k = 0; k < chain.steps.size(); ++k) {
    const DecoderStep& step = chain.steps[k];
    if (step.kind == DecoderStep::Kind::ByteFallback && k + 1 < chain.steps.size() &&
        chain.steps[k + 1].kind == DecoderStep::Kind::Fuse) {
      next.clear();
      append_byte_fallback_fused(list, next.blob);
      next.spans.push_back(Span{0, static_cast<uint32_t>(next.blob.size())});
      std::swap(list, next);
      ++k;
      continue;
    }
    if (step.kind == DecoderStep::Kind::Fuse) {
      // Every step writes its tokens in order, one after the other: the blob
      // is already their join.
      list.spans.assign(1, Span{0, static_cast<uint32_t>(list.blob.size())});
      continue;
    }
    run_step(step, list, next);
    std::swap(list, next);
  }
}

// The decoder of SentencePiece-style models: byte tokens joined, all tokens
// fused, then leading and trailing characters stripped from the one text.
bool is_fused_byte_fallback(const DecoderChain& chain) {
  const auto& steps = chain.steps;
  if (chain.join_with_space || steps.size() < 2 || steps[0].kind != DecoderStep::Kind::ByteFallback ||
      steps[1].kind != DecoderStep::Kind::Fuse)
    return false;
  return std::all_of(steps.begin() + 2, steps.end(),
                     [](const DecoderStep& step) { return step.kind == DecoderStep::Kind::Strip; });
}

// The decode of ids by such a chain, written straight from the token strings
// into out: no list of tokens, one pass, and a strip in place.
void decode_fused_byte_fallback(const DecoderChain& chain, std::span<const uint32_t> ids, std::string& out) {
  out.clear();
  ByteFallbackFuser fuser(out);
  const size_t n = chain.offset.size();
  for (uint32_t id : ids)
    if (id < n && chain.named[id]) fuser.add(std::string_view(chain.blob).substr(chain.offset[id], chain.length[id]));
  fuser.finish();
  for (size_t k = 2; k < chain.steps.size(); ++k) {
    const DecoderStep& step = chain.steps[k];
    const std::string_view kept = stripped(out, step.from, step.start, step.stop);
    if (kept.empty()) {
      out.clear();
      continue;
    }
    const size_t begin = static_cast<size_t>(kept.data() - out.data());
    out.resize(begin + kept.size());
    out.erase(0, begin);
  }
}

bool joins_with_space(const DecoderChain& chain, const TokenList& list) {
  return chain.join_with_space && list.spans.size() > 1;
}

void append_joined(const TokenList& list, std::string& out) {
  for (size_t i = 0; i < list.spans.size(); ++i) {
    if (i) out += ' ';
    out.append(list.at(i));
  }
}

}  // namespace

std::string decode_with_chain(const DecoderChain& chain, std::span<const uint32_t> ids) {
  if (is_fused_byte_fallback(chain)) {
    std::string out;
    decode_fused_byte_fallback(chain, ids, out);
    return out;
  }
  TokenList list, next;
  run_chain(chain, ids, list, next);
  if (!joins_with_space(chain, list)) return std::move(list.blob);
  std::string joined;
  joined.reserve(list.blob.size() + list.spans.size());
  append_joined(list, joined);
  return joined;
}

void decode_with_chain_into(const DecoderChain& chain, std::span<const uint32_t> ids, std::string& out) {
  if (is_fused_byte_fallback(chain)) {
    decode_fused_byte_fallback(chain, ids, out);
    return;
  }
  // A few ids at a time, over and over: the lists are kept for the thread.
  thread_local TokenList list, next;
  run_chain(chain, ids, list, next);
  out.clear();
  if (joins_with_space(chain, list)) append_joined(list, out);
  else out.append(list.blob);
}

void append_replacing_invalid_utf8(std::string_view bytes, std::string& out) {
  const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
  const size_t n = bytes.size();
  size_t i = 0;
  while (i < n) {
    const unsigned b = s[i];
    if (b < 0x80) {
      out += static_cast<char>(b);
      ++i;
      continue;
    }
    // The bounds of the second byte depend on the lead byte; later ones are
    // always 80..BF. A sequence cut short is one replacement for the bytes it has.
    size_t need;
    unsigned lo = 0x80, hi = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) {
      need = 1;
    } else if (b >= 0xE0 && b <= 0xEF) {
      need = 2;
      if (b == 0xE0) lo = 0xA0;
      if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      need = 3;
      if (b == 0xF0) lo = 0x90;
      if (b == 0xF4) hi = 0x8F;
    } else {
      out.append(REPLACEMENT_CHARACTER);
      ++i;
      continue;
    }
    size_t k = 1;
    for (; k <= need && i + k < n; ++k) {
      const unsigned c = s[i + k];
      const unsigned l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
      if (c < l || c > h) break;
    }
    if (k == need + 1) {
      out.append(bytes.substr(i, k));
    } else {
      out.append(REPLACEMENT_CHARACTER);
    }
    i += k;
  }
}

}  // namespace velkorin

#include "encode/spans.h"

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <stdexcept>

#include "unicode/char_classes.h"
#include "unicode/utf8_chars.h"
#include "encode/normalize.h"
#include "encode/pretokenize.h"
#include "encode/special_tokens.h"
#include "encode/split_regex.h"

namespace velkorin {
namespace {

constexpr std::string_view MARKER = METASPACE_MARKER;
constexpr size_t NO_MATCH = static_cast<size_t>(-1);

// The caller's range that bytes [from, to) of an aligned text stand for.
TokenSpan range_of(const AlignedText& a, size_t from, size_t to) {
  uint32_t s = a.start[from], e = a.end[from];
  for (size_t i = from + 1; i < to; ++i) {
    s = std::min(s, a.start[i]);
    e = std::max(e, a.end[i]);
  }
  return {s, e};
}

void copy_bytes(const AlignedText& in, size_t from, size_t to, AlignedText& out) {
  out.text.append(in.text, from, to - from);
  out.start.insert(out.start.end(), in.start.begin() + from, in.start.begin() + to);
  out.end.insert(out.end.end(), in.end.begin() + from, in.end.begin() + to);
}

void identity(std::string_view text, AlignedText& out) {
  out.clear();
  out.text.assign(text);
  out.start.resize(text.size());
  out.end.resize(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    out.start[i] = static_cast<uint32_t>(i);
    out.end[i] = static_cast<uint32_t>(i + 1);
  }
}

// Replaces the characters in[from, to) by made, aligned as the reference
// tokenizers align a rewritten stretch: made's first character stands for the
// first replaced; when made is shorter, that one also takes the characters
// that follow it (as a composed character takes its marks) and the rest stand
// for the last ones in order; when longer, the extra characters stand for the
// last replaced. Nothing replaced: made stands for the character before, or
// after at the start.
void replace_stretch(const AlignedText& in, size_t from, size_t to, std::string_view made, AlignedText& out) {
  std::vector<TokenSpan> chars;
  for (size_t i = from; i < to;) {
    const size_t n = char_length(static_cast<unsigned char>(in.text[i]));
    chars.push_back(range_of(in, i, i + n));
    i += n;
  }
  if (chars.empty() && !made.empty()) {
    if (!out.text.empty())
      chars.push_back({out.start.back(), out.end.back()});
    else if (to < in.text.size())
      chars.push_back(range_of(in, to, to + char_length(static_cast<unsigned char>(in.text[to]))));
    else
      chars.push_back({0, 0});
  }
  size_t made_chars = 0;
  for (size_t i = 0; i < made.size(); i += char_length(static_cast<unsigned char>(made[i]))) ++made_chars;
  const size_t absorbed = chars.size() > made_chars ? chars.size() - made_chars : 0;
  size_t k = 0;
  for (size_t i = 0; i < made.size();) {
    const size_t n = char_length(static_cast<unsigned char>(made[i]));
    const TokenSpan r = chars[std::min(k == 0 ? 0 : k + absorbed, chars.size() - 1)];
    out.append(made.substr(i, n), static_cast<uint32_t>(r.start), static_cast<uint32_t>(r.end));
    i += n;
    ++k;
  }
}

const icu::Normalizer2* boundaries_of(NormalizationForm form) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* n = nullptr;
  switch (form) {
    case NormalizationForm::NFC: n = icu::Normalizer2::getNFCInstance(status); break;
    case NormalizationForm::NFD: n = icu::Normalizer2::getNFDInstance(status); break;
    case NormalizationForm::NFKC: n = icu::Normalizer2::getNFKCInstance(status); break;
    case NormalizationForm::NFKD: n = icu::Normalizer2::getNFKDInstance(status); break;
    case NormalizationForm::None: return nullptr;
  }
  return U_SUCCESS(status) ? n : nullptr;
}

// Aligns done, the normal form of in[from, to), character by character when
// it is the stretch's characters normalized one by one (the decomposing
// forms, a compatibility character alone): each character of the result
// stands for the character it came from. False, with out unchanged,
// otherwise: marks reordered, characters composed.
bool align_by_character(NormalizationForm form, const AlignedText& in, size_t from, size_t to, std::string_view done,
                        AlignedText& out, std::string& storage) {
  const std::string& s = in.text;
  size_t at = 0;
  for (size_t i = from; i < to; i += char_length(static_cast<unsigned char>(s[i]))) {
    const std::string_view normal =
        normalize_text(form, std::string_view(s).substr(i, char_length(static_cast<unsigned char>(s[i]))), storage);
    if (done.substr(at, normal.size()) != normal) return false;
    at += normal.size();
  }
  if (at != done.size()) return false;
  for (size_t i = from; i < to;) {
    const size_t n = char_length(static_cast<unsigned char>(s[i]));
    replace_stretch(in, i, i + n, normalize_text(form, std::string_view(s).substr(i, n), storage), out);
    i += n;
  }
  return true;
}

// A Unicode form, one stretch between normalization boundaries at a time:
// no composition or reordering crosses a boundary, so each stretch's normal
// form is its part of the whole text's.
void normalize_aligned(NormalizationForm form, const AlignedText& in, AlignedText& out, std::string& storage) {
  out.clear();
  const icu::Normalizer2* boundaries = boundaries_of(form);
  const std::string& s = in.text;
  if (boundaries == nullptr) {
    out = in;
    return;
  }
  size_t pos = 0;
  while (pos < s.size()) {
    size_t end = pos + char_length(static_cast<unsigned char>(s[pos]));
    while (end < s.size()) {
      const size_t n = char_length(static_cast<unsigned char>(s[end]));
      if (boundaries->hasBoundaryBefore(code_point_at(s, end, n))) break;
      end += n;
    }
    const std::string_view stretch(s.data() + pos, end - pos);
    if (end - pos == 1 && static_cast<unsigned char>(s[pos]) < 0x80) {
      copy_bytes(in, pos, end, out);
    } else {
      const std::string done(normalize_text(form, stretch, storage));
      if (done == stretch) {
        copy_bytes(in, pos, end, out);
      } else {
        // Where each character normalizes by itself, each stands for its own
        // result; otherwise the stretch is rewritten whole.
        if (!align_by_character(form, in, pos, end, done, out, storage)) replace_stretch(in, pos, end, done, out);
      }
    }
    pos = end;
  }
}

// The stages that work character by character: each character becomes what
// made(c, out) writes; unchanged characters keep their byte alignment.
template <class Made>
void map_characters(const AlignedText& in, AlignedText& out, Made made) {
  out.clear();
  std::string buf;
  const std::string& s = in.text;
  for (size_t i = 0; i < s.size();) {
    const size_t n = char_length(static_cast<unsigned char>(s[i]));
    buf.clear();
    made(code_point_at(s, i, n), buf);
    if (buf.size() == n && std::memcmp(buf.data(), s.data() + i, n) == 0)
      copy_bytes(in, i, i + n, out);
    else
      replace_stretch(in, i, i + n, buf, out);
    i += n;
  }
}

void apply_stage(const NormalizerStage& stage, const AlignedText& in, AlignedText& out, std::string& storage,
                 RegexScratchPtr& regex) {
  out.clear();
  const std::string& s = in.text;
  switch (stage.kind) {
    case NormalizerStage::Kind::Form: normalize_aligned(stage.form, in, out, storage); return;
    case NormalizerStage::Kind::Lowercase: map_characters(in, out, append_lowercase); return;
    case NormalizerStage::Kind::StripAccents:
      map_characters(in, out, [](UChar32 c, std::string& o) {
        if (c < 0x80 || !is_accent(c)) append_code_point(c, o);
      });
      return;
    case NormalizerStage::Kind::Strip: {
      size_t begin = 0, end = s.size();
      if (stage.left) {
        while (begin < end) {
          const size_t n = char_length(static_cast<unsigned char>(s[begin]));
          if (!u_isUWhiteSpace(code_point_at(s, begin, n))) break;
          begin += n;
        }
      }
      if (stage.right) {
        while (end > begin) {
          size_t start = end - 1;
          while (start > begin && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
          if (!u_isUWhiteSpace(code_point_at(s, start, end - start))) break;
          end = start;
        }
      }
      copy_bytes(in, begin, end, out);
      return;
    }
    case NormalizerStage::Kind::Replace: {
      std::vector<TokenSpan> matches;
      if (!stage.regex.empty()) {
        if (!regex) regex = make_regex_scratch();
        find_matches(*stage.regex.front(), s, matches, *regex);
      } else if (!stage.from.empty()) {
        for (size_t hit = s.find(stage.from); hit != std::string::npos; hit = s.find(stage.from, hit + stage.from.size()))
          matches.push_back({hit, hit + stage.from.size()});
      }
      size_t last = 0;
      for (const TokenSpan& m : matches) {
        copy_bytes(in, last, m.start, out);
        replace_stretch(in, m.start, m.end, stage.to, out);
        last = m.end;
      }
      copy_bytes(in, last, s.size(), out);
      return;
    }
    case NormalizerStage::Kind::Prepend:
      if (!s.empty()) replace_stretch(in, 0, 0, stage.to, out);
      copy_bytes(in, 0, s.size(), out);
      return;
  }
}

// The alignment of a normal form that the stage-by-stage alignment did not
// reproduce (a character whose normalization the boundaries above do not
// foresee): the common head and tail stand for themselves, the stretch
// between them for the caller's stretch between them.
void coarse_alignment(std::string_view text, std::string_view normal, AlignedText& out) {
  size_t head = 0;
  while (head < text.size() && head < normal.size() && text[head] == normal[head]) ++head;
  while (head > 0 && (static_cast<unsigned char>(text[head]) & 0xC0) == 0x80) --head;
  size_t tail = 0;
  while (tail < text.size() - head && tail < normal.size() - head &&
         text[text.size() - 1 - tail] == normal[normal.size() - 1 - tail])
    ++tail;
  while (tail > 0 && (static_cast<unsigned char>(text[text.size() - tail]) & 0xC0) == 0x80) --tail;
  identity(text.substr(0, head), out);
  const auto from = static_cast<uint32_t>(head), to = static_cast<uint32_t>(text.size() - tail);
  out.append(normal.substr(head, normal.size() - head - tail), from, to);
  for (size_t i = text.size() - tail; i < text.size(); ++i)
    out.append(text.substr(i, 1), static_cast<uint32_t>(i), static_cast<uint32_t>(i + 1));
}

// What is prepended stands for the first character, as in the reference
// tokenizers; spaces become markers that stand for them.
void add_markers(const AlignedText& in, bool prefix_space, bool marker_prepend, bool spaces_to_markers,
                 AlignedText& out) {
  out.clear();
  if (in.text.empty()) return;
  const size_t first = char_length(static_cast<unsigned char>(in.text[0]));
  const TokenSpan head = range_of(in, 0, first);
  if (prefix_space) out.append(" ", static_cast<uint32_t>(head.start), static_cast<uint32_t>(head.end));
  if (marker_prepend) out.append(MARKER, static_cast<uint32_t>(head.start), static_cast<uint32_t>(head.end));
  if (!spaces_to_markers) {
    copy_bytes(in, 0, in.text.size(), out);
    return;
  }
  size_t run = 0;
  for (size_t i = 0; i < in.text.size(); ++i) {
    if (in.text[i] != ' ') continue;
    copy_bytes(in, run, i, out);
    out.append(MARKER, in.start[i], in.end[i]);
    run = i + 1;
  }
  copy_bytes(in, run, in.text.size(), out);
}

// The bytes of t at pos that token id spells, or NO_MATCH. With markers, a
// space of the token's decoded text may stand for a marker of t, as decode
// tables of metaspace models spell it.
size_t match_token(const TokenizerModel& model, uint32_t id, std::string_view t, size_t pos, bool markers) {
  const std::string_view tb = model.token_bytes(id);
  if (tb.empty()) return NO_MATCH;
  if (tb.size() <= t.size() - pos && std::memcmp(t.data() + pos, tb.data(), tb.size()) == 0) return tb.size();
  if (!markers) return NO_MATCH;
  size_t p = pos;
  for (const char c : tb) {
    if (p < t.size() && t[p] == c) {
      ++p;
    } else if (c == ' ' && t.substr(p, MARKER.size()) == MARKER) {
      p += MARKER.size();
    } else {
      return NO_MATCH;
    }
  }
  return p - pos;
}

bool known_character(const CharLevelVocab& vocab, std::string_view t, size_t pos) {
  const size_t n = std::min(char_length(static_cast<unsigned char>(t[pos])), t.size() - pos);
  const UChar32 c = code_point_at(t, pos, n);
  for (const CharTokenMap& m : vocab.by_place)
    if (m.find(static_cast<uint32_t>(c))) return true;
  return false;
}

// The pieces a character-level pipeline merges one by one, as encode_general
// cuts them from t.
void character_level_pieces(const GeneralPipeline& p, std::string_view t, std::vector<TokenSpan>& pieces) {
  pieces.clear();
  std::vector<TokenSpan> words;
  if (p.metaspace && p.metaspace_split) {
    size_t start = 0;
    for (size_t pos = t.find(MARKER, 1); pos != std::string_view::npos; pos = t.find(MARKER, pos + MARKER.size())) {
      words.push_back({start, pos});
      start = pos;
    }
    words.push_back({start, t.size()});
  } else {
    words.push_back({0, t.size()});
  }
  if (p.rules.empty()) {
    pieces = std::move(words);
    return;
  }
  RegexScratchPtr regex = make_regex_scratch();
  std::vector<TokenSpan> cut;
  for (const TokenSpan& w : words) {
    split_with_regexes(p.rules, t.substr(w.start, w.end - w.start), cut, *regex);
    for (const TokenSpan& c : cut)
      if (c.end > c.start) pieces.push_back({w.start + c.start, w.start + c.end});
  }
}

// Character-level models drop or replace the characters their vocabulary
// lacks, within a piece: the unknown token covers the character it replaced
// (a run of them when fused), and a token merged across dropped characters
// spans from its first character to its last.
void walk_character_level(const TokenizerModel& model, const CharLevelVocab& vocab, std::string_view t,
                          std::span<const TokenSpan> pieces, std::span<const uint32_t> ids, bool markers,
                          std::vector<TokenSpan>& out) {
  size_t pi = 0, pos = pieces.empty() ? t.size() : pieces[0].start;
  auto next_char = [&](size_t p) { return p + char_length(static_cast<unsigned char>(t[p])); };
  for (const uint32_t id : ids) {
    while (pi < pieces.size() && pos >= pieces[pi].end) {
      if (++pi < pieces.size()) pos = std::max(pos, pieces[pi].start);
    }
    if (pi == pieces.size()) throw std::logic_error("a token past the last piece of the text");
    const size_t end = pieces[pi].end;
    if (vocab.unk && id == *vocab.unk && !known_character(vocab, t, pos)) {
      size_t stop = next_char(pos);
      if (vocab.fuse_unk)
        while (stop < end && !known_character(vocab, t, stop)) stop = next_char(stop);
      out.push_back({pos, stop});
      pos = stop;
      continue;
    }
    const size_t direct = match_token(model, id, t.substr(0, end), pos, markers);
    if (direct != NO_MATCH) {
      out.push_back({pos, pos + direct});
      pos += direct;
      continue;
    }
    // Characters of the token, with the piece's dropped characters between
    // them; a piece of dropped characters only gives no token at all.
    const std::string_view tb = model.token_bytes(id);
    size_t p = pos, first = NO_MATCH, piece_end = end;
    for (size_t k = 0; k < tb.size();) {
      const size_t n = char_length(static_cast<unsigned char>(tb[k]));
      while (p < piece_end && t.compare(p, n, tb, k, n) != 0 && !vocab.unk && !known_character(vocab, t, p))
        p = next_char(p);
      if (p >= piece_end && first == NO_MATCH && pi + 1 < pieces.size()) {
        p = pieces[++pi].start;
        piece_end = pieces[pi].end;
        continue;
      }
      if (p >= piece_end || t.compare(p, n, tb, k, n) != 0) throw std::logic_error("a token's text is not in its piece");
      if (first == NO_MATCH) first = p;
      p += n;
      k += n;
    }
    out.push_back({first, p});
    pos = p;
  }
}

// Asks for what reading the texts of ids a few places after i will touch,
// when going through ids in order: the table entry of ids[i + 16], the bytes
// of ids[i + 8]. The entries and texts of a big vocabulary are spread over
// megabytes.
void prefetch_token(const TokenizerModel& model, std::span<const uint32_t> ids, size_t i) {
  const std::vector<DecodeTable::Entry>& entries = model.decode_table.entries;
  if (i + 16 < ids.size() && ids[i + 16] < entries.size()) __builtin_prefetch(&entries[ids[i + 16]]);
  if (i + 8 < ids.size() && ids[i + 8] < entries.size())
    __builtin_prefetch(model.decode_table.blob.data() + entries[ids[i + 8]].offset);
}

// Tokens whose lengths add up to t's spell all of it, one after another:
// their spans follow from the lengths alone, with no byte compared. False,
// with spans unchanged, when t holds bytes no token spells.
bool spelled_by_lengths(const TokenizerModel& model, std::string_view t, std::span<const uint32_t> ids,
                        std::vector<TokenSpan>& spans) {
  const size_t first = spans.size();
  const std::span<const uint8_t> lengths =
      model.encode_tables ? std::span<const uint8_t>(model.encode_tables->token_lengths) : std::span<const uint8_t>();
  constexpr size_t AHEAD = 16;
  size_t pos = 0;
  for (size_t i = 0; i < ids.size(); ++i) {
    if (i + AHEAD < ids.size() && ids[i + AHEAD] < lengths.size()) __builtin_prefetch(&lengths[ids[i + AHEAD]]);
    const uint32_t id = ids[i];
    const size_t len = id < lengths.size() && lengths[id] < EncodeTables::LONG_TOKEN ? lengths[id]
                                                                                     : model.token_bytes(id).size();
    spans.push_back({pos, pos + len});
    pos += len;
  }
  if (pos == t.size()) return true;
  spans.resize(first);
  return false;
}

// The walk of a text the mergers saw as the caller's but for metaspace
// markers: the spaces that became markers, and the marker prepended before
// the first character (which it stands for), are read off the caller's text
// without building the marked one. A marker of the marked text is spelled by
// the marker or a space in a token's text, as decode tables spell it. False,
// with spans unchanged, when the tokens do not spell the text so.
bool walk_marked_text(const TokenizerModel& model, std::string_view text, bool prepend, std::span<const uint32_t> ids,
                      std::vector<TokenSpan>& spans) {
  const size_t first = spans.size();
  const size_t head = text.empty() ? 0 : std::min(char_length(static_cast<unsigned char>(text[0])), text.size());
  auto marker_at = [](std::string_view s, size_t i) { return s.substr(i, MARKER.size()) == MARKER; };
  size_t pos = 0;
  bool marker_pending = prepend;
  for (size_t i = 0; i < ids.size(); ++i) {
    prefetch_token(model, ids, i);
    const std::string_view tb = model.token_bytes(ids[i]);
    size_t k = 0, start = pos, least_end = 0;
    if (marker_pending) {
      if (tb.starts_with(' '))
        k = 1;
      else if (marker_at(tb, 0))
        k = MARKER.size();
      else
        break;
      marker_pending = false;
      start = 0;
      least_end = head;
    }
    // Most tokens spell the text byte for byte (a space of the token's text
    // standing for a space of the caller's).
    if (const size_t rest = tb.size() - k;
        rest <= text.size() - pos && std::memcmp(text.data() + pos, tb.data() + k, rest) == 0) {
      pos += rest;
      k = tb.size();
    }
    while (k < tb.size()) {
      const bool token_marker = tb[k] == ' ' || marker_at(tb, k);
      if (token_marker && pos < text.size() && (text[pos] == ' ' || marker_at(text, pos))) {
        k += tb[k] == ' ' ? 1 : MARKER.size();
        pos += text[pos] == ' ' ? 1 : MARKER.size();
      } else if (!token_marker && pos < text.size() && text[pos] == tb[k]) {
        ++k;
        ++pos;
      } else {
        break;
      }
    }
    if (tb.empty() || k < tb.size()) break;
    spans.push_back({start, std::max(pos, least_end)});
  }
  if (spans.size() - first == ids.size() && pos == text.size() && !marker_pending) return true;
  spans.resize(first);
  return false;
}

// Walks the tokens across t (the text the mergers saw); map, when given,
// turns t's bytes into the caller's. Bytes no token spells (a byte without a
// token, white space a pre-tokenizer drops) are passed over.
void walk_tokens(const TokenizerModel& model, std::string_view t, const AlignedText* map, bool markers,
                 std::span<const uint32_t> ids, std::vector<TokenSpan>& spans) {
  const size_t first = spans.size();
  const GeneralPipeline* general = model.general_pipeline.get();
  if (general && general->initial == InitialTokens::Characters) {
    std::vector<TokenSpan> pieces;
    character_level_pieces(*general, t, pieces);
    walk_character_level(model, general->chars, t, pieces, ids, markers, spans);
  } else if (markers || !spelled_by_lengths(model, t, ids, spans)) {
    size_t pos = 0;
    for (const uint32_t id : ids) {
      size_t len = match_token(model, id, t, pos, markers);
      while (len == NO_MATCH) {
        if (++pos >= t.size()) throw std::logic_error("a token's text is not in the text it was encoded from");
        len = match_token(model, id, t, pos, markers);
      }
      spans.push_back({pos, pos + len});
      pos += len;
    }
  }
  if (map != nullptr)
    for (size_t i = first; i < spans.size(); ++i) spans[i] = range_of(*map, spans[i].start, spans[i].end);
}

// Appends the ids of text and their spans in text to scratch.ids and
// scratch.spans.
void append_spans_of(const TokenizerModel& model, std::string_view text, bool prefix_allowed, EncodeScratch& encode,
                     SpanScratch& scratch) {
  encode_text(model, text, MergeMode::Auto, prefix_allowed, encode);
  const std::vector<uint32_t>& ids = encode.merge.out_ids;
  const size_t first = scratch.ids.size();
  scratch.ids.insert(scratch.ids.end(), ids.begin(), ids.end());
  if (ids.empty()) return;

  // Aligned texts count bytes in 32 bits.
  if (text.size() >= UINT32_MAX) throw std::length_error("text too long for spans: 4 GiB or more");
  // The normalized text, aligned; null while it is the caller's text itself.
  AlignedText* aligned = nullptr;
  AlignedText& a = scratch.aligned;
  AlignedText& w = scratch.work;
  if (model.normalizer_chain) {
    identity(text, a);
    RegexScratchPtr regex;
    for (const NormalizerStage& stage : model.normalizer_chain->stages) {
      apply_stage(stage, a, w, scratch.normalized, regex);
      std::swap(a, w);
    }
    aligned = &a;
  } else if (model.normalization_form != NormalizationForm::None &&
             normalize_text(model.normalization_form, text, scratch.normalized).data() != text.data()) {
    identity(text, w);
    normalize_aligned(model.normalization_form, w, a, scratch.normalized);
    aligned = &a;
  }
  if (aligned != nullptr) {
    const std::string_view normal = normalize_for_model(model, text, scratch.normalized);
    if (normal != a.text) coarse_alignment(text, normal, a);
  }

  // The markers and prefix spaces the pipeline adds before merging.
  bool prefix_space = false, prepend = false, markers = false;
  const std::string_view normal = aligned ? std::string_view(a.text) : text;
  if (!normal.empty()) {
    const bool starts_with_marker = normal.front() == ' ' || normal.starts_with(MARKER);
    prefix_space = model.prefix_space && normal.front() != ' ';
    if (const GeneralPipeline* p = model.general_pipeline.get()) {
      markers = p->metaspace;
      prepend = p->metaspace && p->metaspace_prepend && prefix_allowed && !starts_with_marker;
    } else if (model.metaspace_mode != MetaspaceMode::Off) {
      markers = true;
      prepend = prefix_allowed && (model.metaspace_mode == MetaspaceMode::AlwaysPrepend ||
                                   (model.metaspace_mode == MetaspaceMode::PrependIfMissing && !starts_with_marker));
    }
  }
  const std::span<const uint32_t> text_ids = std::span(scratch.ids).subspan(first);
  if (markers && !prefix_space && aligned == nullptr && model.general_pipeline == nullptr &&
      walk_marked_text(model, text, prepend, text_ids, scratch.spans))
    return;
  if (prefix_space || prepend || markers) {
    if (aligned == nullptr) identity(text, a);
    add_markers(a, prefix_space, prepend, markers, w);
    std::swap(a, w);
    aligned = &a;
  }
  const std::string_view merged = aligned ? std::string_view(a.text) : text;
  walk_tokens(model, merged, aligned, markers || model.byte_fallback, text_ids, scratch.spans);
}

}  // namespace

void append_with_spans(const TokenizerModel& model, std::string_view text, size_t base, bool prefix_allowed,
                       EncodeScratch& encode, SpanScratch& scratch) {
  // The models whose whole text is one word keep a text's ids and spans, as
  // they keep its ids: a text met again costs no walk.
  const uint64_t key = whole_text_key(model, prefix_allowed, true);
  if (key != 0 && encode.whole_texts.find(key, text, scratch.ids, scratch.spans, base)) return;
  const size_t first = scratch.ids.size();  // and scratch.spans.size(): one span per id
  append_spans_of(model, text, prefix_allowed, encode, scratch);
  if (scratch.ids.size() == first) return;
  if (key != 0)
    encode.whole_texts.store(key, text, scratch.ids.data() + first, scratch.ids.size() - first,
                             scratch.spans.data() + first);
  if (base != 0)
    for (size_t i = first; i < scratch.spans.size(); ++i)
      scratch.spans[i] = {base + scratch.spans[i].start, base + scratch.spans[i].end};
}

void append_chunk_spans(const TokenizerModel& model, std::string_view text, size_t from, size_t to,
                        std::span<const uint32_t> ids, std::vector<TokenSpan>& spans) {
  const size_t first = spans.size();
  walk_tokens(model, text.substr(from, to - from), nullptr, false, ids, spans);
  for (size_t i = first; i < spans.size(); ++i) spans[i] = {from + spans[i].start, from + spans[i].end};
}

void encode_with_spans(const TokenizerModel& model, std::string_view text, EncodeScratch& encode,
                       SpanScratch& scratch) {
  scratch.ids.clear();
  scratch.spans.clear();
  append_with_spans(model, text, 0, true, encode, scratch);
}

void encode_special_with_spans(const TokenizerModel& model, std::string_view text, EncodeScratch& encode,
                               SpanScratch& scratch) {
  scratch.ids.clear();
  scratch.spans.clear();
  cut_at_special_tokens(
      model.special_tokens.get(), text,
      [&](size_t from, size_t to, bool prefix_allowed) {
        append_with_spans(model, text.substr(from, to - from), from, prefix_allowed, encode, scratch);
      },
      [&](size_t start, size_t end, uint32_t id) {
        scratch.ids.push_back(id);
        scratch.spans.push_back({start, end});
      });
}

namespace {

// The characters that start in s[from, to): the bytes that are not UTF-8
// continuation bytes, counted eight at a time.
size_t characters_starting(const unsigned char* s, size_t from, size_t to) {
  size_t count = 0;
  for (; from + 8 <= to; from += 8) {
    uint64_t w;
    std::memcpy(&w, s + from, 8);
    const uint64_t continuation = w & ~(w << 1) & 0x8080808080808080ull;  // 10xxxxxx
    count += 8 - static_cast<size_t>(__builtin_popcountll(continuation));
  }
  for (; from < to; ++from) count += !is_continuation(s[from]);
  return count;
}

bool ascii(const unsigned char* s, size_t n) {
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t w;
    std::memcpy(&w, s + i, 8);
    if (w & 0x8080808080808080ull) return false;
  }
  for (; i < n; ++i)
    if (s[i] >= 0x80) return false;
  return true;
}

}  // namespace

void spans_to_characters(std::string_view text, std::vector<TokenSpan>& spans) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  if (ascii(s, n)) return;  // bytes are characters
  // How many characters start before byte `at`, kept for the byte last
  // asked about: a text's spans mostly follow one another.
  size_t at = 0, before = 0;
  auto move_to = [&](size_t to) {
    if (to >= at)
      before += characters_starting(s, at, to);
    else
      before -= characters_starting(s, to, at);
    at = to;
  };
  for (TokenSpan& sp : spans) {
    move_to(sp.start);
    // A span that starts inside a character starts with that character.
    const size_t start = before - (sp.start < n && is_continuation(s[sp.start]) ? 1 : 0);
    if (sp.end > sp.start) move_to(sp.end);
    sp.end = sp.end > sp.start ? before : start;
    sp.start = start;
  }
}

}  // namespace velkorin

// libFuzzer target: special-token registration, then encode_with_specials,
// against a reference written here the plain way: a matcher that tries every
// pattern at every position (leftmost, then longest, then first registered),
// and the cutting rules step by step (lstrip never reaching back past the
// gap, rstrip, the search resuming at the match's end, the "first" prepend
// scheme), with every gap encoded by encode_text.
//
// Input: a byte choosing the model, the scheme and whether text and patterns
// are drawn from a small alphabet (so that matches, overlaps and runs of
// whitespace are common); a byte giving the number of patterns and whether
// the id array is one short; per pattern a length byte, its bytes and a
// flags byte; then the text. A registration with an empty pattern or a short
// array must be refused and leave the registry as it was.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "encode/encode.h"
#include "encode/special_tokens.h"
#include "fuzz_inputs.h"

namespace {

using namespace velkorin;

// Special ids far above any vocabulary id, so that a misplaced one shows.
constexpr uint32_t SPECIAL_ID_BASE = 0xFFFF0000u;

struct Registration {
  std::vector<std::string> contents;
  std::vector<uint32_t> ids;
  std::vector<uint8_t> lstrip, rstrip;
  uint8_t scheme = 0;
};

// The registration every input starts from: two tokens of the usual shape.
Registration baseline() {
  return Registration{{"<s>", "</s>"}, {SPECIAL_ID_BASE + 100, SPECIAL_ID_BASE + 101}, {1, 0}, {0, 1}, 0};
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

struct Match {
  size_t start, end, pattern;
};

std::optional<Match> reference_find(const Registration& r, std::string_view text, size_t from) {
  for (size_t start = from; start < text.size(); ++start) {
    std::optional<Match> best;
    for (size_t i = 0; i < r.contents.size(); ++i) {
      const std::string& p = r.contents[i];
      if (text.substr(start).starts_with(p) && (!best || p.size() > best->end - best->start))
        best = Match{start, start + p.size(), i};
    }
    if (best) return best;
  }
  return std::nullopt;
}

std::vector<uint32_t> reference_encode(const TokenizerModel& model, const Registration& r, std::string_view text,
                                       EncodeScratch& scratch) {
  std::vector<uint32_t> out;
  auto encode_gap = [&](size_t from, size_t to, bool prefix_allowed) {
    encode_text(model, text.substr(from, to - from), MergeMode::Auto, prefix_allowed, scratch);
    out.insert(out.end(), scratch.merge.out_ids.begin(), scratch.merge.out_ids.end());
  };
  if (r.contents.empty()) {
    encode_gap(0, text.size(), true);
    return out;
  }
  size_t gap_start = 0, search_from = 0;
  while (auto m = reference_find(r, text, search_from)) {
    search_from = m->end;
    size_t left = m->start, right = m->end;
    if (r.lstrip[m->pattern])
      while (left > gap_start && is_space(text[left - 1])) --left;
    if (r.rstrip[m->pattern])
      while (right < text.size() && is_space(text[right])) ++right;
    if (left > gap_start) encode_gap(gap_start, left, gap_start == 0 || r.scheme != PREPEND_FIRST);
    out.push_back(r.ids[m->pattern]);
    gap_start = right;
  }
  if (gap_start < text.size()) encode_gap(gap_start, text.size(), gap_start == 0 || r.scheme != PREPEND_FIRST);
  return out;
}

bool register_in(TokenizerModel& model, const Registration& r) {
  return register_special_tokens(model, r.contents, r.ids, r.lstrip, r.rstrip, r.scheme).has_value();
}

// Bytes drawn from the characters special tokens and their surroundings are
// made of, multi-byte ones included.
std::string small_alphabet(std::span<const uint8_t> in) {
  static constexpr std::string_view LETTERS[] = {"<", ">", "/", "s", "a", "|", " ", " ", "\t", "\n",
                                                 "\r", "x", "\u2581", "\u00a0", "\u4e2d", "e"};
  std::string out;
  for (uint8_t b : in) out += LETTERS[b % std::size(LETTERS)];
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::InputReader in{{data, size}};
  const uint8_t choice = in.byte();
  fuzz::SharedModel& m = fuzz::model_chosen_by(choice);
  const bool small = (choice & 0x80) != 0;
  auto text_of = [&](std::span<const uint8_t> bytes) { return small ? small_alphabet(bytes) : fuzz::valid_utf8(bytes); };

  const uint8_t shape = in.byte();
  Registration r;
  r.scheme = static_cast<uint8_t>((choice >> 4) & 3);  // 0, 1, 2 and 3 (acts as 1)
  const size_t n_patterns = shape % 9;
  for (size_t i = 0; i < n_patterns; ++i) {
    r.contents.push_back(text_of(in.take(in.byte() % 12)));
    const uint8_t flags = in.byte();
    r.ids.push_back(SPECIAL_ID_BASE + static_cast<uint32_t>(i));
    r.lstrip.push_back(flags & 1);
    r.rstrip.push_back((flags >> 1) & 1);
  }
  const bool short_ids = (shape & 0x80) != 0 && !r.ids.empty();
  if (short_ids) r.ids.pop_back();
  const std::string text = text_of(in.rest());

  static EncodeScratch scratch;
  std::vector<uint32_t> got;
  const Registration base = baseline();
  if (!register_in(m.model, base)) fuzz::fail(m, "the baseline registration was refused");

  bool has_empty = false;
  for (const std::string& c : r.contents) has_empty |= c.empty();
  const bool accepted = register_in(m.model, r);
  if (accepted == (has_empty || short_ids)) fuzz::fail(m, accepted ? "a registration that must be refused was taken" : "a sound registration was refused");

  const Registration& in_force = accepted ? r : base;
  encode_with_specials(m.model, text, scratch, got);
  const std::vector<uint32_t> expected = reference_encode(m.model, in_force, text, scratch);
  if (got != expected) fuzz::fail(m, accepted ? "encode_with_specials differs from the reference" : "a refused registration changed the registry");
  return 0;
}

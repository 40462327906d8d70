#include "encode/special_tokens.h"

#include <utility>

namespace velkorin {

namespace {

// The whitespace lstrip and rstrip absorb: tab, LF, VT, FF, CR and space.
inline bool is_ascii_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

std::string too_short(std::string_view name, size_t have, size_t need) {
  return "special tokens: " + std::string(name) + " holds " + std::to_string(have) + (have == 1 ? " value" : " values") +
         " for " + std::to_string(need) + " contents; every content needs its own id, lstrip and rstrip";
}

}  // namespace

std::expected<void, std::string> register_special_tokens(TokenizerModel& model, std::span<const std::string> contents,
                                                         std::vector<uint32_t> ids, std::vector<uint8_t> lstrip,
                                                         std::vector<uint8_t> rstrip, uint8_t scheme) {
  if (contents.empty()) {
    model.special_tokens.reset();
    return {};
  }
  // Refused here rather than as an internal failure in the first encode that
  // matches a content without entries.
  if (ids.size() < contents.size()) return std::unexpected(too_short("ids", ids.size(), contents.size()));
  if (lstrip.size() < contents.size()) return std::unexpected(too_short("lstrip", lstrip.size(), contents.size()));
  if (rstrip.size() < contents.size()) return std::unexpected(too_short("rstrip", rstrip.size(), contents.size()));
  for (size_t i = 0; i < contents.size(); ++i)
    if (contents[i].empty())
      return std::unexpected("special tokens: contents[" + std::to_string(i) +
                             "] is empty; an empty special token would match everywhere");
  auto matcher = SpecialMatcher::build(contents);
  if (!matcher) return std::unexpected("special-token matcher: " + matcher.error());

  auto set = std::make_shared<SpecialTokenSet>();
  set->matcher = std::make_shared<const SpecialMatcher>(std::move(*matcher));
  set->ids = std::move(ids);
  set->lstrip = std::move(lstrip);
  set->rstrip = std::move(rstrip);
  set->fragment_prepend_scheme = scheme;
  model.special_tokens = std::move(set);
  return {};
}

void encode_with_specials(const TokenizerModel& model, std::string_view text, EncodeScratch& scratch,
                          std::vector<uint32_t>& out) {
  out.clear();
  const SpecialTokenSet* set = model.special_tokens.get();
  if (!set) {
    encode_text(model, text, MergeMode::Auto, true, scratch);
    out.assign(scratch.merge.out_ids.begin(), scratch.merge.out_ids.end());
    return;
  }
  const bool prefix_only_first = set->fragment_prepend_scheme == PREPEND_FIRST;
  auto encode_gap = [&](size_t from, size_t to) {
    encode_text(model, text.substr(from, to - from), MergeMode::Auto, from == 0 || !prefix_only_first, scratch);
    out.insert(out.end(), scratch.merge.out_ids.begin(), scratch.merge.out_ids.end());
  };

  const size_t n = text.size();
  size_t gap_start = 0;
  size_t search_from = 0;
  while (auto match = set->matcher->find(text, search_from)) {
    const uint32_t i = match->pattern;
    // The search goes on from the match itself, not from the whitespace its
    // rstrip takes: a pattern that begins with whitespace is still found there.
    search_from = match->end;
    size_t left = match->start;
    if (set->lstrip.at(i))
      while (left > gap_start && is_ascii_space(text[left - 1])) --left;
    size_t right = match->end;
    if (set->rstrip.at(i))
      while (right < n && is_ascii_space(text[right])) ++right;
    if (left > gap_start) encode_gap(gap_start, left);
    out.push_back(set->ids.at(i));
    gap_start = right;
  }
  if (gap_start < n) encode_gap(gap_start, n);
}

}  // namespace velkorin

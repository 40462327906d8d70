#include "encode/special_tokens.h"

#include <utility>

namespace velkorin {

namespace {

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
  cut_at_special_tokens(
      model.special_tokens.get(), text,
      [&](size_t from, size_t to, bool prefix_allowed) {
        encode_text(model, text.substr(from, to - from), MergeMode::Auto, prefix_allowed, scratch);
        out.insert(out.end(), scratch.merge.out_ids.begin(), scratch.merge.out_ids.end());
      },
      [&](size_t, size_t, uint32_t id) { out.push_back(id); });
}

}  // namespace velkorin

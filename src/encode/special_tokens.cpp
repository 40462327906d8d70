#include "encode/special_tokens.h"

namespace velkorin {

void encode_with_specials(const TokenizerModel& model, std::string_view text, EncodeScratch& scratch,
                          std::vector<uint32_t>& out) {
  encode_text(model, text, MergeMode::Auto, true, scratch);
  out.assign(scratch.merge.out_ids.begin(), scratch.merge.out_ids.end());
}

}  // namespace velkorin

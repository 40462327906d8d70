// libFuzzer target: arbitrary bytes as the contents of a tokenizer.json, through
// the whole load. Token ids are capped low so that a tiny input cannot ask for
// tables of billions of entries; everything else is the real loader. Run by
// `make fuzz`, from the same seeds and dictionary as fuzz_json.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "load/tokenizer_json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  auto model = velkorin::load_tokenizer_json_text(std::move(text), "fuzz.json", 1u << 16);
  if (!model) {
    if (model.error().empty()) std::abort();
    return 0;
  }
  // The tables agree with each other.
  const velkorin::TokenizerModel& m = *model;
  if (m.decode_table.entries.size() != m.n_vocab) std::abort();
  if (m.first_left.size() != m.n_vocab) std::abort();
  for (const velkorin::Merge& merge : m.merge_list)
    if (merge.left >= m.n_vocab || merge.right >= m.n_vocab || merge.merged >= m.n_vocab) std::abort();
  for (uint64_t id = 0; id < m.n_vocab; ++id) (void)m.token_bytes(static_cast<uint32_t>(id));
  return 0;
}

#include "decode/decode.h"

#include "decode/decoder_chain.h"

#include <algorithm>
#include <cstring>

namespace velkorin {

std::string gather_bytes(const TokenizerModel& model, std::span<const uint32_t> ids) {
  const DecodeTable::Entry* entries = model.decode_table.entries.data();
  const uint64_t n = std::min<uint64_t>(model.n_vocab, model.decode_table.entries.size());
  // Sizing pass first, so the copy pass writes into one exact allocation.
  size_t total = 0;
  for (uint32_t id : ids) {
    if (id < n) total += entries[id].length;
  }
  std::string out;
  if (total == 0) return out;
  out.resize_and_overwrite(total, [&](char* dst, size_t) {
    const char* blob = model.decode_table.blob.data();
    const size_t blob_size = model.decode_table.blob.size();
    char* const end = dst + total;
    for (uint32_t id : ids) {
      if (id >= n) continue;
      const DecodeTable::Entry e = entries[id];
      // Most tokens are short: one fixed 16-byte copy, whose excess the next
      // token overwrites, beats a call sized to each. Near either end of a
      // buffer the copy is exact.
      if (e.length <= 16 && end - dst >= 16 && e.offset + 16 <= blob_size)
        std::memcpy(dst, blob + e.offset, 16);
      else
        std::memcpy(dst, blob + e.offset, e.length);
      dst += e.length;
    }
    return total;
  });
  return out;
}

void apply_leading_space_edit(const TokenizerModel& model, std::string& bytes) {
  if (model.strip_leading_space && !bytes.empty() && bytes.front() == ' ') bytes.erase(0, 1);
}

std::string decode_ids(const TokenizerModel& model, std::span<const uint32_t> ids) {
  if (model.decoder) return decode_with_chain(*model.decoder, ids);
  std::string bytes = gather_bytes(model, ids);
  apply_leading_space_edit(model, bytes);
  return bytes;
}

}  // namespace velkorin

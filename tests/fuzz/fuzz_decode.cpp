// libFuzzer target: random ids, read as a raw native uint32 buffer the way
// decode_array copies one, through the decoder of every shared model. The
// gathered bytes must be the concatenation of the ids' token bytes (ids at
// or above n_vocab contribute nothing); byte-level models decode to exactly
// those bytes after the leading-space edit; every model decodes any ids
// without reading outside its tables.
//
// Input: one byte choosing the model and whether ids are folded into the
// vocabulary's range (most of them then name tokens), then the buffer; a
// trailing partial id is dropped, as a buffer of whole items would have it.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "decode/decode.h"
#include "fuzz_inputs.h"

namespace {

using namespace velkorin;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::InputReader in{{data, size}};
  const uint8_t choice = in.byte();
  const fuzz::SharedModel& m = fuzz::model_chosen_by(choice);
  const std::span<const uint8_t> buffer = in.rest();

  // The buffer starts at an odd address; its items are copied out, as
  // decode_array does with PyBuffer_ToContiguous.
  std::vector<uint32_t> ids(buffer.size() / sizeof(uint32_t));
  if (!ids.empty()) std::memcpy(ids.data(), buffer.data(), ids.size() * sizeof(uint32_t));
  if (choice & 0x80) {
    // n_vocab itself and a few ids past it stay in, as ids to skip.
    for (uint32_t& id : ids) id = static_cast<uint32_t>(id % (m.model.n_vocab + 4));
  }

  std::string expected;
  for (uint32_t id : ids)
    if (id < m.model.n_vocab) expected.append(m.model.token_bytes(id));
  const std::string gathered = gather_bytes(m.model, ids);
  if (gathered != expected) fuzz::fail(m, "gathered bytes differ from the token bytes of the ids");

  const std::string decoded = decode_ids(m.model, ids);
  if (m.model.byte_level) {
    std::string edited = gathered;
    apply_leading_space_edit(m.model, edited);
    if (decoded != edited) fuzz::fail(m, "a byte-level model decodes to something else than its token bytes");
  }
  return 0;
}

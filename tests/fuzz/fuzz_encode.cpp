// libFuzzer target: valid UTF-8 text through the encoder of every shared
// model. The three merge modes must give the same ids (on a monotonic table
// streaming and scan-and-merge are exact; elsewhere both fall back to the
// canonical merger), every id must be below n_vocab, and decoding must give
// the text back on the models that keep every character.
//
// Input: one byte choosing the model and whether the metaspace prefix is
// allowed, then the text (ill-formed UTF-8 is mended, fuzz_inputs.h).
// Built and run by `make fuzz` (tests/fuzz/run_targets.sh).
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "decode/decode.h"
#include "encode/encode.h"
#include "encode/normalize.h"
#include "fuzz_inputs.h"

namespace {

using namespace velkorin;

// The published models whose pipeline keeps every character: decoding their
// ids gives the (normalized) text back. Byte-fallback models turn a "▁" of
// the text into a space, so texts holding one are not compared.
const std::set<std::string> LOSSLESS = {"deepseek_v3", "gemma3", "gpt35turbo", "gpt4o", "llama2", "llama3", "qwen3"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::InputReader in{{data, size}};
  const uint8_t choice = in.byte();
  const fuzz::SharedModel& m = fuzz::model_chosen_by(choice);
  const bool prefix_allowed = (choice & 0x80) == 0;
  const std::string text = fuzz::valid_utf8(in.rest());

  static EncodeScratch scratch;
  std::vector<uint32_t> by_mode[3];
  const MergeMode modes[3] = {MergeMode::Auto, MergeMode::ForceStream, MergeMode::ForceScan};
  for (int k = 0; k < 3; ++k) {
    encode_text(m.model, text, modes[k], prefix_allowed, scratch);
    by_mode[k] = scratch.merge.out_ids;
  }
  if (by_mode[0] != by_mode[1]) fuzz::fail(m, "streaming merger differs from Auto", text);
  if (by_mode[0] != by_mode[2]) fuzz::fail(m, "scan-and-merge differs from Auto", text);
  for (uint32_t id : by_mode[0])
    if (id >= m.model.n_vocab) fuzz::fail(m, "id at or above n_vocab", text);
  if (text.empty() != by_mode[0].empty()) fuzz::fail(m, "empty ids for a non-empty text, or the reverse", text);

  if (prefix_allowed && LOSSLESS.contains(m.name)) {
    if (m.model.byte_fallback && text.find("\u2581") != std::string::npos) return 0;
    std::string storage;
    const std::string_view expected = normalize_text(m.model.normalization_form, text, storage);
    if (decode_ids(m.model, by_mode[0]) != expected) fuzz::fail(m, "decode does not give the text back", text);
  }
  return 0;
}

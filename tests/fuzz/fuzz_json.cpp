// libFuzzer target: arbitrary bytes into the JSON reader. Checks that a parse
// either fails with a position inside the text or yields a tree that can be
// walked end to end, and that a document that parses is valid UTF-8.
//
// Built and run with the others by `make fuzz` (tests/fuzz/run_targets.sh),
// with the seeds and the dictionary of tokenizer.json words; one finding is
// replayed by running the target on its file: build-fuzz/fuzz_json FILE.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "load/json.h"

namespace {

size_t walk(const velkorin::JsonValue& v) {
  size_t n = 1 + v.string().size();
  for (const velkorin::JsonValue& e : v.array()) n += walk(e);
  for (const velkorin::JsonMember& m : v.members()) {
    n += m.key.size() + walk(m.value);
    // Keys are unique and every key finds its own member.
    if (v.find(m.key) != &m.value) std::abort();
  }
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  auto doc = velkorin::parse_json(text);
  if (!doc) {
    const velkorin::JsonError& e = doc.error();
    if (e.line < 1 || e.column < 1 || e.line > size + 1 || e.column > size + 1) std::abort();
    if (e.text_is_valid_utf8 != velkorin::is_valid_utf8(text)) std::abort();
    if (e.message().empty()) std::abort();
    return 0;
  }
  if (!velkorin::is_valid_utf8(text)) std::abort();
  walk(doc->root());
  return 0;
}

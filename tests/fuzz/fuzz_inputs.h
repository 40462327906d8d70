// What the fuzz targets over real models share: the models of ../shared
// loaded once per process, the report of a broken property, and the turning of fuzz bytes into the valid
// UTF-8 that a Python str would hand the encoder.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "load/tokenizer_json.h"
#include "unicode/utf8_chars.h"

namespace velkorin::fuzz {

struct SharedModel {
  std::string name;  // file stem, e.g. "llama3"
  TokenizerModel model;
};

// Every tokenizer.json of ../shared/tokenizers (not the *.config.json beside
// them), in name order. Stops the process when there are none: a target
// that fuzzes no model would report success for nothing.
inline std::vector<SharedModel> load_shared_models() {
  namespace fs = std::filesystem;
  const fs::path dir = fs::path(VELKORIN_SHARED_DIR) / "tokenizers";
  std::vector<fs::path> paths;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    const std::string name = entry.path().filename().string();
    if (entry.path().extension() == ".json" && !name.ends_with(".config.json")) paths.push_back(entry.path());
  }
  std::sort(paths.begin(), paths.end());
  std::vector<SharedModel> models;
  for (const fs::path& p : paths) {
    auto model = load_tokenizer_json(p.string());
    if (!model) {
      std::fprintf(stderr, "cannot load %s: %s\n", p.c_str(), model.error().c_str());
      std::abort();
    }
    models.push_back(SharedModel{p.stem().string(), std::move(*model)});
  }
  if (models.empty()) {
    std::fprintf(stderr, "no tokenizer.json in %s\n", dir.c_str());
    std::abort();
  }
  return models;
}

// The shared models, loaded before the first input (LLVMFuzzerInitialize
// below) and kept for the whole run.
inline std::vector<SharedModel>& shared_models() {
  static std::vector<SharedModel> models = load_shared_models();
  return models;
}

// The model a fuzz input's choice byte names.
inline SharedModel& model_chosen_by(uint8_t choice) {
  std::vector<SharedModel>& models = shared_models();
  return models[choice % models.size()];
}

// Stops the run on a broken property, naming the model it broke on and the
// size of the text, if there is one (libFuzzer keeps the input itself).
[[noreturn]] inline void fail(const SharedModel& m, const char* what, std::string_view text = {}) {
  if (text.empty()) std::fprintf(stderr, "%s: %s\n", m.name.c_str(), what);
  else std::fprintf(stderr, "%s: %s on a text of %zu bytes\n", m.name.c_str(), what, text.size());
  std::abort();
}

// The bytes with every ill-formed sequence replaced by one ASCII byte taken
// from its first byte: valid UTF-8 of about the same length, in which well-
// formed sequences of the input (any script, emoji, U+2581) survive whole.
inline std::string valid_utf8(std::span<const uint8_t> in) {
  std::string out;
  out.reserve(in.size());
  size_t i = 0;
  while (i < in.size()) {
    const uint8_t b = in[i];
    const Utf8Lead lead = utf8_lead(b);
    const size_t n = lead.continuation + 1u;
    bool ok = lead.valid && i + n <= in.size();
    for (size_t k = 1; ok && k < n; ++k) ok = lead.admits(k, in[i + k]);
    if (ok) {
      out.append(reinterpret_cast<const char*>(in.data() + i), n);
      i += n;
    } else {
      out += static_cast<char>(b & 0x7F);
      ++i;
    }
  }
  return out;
}

// Reads the fuzz input front to back; past its end every read gives 0.
struct InputReader {
  std::span<const uint8_t> data;
  size_t pos = 0;

  uint8_t byte() { return pos < data.size() ? data[pos++] : 0; }
  std::span<const uint8_t> take(size_t n) {
    n = std::min(n, data.size() - pos);
    auto s = data.subspan(pos, n);
    pos += n;
    return s;
  }
  std::span<const uint8_t> rest() { return take(data.size() - pos); }
};

}  // namespace velkorin::fuzz

// libFuzzer calls this once before the first input. The models load here, outside the time
// limit of an input: loading all of them takes half a minute in an instrumented build. Each
// target that includes this file is one translation unit, so this is defined once a binary.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  velkorin::fuzz::shared_models();
  return 0;
}

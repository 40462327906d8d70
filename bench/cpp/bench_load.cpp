// Load time of each real tokenizer.json: the best and the median of a few
// loads, and the JSON parse alone for comparison. Not a test: the figures are
// for reading, on whatever machine runs it.
//
//   bench_load [repeats] [file ...]   (default: every file of the shared set)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "load/json.h"
#include "load/tokenizer_json.h"

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

struct Figures {
  double best = 1e300;
  double median = 0;
};

template <class F>
Figures time_runs(int repeats, F&& run) {
  std::vector<double> t;
  for (int i = 0; i < repeats; ++i) {
    const auto t0 = Clock::now();
    run();
    t.push_back(ms_since(t0));
  }
  std::sort(t.begin(), t.end());
  return Figures{t.front(), t[t.size() / 2]};
}

}  // namespace

int main(int argc, char** argv) {
  int repeats = 5;
  std::vector<std::string> files;
  if (argc > 1) repeats = std::max(1, std::atoi(argv[1]));
  for (int i = 2; i < argc; ++i) files.push_back(argv[i]);
  if (files.empty()) {
    const std::filesystem::path dir = std::filesystem::path(VELKORIN_SHARED_DIR) / "tokenizers";
    for (const char* name : {"llama3", "gpt35turbo", "gpt4o", "qwen3", "deepseek_v3", "llama2", "gemma3"})
      files.push_back((dir / (std::string(name) + ".json")).string());
  }
  std::printf("%-14s %8s %8s %10s %10s %10s %10s\n", "file", "MB", "n_vocab", "merges", "parse ms", "load ms",
              "load med");
  for (const std::string& path : files) {
    const std::string text = slurp(path);
    const Figures parse = time_runs(repeats, [&] {
      auto doc = velkorin::parse_json(text);
      if (!doc) std::abort();
    });
    size_t n_vocab = 0, merges = 0;
    const Figures load = time_runs(repeats, [&] {
      auto model = velkorin::load_tokenizer_json(path);
      if (!model) {
        std::fprintf(stderr, "%s: %s\n", path.c_str(), model.error().c_str());
        std::exit(1);
      }
      n_vocab = model->n_vocab;
      merges = model->merge_list.size();
    });
    std::printf("%-14s %8.1f %8zu %10zu %10.1f %10.1f %10.1f\n",
                std::filesystem::path(path).stem().string().c_str(), text.size() / 1e6, n_vocab, merges,
                parse.best, load.best, load.median);
  }
  return 0;
}

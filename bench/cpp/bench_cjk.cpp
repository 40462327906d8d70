// CJK segmentation against PCRE2-JIT running the three split patterns it
// replaces, on the shared corpus: MB/s of each and their ratio. The pieces are
// checked equal before timing.
//
//   bench_cjk [seconds per measurement, default 1]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "cjk/cjk_segment.h"
#include "encode/split_regex.h"

namespace fs = std::filesystem;
using namespace velkorin;

namespace {

// The pre-tokenizer patterns of the DeepSeek V3 tokenizer.json, written out
// (the CR and LF inside them are the characters themselves).
const std::vector<std::string> PATTERNS = {
    R"(\p{N}{1,3})",
    "[\u4e00-\u9fa5\u3040-\u309f\u30a0-\u30ff]+",
    "[!\"#$%&'()*+,\\-./:;<=>?@\\[\\\\\\]^_`{|}~][A-Za-z]+|[^\r\n\\p{L}\\p{P}\\p{S}]?[\\p{L}\\p{M}]+|"
    " ?[\\p{P}\\p{S}]+[\r\n]*|\\s*[\r\n]+|\\s+(?!\\S)|\\s+",
};

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

struct Corpus {
  std::string name;
  std::vector<std::string> texts;  // one text per file
  size_t bytes = 0;
};

void add(Corpus& c, const fs::path& p) {
  c.texts.push_back(read_file(p));
  c.bytes += c.texts.back().size();
}

std::vector<fs::path> sorted_files(const fs::path& dir) {
  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.is_regular_file()) files.push_back(e.path());
  std::sort(files.begin(), files.end());
  return files;
}

bool is_cjk_udhr(const std::string& stem) {
  for (const char* prefix : {"cmn", "jpn", "kor", "yue", "wuu", "gan", "hak", "hsn", "nan"})
    if (stem.rfind(prefix, 0) == 0) return true;
  return false;
}

// Best time of repeated passes over the corpus, running for about `budget` seconds.
double best_seconds(const Corpus& c, double budget, const std::function<void(const std::string&)>& split) {
  using clock = std::chrono::steady_clock;
  double best = 1e30;
  auto start = clock::now();
  int runs = 0;
  do {
    auto t0 = clock::now();
    for (const std::string& text : c.texts) split(text);
    best = std::min(best, std::chrono::duration<double>(clock::now() - t0).count());
    ++runs;
  } while (runs < 3 || std::chrono::duration<double>(clock::now() - start).count() < budget);
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  double budget = argc > 1 ? std::atof(argv[1]) : 1.0;
  fs::path root = fs::path(VELKORIN_SHARED_DIR) / "corpus";
  if (!fs::exists(root)) {
    std::fprintf(stderr, "corpus not found at %s\n", root.c_str());
    return 1;
  }

  std::vector<Corpus> corpora(4);
  corpora[0].name = "english (brown.txt)";
  add(corpora[0], root / "english" / "brown.txt");
  corpora[1].name = "code (C++ and Python)";
  for (const auto& p : sorted_files(root / "code")) add(corpora[1], p);
  corpora[2].name = "udhr (all languages)";
  corpora[3].name = "cjk (cjk/ + zh/ja/ko udhr)";
  for (const auto& p : sorted_files(root / "udhr")) {
    add(corpora[2], p);
    if (is_cjk_udhr(p.stem().string())) add(corpora[3], p);
  }
  for (const auto& p : sorted_files(root / "cjk")) add(corpora[3], p);

  auto compiled = compile_split_regexes(PATTERNS);
  if (!compiled) {
    std::fprintf(stderr, "%s\n", compiled.error().c_str());
    return 1;
  }
  const SplitRegexList regexes = *std::move(compiled);
  RegexScratchPtr regex_scratch = make_regex_scratch();
  std::vector<TokenSpan> pieces, regex_pieces;
  size_t sink = 0;

  std::printf("%-28s %9s %8s %12s %12s %7s\n", "corpus", "MB", "pieces", "cjk MB/s", "pcre2 MB/s", "ratio");
  for (const Corpus& c : corpora) {
    size_t count = 0;
    for (const std::string& text : c.texts) {
      cjk_segment(text.data(), text.size(), pieces);
      split_with_regexes(regexes, text, regex_pieces, *regex_scratch);
      if (pieces != regex_pieces) {
        std::fprintf(stderr, "%s: pieces differ from the patterns'\n", c.name.c_str());
        return 1;
      }
      count += pieces.size();
    }
    double t_cjk = best_seconds(c, budget, [&](const std::string& text) {
      cjk_segment(text.data(), text.size(), pieces);
      sink += pieces.size();
    });
    double t_re = best_seconds(c, budget, [&](const std::string& text) {
      split_with_regexes(regexes, text, regex_pieces, *regex_scratch);
      sink += regex_pieces.size();
    });
    double mb = c.bytes / 1e6;
    std::printf("%-28s %9.2f %8zu %12.1f %12.1f %6.1fx\n", c.name.c_str(), mb, count, mb / t_cjk, mb / t_re,
                t_re / t_cjk);
  }
  return sink == 0;  // keeps the work observable
}

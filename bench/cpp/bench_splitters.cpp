// Splitting throughput: each hand-written splitter against PCRE2-JIT running
// the pattern it stands for, on the same texts, with the pieces checked equal.
// Usage: bench_splitters [seconds per measurement, default 0.5] [splitter filter] [text filter] [file...]
// (a filter keeps the rows whose name contains it; files named after them are
// split besides the shared corpus).
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "pretok/splitters.h"

using namespace velkorin;
namespace fs = std::filesystem;

namespace {

const char* kClassic = R"('(?:[sdmt]|ll|ve|re)| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)|\s+)";
const char* kCl100k =
    R"((?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}{1,3}| ?[^\s\p{L}\p{N}]+[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+)";
const char* kQwen3 =
    R"((?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}| ?[^\s\p{L}\p{N}]+[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+)";
const char* kWithMarks =
    R"((?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?[\p{L}\p{M}]+|\p{N}{1,3}| ?[^\s\p{L}\p{M}\p{N}]+[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+)";
const char* kO200k =
    R"([^\r\n\p{L}\p{N}]?[\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}]*[\p{Ll}\p{Lm}\p{Lo}\p{M}]+(?i:'s|'t|'re|'ve|'m|'ll|'d)?|[^\r\n\p{L}\p{N}]?[\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}]+[\p{Ll}\p{Lm}\p{Lo}\p{M}]*(?i:'s|'t|'re|'ve|'m|'ll|'d)?|\p{N}{1,3}| ?[^\s\p{L}\p{N}]+[\r\n/]*|\s*[\r\n]+|\s+(?!\S)|\s+)";

struct Variant {
  const char* name;
  PretokenizerKind kind;
  std::vector<const char*> patterns;
};

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string read_dir(const fs::path& dir) {
  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.is_regular_file()) files.push_back(e.path());
  std::sort(files.begin(), files.end());
  std::string all;
  for (const auto& f : files) all += read_file(f);
  return all;
}

// Isolated splitting with PCRE2-JIT: every match and every gap is a piece;
// each further pattern refines the pieces of the one before.
class PcreSplitter {
 public:
  explicit PcreSplitter(const std::vector<const char*>& patterns) {
    for (const char* p : patterns) {
      int err;
      PCRE2_SIZE off;
      pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(p), PCRE2_ZERO_TERMINATED,
                                       PCRE2_UTF | PCRE2_UCP, &err, &off, nullptr);
      if (!code || pcre2_jit_compile(code, PCRE2_JIT_COMPLETE) != 0) {
        std::fprintf(stderr, "cannot compile %s\n", p);
        std::exit(1);
      }
      codes_.push_back(code);
    }
    md_ = pcre2_match_data_create(1, nullptr);
  }
  ~PcreSplitter() {
    for (auto* c : codes_) pcre2_code_free(c);
    pcre2_match_data_free(md_);
  }
  // Piece ends of text.
  void split(const std::string& text, std::vector<size_t>& ends) {
    ends.assign(1, text.size());
    std::vector<size_t> next;
    for (pcre2_code* code : codes_) {
      next.clear();
      size_t start = 0;
      for (size_t e : ends) {
        split_piece(code, text.data() + start, e - start, start, next);
        start = e;
      }
      ends.swap(next);
    }
  }

 private:
  void split_piece(pcre2_code* code, const char* s, size_t n, size_t base, std::vector<size_t>& out) {
    const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md_);
    size_t at = 0, last = 0;
    while (at < n) {
      int rc = pcre2_jit_match(code, reinterpret_cast<PCRE2_SPTR>(s), n, at, 0, md_, nullptr);
      if (rc < 0) break;
      if (ov[1] == ov[0]) {  // these patterns never match empty; be safe anyway
        ++at;
        continue;
      }
      if (ov[0] > last) out.push_back(base + ov[0]);
      out.push_back(base + ov[1]);
      last = at = ov[1];
    }
    if (last < n) out.push_back(base + n);
  }
  std::vector<pcre2_code*> codes_;
  pcre2_match_data* md_;
};

void split_ours(PretokenizerKind kind, const std::string& text, std::vector<size_t>& ends) {
  ends.clear();
  const char* s = text.data();
  const size_t len = text.size();
  for (size_t pos = 0; pos < len;) {
    pos = next_piece_end(kind, s, len, pos);
    ends.push_back(pos);
  }
}

// Best time of repeated runs within the time budget, in seconds.
template <class F>
double best_seconds(F&& run, double budget) {
  using clock = std::chrono::steady_clock;
  double best = 1e30, spent = 0;
  int reps = 0;
  while (spent < budget || reps < 3) {
    auto t0 = clock::now();
    run();
    double dt = std::chrono::duration<double>(clock::now() - t0).count();
    best = std::min(best, dt);
    spent += dt;
    ++reps;
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  const double budget = argc > 1 ? std::atof(argv[1]) : 0.5;
  const std::string only_splitter = argc > 2 ? argv[2] : "";
  const std::string only_text = argc > 3 ? argv[3] : "";
  const fs::path corpus = fs::path(VELKORIN_SHARED_DIR) / "corpus";
  if (!fs::exists(corpus)) {
    std::fprintf(stderr, "no corpus at %s\n", corpus.c_str());
    return 1;
  }
  struct Text {
    std::string name;
    std::string bytes;
  };
  std::vector<Text> texts = {
      {"english/brown.txt", read_file(corpus / "english" / "brown.txt")},
      {"code/python_sample.py", read_file(corpus / "code" / "python_sample.py")},
      {"code/cpp_sample.h", read_file(corpus / "code" / "cpp_sample.h")},
      {"udhr/* (532 files)", read_dir(corpus / "udhr")},
      {"cjk/*", read_dir(corpus / "cjk")},
  };
  for (int a = 4; a < argc; ++a) texts.push_back({fs::path(argv[a]).filename().string(), read_file(argv[a])});
  const std::vector<Variant> variants = {
      {"classic (r50k)", {SpacePrefixWords, false, 0}, {kClassic}},
      {"classic + digits", {SpacePrefixWords, true, 0}, {R"(\p{N})", kClassic}},
      {"cl100k", {PunctPrefixWords, false, 3}, {kCl100k}},
      {"qwen3", {PunctPrefixWords, false, 1}, {kQwen3}},
      {"cl100k + marks", {PunctPrefixWords, true, 3}, {kWithMarks}},
      {"o200k", {CasedWords, true, 3}, {kO200k}},
  };
  std::printf("%-18s %-24s %9s %12s %12s %7s\n", "splitter", "text", "MB", "ours MB/s", "PCRE2 MB/s",
              "ratio");
  int mismatches = 0;
  std::vector<size_t> ours, theirs;
  for (const Variant& v : variants) {
    if (std::string(v.name).find(only_splitter) == std::string::npos) continue;
    PcreSplitter pcre(v.patterns);
    for (const Text& t : texts) {
      if (t.name.find(only_text) == std::string::npos) continue;
      split_ours(v.kind, t.bytes, ours);
      pcre.split(t.bytes, theirs);
      if (ours != theirs) {
        ++mismatches;
        std::printf("MISMATCH %s on %s\n", v.name, t.name.c_str());
      }
      double mb = t.bytes.size() / 1e6;
      double a = best_seconds([&] { split_ours(v.kind, t.bytes, ours); }, budget);
      double b = best_seconds([&] { pcre.split(t.bytes, theirs); }, budget);
      std::printf("%-18s %-24s %9.2f %12.1f %12.1f %6.1fx\n", v.name, t.name.c_str(), mb, mb / a, mb / b, b / a);
      std::fflush(stdout);
    }
  }
  return mismatches ? 1 : 0;
}

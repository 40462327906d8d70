// Merge throughput of each algorithm, on typical short pieces and on long
// ones, in millions of output tokens per second (and MB/s of piece bytes).
// Only merge_piece is timed: the pieces are cut and mapped to initial tokens
// beforehand. Not a test: the figures are for reading.
//
//   bench_mergers [seconds per row] [table name ...]
//
// Rows: a random monotonic table over a small alphabet; then, when the shared
// tokenizer files are there, real tables on English and on many scripts
// (cl100k and o200k monotonic, llama3 non-monotonic, gemma3 byte fallback).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "bpe/byte_fallback.h"
#include "bpe/merger.h"
#include "load/tokenizer_json.h"
#include "pretok/splitters.h"

namespace {

using velkorin::MergeMode;
using velkorin::MergeScratch;
using velkorin::TokenizerModel;
using Clock = std::chrono::steady_clock;

double seconds_per_row = 0.5;

// Initial tokens of every piece, one flat array cut by offsets.
struct PieceSet {
  std::vector<uint32_t> ids;
  std::vector<size_t> cut = {0};
  size_t bytes = 0;
  void add(const std::vector<uint32_t>& piece, size_t n_bytes) {
    ids.insert(ids.end(), piece.begin(), piece.end());
    cut.push_back(ids.size());
    bytes += n_bytes;
  }
  size_t count() const { return cut.size() - 1; }
};

struct Result {
  double mtok_per_s;
  double mb_per_s;
  size_t out_tokens;
};

Result time_merges(const TokenizerModel& model, const PieceSet& set, MergeMode mode) {
  MergeScratch s;
  size_t out = 0;
  auto once = [&] {
    s.out_ids.clear();
    out = 0;
    for (size_t k = 0; k < set.count(); ++k) {
      s.piece_ids.assign(set.ids.begin() + set.cut[k], set.ids.begin() + set.cut[k + 1]);
      merge_piece(model, s, mode);
      // Keep the output buffer small, as an encoder does per text.
      if (s.out_ids.size() > (1u << 16)) {
        out += s.out_ids.size();
        s.out_ids.clear();
      }
    }
    out += s.out_ids.size();
  };
  once();  // warm the scratch and the caches
  double best = 1e300;
  const auto start = Clock::now();
  int runs = 0;
  while (runs < 3 || std::chrono::duration<double>(Clock::now() - start).count() < seconds_per_row) {
    const auto t0 = Clock::now();
    once();
    best = std::min(best, std::chrono::duration<double>(Clock::now() - t0).count());
    ++runs;
  }
  return {out / best / 1e6, set.bytes / best / 1e6, out};
}

// One row per algorithm. The canonical mergers are reached through a copy of
// the model flagged non-monotonic, which is how a non-monotonic table runs.
void bench_rows(const char* table, const char* workload, const TokenizerModel& model, const PieceSet& set) {
  const size_t n_in = set.ids.size();
  std::printf("\n%s, %s: %zu pieces, %.1f initial tokens per piece, %.2f MB\n", table, workload, set.count(),
              double(n_in) / std::max<size_t>(1, set.count()), set.bytes / 1e6);
  struct Row {
    const char* name;
    const TokenizerModel* model;
    MergeMode mode;
  };
  TokenizerModel canonical = model;
  canonical.monotonic_merges = false;
  std::vector<Row> rows;
  if (model.monotonic_merges && !model.byte_fallback) {
    rows = {{"auto", &model, MergeMode::Auto},
            {"streaming", &model, MergeMode::ForceStream},
            {"scan-and-merge", &model, MergeMode::ForceScan},
            {"canonical", &canonical, MergeMode::Auto}};
  } else if (model.monotonic_merges) {
    rows = {{"auto (scan-and-merge)", &model, MergeMode::Auto}, {"canonical", &canonical, MergeMode::Auto}};
  } else {
    rows = {{"auto (canonical)", &model, MergeMode::Auto}};
  }
  size_t want = 0;
  for (const Row& r : rows) {
    const Result res = time_merges(*r.model, set, r.mode);
    if (want == 0) want = res.out_tokens;
    std::printf("  %-22s %9.1f Mtokens/s %9.1f MB/s   %zu tokens%s\n", r.name, res.mtok_per_s, res.mb_per_s,
                res.out_tokens, res.out_tokens == want ? "" : "  (DIFFERENT COUNT)");
  }
}

// A random monotonic table over 32 letters: each merge joins two ids that
// exist at its rank, favouring frequent (low) ids as real tables do.
TokenizerModel random_monotonic_model(std::mt19937& rng, uint32_t alphabet, uint32_t n_merges) {
  TokenizerModel m;
  std::vector<std::pair<uint32_t, uint32_t>> seen;
  for (uint32_t r = 0; r < n_merges; ++r) {
    const uint32_t pool = alphabet + r;
    auto pick = [&] {
      const double u = std::uniform_real_distribution<double>(0, 1)(rng);
      return std::min<uint32_t>(pool - 1, static_cast<uint32_t>(pool * u * u * u));
    };
    m.merge_list.push_back({pick(), pick(), pool});
  }
  m.n_vocab = alphabet + n_merges;
  build_merge_structures(m);
  return m;
}

PieceSet random_pieces(std::mt19937& rng, uint32_t alphabet, size_t count, size_t min_len, size_t max_len) {
  PieceSet set;
  std::vector<uint32_t> p;
  for (size_t k = 0; k < count; ++k) {
    p.resize(min_len + rng() % (max_len - min_len + 1));
    for (uint32_t& x : p) {
      const double u = std::uniform_real_distribution<double>(0, 1)(rng);
      x = std::min<uint32_t>(alphabet - 1, static_cast<uint32_t>(alphabet * u * u));
    }
    set.add(p, p.size());
  }
  return set;
}

std::string slurp(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Pieces of a real text as the model would cut them, mapped to initial tokens.
// Byte-level models use their hand-written splitter (or runs of a space and
// what follows when the model splits by regex); byte-fallback models the
// metaspace cut. Long pieces are plain 4 KB slices of the text.
void real_pieces(const TokenizerModel& model, const std::string& text, PieceSet& shorts, PieceSet& longs) {
  std::vector<uint32_t> p;
  auto add_bytes = [&](std::string_view piece, PieceSet& set) {
    p.clear();
    for (unsigned char b : piece)
      if (model.byte_token_table[b] >= 0) p.push_back(model.byte_token_table[b]);
    set.add(p, piece.size());
  };
  if (model.byte_fallback) {
    std::string m;
    for (char ch : text) {
      if (ch == ' ')
        m += "\xE2\x96\x81";
      else
        m += ch;
    }
    // Characters with a token of their own stay whole, others become bytes,
    // as byte-fallback merging maps them.
    size_t start = 0;
    for (size_t i = 3; i <= m.size(); ++i) {
      const bool at_marker = i + 3 <= m.size() && m.compare(i, 3, "\xE2\x96\x81") == 0;
      const bool after_marker = m.compare(i - 3, 3, "\xE2\x96\x81") == 0;
      if (i == m.size() || (at_marker && !after_marker)) {
        std::string_view piece(m.data() + start, i - start);
        p.clear();
        for (size_t j = 0; j < piece.size();) {
          const unsigned char b = piece[j];
          const size_t len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
          uint32_t cp = len == 1 ? b : b & (0x7F >> len);
          for (size_t k = 1; k < len; ++k) cp = (cp << 6) | (piece[j + k] & 0x3F);
          std::optional<uint32_t> own;
          if (cp < 128) {
            if (model.ascii_token_table[cp] >= 0) own = model.ascii_token_table[cp];
          } else {
            own = model.char_token_map.find(cp);
          }
          if (own) {
            p.push_back(*own);
          } else {
            for (size_t k = 0; k < len; ++k)
              if (model.byte_token_table[uint8_t(piece[j + k])] >= 0)
                p.push_back(model.byte_token_table[uint8_t(piece[j + k])]);
          }
          j += len;
        }
        shorts.add(p, piece.size());
        start = i;
      }
    }
  } else if (model.split_regexes.empty() && !model.cjk_segmentation) {
    for (size_t pos = 0; pos < text.size();) {
      const size_t end = velkorin::next_piece_end(model.pretokenizer_kind, text.data(), text.size(), pos);
      add_bytes(std::string_view(text).substr(pos, end - pos), shorts);
      pos = end;
    }
  } else {
    for (size_t pos = 0; pos < text.size();) {
      size_t end = pos + 1;
      while (end < text.size() && text[end] != ' ') ++end;
      add_bytes(std::string_view(text).substr(pos, end - pos), shorts);
      pos = end;
    }
  }
  for (size_t pos = 0; pos + 4096 <= text.size(); pos += 4096)
    add_bytes(std::string_view(text).substr(pos, 4096), longs);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) seconds_per_row = std::max(0.05, std::atof(argv[1]));
  std::vector<std::string> only(argv + std::min(argc, 2), argv + argc);
  auto wanted = [&](const std::string& name) {
    return only.empty() || std::find(only.begin(), only.end(), name) != only.end();
  };

  std::mt19937 rng(2024);
  if (wanted("random")) {
    const uint32_t alphabet = 32;
    const TokenizerModel model = random_monotonic_model(rng, alphabet, 50000);
    bench_rows("random monotonic table (32 letters, 50k merges)", "short pieces (1-12 tokens)", model,
               random_pieces(rng, alphabet, 200000, 1, 12));
    bench_rows("random monotonic table (32 letters, 50k merges)", "long pieces (4096 tokens)", model,
               random_pieces(rng, alphabet, 200, 4096, 4096));
  }

  const std::filesystem::path shared(VELKORIN_SHARED_DIR);
  const std::filesystem::path corpus = shared / "corpus" / "english" / "brown.txt";
  if (!std::filesystem::exists(corpus)) {
    std::printf("\n(no shared tokenizer files: real tables skipped)\n");
    return 0;
  }
  std::string text = slurp(corpus);
  text.resize(std::min<size_t>(text.size(), 2'000'000));
  // Many scripts: words of several tokens, long runs without spaces.
  std::string many;
  for (const char* lang : {"rus", "hin", "arb", "cmn_hans_beijing", "jpn", "kor", "tha", "vie", "amh", "kat", "ell_monotonic",
                           "heb", "tam", "deu_1996", "tur"}) {
    const std::filesystem::path path = shared / "corpus" / "udhr" / (std::string(lang) + ".txt");
    if (std::filesystem::exists(path)) many += slurp(path);
  }
  for (const char* name : {"gpt35turbo", "gpt4o", "llama3", "gemma3"}) {
    const std::filesystem::path path = shared / "tokenizers" / (std::string(name) + ".json");
    if (!wanted(name) || !std::filesystem::exists(path)) continue;
    auto loaded = velkorin::load_tokenizer_json(path.string());
    if (!loaded) {
      std::printf("\n%s: %s\n", name, loaded.error().c_str());
      continue;
    }
    const TokenizerModel& model = *loaded;
    PieceSet shorts, longs, many_shorts, many_longs;
    real_pieces(model, text, shorts, longs);
    real_pieces(model, many, many_shorts, many_longs);
    const std::string label = std::string(name) + (model.monotonic_merges ? " (monotonic" : " (non-monotonic") +
                              (model.byte_fallback ? ", byte fallback)" : ")");
    bench_rows(label.c_str(), "English pieces", model, shorts);
    bench_rows(label.c_str(), "pieces in 15 scripts", model, many_shorts);
    if (!model.byte_fallback) bench_rows(label.c_str(), "English 4 KB slices as single pieces", model, longs);
  }
  return 0;
}

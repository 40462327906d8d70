// The BPE merger: initial tokens of one piece -> final ids, appended to out_ids.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "bpe/model.h"

namespace velkorin {

enum class MergeMode : uint8_t { Auto = 0, ForceStream = 1, ForceScan = 2 };

// Pieces with more initial tokens than this stream (monotonic tables) or use
// the priority queue (other tables).
inline constexpr size_t STREAM_THRESHOLD = 256;

// Runs of in-order entries the priority-queue merger keeps beside its heap.
inline constexpr size_t HEAP_RUNS = 4;

// Working memory of one encode call; buffers keep their capacity from piece
// to piece so that merging allocates only while they grow. The callers touch
// only out_ids and piece_ids; the rest belongs to the mergers, which size
// each buffer to the piece (never shrinking it) and work on its raw storage.
struct MergeScratch {
  std::vector<uint32_t> out_ids;
  std::vector<uint32_t> piece_ids;
  // priority-queue merger
  std::vector<uint32_t> heap_prev;
  std::vector<uint32_t> heap_next;
  std::vector<uint8_t> heap_alive;
  std::vector<uint64_t> heap_queue;  // (rank << 32) | position: one compare orders both
  std::vector<uint64_t> heap_initial;  // the piece's own pairs, when they came in order
  std::array<std::vector<uint64_t>, HEAP_RUNS> heap_runs;  // later entries, each run in order
  std::vector<uint32_t> heap_compact;
  // quadratic merger: rank of each pair
  std::vector<uint32_t> short_ranks;
  // scan-and-merge: rank of each pair and where the pairs to look up stand,
  // for every piece merged together; the passes run in place in the pieces'
  // own storage (a pass never writes ahead of where it reads)
  std::vector<uint32_t> scan_ranks;
  // streaming merger
  std::vector<uint32_t> stream_stack;
  std::vector<std::pair<uint32_t, uint32_t>> stream_work;  // (token, candidate rank)
};

// Merges scratch.piece_ids and appends the result to scratch.out_ids.
// piece_ids is left in an unspecified state.
void merge_piece(const TokenizerModel& model, MergeScratch& scratch, MergeMode mode);

// Whether merge_piece merges n initial tokens by scan-and-merge.
inline bool merges_by_scan(const TokenizerModel& model, size_t n, MergeMode mode) {
  return n > 2 && model.monotonic_merges &&
         (mode == MergeMode::ForceScan || (mode == MergeMode::Auto && n <= STREAM_THRESHOLD));
}

// Pieces merged side by side: a piece's merges wait on one another, each on
// the pair lookups of the one before, but another piece's do not; merging
// several at once keeps that many lookups under way.
inline constexpr size_t SCAN_TOGETHER = 8;

// Initial tokens p[0 .. n), merged in place; n becomes the result's length.
struct ScanPiece {
  uint32_t* p;
  size_t n;
};

// Merges count (at most SCAN_TOGETHER) pieces for which merges_by_scan
// holds, giving each the ids merge_piece would.
void merge_scan_together(const TokenizerModel& model, MergeScratch& scratch, ScanPiece* pieces, size_t count);

}  // namespace velkorin

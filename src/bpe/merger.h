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

// Pieces with more initial tokens than this use the priority queue (tables
// that are not monotonic) or, on monotonic tables, scan-and-merge while its
// passes merge densely and the streaming merger from there.
inline constexpr size_t STREAM_THRESHOLD = 256;

// Pieces of at most this many initial tokens use the quadratic merger under
// Auto on every table: on a monotonic one it gives scan-and-merge's ids, and
// for a short piece one lowest-rank search and one close-up per merge cost
// less than rewriting the whole piece once a rank (a fresh process's first
// pass over gpt4o's Latin with diacritics: 5% fewer instructions, 13% less
// time; Cyrillic 6% and 3%). ForceScan keeps scan-and-merge for every piece.
inline constexpr size_t QUADRATIC_UP_TO = 16;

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
  // scan-and-merge: rank of each pair; the passes run in place in piece_ids
  // (a pass never writes ahead of where it reads), so no second sequence is
  // needed
  std::vector<uint32_t> scan_ranks;
  // streaming merger
  std::vector<uint32_t> stream_stack;
  std::vector<std::pair<uint32_t, uint32_t>> stream_work;  // (token, candidate rank)
};

// Merges scratch.piece_ids and appends the result to scratch.out_ids.
// piece_ids is left in an unspecified state.
void merge_piece(const TokenizerModel& model, MergeScratch& scratch, MergeMode mode);

}  // namespace velkorin

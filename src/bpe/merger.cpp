// The four mergers behind merge_piece and the rule that picks one.
//
// All of them work on the raw storage of the scratch buffers, which are grown
// to the piece once and never shrunk, so a piece costs no allocation after the
// first few.
#include <algorithm>
#include <cstdint>
#include <functional>

#include "bpe/merger.h"

namespace velkorin {

namespace {

// Storage for at least n elements; contents beyond what the caller writes are
// unspecified.
template <class T>
T* room(std::vector<T>& v, size_t n) {
  if (v.size() < n) v.resize(std::max(n, 2 * v.size()));
  return v.data();
}

// The rank of a pair, NO_RANK when absent: from the packed table when the
// model has one (its lookups miss the cache far less often), else from the
// full slots. The merged id is read from merge_list only for the merges
// that happen.
inline uint32_t rank_of(const MergeTable& table, uint32_t left, uint32_t right) {
  return table.packed.empty() ? table.lookup_pair(left, right).rank : table.packed.rank_of(left, right);
}

// The ranks of all adjacent pairs of p[0 .. n): the slots are requested
// first, so that their cache misses overlap instead of following each other.
inline void pair_ranks(const MergeTable& table, const uint32_t* p, size_t n, uint32_t* r) {
  if (!table.packed.empty())
    for (size_t i = 0; i + 1 < n; ++i) table.packed.prefetch(p[i], p[i + 1]);
  for (size_t i = 0; i + 1 < n; ++i) r[i] = rank_of(table, p[i], p[i + 1]);
}

// The id merge rank makes.
inline uint32_t merged_by(const TokenizerModel& model, uint32_t rank) {
  return model.merged_offset != NO_RANK ? rank + model.merged_offset : model.merge_list[rank].merged;
}

// Requests the merge-list entry of rank, where merged_by will read the id if
// that merge happens; returns rank.
inline uint32_t prefetch_merged(const TokenizerModel& model, uint32_t rank) {
  if (model.merged_offset == NO_RANK && rank != NO_RANK) __builtin_prefetch(model.merge_list.data() + rank);
  return rank;
}

inline void append(std::vector<uint32_t>& out, const uint32_t* p, size_t n) {
  out.insert(out.end(), p, p + n);
}

// Canonical merger for short pieces: the lowest rank, leftmost first, by a
// linear scan of the pair ranks (strictly less, so the leftmost of equal ranks
// wins); the merged pair is closed up in place. Returns the new length.
size_t merge_quadratic(const TokenizerModel& model, uint32_t* p, size_t n, std::vector<uint32_t>& rank_buf) {
  const MergeTable& table = model.merge_table;
  uint32_t* r = room(rank_buf, n);
  size_t nr = n - 1;
  pair_ranks(table, p, n, r);
  for (size_t i = 0; i < nr; ++i) prefetch_merged(model, r[i]);
  for (;;) {
    uint32_t best = NO_RANK;
    size_t at = 0;
    for (size_t i = 0; i < nr; ++i)
      if (r[i] < best) {
        best = r[i];
        at = i;
      }
    if (best == NO_RANK) break;
    p[at] = merged_by(model, best);
    // Drop p[at + 1] and r[at]; pieces here are short, so a plain loop beats
    // a call to memmove.
    for (size_t i = at; i + 1 < nr; ++i) {
      r[i] = r[i + 1];
      p[i + 1] = p[i + 2];
    }
    --nr;
    // Both new pairs' slots are requested before either is read, so that
    // their misses overlap.
    if (!table.packed.empty()) {
      if (at > 0) table.packed.prefetch(p[at - 1], p[at]);
      if (at < nr) table.packed.prefetch(p[at], p[at + 1]);
    }
    if (at > 0) r[at - 1] = prefetch_merged(model, rank_of(table, p[at - 1], p[at]));
    if (at < nr) r[at] = prefetch_merged(model, rank_of(table, p[at], p[at + 1]));
  }
  return nr + 1;
}

// Canonical merger for long pieces: a min-heap of (rank, position) over a
// linked list of positions. Entries go stale when a neighbour merges; an
// entry is live exactly when the pair now at its position is the pair of its
// rank (ranks come from lookups, so that is the same as looking it up again
// and getting the same rank, without the hash).
void merge_heap(const TokenizerModel& model, MergeScratch& s, size_t n) {
  const MergeTable& table = model.merge_table;
  const Merge* list = model.merge_list.data();
  uint32_t* p = s.piece_ids.data();
  const uint32_t none = static_cast<uint32_t>(n);
  uint32_t* prev = room(s.heap_prev, n);
  uint32_t* next = room(s.heap_next, n);
  uint8_t* alive = room(s.heap_alive, n);
  for (uint32_t i = 0; i < none; ++i) {
    prev[i] = i - 1;
    next[i] = i + 1;
    alive[i] = 1;
  }
  prev[0] = none;

  // Pending entries come from ordered sources, and the smallest of their
  // fronts is the next: the pairs of the piece as it came, when they are
  // already in order (a run of one character: one rank, positions rising);
  // a few runs of later entries, each taking those that come after its last
  // one, which in such a run is how each level of merges makes the pairs of
  // the next (one run per kind of pair), left to right; and a heap for
  // everything else. A long run then costs next to no heap work.
  std::vector<uint64_t>& initial = s.heap_initial;
  auto& runs = s.heap_runs;
  std::vector<uint64_t>& heap = s.heap_queue;
  initial.clear();
  for (auto& r : runs) r.clear();
  heap.clear();
  const auto entry = [](uint32_t rank, uint32_t pos) { return (uint64_t{rank} << 32) | pos; };
  const std::greater<uint64_t> later;
  for (uint32_t i = 0; i + 1 < none; ++i) {
    const uint32_t r = rank_of(table, p[i], p[i + 1]);
    if (r != NO_RANK) initial.push_back(entry(r, i));
  }
  if (!std::is_sorted(initial.begin(), initial.end())) {
    initial.swap(heap);
    std::make_heap(heap.begin(), heap.end(), later);
  }
  size_t initial_at = 0;
  size_t run_at[HEAP_RUNS] = {};
  const auto push = [&](uint64_t e) {
    for (size_t k = 0; k < runs.size(); ++k) {
      if (runs[k].size() == run_at[k] || runs[k].back() <= e) {
        runs[k].push_back(e);
        return;
      }
    }
    heap.push_back(e);
    std::push_heap(heap.begin(), heap.end(), later);
  };

  for (;;) {
    // Sources: 0 the initial pairs, 1 .. runs the runs, then the heap.
    uint64_t top = ~uint64_t{0};
    size_t from = SIZE_MAX;
    if (initial_at < initial.size()) top = initial[initial_at], from = 0;
    for (size_t k = 0; k < runs.size(); ++k)
      if (run_at[k] < runs[k].size() && runs[k][run_at[k]] < top) top = runs[k][run_at[k]], from = 1 + k;
    if (!heap.empty() && heap.front() < top) top = heap.front(), from = 1 + runs.size();
    if (from == SIZE_MAX) break;
    if (from == 0) {
      ++initial_at;
    } else if (from <= runs.size()) {
      ++run_at[from - 1];
    } else {
      std::pop_heap(heap.begin(), heap.end(), later);
      heap.pop_back();
    }
    const uint32_t r = static_cast<uint32_t>(top >> 32);
    const uint32_t i = static_cast<uint32_t>(top);
    if (!alive[i]) continue;
    const uint32_t j = next[i];
    if (j == none || !alive[j]) continue;
    const Merge& m = list[r];
    if (m.left != p[i] || m.right != p[j]) continue;

    p[i] = m.merged;
    alive[j] = 0;
    next[i] = next[j];
    if (next[i] != none) prev[next[i]] = i;

    const uint32_t before = prev[i];
    if (before != none) {
      const uint32_t r2 = rank_of(table, p[before], p[i]);
      if (r2 != NO_RANK) push(entry(r2, before));
    }
    const uint32_t after = next[i];
    if (after != none) {
      const uint32_t r3 = rank_of(table, p[i], p[after]);
      if (r3 != NO_RANK) push(entry(r3, i));
    }
  }

  // Position 0 is never removed: only right elements of pairs die.
  uint32_t* compact = room(s.heap_compact, n);
  size_t k = 0;
  for (uint32_t i = 0; i != none; i = next[i]) compact[k++] = p[i];
  append(s.out_ids, compact, k);
}

// Scan-and-merge: each pass merges every non-overlapping occurrence of the
// lowest rank present, left to right. A pass runs in place, since it never
// writes ahead of where it reads, and one fused loop writes the new sequence,
// its pair ranks, their minimum and how many pairs hold it. A pair whose two
// elements both came through the pass unmerged keeps its old rank, so only
// pairs touching a new token are looked up.
//
// A pass costs the whole sequence however few pairs it merges, so a long
// piece whose merges are spread over many ranks would cost passes times
// length. With stop_when_sparse, scanning stops before a pass in which fewer
// than one pair in SPARSE_PASS holds the lowest rank: the sequence left in
// piece_ids is then a state of canonical merging (every pair of it ranks at
// or above that rank), from which the streaming merger gives the same ids,
// and its length is returned. Scanning up to there costs at most 2 *
// SPARSE_PASS times the piece (each pass merges at least one pair in 2 *
// SPARSE_PASS, since equal pairs overlap at worst in twos), and a long run of one character, which halves at every pass, is merged by it
// alone. Otherwise the result is appended and 0 returned.
constexpr size_t SPARSE_PASS = 8;

template <bool stop_when_sparse>
size_t merge_scan(const TokenizerModel& model, MergeScratch& s, size_t n) {
  const MergeTable& table = model.merge_table;
  uint32_t* p = s.piece_ids.data();
  uint32_t* r = room(s.scan_ranks, n);

  pair_ranks(table, p, n, r);
  uint32_t w = NO_RANK;
  size_t at_w = 0;  // pairs of rank w
  for (size_t i = 0; i + 1 < n; ++i) {
    if (r[i] < w) w = r[i], at_w = 0;
    at_w += r[i] == w;
  }
  while (w != NO_RANK) {
    if (stop_when_sparse && at_w * SPARSE_PASS < n) return n;
    const uint32_t merged = merged_by(model, w);
    uint32_t next_w = NO_RANK;
    size_t at_next_w = 0;
    size_t k = 0, j = 0;
    bool prev_kept = false;  // the element written last came through unmerged
    while (j < n) {
      uint32_t tok;
      bool kept;
      if (j + 1 < n && r[j] == w) {
        tok = merged;
        kept = false;
        j += 2;
      } else {
        tok = p[j];
        kept = true;
        j += 1;
      }
      if (k > 0) {
        // Both kept means they were neighbours before the pass too, with the
        // pair rank r[j - 2] (j has already moved past the current element);
        // that slot is at or after k - 1, so not yet overwritten.
        const uint32_t rk = (kept && prev_kept) ? r[j - 2] : rank_of(table, p[k - 1], tok);
        r[k - 1] = rk;
        if (rk < next_w) next_w = rk, at_next_w = 0;
        if (stop_when_sparse) at_next_w += rk == next_w;
      }
      p[k++] = tok;
      prev_kept = kept;
    }
    n = k;
    // On a monotonic table every new pair holds a token made at rank w, so
    // its rank is above w; a lower one means the table is not monotonic.
    if (next_w < w) break;
    w = next_w;
    at_w = at_next_w;
  }
  append(s.out_ids, p, n);
  return 0;
}

// One step of the streaming merger: places token t whose next candidate merge
// (a rank with t as its left element) is c. The stack holds the candidate
// ranks of the pending tokens, strictly decreasing upwards; the token a rank
// stands for is that merge's left element.
inline void stream_push(const TokenizerModel& model, MergeScratch& s, uint32_t* stack, size_t& sp,
                        std::pair<uint32_t, uint32_t>* work, uint32_t t, uint32_t c) {
  const Merge* list = model.merge_list.data();
  const uint32_t* next_same_left = model.next_same_left.data();
  const uint32_t* first_left_after = model.first_left_after.data();
  size_t wp = 0;
  work[wp++] = {t, c};
  while (wp > 0) {
    const auto [tok, cand] = work[--wp];
    if (sp == 0) {
      if (cand == NO_RANK)
        s.out_ids.push_back(tok);  // nothing pending to its left: final
      else
        stack[sp++] = cand;
      continue;
    }
    const uint32_t m = stack[sp - 1];
    if (cand < m) {
      // tok may still merge to its right before anything crosses its left edge.
      stack[sp++] = cand;
      continue;
    }
    --sp;
    const Merge& mm = list[m];
    if (tok == mm.right) {
      work[wp++] = {mm.merged, first_left_after[m]};
      continue;
    }
    // Merge m can no longer happen: the pending left token l moves on to its
    // next candidate and is placed again before tok. Placed one candidate at
    // a time, l would be pushed and at once popped again by tok for every
    // candidate that is below the one pending under it, at most cand and
    // without tok on its right; nothing else happens meanwhile, so those
    // candidates are skipped directly.
    const uint32_t l = mm.left;
    const uint32_t below = sp > 0 ? stack[sp - 1] : NO_RANK;
    const StreamLeads& leads = model.stream_leads;
    if (tok < leads.lead.size()) {
      // Up to bound only the pair (l, tok) itself can merge. Past it, l's
      // right neighbour is tok or a token grown from it, so only merges
      // whose right element shares tok's lead are left to try: a run of
      // tokens that never merge with each other (spaces in some models)
      // then costs one step each instead of a walk through every merge of
      // each pending token.
      const uint32_t bound = std::min(below - 1, cand);  // below > m, so no wrap
      const uint32_t pair_rank = rank_of(model.merge_table, l, tok);
      if (pair_rank > m) {
        if (pair_rank <= bound) {
          work[wp++] = {list[pair_rank].merged, first_left_after[pair_rank]};
          continue;
        }
        work[wp++] = {tok, cand};
        work[wp++] = {l, leads.next_with_lead(l, leads.lead[tok], bound)};
        continue;
      }
      // The pair's lowest rank is behind: only a repeat of it further on
      // can merge, so the walk below finds it.
    }
    uint32_t next = next_same_left[m];
    if (cand == NO_RANK && below == NO_RANK) {
      // Nothing bounds this walk: it would run through all of l's remaining
      // candidates looking for tok on the right. The first such candidate
      // after m is the pair's lowest rank when that lies after m, and there
      // is none at all when the pair is unknown; only a pair whose lowest
      // rank was already passed needs the walk (a repeated pair).
      const uint32_t pair_rank = rank_of(model.merge_table, l, tok);
      if (pair_rank == NO_RANK || pair_rank > m) next = pair_rank;
    }
    while (next < below && next <= cand && list[next].right != tok) next = next_same_left[next];
    if (next < below && next <= cand) {
      work[wp++] = {list[next].merged, first_left_after[next]};  // l and tok merge at next
    } else {
      work[wp++] = {tok, cand};
      work[wp++] = {l, next};
    }
  }
}

// Streaming merger: one left-to-right pass that reads the precomputed stream
// tables and never searches for a minimum. Its work is the number of tokens
// plus the candidates the pending tokens move past, which depends on the table
// more than on the piece. Every token is either pending on the stack, waiting
// in the work list or already output, so n + 1 entries bound both.
void merge_stream(const TokenizerModel& model, MergeScratch& s, size_t n) {
  uint32_t* stack = room(s.stream_stack, n + 1);
  std::pair<uint32_t, uint32_t>* work = room(s.stream_work, n + 1);
  size_t sp = 0;
  const uint32_t* first_left = model.first_left.data();
  const size_t n_first = model.first_left.size();
  const uint32_t* p = s.piece_ids.data();
  for (size_t i = 0; i < n; ++i) {
    const uint32_t t = p[i];
    stream_push(model, s, stack, sp, work, t, t < n_first ? first_left[t] : NO_RANK);
  }
  // Flush. The top pending token has no right neighbour, so no candidate of
  // its own can ever merge: placing it with NO_RANK gives the same ids as
  // walking its remaining candidates one by one (each is only pushed back and
  // popped again until one reaches the rank below), and skips that walk, which
  // for a common left token runs through thousands of ranks.
  const Merge* list = model.merge_list.data();
  while (sp > 0) {
    const uint32_t m = stack[--sp];
    stream_push(model, s, stack, sp, work, list[m].left, NO_RANK);
  }
}

}  // namespace

void merge_piece(const TokenizerModel& model, MergeScratch& scratch, MergeMode mode) {
  const size_t n = scratch.piece_ids.size();
  if (n == 0) return;
  const bool streams = model.monotonic_merges && !model.byte_fallback;
  if (streams && mode == MergeMode::ForceStream) {
    merge_stream(model, scratch, n);
    return;
  }
  if (streams && mode == MergeMode::Auto && n > STREAM_THRESHOLD) {
    // Scanned while its passes merge densely, streamed from there.
    if (const size_t left = merge_scan<true>(model, scratch, n)) merge_stream(model, scratch, left);
    return;
  }
  uint32_t* p = scratch.piece_ids.data();
  if (n == 1) {
    scratch.out_ids.push_back(p[0]);
    return;
  }
  if (n == 2) {
    // Every algorithm agrees here: one lookup decides.
    const uint32_t rank = rank_of(model.merge_table, p[0], p[1]);
    if (rank != NO_RANK) {
      scratch.out_ids.push_back(merged_by(model, rank));
    } else {
      append(scratch.out_ids, p, 2);
    }
    return;
  }
  if (model.monotonic_merges && (n > QUADRATIC_UP_TO || mode != MergeMode::Auto)) {
    merge_scan<false>(model, scratch, n);
  } else if (n > STREAM_THRESHOLD) {
    merge_heap(model, scratch, n);
  } else {
    const size_t k = merge_quadratic(model, p, n, scratch.short_ranks);
    append(scratch.out_ids, p, k);
  }
}

}  // namespace velkorin

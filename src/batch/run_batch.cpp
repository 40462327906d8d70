#include "batch/run_batch.h"

#include <algorithm>
#include <memory>

#include "batch/worker_pool.h"

namespace velkorin {

size_t min_chunk(size_t n_items, size_t total_input_bytes) {
  const size_t mean = n_items == 0 ? 0 : total_input_bytes / n_items;
  return std::max<size_t>(1, 4096 / std::max<size_t>(1, mean));
}

namespace {

// The pool a batch runs on, or null when it stays on the calling thread.
std::shared_ptr<WorkerPool> pool_of(size_t n_items, size_t num_threads, SequentialWhen when) {
  const bool sequential = num_threads == 1 || (when == SequentialWhen::OneThreadOrOneItem && n_items <= 1);
  std::shared_ptr<WorkerPool> pool;
  if (!sequential) {
    if (num_threads != 0) pool = pool_for(std::min(num_threads, MAX_POOL_THREADS));
    if (!pool) pool = global_pool();
  }
  return pool;
}

}  // namespace

size_t batch_threads(size_t n_items, size_t num_threads, SequentialWhen when) {
  const std::shared_ptr<WorkerPool> pool = pool_of(n_items, num_threads, when);
  return pool ? pool->size() : 1;
}

void run_batch_ranges(size_t n_items, size_t total_input_bytes, size_t num_threads, SequentialWhen when,
                      void (*run)(void* context, BatchRange range), void* context) {
  if (n_items == 0) return;
  const std::shared_ptr<WorkerPool> pool = pool_of(n_items, num_threads, when);
  if (!pool) {
    run(context, {0, n_items});
    return;
  }
  // Pieces of an even share each, so none is smaller than the chunk.
  struct Pieces {
    size_t n_items, n_pieces;
    void (*run)(void*, BatchRange);
    void* context;
  } pieces{n_items, std::max<size_t>(1, n_items / min_chunk(n_items, total_input_bytes)), run, context};
  ParallelLoop loop;
  loop.n_pieces = pieces.n_pieces;
  loop.context = &pieces;
  loop.run = [](void* p, size_t piece) {
    const Pieces& s = *static_cast<const Pieces*>(p);
    s.run(s.context, {piece * s.n_items / s.n_pieces, (piece + 1) * s.n_items / s.n_pieces});
  };
  pool->run(loop);
}

}  // namespace velkorin

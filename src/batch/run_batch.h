// The batch driver: one independent piece of work per input, on the calling
// thread or on a worker pool, each result written to its input's slot.
#pragma once

#include <cstddef>
#include <memory>
#include <type_traits>

namespace velkorin {

// When a batch method stays on the calling thread.
enum class SequentialWhen {
  OneThread,           // num_threads is 1
  OneThreadOrOneItem,  // num_threads is 1, or there is at most one input
};

// Inputs per work item: about 4096 input bytes or more each, so that a batch
// of short texts is not scheduled one text at a time.
size_t min_chunk(size_t n_items, size_t total_input_bytes);

struct BatchRange {
  size_t begin, end;
};

// How many threads run_batch runs a batch of n_items on: 1 when it stays on
// the calling thread, else the width of the pool it picks.
size_t batch_threads(size_t n_items, size_t num_threads, SequentialWhen when);

// Type-erased core of run_batch.
void run_batch_ranges(size_t n_items, size_t total_input_bytes, size_t num_threads, SequentialWhen when,
                      void (*run)(void* context, BatchRange range), void* context);

// Calls f(range) over contiguous ranges that together cover [0, n_items):
// on the calling thread when the method's condition says so, otherwise on
// the global pool (num_threads 0) or the cached pool of num_threads threads
// (at most 1024; the global pool when that pool cannot be built). Each range
// is done in index order by one thread; returns once every range is done.
// The first exception f throws on a worker is rethrown here once the other
// workers have stopped. Runs no Python code: call it with the interpreter
// lock released.
template <class F>
void run_batch(size_t n_items, size_t total_input_bytes, size_t num_threads, SequentialWhen when, F&& f) {
  using Body = std::remove_reference_t<F>;
  run_batch_ranges(
      n_items, total_input_bytes, num_threads, when,
      [](void* context, BatchRange range) { (*static_cast<Body*>(context))(range); },
      const_cast<void*>(static_cast<const void*>(std::addressof(f))));
}

}  // namespace velkorin

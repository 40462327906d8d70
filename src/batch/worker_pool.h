// Worker threads for batches: a flat parallel loop over the pieces of an
// index range, needing no general scheduler. Pools are made once per thread
// count and kept for the life of the process; after fork() a child restarts
// their workers on its first batch, so it runs at full width too.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <memory>
#include <mutex>
#include <vector>

namespace velkorin {

// The largest pool a batch asks for; more threads than that are never useful.
inline constexpr size_t MAX_POOL_THREADS = 1024;

// Pieces [0, n_pieces) of one parallel loop; run(context, piece) does one.
struct ParallelLoop {
  size_t n_pieces = 0;
  void (*run)(void* context, size_t piece) = nullptr;
  void* context = nullptr;
  // Shared with the workers, under the pool's mutex unless atomic.
  // The pieces in contiguous blocks, one a worker (worker w's is block w),
  // or all in one: the next piece of a block and its end, a cache line
  // each. Set up by WorkerPool::run; a loop of one block needs no memory.
  struct Block {
    std::atomic<size_t> next{0};
    size_t end = 0;
    char apart[48];  // the next block's counter on a line of its own
  };
  Block one_block;
  std::unique_ptr<Block[]> many_blocks;
  Block* blocks = nullptr;
  size_t n_blocks = 0;
  std::atomic<size_t> pieces_done{0};
  size_t workers_inside = 0;
  std::atomic<bool> failed{false};
  std::exception_ptr failure;  // the first exception a piece threw
};

class WorkerPool {
 public:
  // A pool of exactly n workers (n >= 1), or null when a worker thread
  // cannot be started (the ones already started then stop).
  static std::shared_ptr<WorkerPool> create(size_t n);

  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  size_t size() const { return n_threads_; }

  // Runs every piece of loop on the workers; the calling thread only waits.
  // In a loop of at least as many pieces as workers, each worker has a
  // contiguous block of the pieces, the same from loop to loop of the same
  // size: a batch met again then runs where it ran before, on the caches of
  // merged pieces and whole texts that it filled. A worker does the pieces
  // of its block in order, then takes the next piece of the other blocks in
  // turn, so that pieces of very different cost still spread evenly. A
  // smaller loop is one block, its pieces handed out in order to whichever
  // woken worker is free; an idle first worker is always among those woken,
  // so a loop of one piece runs there. Rethrows the first exception a piece
  // threw, after the workers have left the loop (pieces not yet started when
  // it was thrown are skipped).
  void run(ParallelLoop& loop);

  explicit WorkerPool(size_t n) : n_threads_(n) {}

 private:
  friend struct PoolRegistry;

  // Starts workers up to n_threads_; false when one cannot be started.
  // Called with the mutex held.
  bool start_workers();
  void work(size_t worker);
  // The pieces of loop that worker does: its block's, then the others'.
  void run_pieces(ParallelLoop& loop, size_t worker);
  // In a forked child: the workers did not come along, and the mutex and
  // condition variables may have been copied mid-use by threads that are
  // gone. Fresh ones replace them; the loops of those threads are dropped.
  void reset_in_child();

  const size_t n_threads_;
  size_t running_ = 0;  // workers started in this process
  bool stopping_ = false;
  std::mutex mutex_;
  std::condition_variable work_ready_;   // the workers but the first wait here
  std::condition_variable first_ready_;  // the first worker waits here
  bool first_waiting_ = false;
  std::condition_variable loop_done_;
  std::vector<ParallelLoop*> loops_;  // loops with pieces not yet handed out
  std::weak_ptr<WorkerPool> self_;
};

// The cached pool of n threads (1 <= n <= MAX_POOL_THREADS), built on first
// use; null when it could not be built, which is remembered and not retried.
std::shared_ptr<WorkerPool> pool_for(size_t n);

// The process-wide pool, one worker per logical processor unless the
// environment variable VELKORIN_NUM_THREADS sets another count; null when it
// cannot be built.
std::shared_ptr<WorkerPool> global_pool();

// Worker threads started by pools in this process so far.
size_t worker_threads_started();

}  // namespace velkorin

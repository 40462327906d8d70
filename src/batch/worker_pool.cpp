#include "batch/worker_pool.h"

#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string_view>
#include <system_error>
#include <thread>

#include "bpe/huge_pages.h"

namespace velkorin {

namespace {

std::atomic<size_t> threads_started{0};

// Runs loop's pieces on the calling thread: a pool without workers.
void run_here(ParallelLoop& loop) {
  for (size_t p = 0; p < loop.n_pieces; ++p) loop.run(loop.context, p);
}

// Workers take no signals: the interpreter's handlers belong to its own
// threads, and a signal must not interrupt a worker inside a piece.
class SignalsBlocked {
 public:
  SignalsBlocked() {
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &saved_);
  }
  ~SignalsBlocked() { pthread_sigmask(SIG_SETMASK, &saved_, nullptr); }
  SignalsBlocked(const SignalsBlocked&) = delete;
  SignalsBlocked& operator=(const SignalsBlocked&) = delete;

 private:
  sigset_t saved_;
};

size_t size_from_environment() {
  const char* value = std::getenv("VELKORIN_NUM_THREADS");
  if (value) {
    std::string_view text(value);
    size_t n = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (error == std::errc() && end == text.data() + text.size() && n >= 1)
      return std::min(n, MAX_POOL_THREADS);
  }
  return std::clamp<size_t>(std::thread::hardware_concurrency(), 1, MAX_POOL_THREADS);
}

}  // namespace

// Every pool of the process, and the one lock that guards finding or
// building them. It is never destroyed: detached workers wait on their
// pools until the process ends.
struct PoolRegistry {
  std::mutex mutex;
  std::map<size_t, std::shared_ptr<WorkerPool>> by_size;  // null: could not be built
  bool global_tried = false;
  std::shared_ptr<WorkerPool> global;

  template <class F>
  void for_each_pool(F f) {
    for (auto& [n, pool] : by_size)
      if (pool) f(*pool);
    if (global) f(*global);
  }

  // fork() copies only the forking thread. Holding every lock across it
  // means the child gets no lock taken mid-change; the child then rebuilds
  // its pools' synchronisation and starts their workers on first use.
  static void before_fork() {
    PoolRegistry& r = instance();
    r.mutex.lock();
    r.for_each_pool([](WorkerPool& pool) { pool.mutex_.lock(); });
  }
  static void after_fork_in_parent() {
    PoolRegistry& r = instance();
    r.for_each_pool([](WorkerPool& pool) { pool.mutex_.unlock(); });
    r.mutex.unlock();
  }
  static void after_fork_in_child() {
    PoolRegistry& r = instance();
    r.for_each_pool([](WorkerPool& pool) { pool.reset_in_child(); });
    std::construct_at(&r.mutex);
  }

  static PoolRegistry& instance() {
    alignas(PoolRegistry) static unsigned char storage[sizeof(PoolRegistry)];
    static PoolRegistry* registry = [] {
      PoolRegistry* r = std::construct_at(reinterpret_cast<PoolRegistry*>(storage));
      pthread_atfork(before_fork, after_fork_in_parent, after_fork_in_child);
      return r;
    }();
    return *registry;
  }
};

std::shared_ptr<WorkerPool> WorkerPool::create(size_t n) {
  auto pool = std::make_shared<WorkerPool>(n);
  pool->self_ = pool;
  std::lock_guard lock(pool->mutex_);
  if (pool->start_workers()) return pool;
  // The workers already started hold the pool; told to stop, they let go.
  pool->stopping_ = true;
  pool->work_ready_.notify_all();
  pool->first_ready_.notify_all();
  return nullptr;
}

bool WorkerPool::start_workers() {
  std::shared_ptr<WorkerPool> self = self_.lock();
  SignalsBlocked blocked;  // inherited by the new threads
  while (running_ < n_threads_) {
    try {
      std::thread([self, worker = running_] { self->work(worker); }).detach();
    } catch (const std::system_error&) {
      return false;
    }
    ++running_;
    threads_started.fetch_add(1);
  }
  return true;
}

void WorkerPool::run(ParallelLoop& loop) {
  if (loop.n_pieces == 0) return;
  std::unique_lock lock(mutex_);
  if (running_ < n_threads_ && !start_workers() && running_ == 0) {
    lock.unlock();
    run_here(loop);
    return;
  }
  // A loop with fewer pieces than workers is one block, shared by the
  // workers it wakes: blocks of their own would spread a run of small
  // batches over every worker, and each would fill caches of its own.
  const size_t n_blocks = loop.n_pieces >= running_ ? running_ : 1;
  if (n_blocks == 1) {
    loop.blocks = &loop.one_block;
  } else {
    // Plainly aligned: with blocks aligned to a line (allocated through
    // memalign), 10^5 small batches grew the process by 17 MB.
    loop.many_blocks.reset(new ParallelLoop::Block[n_blocks]);
    loop.blocks = loop.many_blocks.get();
  }
  loop.n_blocks = n_blocks;
  for (size_t b = 0; b < n_blocks; ++b) {
    loop.blocks[b].next.store(b * loop.n_pieces / n_blocks, std::memory_order_relaxed);
    loop.blocks[b].end = (b + 1) * loop.n_pieces / n_blocks;
  }
  loops_.push_back(&loop);
  // The first worker is woken first when it waits: a loop of one piece (a
  // small batch, one long text) then runs where the one before it ran, on
  // the caches of merged pieces and whole texts that it filled.
  // Once woken it counts as busy, so that a loop that comes right after
  // wakes another worker rather than waiting for this one.
  size_t wake = std::min(loop.n_pieces, running_);
  if (first_waiting_) {
    first_waiting_ = false;
    first_ready_.notify_one();
    --wake;
  }
  for (size_t i = 0; i < wake; ++i) work_ready_.notify_one();
  loop_done_.wait(lock, [&] { return loop.workers_inside == 0 && loop.pieces_done.load() == loop.n_pieces; });
  lock.unlock();
  if (loop.failure) std::rethrow_exception(loop.failure);
}

void WorkerPool::work(size_t worker) {
  char name[16];
  std::snprintf(name, sizeof name, "velkorin-%zu", worker);
  pthread_setname_np(pthread_self(), name);
  grow_on_huge_pages = false;

  std::unique_lock lock(mutex_);
  for (;;) {
    const auto ready = [&] { return stopping_ || !loops_.empty(); };
    if (worker == 0) {
      while (!ready()) {
        first_waiting_ = true;
        first_ready_.wait(lock);
      }
      first_waiting_ = false;
    } else {
      work_ready_.wait(lock, ready);
    }
    if (stopping_) return;
    ParallelLoop& loop = *loops_.front();
    ++loop.workers_inside;
    lock.unlock();
    run_pieces(loop, worker);
    lock.lock();
    // Every piece is handed out; whoever leaves first takes the loop off the
    // list. The caller may free it once the last worker inside has left.
    if (auto it = std::find(loops_.begin(), loops_.end(), &loop); it != loops_.end()) loops_.erase(it);
    if (--loop.workers_inside == 0) loop_done_.notify_all();
  }
}

void WorkerPool::run_pieces(ParallelLoop& loop, size_t worker) {
  const size_t n = loop.n_blocks;
  for (size_t k = 0; k < n; ++k) {
    // Block worker first (when the worker has one), then the next ones.
    ParallelLoop::Block& block = loop.blocks[(worker + k) % n];
    for (size_t p; (p = block.next.fetch_add(1)) < block.end;) {
      if (!loop.failed.load(std::memory_order_relaxed)) {
        try {
          loop.run(loop.context, p);
        } catch (...) {
          std::lock_guard failure_lock(mutex_);
          if (!loop.failure) loop.failure = std::current_exception();
          loop.failed = true;
        }
      }
      loop.pieces_done.fetch_add(1);
    }
  }
}

void WorkerPool::reset_in_child() {
  // The old objects are overwritten, not destroyed: the threads that held or
  // waited on them do not exist here, and destroying them could block.
  std::construct_at(&mutex_);
  std::construct_at(&work_ready_);
  std::construct_at(&first_ready_);
  first_waiting_ = false;
  std::construct_at(&loop_done_);
  running_ = 0;
  loops_.clear();
}

std::shared_ptr<WorkerPool> pool_for(size_t n) {
  PoolRegistry& r = PoolRegistry::instance();
  std::lock_guard lock(r.mutex);
  auto [it, inserted] = r.by_size.try_emplace(n);
  if (inserted) it->second = WorkerPool::create(n);
  return it->second;
}

std::shared_ptr<WorkerPool> global_pool() {
  PoolRegistry& r = PoolRegistry::instance();
  std::lock_guard lock(r.mutex);
  if (!r.global_tried) {
    r.global_tried = true;
    r.global = WorkerPool::create(size_from_environment());
  }
  return r.global;
}

size_t worker_threads_started() { return threads_started.load(); }

}  // namespace velkorin

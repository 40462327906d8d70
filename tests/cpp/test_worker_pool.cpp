// The batch driver and its pools: every index done once, in contiguous
// ranges, on the thread the batch rules choose; pools cached per count;
// exceptions carried back; and pools that keep working across fork().
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "batch/run_batch.h"
#include "batch/worker_pool.h"

namespace velkorin {
namespace {

struct Coverage {
  std::vector<std::atomic<int>> done;
  std::mutex mutex;
  std::vector<BatchRange> ranges;
  std::set<std::thread::id> threads;
  explicit Coverage(size_t n) : done(n) {}
};

void run_counting(Coverage& c, size_t total_bytes, size_t num_threads, SequentialWhen when) {
  run_batch(c.done.size(), total_bytes, num_threads, when, [&](BatchRange r) {
    for (size_t i = r.begin; i < r.end; ++i) c.done[i].fetch_add(1);
    std::lock_guard lock(c.mutex);
    c.ranges.push_back(r);
    c.threads.insert(std::this_thread::get_id());
  });
}

TEST(MinChunk, GroupsInputsToAboutFourKilobytes) {
  struct Case {
    size_t n_items, total_bytes, want;
  } cases[] = {
      {0, 0, 4096}, {10, 0, 4096}, {10, 100, 409}, {3, 3 * 4096, 1}, {2, 100000, 1}, {1000, 1000 * 4095, 1},
      {1000, 1000 * 2048, 2},
  };
  for (const Case& c : cases) EXPECT_EQ(min_chunk(c.n_items, c.total_bytes), c.want) << c.n_items << " " << c.total_bytes;
}

TEST(RunBatch, EveryIndexOnceInContiguousRangesOfAtLeastTheChunk) {
  for (size_t n : {1, 2, 7, 100, 4097, 20000}) {
    for (size_t bytes_per_item : {1, 50, 5000}) {
      for (size_t threads : {0, 2, 3, 8}) {
        Coverage c(n);
        run_counting(c, n * bytes_per_item, threads, SequentialWhen::OneThread);
        for (size_t i = 0; i < n; ++i) ASSERT_EQ(c.done[i].load(), 1) << n << " " << threads << " at " << i;
        const size_t chunk = std::min(n, min_chunk(n, n * bytes_per_item));
        for (const BatchRange& r : c.ranges) EXPECT_GE(r.end - r.begin, chunk);
      }
    }
  }
}

TEST(RunBatch, SequentialConditionsKeepTheCallingThread) {
  const auto me = std::this_thread::get_id();
  struct Case {
    size_t n, threads;
    SequentialWhen when;
    bool on_caller;
  } cases[] = {
      {5, 1, SequentialWhen::OneThread, true},
      {5, 1, SequentialWhen::OneThreadOrOneItem, true},
      {1, 3, SequentialWhen::OneThreadOrOneItem, true},
      {1, 3, SequentialWhen::OneThread, false},
      {1, 0, SequentialWhen::OneThread, false},
      {100000, 4, SequentialWhen::OneThreadOrOneItem, false},
  };
  for (const Case& k : cases) {
    Coverage c(k.n);
    run_counting(c, k.n * 10000, k.threads, k.when);
    EXPECT_EQ(c.threads.count(me) == 1, k.on_caller) << k.n << " " << k.threads;
    if (!k.on_caller) {
      EXPECT_EQ(c.threads.count(me), 0u) << "the caller only waits";
    }
  }
}

TEST(RunBatch, EmptyBatchRunsNothing) {
  int calls = 0;
  run_batch(0, 0, 4, SequentialWhen::OneThread, [&](BatchRange) { ++calls; });
  EXPECT_EQ(calls, 0);
}

TEST(PoolFor, OnePoolPerCountStartedOnceAndClampedAt1024) {
  auto first = pool_for(5);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->size(), 5u);
  const size_t started = worker_threads_started();
  EXPECT_EQ(pool_for(5), first);
  EXPECT_EQ(worker_threads_started(), started);

  Coverage c(3);
  run_counting(c, 3 * 5000, 2000, SequentialWhen::OneThread);
  const size_t after_clamped = worker_threads_started();
  auto widest = pool_for(MAX_POOL_THREADS);
  ASSERT_TRUE(widest);
  EXPECT_EQ(widest->size(), MAX_POOL_THREADS);
  EXPECT_EQ(worker_threads_started(), after_clamped) << "2000 threads asked for the pool of 1024";
  EXPECT_GE(after_clamped - started, MAX_POOL_THREADS);
}

// A batch of one work item (a few short texts, or one long text) runs where
// the one before it ran, on the caches that one filled: the idle first
// worker is woken before any other.
TEST(RunBatch, OneItemBatchesStayOnOneWorker) {
  // Workers still starting take what they find before they first wait (a
  // sanitized build starts them slowly): they are given time to settle.
  run_batch(64, 64 * 5000, 6, SequentialWhen::OneThread, [](BatchRange) {});
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  std::map<std::thread::id, int> runs;
  for (int k = 0; k < 200; ++k)
    run_batch(1, 100, 6, SequentialWhen::OneThread, [&](BatchRange) { ++runs[std::this_thread::get_id()]; });
  int most = 0;
  for (const auto& [thread, n] : runs) most = std::max(most, n);
  EXPECT_NE(runs.count(std::this_thread::get_id()), 1u) << "a batch ran on the calling thread";
  EXPECT_GE(most, 190) << runs.size() << " workers took the 200 batches";
}

// One-item batches from two callers at once still run side by side: the
// second does not wait for the first worker to finish the first.
TEST(RunBatch, OneItemBatchesOfTwoCallersRunTogether) {
  for (int round = 0; round < 20; ++round) {
    std::atomic<int> inside{0};
    std::atomic<int> met{0};
    auto caller = [&] {
      run_batch(1, 100, 6, SequentialWhen::OneThread, [&](BatchRange) {
        ++inside;
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (inside.load() < 2 && std::chrono::steady_clock::now() < until) std::this_thread::yield();
        if (inside.load() == 2) ++met;
      });
    };
    std::thread a(caller), b(caller);
    a.join();
    b.join();
    ASSERT_EQ(met.load(), 2) << "round " << round << ": the two batches ran one after the other";
  }
}

TEST(RunBatch, ExceptionOnAWorkerComesBackAndThePoolGoesOn) {
  for (size_t threads : {0, 4}) {
    std::atomic<size_t> ran{0};
    try {
      run_batch(1000, 1000 * 5000, threads, SequentialWhen::OneThread, [&](BatchRange r) {
        ran += r.end - r.begin;
        if (r.begin <= 500 && 500 < r.end) throw std::out_of_range("item 500 is broken");
      });
      ADD_FAILURE() << "no exception";
    } catch (const std::out_of_range& e) {
      EXPECT_STREQ(e.what(), "item 500 is broken");
    }
    EXPECT_LE(ran.load(), 1000u);
    Coverage c(1000);
    run_counting(c, 1000 * 5000, threads, SequentialWhen::OneThread);
    for (auto& d : c.done) ASSERT_EQ(d.load(), 1);
  }
}

TEST(RunBatch, ThePiecesOfAStuckWorkersBlockAreTakenByTheOthers) {
  // 40 pieces on 4 workers: a block of 10 each. The first piece waits until
  // every other piece is done, so the rest of its block must be done by the
  // other workers.
  constexpr size_t N = 40;
  std::atomic<size_t> others{0};
  std::atomic<bool> timed_out{false};
  run_batch(N, N * 5000, 4, SequentialWhen::OneThread, [&](BatchRange r) {
    for (size_t i = r.begin; i < r.end; ++i) {
      if (i != 0) {
        others.fetch_add(1);
        continue;
      }
      const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (others.load() < N - 1)
        if (std::chrono::steady_clock::now() > give_up) {
          timed_out = true;
          return;
        }
    }
  });
  EXPECT_FALSE(timed_out.load());
  EXPECT_EQ(others.load(), N - 1);
}

TEST(RunBatch, ManyCallersShareOnePool) {
  std::vector<std::thread> callers;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 8; ++t) {
    callers.emplace_back([&, t] {
      for (int round = 0; round < 50; ++round) {
        Coverage c(300 + t);
        run_counting(c, (300 + t) * 4096, t % 2 ? 0 : 3, SequentialWhen::OneThread);
        for (auto& d : c.done)
          if (d.load() != 1) ++wrong;
      }
    });
  }
  for (auto& c : callers) c.join();
  EXPECT_EQ(wrong.load(), 0);
}

// True when `width` workers of a pool of that size are inside one batch at
// the same time: each item waits for all the others.
bool runs_at_full_width(size_t width) {
  std::atomic<size_t> arrived{0};
  std::atomic<bool> all_met{true};
  run_batch(width, width * 5000, width, SequentialWhen::OneThread, [&](BatchRange r) {
    for (size_t i = r.begin; i < r.end; ++i) {
      arrived.fetch_add(1);
      // Long enough for a loaded machine to schedule every worker; only a hang exceeds it.
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
      while (arrived.load() < width) {
        if (std::chrono::steady_clock::now() > deadline) {
          all_met = false;
          return;
        }
        std::this_thread::yield();
      }
    }
  });
  return all_met.load();
}

// Runs check() in a forked child (killed after 300 s); true when it returned true.
template <class F>
bool in_child(F check) {
  const pid_t pid = fork();
  if (pid == 0) {
    alarm(300);
    _exit(check() ? 0 : 1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool batch_is_complete(size_t threads) {
  Coverage c(5000);
  run_counting(c, 5000 * 5000, threads, SequentialWhen::OneThread);
  for (auto& d : c.done)
    if (d.load() != 1) return false;
  return true;
}

TEST(Fork, ChildAndGrandchildRunFullWidthBatches) {
  ASSERT_TRUE(batch_is_complete(0));
  ASSERT_TRUE(runs_at_full_width(4));
  EXPECT_TRUE(in_child([] {
    return batch_is_complete(0) && runs_at_full_width(4) &&
           in_child([] { return batch_is_complete(0) && runs_at_full_width(4); });
  }));
  EXPECT_TRUE(runs_at_full_width(4)) << "the parent's pool after the fork";
}

TEST(Fork, WhileAnotherThreadIsInsideABatch) {
  for (size_t threads : {0, 6}) {
    std::atomic<size_t> started{0};
    std::atomic<bool> release{false};
    std::thread busy([&] {
      run_batch(6, 6 * 5000, threads, SequentialWhen::OneThread, [&](BatchRange) {
        started.fetch_add(1);
        while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      });
    });
    while (started.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const bool child_ok = in_child([&] { return batch_is_complete(threads) && runs_at_full_width(6); });
    release = true;
    busy.join();
    EXPECT_TRUE(child_ok) << "num_threads " << threads;
    EXPECT_TRUE(batch_is_complete(threads));
  }
}

}  // namespace
}  // namespace velkorin

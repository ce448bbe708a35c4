// The worker pool: every item once, chunk bounds that do not depend on the
// thread count, one chunk at a time per worker number, the first fault in
// item order, loops inside chunks run inline, tasks that run, rethrow and are
// never left running over released storage.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include "slicelib/base/parallel.hpp"

namespace {

// The count of 1 has to come first: the chunk-bounds test records its reference bounds in the
// one-thread pass and compares the later passes with it.
constexpr unsigned kThreadCounts[] = {1, 2, 3, 8};

TEST(WorkerPool, EveryItemOnceInFixedChunksOneChunkPerWorkerAtATime) {
  for (std::size_t count : {0u, 1u, 7u, 64u, 1000u}) {
    // A count of 0 must give no item at all, and a chunk of 2000 is larger than every count here.
    // The expected bounds are not spelled out; only agreement with the one-thread pass is checked.
    for (std::size_t chunk : {1u, 3u, 8u, 2000u}) {
      std::set<std::pair<std::size_t, std::size_t>> bounds_one;
      for (unsigned threads : kThreadCounts) {
        SCOPED_TRACE(testing::Message() << "count " << count << " chunk " << chunk << " threads " << threads);
        slice::WorkerPool pool(threads);
        std::vector<std::atomic<int>> seen(count);
        std::vector<std::atomic<int>> busy(threads);
        std::atomic<bool> overlap{false}, bad_worker{false};
        std::mutex m;
        std::set<std::pair<std::size_t, std::size_t>> bounds;
        pool.parallel_for(count, chunk, [&](std::size_t begin, std::size_t end, unsigned worker) {
          // This test comes before busy is indexed, as busy has just one entry per thread; a
          // worker number equal to threads would already lie outside it.
          if (worker >= threads) {
            bad_worker = true;
            return;
          }
          // fetch_add returns the value before the addition, so anything but 0 means another chunk
          // is still running under the same worker number. The yield below widens the window in
          // which such an overlap would show.
          if (busy[worker].fetch_add(1) != 0) overlap = true;
          for (std::size_t i = begin; i < end; ++i) seen[i].fetch_add(1);
          std::this_thread::yield();
          busy[worker].fetch_sub(1);
          // The set is shared by all workers and needs the lock. It would swallow a chunk run
          // twice, which the per-item counters catch instead.
          std::lock_guard lock(m);
          bounds.emplace(begin, end);
        });
        EXPECT_FALSE(bad_worker);
        EXPECT_FALSE(overlap);
        for (std::size_t i = 0; i < count; ++i) ASSERT_EQ(seen[i].load(), 1) << "item " << i;
        if (threads == 1) bounds_one = bounds;
        EXPECT_EQ(bounds, bounds_one);
      }
    }
  }
}

TEST(WorkerPool, LowestFailingChunkWinsAndEveryChunkBeforeItRan) {
  for (unsigned threads : kThreadCounts) {
    SCOPED_TRACE(threads);
    slice::WorkerPool pool(threads);
    for (int round = 0; round < 20; ++round) {
      std::vector<std::atomic<int>> done(40);
      try {
        // With a chunk size of 1, begin is the item's own index, so the exception text tells which
        // item's fault came through.
        pool.parallel_for(40, 1, [&](std::size_t begin, std::size_t, unsigned) {
          // Later failures finish first where threads allow.
          if (begin == 30 || begin == 25) throw std::runtime_error("chunk " + std::to_string(begin));
          if (begin == 11) {
            std::this_thread::sleep_for(std::chrono::microseconds(200));
            throw std::runtime_error("chunk 11");
          }
          done[begin] = 1;
        });
        ADD_FAILURE() << "no exception";
      } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "chunk 11");
      }
      // Items after 11 are left unchecked, since whether they ran depends on timing; items 0 to 10
      // must have run whichever fault was thrown first.
      for (std::size_t i = 0; i < 11; ++i) EXPECT_EQ(done[i].load(), 1) << i;
    }
  }
}

TEST(WorkerPool, LoopInsideAChunkRunsInlineOnItsWorker) {
  slice::WorkerPool pool(4);
  std::atomic<int> wrong{0}, items{0};
  pool.parallel_for(8, 1, [&](std::size_t, std::size_t, unsigned outer) {
    const auto id = std::this_thread::get_id();
    pool.parallel_for(16, 2, [&](std::size_t b, std::size_t e, unsigned inner) {
      // The inner loop must keep both the thread and the outer worker number, so per-worker
      // storage chosen by the outer chunk stays valid inside it.
      if (inner != outer || std::this_thread::get_id() != id) ++wrong;
      items += static_cast<int>(e - b);
    });
  });
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(items.load(), 8 * 16);
}

TEST(WorkerPool, TasksRunRethrowAndOverlapALoop) {
  for (unsigned threads : kThreadCounts) {
    SCOPED_TRACE(threads);
    slice::WorkerPool pool(threads);
    int value = 0;
    // value is a plain int written by the task, so it is read only after wait() has returned.
    auto task = pool.submit([&] { value = 42; });
    long sum = 0;
    std::mutex m;
    pool.parallel_for(100, 10, [&](std::size_t b, std::size_t e, unsigned) {
      long local = 0;
      for (std::size_t i = b; i < e; ++i) local += static_cast<long>(i);
      std::lock_guard lock(m);
      // Each chunk adds up privately and takes the lock once. The items 0 to 99 sum to 99 * 100 /
      // 2 = 4950.
      sum += local;
    });
    task.wait();
    EXPECT_EQ(value, 42);
    EXPECT_EQ(sum, 4950);
    auto failing = pool.submit([] { throw std::runtime_error("read fault"); });
    EXPECT_THROW(failing.wait(), std::runtime_error);
  }
}

TEST(WorkerPool, ATaskIsNeverLeftRunningOverItsStorage) {
  for (unsigned threads : kThreadCounts) {
    slice::WorkerPool pool(threads);
    for (int round = 0; round < 50; ++round) {
      auto storage = std::make_unique<std::vector<int>>(1000, 0);
      {
        // The task reaches the vector through a reference to storage, and its handle goes out of
        // scope without a wait(). Were the task still running after that, the reset below would
        // free the vector under it. Nothing is asserted: a failure would show as a crash or in a
        // memory or thread checker.
        auto task = pool.submit([&] {
          for (auto& v : *storage) v += 1;
        });
      }  // dropped or awaited here, never still running below
      storage.reset();
    }
  }
}

}  // namespace

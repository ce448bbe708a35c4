// Threads for work whose items are independent: whole lines, rows, strips or
// slices. A loop is cut into chunks whose bounds depend only on the item
// count and the chunk size, never on the number of threads, and each item is
// computed exactly as a one-thread run computes it; so every thread count
// gives the same bytes.
//
// One thread, the default, starts no thread at all: every call runs inline
// and in order, which is the documented one-thread run.
//
// The threads are plain std::jthreads, a mutex and condition variables, so
// ThreadSanitizer sees every hand-over (a compiler's OpenMP runtime is not
// built for it and reports races that are not there).
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace slice {

class WorkerPool {
 public:
  // threads >= 1: the calling thread and threads - 1 workers.
  explicit WorkerPool(unsigned threads);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  unsigned threads() const { return threads_; }

  // body(begin, end, worker) over [0, count) in chunks of `chunk` items (the
  // last one shorter). `worker` < threads() names a scratch area: no two
  // chunks run at the same time with the same worker. The thread that owns
  // the pool is worker 0 and takes part. Returns when every chunk is done.
  // When chunks throw, the exception of the lowest-numbered one is rethrown
  // once the others have stopped; every chunk before it ran to its end, so
  // the fault is the one an in-order run would have met first.
  // Called from inside a task or a chunk, the loop runs inline on that
  // thread, in order.
  template <class Body>
  void parallel_for(std::size_t count, std::size_t chunk, Body&& body);

  // A piece of work started on a worker, e.g. reading the next slice while
  // this one is transformed. With one thread, or when no worker has taken it
  // yet, wait() runs it on the calling thread.
  class Task {
   public:
    Task() = default;
    Task(Task&& other) noexcept : pool_(other.pool_), state_(std::move(other.state_)) {}
    Task& operator=(Task&& other) noexcept;
    // Drops the work if it has not started, else awaits it (its fault is
    // not rethrown: a task left unawaited is one whose result is not needed).
    ~Task();
    // Runs or awaits the work and rethrows what it threw. Once only.
    void wait();
    bool valid() const { return state_ != nullptr; }

   private:
    friend class WorkerPool;
    struct State;
    Task(WorkerPool* pool, std::shared_ptr<State> state) : pool_(pool), state_(std::move(state)) {}
    void finish() noexcept;
    WorkerPool* pool_ = nullptr;
    std::shared_ptr<State> state_;
  };
  // The work must not wait for other tasks of the pool.
  Task submit(std::function<void()> work);

  // The worker number of the calling thread in this pool (0 for its owner).
  unsigned current_worker() const;

 private:
  struct Loop;
  void run_loop(std::size_t chunks, const std::function<void(std::size_t chunk, unsigned worker)>& body);
  void run_chunks(Loop& loop, unsigned worker);
  void work(std::stop_token stop, unsigned worker);
  void drain(const std::shared_ptr<Task::State>& state, unsigned worker);
  bool inside() const;

  unsigned threads_;
  std::mutex mutex_;
  std::condition_variable_any wake_;   // work queued, or stop
  std::condition_variable done_;       // a task or a loop finished
  std::deque<std::function<void(unsigned worker)>> queue_;
  std::vector<std::jthread> workers_;  // last member: joined first
};

template <class Body>
void WorkerPool::parallel_for(std::size_t count, std::size_t chunk, Body&& body) {
  if (count == 0) return;
  if (chunk == 0) chunk = 1;
  const std::size_t chunks = (count - 1) / chunk + 1;
  auto range = [&](std::size_t c, unsigned worker) {
    const std::size_t begin = c * chunk;
    const std::size_t end = count - begin < chunk ? count : begin + chunk;
    body(begin, end, worker);
  };
  if (threads_ == 1 || chunks == 1 || inside()) {
    const unsigned worker = current_worker();
    for (std::size_t c = 0; c < chunks; ++c) range(c, worker);
    return;
  }
  run_loop(chunks, range);
}

}  // namespace slice

// The worker pool: a queue of entries under one mutex, taken by the workers
// in order. A loop queues one helper entry per worker; each participant then
// claims chunk numbers from one atomic counter until none are left, so a
// helper that starts late finds nothing to do and leaves. A task is one
// entry; whoever gets to it first, a worker or the thread that waits for it,
// runs it.
#include "slicelib/base/parallel.hpp"

#include <algorithm>
#include <atomic>
#include <limits>
#include <new>
#include <system_error>

namespace slice {
namespace {

// The pool whose worker this thread is, and its number there.
thread_local const WorkerPool* tl_pool = nullptr;
thread_local unsigned tl_worker = 0;
// Above 0 while this thread runs a chunk or a task: a loop started from there
// runs inline, so no thread ever waits for work queued behind itself.
thread_local int tl_nesting = 0;

struct Nested {
  Nested() { ++tl_nesting; }
  ~Nested() { --tl_nesting; }
  Nested(const Nested&) = delete;
  Nested& operator=(const Nested&) = delete;
};

}  // namespace

struct WorkerPool::Loop {
  std::size_t chunks = 0;
  const std::function<void(std::size_t, unsigned)>* body = nullptr;
  std::atomic<std::size_t> next{0};
  // The lowest chunk that threw so far; chunks above it need not run.
  std::atomic<std::size_t> failed{std::numeric_limits<std::size_t>::max()};
  // Under the pool's mutex.
  std::size_t finished = 0;
  std::exception_ptr error;
};

struct WorkerPool::Task::State {
  enum class Phase { Queued, Running, Done };
  std::function<void()> work;
  Phase phase = Phase::Queued;  // under the pool's mutex
  std::exception_ptr error;
};

WorkerPool::WorkerPool(unsigned threads) : threads_(1) {
  // Fewer threads only cost time, never change a result: when the system
  // refuses one, the pool carries on with those it has.
  try {
    workers_.reserve(std::max(1u, threads) - 1);
    for (unsigned w = 1; w < threads; ++w) {
      workers_.emplace_back([this, w](std::stop_token stop) { work(stop, w); });
      threads_ = w + 1;
    }
  } catch (const std::system_error&) {
  } catch (const std::bad_alloc&) {
  }
}

WorkerPool::~WorkerPool() {
  for (auto& t : workers_) t.request_stop();
  workers_.clear();  // joins
}

unsigned WorkerPool::current_worker() const { return tl_pool == this ? tl_worker : 0; }

bool WorkerPool::inside() const { return tl_nesting > 0; }

void WorkerPool::work(std::stop_token stop, unsigned worker) {
  tl_pool = this;
  tl_worker = worker;
  Nested nested;
  for (;;) {
    std::function<void(unsigned)> entry;
    {
      std::unique_lock lock(mutex_);
      if (!wake_.wait(lock, stop, [&] { return !queue_.empty(); })) return;
      entry = std::move(queue_.front());
      queue_.pop_front();
    }
    entry(worker);
  }
}

void WorkerPool::run_chunks(Loop& loop, unsigned worker) {
  for (;;) {
    const std::size_t c = loop.next.fetch_add(1, std::memory_order_relaxed);
    if (c >= loop.chunks) return;
    std::exception_ptr error;
    if (c < loop.failed.load(std::memory_order_relaxed)) {
      try {
        (*loop.body)(c, worker);
      } catch (...) {
        error = std::current_exception();
      }
    }
    std::lock_guard lock(mutex_);
    if (error && c < loop.failed.load(std::memory_order_relaxed)) {
      loop.failed.store(c, std::memory_order_relaxed);
      loop.error = std::move(error);  // this thread keeps no reference to it
    }
    if (++loop.finished == loop.chunks) done_.notify_all();
  }
}

void WorkerPool::run_loop(std::size_t chunks, const std::function<void(std::size_t, unsigned)>& body) {
  auto loop = std::make_shared<Loop>();
  loop->chunks = chunks;
  loop->body = &body;
  const std::size_t helpers = std::min<std::size_t>(threads_ - 1, chunks - 1);
  {
    std::lock_guard lock(mutex_);
    for (std::size_t i = 0; i < helpers; ++i) {
      queue_.emplace_back([this, loop](unsigned worker) { run_chunks(*loop, worker); });
    }
  }
  wake_.notify_all();
  {
    Nested nested;
    run_chunks(*loop, current_worker());
  }
  std::exception_ptr error;
  {
    std::unique_lock lock(mutex_);
    done_.wait(lock, [&] { return loop->finished == loop->chunks; });
    // Taken out, not shared: a late helper may drop the last reference to
    // the loop, and the exception must not be released on its thread.
    error = std::move(loop->error);
  }
  if (error) std::rethrow_exception(error);
}

WorkerPool::Task WorkerPool::submit(std::function<void()> work) {
  auto state = std::make_shared<Task::State>();
  state->work = std::move(work);
  if (threads_ > 1 && !inside()) {
    {
      std::lock_guard lock(mutex_);
      queue_.emplace_back([this, state](unsigned worker) { drain(state, worker); });
    }
    wake_.notify_one();
  }
  return Task(this, std::move(state));
}

void WorkerPool::drain(const std::shared_ptr<Task::State>& state, unsigned /*worker*/) {
  {
    std::lock_guard lock(mutex_);
    if (state->phase != Task::State::Phase::Queued) return;
    state->phase = Task::State::Phase::Running;
  }
  std::exception_ptr error;
  try {
    state->work();
  } catch (...) {
    error = std::current_exception();
  }
  {
    std::lock_guard lock(mutex_);
    state->error = std::move(error);
    state->phase = Task::State::Phase::Done;
  }
  done_.notify_all();
}

void WorkerPool::Task::wait() {
  if (!state_) return;
  std::shared_ptr<State> state = std::move(state_);
  bool run_here = false;
  std::exception_ptr error;
  {
    std::unique_lock lock(pool_->mutex_);
    if (state->phase == State::Phase::Queued) {
      state->phase = State::Phase::Running;
      run_here = true;
    } else {
      pool_->done_.wait(lock, [&] { return state->phase == State::Phase::Done; });
      error = std::move(state->error);
    }
  }
  if (run_here) {
    Nested nested;
    state->work();  // throws straight to the caller
    return;
  }
  if (error) std::rethrow_exception(error);
}

WorkerPool::Task& WorkerPool::Task::operator=(Task&& other) noexcept {
  if (this != &other) {
    finish();
    pool_ = other.pool_;
    state_ = std::move(other.state_);
  }
  return *this;
}

WorkerPool::Task::~Task() { finish(); }

void WorkerPool::Task::finish() noexcept {
  if (!state_) return;
  // Never leave work running over storage its owner is about to release:
  // a task not yet started is dropped, a running one awaited.
  std::unique_lock lock(pool_->mutex_);
  if (state_->phase == State::Phase::Queued) {
    state_->phase = State::Phase::Done;
    lock.unlock();
    state_.reset();
    return;
  }
  pool_->done_.wait(lock, [&] { return state_->phase == State::Phase::Done; });
  state_->error = nullptr;
  lock.unlock();
  state_.reset();
}

}  // namespace slice

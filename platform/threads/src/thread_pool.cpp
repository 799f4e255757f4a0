#include "kessra_threads/thread_pool.hpp"

#include <pthread.h>
#include <sched.h>

#include <algorithm>

#include "kessra_threads/settings.hpp"

namespace kessra_threads {

namespace {

// Set in a forked child, which has none of the parent's pool threads, and
// whose locks may have been held at the fork. Watched from the library's
// loading on, so that no fork goes unseen.
std::atomic<bool> forked_child{false};
const bool fork_watched = [] {
  return pthread_atfork(nullptr, nullptr, [] { forked_child = true; }) == 0;
}();

// The pools whose items the calling thread runs now, innermost first: a pool
// thread's own for its life, and a starting thread's for its pass. A pass
// started from there runs inline rather than wait on the pool it occupies.
struct Serving {
  const ThreadPool* pool;
  const Serving* outer;
};
thread_local const Serving* serving = nullptr;

bool Serves(const ThreadPool* pool) {
  for (const Serving* s = serving; s != nullptr; s = s->outer) {
    if (s->pool == pool) return true;
  }
  return false;
}

class ScopedServing {
 public:
  explicit ScopedServing(const ThreadPool* pool) : node_{pool, serving} {
    serving = &node_;
  }
  ~ScopedServing() { serving = node_.outer; }
  ScopedServing(const ScopedServing&) = delete;
  ScopedServing& operator=(const ScopedServing&) = delete;

 private:
  Serving node_;
};

// How long a spin is busy before it yields its core at every turn, so that on
// a busy machine a spinning thread does not keep the one that runs an item
// waiting.
constexpr std::chrono::microseconds kBusySpinTime{100};

// Spins until ready() or `spin` has passed; returns ready().
template <typename Ready>
bool SpinFor(std::chrono::microseconds spin, const Ready& ready) {
  if (spin.count() <= 0) return ready();
  const auto start = std::chrono::steady_clock::now();
  bool yielding = false;
  for (unsigned i = 1;; ++i) {
    if (ready()) return true;
    if (yielding) {
      std::this_thread::yield();
    } else {
#if defined(__x86_64__) || defined(__i386__)
      __builtin_ia32_pause();
#endif
    }
    if ((i & 127) == 0) {
      const auto spun = std::chrono::steady_clock::now() - start;
      if (spun >= spin) return ready();
      yielding = spun >= kBusySpinTime;
    }
  }
}

}  // namespace

int ProcessorCount() {
  cpu_set_t set;
  int cores = 0;
  if (sched_getaffinity(0, sizeof(set), &set) == 0) cores = CPU_COUNT(&set);
  if (cores <= 0) cores = static_cast<int>(std::thread::hardware_concurrency());
  return std::max(cores, 1);
}

int ThreadCountSetting() { return CountSetting("OMP_NUM_THREADS"); }

bool InForkedChild() { return forked_child.load(std::memory_order_relaxed); }

ThreadPool::ThreadPool(const PoolPolicy& policy) : policy_(policy) {
  (void)fork_watched;
}

ThreadPool::~ThreadPool() {
  if (forked_child.load()) {
    // Its threads do not exist here and its locks may have been held at the
    // fork.
    new std::vector<std::thread>(std::move(threads_));
    return;
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  start_.notify_all();
  for (std::thread& t : threads_) t.join();
}

bool ThreadPool::Run(int num_items, int helpers,
                     const std::function<void(int)>& body) {
  if (num_items <= 0) return true;
  if (InForkedChild() || num_items > kMaxItems || Serves(this)) {
    return false;
  }
  std::unique_lock<std::mutex> pass(pass_mutex_, std::try_to_lock);
  if (!pass.owns_lock()) return false;
  helpers = std::max(0, std::min(helpers, num_items - 1));
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // A new thread starts from the pass before this one, so that it takes
    // items of this pass however late it starts running.
    const std::uint64_t before = ticket_.load() >> 32;
    while (static_cast<int>(threads_.size()) < helpers) {
      const int index = static_cast<int>(threads_.size());
      threads_.emplace_back([this, index, before] { Serve(index, before); });
    }
  }
  body_ = &body;
  failure_ = nullptr;
  remaining_.store(num_items, std::memory_order_relaxed);
  helpers_.store(helpers, std::memory_order_relaxed);
  const std::uint64_t pass_number = (ticket_.load() >> 32) + 1;
  // Publishes the pass: everything written above is seen by a thread that
  // takes an item of it.
  ticket_.store(
      (pass_number << 32) | (static_cast<std::uint64_t>(num_items) << 16),
      std::memory_order_seq_cst);
  if (helpers > 0 && sleepers_.load(std::memory_order_seq_cst) > 0) {
    // Taking the lock orders this notice after a sleeper's last look at the
    // ticket.
    { std::lock_guard<std::mutex> lock(mutex_); }
    start_.notify_all();
  }
  {
    ScopedServing serving_this(this);
    TakeItems(pass_number);
  }
  // Waits for items taken by other threads: briefly spinning, then asleep.
  const auto done = [this] {
    return remaining_.load(std::memory_order_acquire) == 0;
  };
  if (!SpinFor(policy_.spin, done)) {
    std::unique_lock<std::mutex> lock(mutex_);
    done_.wait(lock, done);
  }
  body_ = nullptr;
  std::exception_ptr failure = failure_;
  failure_ = nullptr;
  pass.unlock();
  if (failure) std::rethrow_exception(failure);
  return true;
}

// Runs items of pass pass_number until none is left to take.
void ThreadPool::TakeItems(std::uint64_t pass_number) {
  std::uint64_t ticket = ticket_.load(std::memory_order_acquire);
  for (;;) {
    if ((ticket >> 32) != pass_number) return;
    const int count = static_cast<int>((ticket >> 16) & kMaxItems);
    const int item = static_cast<int>(ticket & kMaxItems);
    if (item >= count) return;
    if (!ticket_.compare_exchange_weak(ticket, ticket + 1,
                                       std::memory_order_acq_rel,
                                       std::memory_order_acquire)) {
      continue;
    }
    try {
      (*body_)(item);
    } catch (...) {
      std::lock_guard<std::mutex> lock(failure_mutex_);
      if (!failure_) failure_ = std::current_exception();
    }
    if (remaining_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
      std::lock_guard<std::mutex> lock(mutex_);
      done_.notify_one();
    }
    ticket = ticket_.load(std::memory_order_acquire);
  }
}

void ThreadPool::RunIdle() {
  std::unique_lock<std::mutex> pass(pass_mutex_, std::try_to_lock);
  if (pass.owns_lock()) policy_.idle();
}

void ThreadPool::Serve(int index, std::uint64_t seen) {
  ScopedServing serving_this(this);
  if (policy_.thread_start != nullptr) policy_.thread_start();
  for (;;) {
    std::uint64_t pass_number = seen;
    SpinFor(policy_.spin, [&] {
      pass_number = ticket_.load(std::memory_order_acquire) >> 32;
      return pass_number != seen;
    });
    if (pass_number == seen) {
      const auto woken = [&] {
        return stop_ || (ticket_.load(std::memory_order_seq_cst) >> 32) != seen;
      };
      std::unique_lock<std::mutex> lock(mutex_);
      sleepers_.fetch_add(1, std::memory_order_seq_cst);
      if (policy_.idle == nullptr) {
        start_.wait(lock, woken);
      } else if (!start_.wait_for(lock, policy_.idle_after, woken)) {
        lock.unlock();
        RunIdle();
        lock.lock();
        start_.wait(lock, woken);
      }
      sleepers_.fetch_sub(1, std::memory_order_relaxed);
      if (stop_) {
        lock.unlock();
        if (policy_.thread_end != nullptr) policy_.thread_end();
        return;
      }
      continue;
    }
    seen = pass_number;
    // Only the threads a pass asks for take its items. The count is written
    // before the ticket and read after it, so it is this pass's or a later
    // one's; a thread that reads a later one's looks again at that pass.
    if (index < helpers_.load(std::memory_order_relaxed))
      TakeItems(pass_number);
  }
}

}  // namespace kessra_threads

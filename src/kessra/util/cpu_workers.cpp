#include "kessra/util/cpu_workers.hpp"

#include <cblas.h>
#include <sched.h>

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace kessra {

namespace {

// True on the pool's threads, so that a body that itself asks for workers
// runs them inline instead of waiting on the pool it occupies.
thread_local bool on_pool_thread = false;
// True on the calling thread while it runs the workers of a pass.
thread_local bool in_pass = false;
// A forked child (a death test's, for one) has none of the parent's pool
// threads: its passes run inline. After the pool is destroyed (the library
// unloads) passes run inline too.
std::atomic<bool> forked_child{false};
std::atomic<bool> pool_gone{false};

// Threads that sleep on a condition variable between passes. A spinning wait
// (as OpenMP runtimes do by default) costs more than it saves on a machine
// whose cores are shared: a pass then waits for a worker that spins on a
// descheduled core. The calling thread runs worker 0; thread i runs worker
// i. One pass at a time: a caller that finds the pool busy runs its workers
// inline, which gives the same results.
class Pool {
 public:
  Pool() {
    pthread_atfork(nullptr, nullptr, [] { forked_child = true; });
  }

  ~Pool() {
    pool_gone = true;
    if (forked_child.load()) {
      // Its threads do not exist here and its locks may have been held at
      // the fork: leave them alone.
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

  // False when another pass holds the pool.
  bool Run(int num_workers, const std::function<void(int)>& body,
           std::exception_ptr* failure) {
    if (forked_child.load(std::memory_order_relaxed)) return false;
    std::unique_lock<std::mutex> pass(pass_mutex_, std::try_to_lock);
    if (!pass.owns_lock()) return false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      while (static_cast<int>(threads_.size()) < num_workers - 1) {
        const int index = static_cast<int>(threads_.size()) + 1;
        threads_.emplace_back([this, index] { Serve(index); });
      }
      body_ = &body;
      failure_ = failure;
      num_workers_ = num_workers;
      pending_ = num_workers - 1;
      ++generation_;
    }
    start_.notify_all();
    RunOne(0);
    std::unique_lock<std::mutex> lock(mutex_);
    done_.wait(lock, [this] { return pending_ == 0; });
    body_ = nullptr;
    return true;
  }

 private:
  void RunOne(int w) {
    try {
      (*body_)(w);
    } catch (...) {
      std::lock_guard<std::mutex> lock(failure_mutex_);
      if (!*failure_) *failure_ = std::current_exception();
    }
  }

  void Serve(int index) {
    on_pool_thread = true;
    unsigned long seen = 0;
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      start_.wait(lock, [&] { return stop_ || generation_ != seen; });
      if (stop_) return;
      seen = generation_;
      if (index >= num_workers_) continue;
      lock.unlock();
      RunOne(index);
      lock.lock();
      if (--pending_ == 0) done_.notify_one();
    }
  }

  std::mutex pass_mutex_;  // held for one whole pass
  std::mutex mutex_;       // guards what follows
  std::condition_variable start_, done_;
  std::vector<std::thread> threads_;
  const std::function<void(int)>* body_ = nullptr;
  std::exception_ptr* failure_ = nullptr;
  std::mutex failure_mutex_;
  int num_workers_ = 0;
  int pending_ = 0;
  unsigned long generation_ = 0;
  bool stop_ = false;
};

Pool& GetPool() {
  static Pool pool;
  return pool;
}

}  // namespace

// OpenBLAS keeps one process-wide thread count. Callers on several threads may
// hold a scope at once: the first one in saves the count and makes BLAS
// single-threaded, the last one out restores it, so no caller restores a
// count that another still relies on.
namespace {
std::mutex blas_scope_mutex;
int blas_scope_depth = 0;
int blas_saved_threads = 1;
}  // namespace

ScopedSingleThreadedBlas::ScopedSingleThreadedBlas() {
  std::lock_guard<std::mutex> lock(blas_scope_mutex);
  if (blas_scope_depth++ == 0) {
    blas_saved_threads = openblas_get_num_threads();
    if (blas_saved_threads != 1) openblas_set_num_threads(1);
  }
}

ScopedSingleThreadedBlas::~ScopedSingleThreadedBlas() {
  std::lock_guard<std::mutex> lock(blas_scope_mutex);
  if (--blas_scope_depth == 0 && blas_saved_threads != 1) {
    openblas_set_num_threads(blas_saved_threads);
  }
}

bool InCpuWorkerPass() { return on_pool_thread || in_pass; }

int CpuWorkerCount() {
  cpu_set_t set;
  int cores = 0;
  if (sched_getaffinity(0, sizeof(set), &set) == 0) cores = CPU_COUNT(&set);
  if (cores <= 0) cores = static_cast<int>(std::thread::hardware_concurrency());
  cores = std::max(cores, 1);
  // The usual setting of thread counts, read at every pass; its first
  // value lowers the count, and anything else leaves it.
  const char* limit = std::getenv("OMP_NUM_THREADS");
  if (limit != nullptr) {
    char* end = nullptr;
    const long value = std::strtol(limit, &end, 10);
    if (end != limit && value > 0 && value < cores) {
      cores = static_cast<int>(value);
    }
  }
  return cores;
}

void RunOnCpuWorkers(int num_workers, const std::function<void(int)>& body) {
  if (num_workers <= 0) return;
  if (num_workers == 1) {
    body(0);
    return;
  }
  ScopedSingleThreadedBlas single_threaded_blas;
  std::exception_ptr failure;
  const bool was_in_pass = in_pass;
  in_pass = true;
  if (on_pool_thread || pool_gone.load(std::memory_order_relaxed) ||
      !GetPool().Run(num_workers, body, &failure)) {
    // Each worker's share is fixed, so running them one after the other on
    // this thread gives the same results.
    for (int w = 0; w < num_workers; ++w) {
      try {
        body(w);
      } catch (...) {
        if (!failure) failure = std::current_exception();
      }
    }
  }
  in_pass = was_in_pass;
  if (failure) std::rethrow_exception(failure);
}

}  // namespace kessra

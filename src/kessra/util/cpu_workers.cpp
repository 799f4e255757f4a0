#include "kessra/util/cpu_workers.hpp"

#include <cblas.h>
#include <sched.h>

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

// GNU OpenMP's thread count of the calling thread, which the OpenMP
// libraries behind the products read (declared here so that no compiler's
// own OpenMP header is needed).
extern "C" void omp_set_num_threads(int count);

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

// Every thread's scratch, so that the library's unloading frees what its
// threads still hold. A thread finds its own through a plain pointer; the
// key's destructor frees it when a thread other than the pool's ends (the
// pool's threads free theirs themselves before they end). A thread-local
// object with a destructor would instead keep the library loaded for as long
// as any thread that ever used it lives.
struct ThreadScratch {
  void* data[2] = {nullptr, nullptr};
  // Written by the owning thread only; read by others for the total.
  std::atomic<std::size_t> bytes[2] = {{0}, {0}};
};
thread_local ThreadScratch* own_scratch = nullptr;
// While a thread runs a worker of a pass on the pool, the scratch of that
// worker index, which the pool keeps: a pass's workers may run on any of
// the pool's threads, and scratch kept per thread would let every thread
// that ever ran a worker keep a buffer, where per worker index a pass of n
// workers keeps n.
thread_local ThreadScratch* running_scratch = nullptr;

void FreeBuffers(ThreadScratch* scratch) {
  for (int slot = 0; slot < 2; ++slot) {
    std::free(scratch->data[slot]);
    scratch->data[slot] = nullptr;
    scratch->bytes[slot].store(0, std::memory_order_relaxed);
  }
}

class ScratchRegistry {
 public:
  ScratchRegistry() {
    key_ready_ = pthread_key_create(&key_, &ThreadEnds) == 0;
    // A fork while another thread registers must not leave the child a
    // lock that no thread of its own will release.
    pthread_atfork([] { Get().mutex_.lock(); }, [] { Get().mutex_.unlock(); },
                   [] { Get().mutex_.unlock(); });
  }
  ~ScratchRegistry() {
    std::lock_guard<std::mutex> lock(mutex_);
    gone_ = true;
    if (key_ready_) pthread_key_delete(key_);
    for (ThreadScratch* scratch : live_) Free(scratch);
    live_.clear();
  }

  static ScratchRegistry& Get() {
    static ScratchRegistry registry;
    return registry;
  }

  // The calling thread's scratch, registered on first use; null once the
  // registry is gone (the process is ending).
  ThreadScratch* Own() {
    if (own_scratch != nullptr) return own_scratch;
    std::lock_guard<std::mutex> lock(mutex_);
    if (gone_) return nullptr;
    ThreadScratch* scratch = new ThreadScratch;
    live_.push_back(scratch);
    if (key_ready_) pthread_setspecific(key_, scratch);
    own_scratch = scratch;
    return scratch;
  }

  std::size_t Held() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::size_t total = 0;
    for (const ThreadScratch* scratch : live_) {
      total += scratch->bytes[0].load(std::memory_order_relaxed) +
               scratch->bytes[1].load(std::memory_order_relaxed);
    }
    return total;
  }

  // Frees the calling thread's scratch and forgets it.
  void ReleaseOwn() {
    ThreadScratch* scratch = own_scratch;
    if (scratch == nullptr) return;
    own_scratch = nullptr;
    std::lock_guard<std::mutex> lock(mutex_);
    if (gone_) return;  // freed with the registry
    if (key_ready_) pthread_setspecific(key_, nullptr);
    Forget(scratch);
  }

 private:
  static void ThreadEnds(void* p) {
    ScratchRegistry& registry = Get();
    std::lock_guard<std::mutex> lock(registry.mutex_);
    if (!registry.gone_) registry.Forget(static_cast<ThreadScratch*>(p));
  }
  void Forget(ThreadScratch* scratch) {
    live_.erase(std::remove(live_.begin(), live_.end(), scratch), live_.end());
    Free(scratch);
  }
  static void Free(ThreadScratch* scratch) {
    FreeBuffers(scratch);
    delete scratch;
  }

  std::mutex mutex_;
  std::vector<ThreadScratch*> live_;
  pthread_key_t key_;
  bool key_ready_ = false;
  bool gone_ = false;
};

// The pool's threads and the calling thread share out a pass's workers:
// each takes the next worker index from a ticket until none is left, so a
// thread that is descheduled or slow to wake delays nothing but the worker
// it has taken, and which thread runs a worker never changes its share.
// Between passes a thread spins for a short while on the ticket, since the
// passes of a training step follow each other within microseconds and
// waking a sleeping thread costs more than many of them; then it sleeps on
// a condition variable, so an idle pool costs nothing. One pass at a time: a
// caller that finds the pool busy runs its workers inline, which gives the
// same results.
//
// The ticket holds the pass number in its upper half, and the pass's worker
// count and next worker index in its lower half, so that a thread can only
// take a worker of the pass it has seen start, checked against that pass's
// own count: the body it then reads stays in place until every worker of
// that pass has ended.
class Pool {
 public:
  Pool() {
    // The registry is made first, so that it is destroyed after the pool,
    // whose threads free their scratch as they end.
    ScratchRegistry::Get();
    pthread_atfork(nullptr, nullptr, [] { forked_child = true; });
  }
  ~Pool() {
    pool_gone = true;
    if (forked_child.load()) {
      // Its threads do not exist here and its locks may have been held at
      // the fork: leave them alone.
      new std::vector<std::thread>(std::move(threads_));
    } else {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
      }
      start_.notify_all();
      for (std::thread& t : threads_) t.join();
    }
    // After the threads, one of which may be freeing them when idle.
    for (auto& scratch : worker_scratch_) FreeBuffers(scratch.get());
  }

  // False when another pass holds the pool.
  bool Run(int num_workers, const std::function<void(int)>& body,
           std::exception_ptr* failure) {
    if (forked_child.load(std::memory_order_relaxed)) return false;
    if (num_workers > kMaxWorkers) return false;
    std::unique_lock<std::mutex> pass(pass_mutex_, std::try_to_lock);
    if (!pass.owns_lock()) return false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // A new thread starts from the pass before this one, so that it takes
      // workers of this pass however late it starts running.
      const std::uint64_t before = ticket_.load() >> 32;
      while (static_cast<int>(threads_.size()) < num_workers - 1) {
        threads_.emplace_back([this, before] { Serve(before); });
      }
      while (static_cast<int>(worker_scratch_.size()) < num_workers) {
        worker_scratch_.emplace_back(new ThreadScratch);
      }
    }
    body_ = &body;
    failure_ = failure;
    remaining_.store(num_workers, std::memory_order_relaxed);
    const std::uint64_t pass_number = (ticket_.load() >> 32) + 1;
    // Publishes the pass: everything written above is seen by a thread that
    // takes a worker of it.
    ticket_.store((pass_number << 32) |
                      (static_cast<std::uint64_t>(num_workers) << 16),
                  std::memory_order_seq_cst);
    if (sleepers_.load(std::memory_order_seq_cst) > 0) {
      // Taking the lock orders this notice after a sleeper's last look at
      // the ticket.
      { std::lock_guard<std::mutex> lock(mutex_); }
      start_.notify_all();
    }
    TakeWorkers(pass_number);
    // Wait for workers taken by other threads: briefly spinning, then
    // asleep.
    const auto done = [this] {
      return remaining_.load(std::memory_order_acquire) == 0;
    };
    if (!SpinFor(done)) {
      std::unique_lock<std::mutex> lock(mutex_);
      done_.wait(lock, done);
    }
    body_ = nullptr;
    // A very large scratch is not kept for passes that may never come.
    for (int w = 0; w < num_workers; ++w) {
      ThreadScratch* scratch = worker_scratch_[w].get();
      if (scratch->bytes[0] + scratch->bytes[1] > kCpuScratchKeptBytes) {
        FreeBuffers(scratch);
      }
    }
    return true;
  }

  // The bytes the workers' scratch holds.
  std::size_t ScratchBytes() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::size_t total = 0;
    for (const auto& scratch : worker_scratch_) {
      total += scratch->bytes[0].load(std::memory_order_relaxed) +
               scratch->bytes[1].load(std::memory_order_relaxed);
    }
    return total;
  }

 private:
  // The most workers a pass hands out; larger passes run inline.
  static constexpr int kMaxWorkers = 0xffff;

  // How long a thread spins before it sleeps, and after how long of that
  // it yields its core at every turn, so that on a busy machine a spinning
  // thread does not keep the one that runs a worker waiting.
  static constexpr std::chrono::microseconds kSpinTime{2000};
  static constexpr std::chrono::microseconds kBusySpinTime{100};
  // How long a thread sleeps before it frees its scratch.
  static constexpr std::chrono::seconds kScratchIdleTime{1};

  // Spins until ready() or kSpinTime has passed; returns ready().
  template <typename Ready>
  static bool SpinFor(const Ready& ready) {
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
        if (spun >= kSpinTime) return ready();
        yielding = spun >= kBusySpinTime;
      }
    }
  }

  // Runs workers of pass pass_number until none is left to take.
  void TakeWorkers(std::uint64_t pass_number) {
    std::uint64_t ticket = ticket_.load(std::memory_order_acquire);
    for (;;) {
      if ((ticket >> 32) != pass_number) return;
      const int count = static_cast<int>((ticket >> 16) & kMaxWorkers);
      const int w = static_cast<int>(ticket & kMaxWorkers);
      if (w >= count) return;
      if (!ticket_.compare_exchange_weak(ticket, ticket + 1,
                                         std::memory_order_acq_rel,
                                         std::memory_order_acquire)) {
        continue;
      }
      RunOne(w);
      if (remaining_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        std::lock_guard<std::mutex> lock(mutex_);
        done_.notify_one();
      }
      ticket = ticket_.load(std::memory_order_acquire);
    }
  }

  void RunOne(int w) {
    ThreadScratch* const outer = running_scratch;
    running_scratch = worker_scratch_[w].get();
    try {
      (*body_)(w);
    } catch (...) {
      std::lock_guard<std::mutex> lock(failure_mutex_);
      if (!*failure_) *failure_ = std::current_exception();
    }
    running_scratch = outer;
  }

  // Frees every worker's scratch when no pass holds the pool.
  void ReleaseIdleScratch() {
    std::unique_lock<std::mutex> pass(pass_mutex_, std::try_to_lock);
    if (!pass.owns_lock()) return;
    for (auto& scratch : worker_scratch_) FreeBuffers(scratch.get());
  }

  void Serve(std::uint64_t seen) {
    on_pool_thread = true;
    // OpenMP's count is the thread's own: products that run on OpenMP
    // libraries stay on this worker, as BLAS does.
    omp_set_num_threads(1);
    for (;;) {
      std::uint64_t pass_number = seen;
      SpinFor([&] {
        pass_number = ticket_.load(std::memory_order_acquire) >> 32;
        return pass_number != seen;
      });
      if (pass_number == seen) {
        const auto woken = [&] {
          return stop_ || (ticket_.load(std::memory_order_seq_cst) >> 32) != seen;
        };
        std::unique_lock<std::mutex> lock(mutex_);
        sleepers_.fetch_add(1, std::memory_order_seq_cst);
        if (!start_.wait_for(lock, kScratchIdleTime, woken)) {
          // A second without a pass: the passes that needed the scratch
          // are over, and making it again costs little against that pause.
          lock.unlock();
          ReleaseIdleScratch();
          lock.lock();
          start_.wait(lock, woken);
        }
        sleepers_.fetch_sub(1, std::memory_order_relaxed);
        if (stop_) {
          lock.unlock();
          ReleaseCpuThreadScratch();
          return;
        }
        continue;
      }
      seen = pass_number;
      TakeWorkers(pass_number);
    }
  }

  std::mutex pass_mutex_;  // held for one whole pass
  std::mutex mutex_;       // guards the threads, stop_ and the sleeps
  std::condition_variable start_, done_;
  std::vector<std::thread> threads_;
  std::atomic<std::uint64_t> ticket_{0};
  std::atomic<int> remaining_{0};
  std::atomic<int> sleepers_{0};
  const std::function<void(int)>* body_ = nullptr;
  std::exception_ptr* failure_ = nullptr;
  std::mutex failure_mutex_;
  bool stop_ = false;
  // One per worker index a pass has had; guarded by pass_mutex_, and the
  // vector by mutex_ too.
  std::vector<std::unique_ptr<ThreadScratch>> worker_scratch_;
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

ScopedSingleThreadedBlas::ScopedSingleThreadedBlas()
    : engaged_(!InCpuWorkerPass()) {
  if (!engaged_) return;
  std::lock_guard<std::mutex> lock(blas_scope_mutex);
  if (blas_scope_depth++ == 0) {
    blas_saved_threads = openblas_get_num_threads();
    if (blas_saved_threads != 1) openblas_set_num_threads(1);
  }
}

ScopedSingleThreadedBlas::~ScopedSingleThreadedBlas() {
  if (!engaged_) return;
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
  // The usual setting of thread counts, read at every pass: a positive
  // first value sets the count, up to kMaxCpuWorkers, above the cores too
  // (as it would an OpenMP team), so that a run can be repeated with the
  // worker count of another machine; anything else leaves every core.
  const char* limit = std::getenv("OMP_NUM_THREADS");
  if (limit != nullptr) {
    char* end = nullptr;
    const long value = std::strtol(limit, &end, 10);
    if (end != limit && value > 0) {
      cores = static_cast<int>(std::min<long>(value, kMaxCpuWorkers));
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
    // this thread gives the same results. They share this thread's own
    // scratch, one after the other.
    ThreadScratch* const outer = running_scratch;
    running_scratch = nullptr;
    for (int w = 0; w < num_workers; ++w) {
      try {
        body(w);
      } catch (...) {
        if (!failure) failure = std::current_exception();
      }
    }
    running_scratch = outer;
  }
  in_pass = was_in_pass;
  if (failure) std::rethrow_exception(failure);
}

void* CpuThreadScratch(CpuScratchSlot slot, std::size_t bytes) {
  ThreadScratch* scratch = running_scratch;
  if (scratch == nullptr) scratch = ScratchRegistry::Get().Own();
  if (scratch == nullptr) {
    // Only while the process ends: a buffer of its own, never freed.
    static thread_local ThreadScratch late;
    scratch = &late;
  }
  constexpr std::size_t kAlign = 64;
  bytes = std::max<std::size_t>(bytes, 1);
  if (scratch->bytes[slot] < bytes) {
    std::free(scratch->data[slot]);
    scratch->data[slot] = nullptr;
    scratch->bytes[slot] = 0;
    const std::size_t rounded = (bytes + kAlign - 1) / kAlign * kAlign;
    void* data = std::aligned_alloc(kAlign, rounded);
    // As any allocation of the framework's containers would.
    if (data == nullptr) throw std::bad_alloc();
    scratch->data[slot] = data;
    scratch->bytes[slot] = rounded;
  }
  return scratch->data[slot];
}

std::size_t CpuThreadScratchBytes() {
  const ThreadScratch* scratch =
      running_scratch != nullptr ? running_scratch : own_scratch;
  return scratch == nullptr ? 0 : scratch->bytes[0] + scratch->bytes[1];
}

std::size_t CpuScratchHeldBytes() {
  return ScratchRegistry::Get().Held() +
         (pool_gone.load() ? 0 : GetPool().ScratchBytes());
}

void ReleaseCpuThreadScratch() { ScratchRegistry::Get().ReleaseOwn(); }

void TrimCpuThreadScratch() {
  if (CpuThreadScratchBytes() > kCpuScratchKeptBytes) ReleaseCpuThreadScratch();
}

void RunCpuTasks(int num_tasks, int num_slots,
                 const std::function<void(int, int)>& body) {
  if (num_tasks <= 0) return;
  num_slots = std::max(1, std::min(num_slots, num_tasks));
  std::atomic<int> next{0};
  RunOnCpuWorkers(num_slots, [&](int slot) {
    for (int task = next.fetch_add(1, std::memory_order_relaxed);
         task < num_tasks;
         task = next.fetch_add(1, std::memory_order_relaxed)) {
      body(task, slot);
    }
  });
}

void SplitElementwise(int n, const std::function<void(int, int)>& body) {
  if (n <= 0) return;
  // About a hundred kilobytes of each operand per worker.
  constexpr int kElementsPerWorker = 32 * 1024;
  constexpr int kLine = 16;
  const int lines = n / kLine + (n % kLine != 0);
  int workers = std::min(CpuWorkerCount(), n / kElementsPerWorker);
  if (workers < 2 || InCpuWorkerPass()) {
    body(0, n);
    return;
  }
  RunOnCpuWorkers(workers, [&](int w) {
    const int begin = WorkerFirstItem(w, lines, workers) * kLine;
    const int end = std::min(n, WorkerFirstItem(w + 1, lines, workers) * kLine);
    if (begin < end) body(begin, end);
  });
}

}  // namespace kessra

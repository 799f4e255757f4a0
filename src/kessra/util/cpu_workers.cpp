#include "kessra/util/cpu_workers.hpp"

#include <cblas.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include "kessra_threads/thread_pool.hpp"

// GNU OpenMP's thread count of the calling thread, which the OpenMP
// libraries behind the products read (declared here so that no compiler's
// own OpenMP header is needed).
extern "C" void omp_set_num_threads(int count);

namespace kessra {

namespace {

// True on a thread while it runs a worker's body, and on a pass's calling
// thread for the whole pass, so that a pass started there runs inline. A
// forked child (a death test's, for one) has none of the parent's pool
// threads, and after the pool is destroyed (the library unloads) there are
// none either: passes then run inline too.
thread_local bool in_pass = false;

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

// The scratch of every worker index a pass on the pool has had: a pass's
// workers may run on any of the pool's threads, and scratch kept per thread
// would let every thread that ever ran a worker keep a buffer, where per
// worker index a pass of n workers keeps n.
class WorkerScratch {
 public:
  static WorkerScratch& Get() {
    static WorkerScratch scratch;
    return scratch;
  }
  ~WorkerScratch() {
    for (auto& scratch : scratch_) FreeBuffers(scratch.get());
  }

  // Held by a pass on the pool for as long as its workers use the scratch,
  // and while the scratch is freed.
  std::mutex& pass() { return pass_; }

  // With pass() held: grows the scratch to num_workers workers.
  void Grow(int num_workers) {
    std::lock_guard<std::mutex> lock(mutex_);
    while (static_cast<int>(scratch_.size()) < num_workers) {
      scratch_.emplace_back(new ThreadScratch);
    }
  }
  // With pass() held, for a worker below the last Grow.
  ThreadScratch* At(int w) { return scratch_[w].get(); }
  // With pass() held: a very large scratch is not kept for passes that may
  // never come.
  void TrimLarge(int num_workers) {
    for (int w = 0; w < num_workers; ++w) {
      ThreadScratch* scratch = scratch_[w].get();
      if (scratch->bytes[0] + scratch->bytes[1] > kCpuScratchKeptBytes) {
        FreeBuffers(scratch);
      }
    }
  }
  // Frees every worker's scratch unless a pass holds it.
  void FreeUnlessBusy() {
    std::unique_lock<std::mutex> pass(pass_, std::try_to_lock);
    if (!pass.owns_lock()) return;
    for (auto& scratch : scratch_) FreeBuffers(scratch.get());
  }

  std::size_t Bytes() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::size_t total = 0;
    for (const auto& scratch : scratch_) {
      total += scratch->bytes[0].load(std::memory_order_relaxed) +
               scratch->bytes[1].load(std::memory_order_relaxed);
    }
    return total;
  }

 private:
  std::mutex pass_;
  std::mutex mutex_;  // guards the vector, which grows only with pass_ held
  std::vector<std::unique_ptr<ThreadScratch>> scratch_;
};

// The workers' pool. Between passes its threads spin for a short while,
// since the passes of a training step follow each other within
// microseconds and waking a sleeping thread costs more than many of them;
// then they sleep, so an idle pool costs nothing. A second without a pass
// ends the passes that needed the workers' scratch, and making it again
// costs little against that pause.
struct CpuWorkerPool {
  static kessra_threads::PoolPolicy Policy() {
    // Made first, so that they are destroyed after the pool, whose threads
    // free their scratch as they end.
    ScratchRegistry::Get();
    WorkerScratch::Get();
    kessra_threads::PoolPolicy policy;
    policy.spin = std::chrono::microseconds(2000);
    policy.idle = [] { WorkerScratch::Get().FreeUnlessBusy(); };
    policy.idle_after = std::chrono::seconds(1);
    // OpenMP's count is the thread's own: products that run on OpenMP
    // libraries stay on this worker, as BLAS does.
    policy.thread_start = [] { omp_set_num_threads(1); };
    policy.thread_end = [] { ReleaseCpuThreadScratch(); };
    return policy;
  }
};

// Marks the calling thread as running a worker's body for a scope, with the
// given scratch (null for the thread's own).
class ScopedWorker {
 public:
  explicit ScopedWorker(ThreadScratch* scratch)
      : was_in_pass_(in_pass), outer_scratch_(running_scratch) {
    in_pass = true;
    running_scratch = scratch;
  }
  ~ScopedWorker() {
    in_pass = was_in_pass_;
    running_scratch = outer_scratch_;
  }
  ScopedWorker(const ScopedWorker&) = delete;
  ScopedWorker& operator=(const ScopedWorker&) = delete;

 private:
  const bool was_in_pass_;
  ThreadScratch* const outer_scratch_;
};

// Runs a pass on the pool; false, having run nothing, when the pool is gone
// (or in a forked child), busy with another pass, or the pass too large.
bool RunOnPool(int num_workers, const std::function<void(int)>& body) {
  kessra_threads::ThreadPool* pool =
      kessra_threads::LibraryPool<CpuWorkerPool>();
  if (pool == nullptr || num_workers > kessra_threads::ThreadPool::kMaxItems) {
    return false;
  }
  WorkerScratch& scratch = WorkerScratch::Get();
  std::unique_lock<std::mutex> pass(scratch.pass(), std::try_to_lock);
  if (!pass.owns_lock()) return false;
  scratch.Grow(num_workers);
  struct Trim {
    WorkerScratch& scratch;
    int num_workers;
    ~Trim() { scratch.TrimLarge(num_workers); }
  } trim{scratch, num_workers};
  return pool->Run(num_workers, num_workers - 1, [&](int w) {
    ScopedWorker worker(scratch.At(w));
    body(w);
  });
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

bool InCpuWorkerPass() { return in_pass; }

int CpuWorkerCount() {
  // Read at every pass: a setting sets the count, up to kMaxCpuWorkers,
  // above the cores too (as it would an OpenMP team), so that a run can be
  // repeated with the worker count of another machine; without one the
  // workers take every core.
  const int setting = kessra_threads::ThreadCountSetting();
  if (setting > 0) return std::min(setting, kMaxCpuWorkers);
  return kessra_threads::ProcessorCount();
}

int WorkersByWork(double work, double work_per_worker, int max_workers) {
  const double share = work / work_per_worker;
  if (share < 2 || max_workers < 2 || InCpuWorkerPass()) return 1;
  int workers = std::min(CpuWorkerCount(), max_workers);
  if (share < workers) workers = static_cast<int>(share);
  return std::max(workers, 1);
}

void RunOnCpuWorkers(int num_workers, const std::function<void(int)>& body) {
  if (num_workers <= 0) return;
  if (num_workers == 1) {
    body(0);
    return;
  }
  ScopedSingleThreadedBlas single_threaded_blas;
  // A pass started inside a pass runs inline: its caller already holds the
  // pool, or is one of its threads.
  const bool nested = in_pass;
  ScopedWorker caller(running_scratch);
  if (!nested && RunOnPool(num_workers, body)) return;
  // Each worker's share is fixed, so running them one after the other on
  // this thread gives the same results. They share this thread's own
  // scratch, one after the other.
  ScopedWorker inline_workers(nullptr);
  std::exception_ptr failure;
  for (int w = 0; w < num_workers; ++w) {
    try {
      body(w);
    } catch (...) {
      if (!failure) failure = std::current_exception();
    }
  }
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
         (kessra_threads::LibraryPool<CpuWorkerPool>() == nullptr
              ? 0
              : WorkerScratch::Get().Bytes());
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
  const int workers = WorkersByWork(n, kElementsPerWorker, n);
  if (workers < 2) {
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

// Worker threads for CPU passes that split a batch into independent items.
//
// A pass hands RunOnCpuWorkers a number of logical workers and a body; worker
// w always gets the same share of the work whatever threads actually run it,
// so a result depends only on the input and the worker count. While the
// workers run, BLAS is single-threaded: each worker's products run on its own
// thread instead of each spawning a BLAS team of its own, which would
// oversubscribe the cores.
#ifndef KESSRA_UTIL_CPU_WORKERS_HPP_
#define KESSRA_UTIL_CPU_WORKERS_HPP_

#include <cstddef>
#include <functional>

namespace kessra {

// The processors this process may run on, or the count OMP_NUM_THREADS
// gives (a positive number, at most kMaxCpuWorkers, above the processors
// too); at least 1.
constexpr int kMaxCpuWorkers = 256;
int CpuWorkerCount();

// Runs body(w) for every w in [0, num_workers) and returns when all are done.
// One worker runs on the calling thread. With more, the bodies run on the
// calling thread and the threads of a project pool with BLAS single-threaded,
// and the BLAS thread count is restored when the last of any concurrent
// callers finishes. The first exception a body throws is
// rethrown on the calling thread after every body has ended.
void RunOnCpuWorkers(int num_workers, const std::function<void(int)>& body);

// Makes BLAS single-threaded for its lifetime, across threads: the BLAS
// thread count is restored when the last scope alive ends. A pass holds one
// around its workers and whatever BLAS work joins their results, so that
// BLAS does not wake threads of its own in between, which would then spin
// beside the next pass's workers. Inside a worker's body the pass's scope
// already holds, and a scope there takes no lock: the workers of a pass call
// BLAS many times each, and a lock shared by all of them would be passed
// from core to core at every call.
class ScopedSingleThreadedBlas {
 public:
  ScopedSingleThreadedBlas();
  ~ScopedSingleThreadedBlas();
  ScopedSingleThreadedBlas(const ScopedSingleThreadedBlas&) = delete;
  ScopedSingleThreadedBlas& operator=(const ScopedSingleThreadedBlas&) = delete;

 private:
  bool engaged_;
};

// True on a thread that runs a worker's body of a pass of several workers
// (the pool's threads, and the calling thread while it runs worker 0). Work
// started there runs inline: a product that would split itself across the
// workers runs as one call instead.
bool InCpuWorkerPass();

// The workers a pass of `work` units pays for: one for every
// work_per_worker units, at most max_workers (one an item, say) and
// CpuWorkerCount(), at least 1; 1 inside a pass, whose work runs inline.
// Handing out less work to a worker costs more in waking and joining it
// than it saves.
int WorkersByWork(double work, double work_per_worker, int max_workers);

// The first item of worker w's share when num_items items are split into
// num_workers contiguous runs of nearly equal length.
inline int WorkerFirstItem(int w, int num_items, int num_workers) {
  return static_cast<int>(static_cast<long long>(num_items) * w / num_workers);
}

// Runs body(begin, end) over the num_workers contiguous runs that
// WorkerFirstItem cuts [0, n) into, run w on worker w, leaving out empty
// runs; with one worker, body(0, n) on the calling thread. A run depends
// only on n and the worker count.
template <typename Body>
void SplitAcrossWorkers(int num_workers, int n, const Body& body) {
  if (n <= 0) return;
  if (num_workers <= 1) {
    body(0, n);
    return;
  }
  RunOnCpuWorkers(num_workers, [&](int w) {
    const int begin = WorkerFirstItem(w, n, num_workers);
    const int end = WorkerFirstItem(w + 1, n, num_workers);
    if (begin < end) body(begin, end);
  });
}

// Runs body(task, slot) once for every task in [0, num_tasks) on up to
// num_slots workers that take the tasks in order as they come free, so that
// a worker that starts late or runs slowly takes fewer. slot, in
// [0, num_slots), names the worker running the task; the tasks of one slot
// run one after another, so they may share scratch of that slot. For
// passes of independent tasks: which slot runs a task must not change its
// result.
void RunCpuTasks(int num_tasks, int num_slots,
                 const std::function<void(int, int)>& body);

// Runs body(begin, end) over contiguous runs of [0, n) that together cover
// it once: split across the workers when n elements of a pass bound by
// memory pay for them (every run but the last a whole number of cache
// lines of 16 elements), as one run on the calling thread otherwise and
// inside a pass. For passes whose elements are independent, so that any
// split gives the same values.
void SplitElementwise(int n, const std::function<void(int, int)>& body);

// Scratch memory for passes whose workers each need a buffer only while they
// run, shared by every layer (the layers of a net run one after another),
// grown to the largest size asked for and never copied when it grows. While
// a thread runs worker w of a pass on the pool, it gets the pool's buffer of
// worker index w, so that a pass of n workers keeps n buffers whichever
// threads run them; otherwise (one worker, a pass run inline, or outside
// any pass) it gets the thread's own. The pointer is 64-byte aligned and
// holds at least `bytes` bytes of unspecified contents; it stays valid until
// the next call for the same slot with a larger size, the end of the worker
// it was taken in, or a release. A pass's calling thread takes the sums
// slot, outside its workers, for what they all share, and every worker the
// columns slot for its own use.
//
// The memory is released when the pool shuts down and when the library
// unloads; a thread's own when the thread ends. The pool frees its workers'
// buffers when it has had no pass for a second, and a worker's buffer of
// more than kCpuScratchKeptBytes when its pass ends; a pass's calling thread
// keeps at most that much of its own past the pass (TrimCpuThreadScratch).
// So the scratch of one very large layer does not stay for the life of the
// process.
enum CpuScratchSlot { kCpuScratchColumns = 0, kCpuScratchSums = 1 };
constexpr std::size_t kCpuScratchKeptBytes = std::size_t(256) << 20;
void* CpuThreadScratch(CpuScratchSlot slot, std::size_t bytes);
// The bytes of the scratch the calling thread gets now, over both slots.
std::size_t CpuThreadScratchBytes();
// Frees the calling thread's own scratch.
void ReleaseCpuThreadScratch();
// Frees the calling thread's scratch if it holds more than
// kCpuScratchKeptBytes; a pass's calling thread calls it when the pass ends.
void TrimCpuThreadScratch();
// The bytes all scratch holds together: the pool workers' and every
// thread's own.
std::size_t CpuScratchHeldBytes();

}  // namespace kessra

#endif  // KESSRA_UTIL_CPU_WORKERS_HPP_

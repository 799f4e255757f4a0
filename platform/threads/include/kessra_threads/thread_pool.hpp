// A pool of threads that share out the items of one pass at a time with the
// thread that starts it, and the processor count the project's pools are
// sized by. The host device layer's kernel launches and the framework's CPU
// workers each keep one.
#ifndef KESSRA_THREADS_THREAD_POOL_HPP_
#define KESSRA_THREADS_THREAD_POOL_HPP_

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace kessra_threads {

// The processors this process may run on; at least 1.
int ProcessorCount();

// The count the usual setting of thread counts, OMP_NUM_THREADS, gives, read
// as every count setting is (kessra_threads/settings.hpp); 0 when it is
// unset, empty or refused. Read at every call. Both pools read it here.
int ThreadCountSetting();

// True in a child forked from a process of this library: it has none of the
// parent's pool threads, and what they held locked at the fork stays locked.
bool InForkedChild();

// How a pool's threads wait between passes, and what they do when idle.
struct PoolPolicy {
  // How long a thread spins for the next pass before it sleeps, and a
  // starting thread for its helpers before it sleeps: passes that follow each
  // other within microseconds then find the threads awake. 0 sleeps at once,
  // which costs less where the cores are shared.
  std::chrono::microseconds spin{0};
  // Called on a pool thread that has slept idle_after without a pass, while
  // no pass holds the pool; the thread then sleeps until the next pass.
  void (*idle)() = nullptr;
  std::chrono::milliseconds idle_after{1000};
  // Called on every pool thread when it starts, before its first pass.
  void (*thread_start)() = nullptr;
  // Called on every pool thread just before it ends.
  void (*thread_end)() = nullptr;
};

// Runs one pass at a time: the starting thread and up to `helpers` of the
// pool's threads take the pass's items from a shared ticket until none is
// left, so a thread that is descheduled or slow to wake delays nothing but
// the item it has taken. The threads are made as passes first need them and
// joined when the pool is destroyed. A forked child has none of the parent's
// threads: its pools run no pass.
class ThreadPool {
 public:
  // The most items one pass hands out.
  static constexpr int kMaxItems = 0xffff;

  explicit ThreadPool(const PoolPolicy& policy);
  // Joins the threads, so that when the library unloads no thread is left in
  // code that is about to be unmapped. In a forked child, whose locks may
  // have been held at the fork, it leaves them alone.
  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  // Runs body(item) for every item in [0, num_items) on the calling thread
  // and up to `helpers` pool threads, and returns true when all are done;
  // the first exception a body throws is rethrown then. Returns false,
  // having run nothing, when another pass holds the pool, when the calling
  // thread already runs items of one of its passes (a pool thread, or a body
  // on the starting thread), in a forked child, and for more than
  // kMaxItems items: the caller then runs the items itself.
  bool Run(int num_items, int helpers, const std::function<void(int)>& body);

 private:
  void TakeItems(std::uint64_t pass_number);
  void RunIdle();
  void Serve(int index, std::uint64_t seen);

  const PoolPolicy policy_;
  std::mutex pass_mutex_;  // held for one whole pass
  std::mutex mutex_;       // guards the threads, stop_ and the sleeps
  std::condition_variable start_, done_;
  std::vector<std::thread> threads_;
  // The pass number in the upper half; the pass's item count and next item
  // in the lower, so that a thread only takes an item of the pass it has
  // seen start, checked against that pass's own count: the body it then
  // reads stays in place until every item of that pass has ended.
  std::atomic<std::uint64_t> ticket_{0};
  std::atomic<int> helpers_{0};
  std::atomic<int> remaining_{0};
  std::atomic<int> sleepers_{0};
  const std::function<void(int)>* body_ = nullptr;
  std::exception_ptr failure_;
  std::mutex failure_mutex_;
  bool stop_ = false;
};

// The pool a library keeps for the life of its code: made on first use with
// Owner::Policy(), destroyed when the library unloads or the program ends.
// Null from then on, since a destructor that runs later may still start a
// pass, and in a forked child, so that the caller touches none of its own
// pass's locks there either. Owner is a type of the calling library's own,
// one per pool.
template <typename Owner>
ThreadPool* LibraryPool() {
  // Trivially destructible, so still valid after the pool has gone.
  static std::atomic<bool> gone{false};
  struct Holder {
    ThreadPool pool{Owner::Policy()};
    ~Holder() { gone.store(true); }
  };
  if (gone.load(std::memory_order_relaxed) || InForkedChild()) return nullptr;
  static Holder holder;
  return &holder.pool;
}

}  // namespace kessra_threads

#endif  // KESSRA_THREADS_THREAD_POOL_HPP_

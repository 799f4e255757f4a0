#include "kessra/util/cpu_workers.hpp"

#include <omp.h>

#include <algorithm>
#include <exception>
#include <mutex>

#include "kessra/util/math_functions.hpp"

namespace kessra {

namespace {

// OpenBLAS keeps one process-wide thread count. Callers on several threads may
// run workers at once: the first one in saves the count and makes BLAS
// single-threaded, the last one out restores it, so no caller restores a
// count that another still relies on.
class SingleThreadedBlas {
 public:
  SingleThreadedBlas() {
    std::lock_guard<std::mutex> lock(mutex());
    if (depth()++ == 0) {
      saved() = openblas_get_num_threads();
      if (saved() != 1) openblas_set_num_threads(1);
    }
  }
  ~SingleThreadedBlas() {
    std::lock_guard<std::mutex> lock(mutex());
    if (--depth() == 0 && saved() != 1) openblas_set_num_threads(saved());
  }
  SingleThreadedBlas(const SingleThreadedBlas&) = delete;
  SingleThreadedBlas& operator=(const SingleThreadedBlas&) = delete;

 private:
  static std::mutex& mutex() {
    static std::mutex m;
    return m;
  }
  static int& depth() {
    static int d = 0;
    return d;
  }
  static int& saved() {
    static int s = 1;
    return s;
  }
};

}  // namespace

int CpuWorkerCount() {
  return std::max(1, std::min(omp_get_num_procs(), omp_get_max_threads()));
}

void RunOnCpuWorkers(int num_workers, const std::function<void(int)>& body) {
  if (num_workers <= 0) return;
  if (num_workers == 1) {
    body(0);
    return;
  }
  SingleThreadedBlas single_threaded_blas;
  std::exception_ptr failure;
  std::mutex failure_mutex;
#pragma omp parallel num_threads(num_workers)
  {
    // The team may be smaller than asked (inside another parallel region, or
    // under a thread limit); the logical workers are then shared out, so each
    // still does exactly its own share.
    const int team = omp_get_num_threads();
    for (int w = omp_get_thread_num(); w < num_workers; w += team) {
      try {
        body(w);
      } catch (...) {
        std::lock_guard<std::mutex> lock(failure_mutex);
        if (!failure) failure = std::current_exception();
      }
    }
  }
  if (failure) std::rethrow_exception(failure);
}

}  // namespace kessra

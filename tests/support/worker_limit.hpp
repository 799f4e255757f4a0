// Lowers the CPU workers' count through OMP_NUM_THREADS for a scope.
#ifndef KESSRA_TESTS_SUPPORT_WORKER_LIMIT_HPP_
#define KESSRA_TESTS_SUPPORT_WORKER_LIMIT_HPP_

#include <cstdlib>
#include <string>

namespace kessra {

// Overwrites the variable on construction and restores it on destruction, so nested limits must
// end in reverse order of creation.
class ScopedWorkerLimit {
 public:
  explicit ScopedWorkerLimit(int n) {
    const char* previous = std::getenv("OMP_NUM_THREADS");
    had_previous_ = previous != nullptr;
    // Copied before setenv, which may invalidate the pointer that getenv returned.
    if (had_previous_) previous_ = previous;
    setenv("OMP_NUM_THREADS", std::to_string(n).c_str(), 1);
  }
  ~ScopedWorkerLimit() {
    if (had_previous_) {
      setenv("OMP_NUM_THREADS", previous_.c_str(), 1);
    } else {
      unsetenv("OMP_NUM_THREADS");
    }
  }
  ScopedWorkerLimit(const ScopedWorkerLimit&) = delete;
  ScopedWorkerLimit& operator=(const ScopedWorkerLimit&) = delete;

 private:
  // Tells an unset variable from one set to an empty string, so the destructor can restore either.
  bool had_previous_;
  std::string previous_;
};

}  // namespace kessra

#endif  // KESSRA_TESTS_SUPPORT_WORKER_LIMIT_HPP_

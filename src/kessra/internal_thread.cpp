#include "kessra/internal_thread.hpp"

#include <boost/thread.hpp>

#include <exception>
#include <memory>

#include "kessra/util/math_functions.hpp"

namespace kessra {

InternalThread::~InternalThread() {
  ScopedLoggingChecks logging;
  StopInternalThread();
}

// The worker reads the thread object (must_stop) while its starter may still
// be storing it, so the pointer itself is loaded and stored atomically; a
// worker that looks before the store sees no stop request.
bool InternalThread::is_started() const {
  const shared_ptr<boost::thread> thread = std::atomic_load(&thread_);
  return thread && thread->joinable();
}

bool InternalThread::must_stop() {
  const shared_ptr<boost::thread> thread = std::atomic_load(&thread_);
  return thread && thread->interruption_requested();
}

void InternalThread::StartInternalThread() {
  CHECK(!is_started()) << "Threads should persist and not be restarted.";

  int device = 0;
  CUDA_CHECK(cudaGetDevice(&device));
  const Kessra::Brew mode = Kessra::mode();
  const int rand_seed = static_cast<int>(kessra_rng_rand());
  const int solver_count = Kessra::solver_count();
  const bool root_solver = Kessra::root_solver();
  std::atomic_store(&failure_, shared_ptr<const string>());

  try {
    std::atomic_store(&thread_,
                      shared_ptr<boost::thread>(new boost::thread(
                          &InternalThread::entry, this, device, mode, rand_seed,
                          solver_count, root_solver, checks_throw())));
  } catch (std::exception& e) {
    LOG(FATAL) << "Thread exception: " << e.what();
  }
}

void InternalThread::entry(int device, Kessra::Brew mode, int rand_seed,
                           int solver_count, bool root_solver, bool throwing) {
  std::unique_ptr<ScopedThrowingChecks> throwing_checks;
  if (throwing) throwing_checks.reset(new ScopedThrowingChecks());
  try {
    // The device becomes current before the context exists, so the context
    // makes its handles once, on this device.
    CUDA_CHECK(cudaSetDevice(device));
    Kessra::set_mode(mode);
    Kessra::set_random_seed(static_cast<unsigned int>(rand_seed));
    Kessra::set_solver_count(solver_count);
    Kessra::set_root_solver(root_solver);

    InternalThreadEntry();
  } catch (const CheckError& e) {
    // Kept before the consumers wake, so that a woken consumer finds it.
    std::atomic_store(&failure_,
                      shared_ptr<const string>(new string(e.what())));
    ScopedLoggingChecks logging;
    InternalThreadFailed(e.what());
  }
}

bool InternalThread::thread_failed() const {
  return static_cast<bool>(std::atomic_load(&failure_));
}

void InternalThread::RaiseThreadFailure() const {
  const shared_ptr<const string> failure = std::atomic_load(&failure_);
  if (failure) LOG(FATAL) << *failure;
}

void InternalThread::StopInternalThread() {
  const shared_ptr<boost::thread> thread = std::atomic_load(&thread_);
  if (!thread || !thread->joinable()) return;
  thread->interrupt();
  // The join is not an interruption point here: a stopping thread that is
  // itself asked to stop still waits for its worker, so no worker outlives
  // its owner. The stopping thread's own request stays pending and is raised
  // at its next interruption point.
  boost::this_thread::disable_interruption no_interruption;
  try {
    thread->join();
  } catch (std::exception& e) {
    LOG(FATAL) << "Thread exception: " << e.what();
  }
}

}  // namespace kessra

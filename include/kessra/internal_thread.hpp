// Base of every object that owns one background thread.
#ifndef KESSRA_INTERNAL_THREAD_HPP_
#define KESSRA_INTERNAL_THREAD_HPP_

#include "kessra/common.hpp"

namespace boost {
class thread;
}

namespace kessra {

// Owns one joinable worker that runs InternalThreadEntry in a context that
// continues the starting thread's device, mode, solver count and root flag,
// with a fresh random seed. Stopping requests interruption and joins: the
// worker ends when its loop sees must_stop() or when a blocking wait inside
// it (the blocking queue's pop and peek) raises the interruption.
class InternalThread {
 public:
  InternalThread() : thread_() {}
  virtual ~InternalThread();

  // Starts the worker; refused while a started worker has not been joined.
  void StartInternalThread();

  // Requests interruption of the worker and waits for it to end; nothing when
  // no worker runs.
  void StopInternalThread();

  // Whether a worker exists and has not been joined.
  bool is_started() const;

 protected:
  // The worker's body; the base version returns at once.
  virtual void InternalThreadEntry() {}

  // Whether interruption of the worker has been requested.
  bool must_stop();

 private:
  void entry(int device, Kessra::Brew mode, int rand_seed, int solver_count,
             bool root_solver);

  shared_ptr<boost::thread> thread_;
};

}  // namespace kessra

#endif  // KESSRA_INTERNAL_THREAD_HPP_

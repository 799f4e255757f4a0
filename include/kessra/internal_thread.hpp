// Base of every object that owns one background thread.
#ifndef KESSRA_INTERNAL_THREAD_HPP_
#define KESSRA_INTERNAL_THREAD_HPP_

#include <string>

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
//
// A worker started by a thread whose failed checks throw (the gateway's
// thread during a command) throws on failed checks too. Its first failed
// check ends it cleanly: the check's text is kept, InternalThreadFailed
// wakes whoever waits for the worker's work, and the owner raises the text
// on its own thread with RaiseThreadFailure when it next needs that work.
// A worker started elsewhere ends the process on a failed check.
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

  // Called on the worker when its body ended on a failed check, with the
  // check's text, after the text is kept: closes the queues on which
  // consumers wait for the worker. It runs with failed checks logged.
  virtual void InternalThreadFailed(const string& /*failure*/) {}

  // Whether the last started worker ended on a failed check.
  bool thread_failed() const;
  // Raises the text of the worker's failed check on the calling thread, as
  // a failed check there (a CheckError in throwing mode, else the end of
  // the process with that text); nothing when the worker has not failed.
  void RaiseThreadFailure() const;

 private:
  void entry(int device, Kessra::Brew mode, int rand_seed, int solver_count,
             bool root_solver, bool checks_throw);

  shared_ptr<boost::thread> thread_;
  // The text of the worker's failed check; empty while it has none. Written
  // by the worker and read by the owner, so loaded and stored atomically.
  shared_ptr<const string> failure_;
};

}  // namespace kessra

#endif  // KESSRA_INTERNAL_THREAD_HPP_

// The requests that reach a running solver from outside its loop, kept below
// both the solver and the signal handler that produces them.
#ifndef KESSRA_UTIL_SOLVER_ACTION_HPP_
#define KESSRA_UTIL_SOLVER_ACTION_HPP_

#include <functional>

namespace kessra {

// What the action function asks the training loop to do.
namespace SolverAction {
enum Enum {
  NONE = 0,      // nothing requested
  STOP = 1,      // end training and testing early
  SNAPSHOT = 2,  // write a snapshot now, then go on
};
}  // namespace SolverAction

// Polled by the solver once per iteration and before every test batch; it
// reports each request once.
typedef std::function<SolverAction::Enum()> ActionCallback;

}  // namespace kessra

#endif  // KESSRA_UTIL_SOLVER_ACTION_HPP_

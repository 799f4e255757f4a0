// Turns SIGINT and SIGHUP into solver requests while a handler exists.
//
//   SignalHandler handler(SolverAction::STOP, SolverAction::SNAPSHOT);
//   solver->SetActionFunction(handler.GetActionFunction());
//   solver->Solve();
//
// The handler must outlive every poll of the function it hands out.
#ifndef KESSRA_UTIL_SIGNAL_HANDLER_HPP_
#define KESSRA_UTIL_SIGNAL_HANDLER_HPP_

#include "kessra/common.hpp"
#include "kessra/util/solver_action.hpp"

namespace kessra {

class SignalHandler {
 public:
  // Installs the handlers of both signals; at most one SignalHandler may
  // have them installed at a time.
  SignalHandler(SolverAction::Enum sigint_action,
                SolverAction::Enum sighup_action);
  // Brings back the dispositions that were in force before construction.
  ~SignalHandler();
  // The action of a signal received since the last call, or NONE; SIGHUP is
  // reported before SIGINT, and each signal once however often it arrived.
  SolverAction::Enum CheckForSignals() const;
  // Calls CheckForSignals of this handler.
  ActionCallback GetActionFunction();

 private:
  SolverAction::Enum sigint_action_;
  SolverAction::Enum sighup_action_;

  DISABLE_COPY_AND_ASSIGN(SignalHandler);
};

}  // namespace kessra

#endif  // KESSRA_UTIL_SIGNAL_HANDLER_HPP_

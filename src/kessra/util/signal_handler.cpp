#include "kessra/util/signal_handler.hpp"

#include <signal.h>

#include <atomic>

namespace kessra {

namespace {

// Set by the handler, taken and cleared by the polling thread in one atomic
// exchange, so a signal that arrives while it is being polled is reported by
// this poll or the next one, never lost.
std::atomic<int> got_sigint(0);
std::atomic<int> got_sighup(0);
static_assert(std::atomic<int>::is_always_lock_free,
              "the signal flags must be safe to set from a signal handler");

bool already_hooked_up = false;

// The dispositions in force before the handlers were installed; the host
// program (for example an interactive session that catches Ctrl-C itself)
// gets them back when the handler goes.
struct sigaction previous_sighup_action;
struct sigaction previous_sigint_action;

void handle_signal(int signal) {
  switch (signal) {
    case SIGHUP: got_sighup.store(1); break;
    case SIGINT: got_sigint.store(1); break;
  }
}

void HookupHandler() {
  if (already_hooked_up) {
    LOG(FATAL) << "Tried to hookup signal handlers more than once.";
  }
  already_hooked_up = true;

  struct sigaction sa = {};
  sa.sa_handler = &handle_signal;
  // Interrupted system calls are restarted, and every signal is blocked while
  // the handler runs.
  sa.sa_flags = SA_RESTART;
  sigfillset(&sa.sa_mask);
  if (sigaction(SIGHUP, &sa, &previous_sighup_action) == -1) {
    LOG(FATAL) << "Cannot install SIGHUP handler.";
  }
  if (sigaction(SIGINT, &sa, &previous_sigint_action) == -1) {
    LOG(FATAL) << "Cannot install SIGINT handler.";
  }
}

void UnhookHandler() {
  if (already_hooked_up) {
    if (sigaction(SIGHUP, &previous_sighup_action, nullptr) == -1) {
      LOG(FATAL) << "Cannot uninstall SIGHUP handler.";
    }
    if (sigaction(SIGINT, &previous_sigint_action, nullptr) == -1) {
      LOG(FATAL) << "Cannot uninstall SIGINT handler.";
    }
    already_hooked_up = false;
  }
}

// Takes a flag and clears it.
bool TakeFlag(std::atomic<int>* flag) { return flag->exchange(0) != 0; }

}  // namespace

SignalHandler::SignalHandler(SolverAction::Enum sigint_action,
                             SolverAction::Enum sighup_action)
    : sigint_action_(sigint_action), sighup_action_(sighup_action) {
  HookupHandler();
}

SignalHandler::~SignalHandler() {
  ScopedLoggingChecks logging;
  UnhookHandler();
}

SolverAction::Enum SignalHandler::CheckForSignals() const {
  if (TakeFlag(&got_sighup)) {
    return sighup_action_;
  }
  if (TakeFlag(&got_sigint)) {
    return sigint_action_;
  }
  return SolverAction::NONE;
}

ActionCallback SignalHandler::GetActionFunction() {
  return [this]() { return CheckForSignals(); };
}

}  // namespace kessra

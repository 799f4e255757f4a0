/*
 * Exercises the handler that turns SIGINT and SIGHUP into solver actions, using real signals
 * raised in the test process. A signal sets a pending flag, and a later poll, direct or through
 * the callback, clears it and returns the action chosen at construction. The flags belong to the
 * process rather than to a handler, so the tests that start from a clean slate drain them first.
 * Construction takes over the signal dispositions and destruction gives them back, which is why
 * two handlers may follow each other but not overlap.
 */
#include "kessra/util/signal_handler.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <vector>

namespace kessra {
namespace {

// Drops whatever an earlier test left pending in the process-wide flags.
void DrainSignals(const SignalHandler& handler) {
  // One poll clears at most one reported signal, so with SIGINT and SIGHUP both pending it takes
  // two.
  for (int i = 0; i < 2; ++i) handler.CheckForSignals();
}

TEST(SignalHandlerTest, ReportsEachCaughtSignalOnce) {
  struct Case {
    const char* description;
    SolverAction::Enum sigint_action;
    SolverAction::Enum sighup_action;
    // Raised in this order before the first poll.
    std::vector<int> raised;
    // Results of successive polls; the closing NONE shows that nothing is left pending.
    std::vector<SolverAction::Enum> polls;
  };
  const std::vector<Case> cases = {
      {"nothing raised",
       SolverAction::STOP,
       SolverAction::SNAPSHOT,
       {},
       {SolverAction::NONE}},
      {"SIGINT",
       SolverAction::STOP,
       SolverAction::SNAPSHOT,
       {SIGINT},
       {SolverAction::STOP, SolverAction::NONE}},
      {"SIGHUP",
       SolverAction::STOP,
       SolverAction::SNAPSHOT,
       {SIGHUP},
       {SolverAction::SNAPSHOT, SolverAction::NONE}},
      {"both pending: SIGHUP first",
       SolverAction::STOP,
       SolverAction::SNAPSHOT,
       {SIGINT, SIGHUP},
       {SolverAction::SNAPSHOT, SolverAction::STOP, SolverAction::NONE}},
      {"repeats between polls count once",
       SolverAction::STOP,
       SolverAction::SNAPSHOT,
       {SIGINT, SIGINT, SIGINT},
       {SolverAction::STOP, SolverAction::NONE}},
      {"actions swapped",
       SolverAction::SNAPSHOT,
       SolverAction::STOP,
       {SIGINT, SIGHUP},
       {SolverAction::STOP, SolverAction::SNAPSHOT, SolverAction::NONE}},
      {"an action of NONE drops the signal",
       SolverAction::NONE,
       SolverAction::SNAPSHOT,
       {SIGINT},
       {SolverAction::NONE, SolverAction::NONE}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.description);
    // Scoped to one iteration, since the next case constructs its own handler and two live ones
    // abort.
    SignalHandler handler(c.sigint_action, c.sighup_action);
    DrainSignals(handler);
    // raise() returns after the signal handler has run, so the flag is set before the polls start.
    for (int signal : c.raised) ASSERT_EQ(raise(signal), 0);
    for (SolverAction::Enum expected : c.polls) {
      EXPECT_EQ(handler.CheckForSignals(), expected);
    }
  }
}

TEST(SignalHandlerTest, ActionFunctionPollsTheHandler) {
  SignalHandler handler(SolverAction::STOP, SolverAction::SNAPSHOT);
  DrainSignals(handler);
  // Taken before the signals arrive: the callback must look at the flags when called, not when
  // created.
  ActionCallback poll = handler.GetActionFunction();
  ASSERT_EQ(raise(SIGHUP), 0);
  ASSERT_EQ(raise(SIGINT), 0);
  EXPECT_EQ(poll(), SolverAction::SNAPSHOT);
  EXPECT_EQ(poll(), SolverAction::STOP);
  EXPECT_EQ(poll(), SolverAction::NONE);
}

TEST(SignalHandlerTest, PendingSignalOutlivesItsHandler) {
  {
    SignalHandler first(SolverAction::STOP, SolverAction::STOP);
    DrainSignals(first);
    ASSERT_EQ(raise(SIGHUP), 0);
  }
  // Not drained, as that would discard the signal under test. The two handlers map SIGHUP
  // differently, so SNAPSHOT proves that the action is picked at the poll, not on arrival.
  SignalHandler second(SolverAction::STOP, SolverAction::SNAPSHOT);
  EXPECT_EQ(second.CheckForSignals(), SolverAction::SNAPSHOT);
  EXPECT_EQ(second.CheckForSignals(), SolverAction::NONE);
}

TEST(SignalHandlerTest, SecondLiveHandlerStops) {
  SignalHandler handler(SolverAction::STOP, SolverAction::SNAPSHOT);
  // The second construction aborts in a child process, leaving the first handler here in place.
  EXPECT_DEATH(
      { SignalHandler second(SolverAction::STOP, SolverAction::SNAPSHOT); },
      "Tried to hookup signal handlers more than once.");
}

TEST(SignalHandlerTest, AnotherHandlerAfterTheFirstIsGone) {
  { SignalHandler first(SolverAction::STOP, SolverAction::SNAPSHOT); }
  SignalHandler second(SolverAction::STOP, SolverAction::SNAPSHOT);
  DrainSignals(second);
  ASSERT_EQ(raise(SIGINT), 0);
  EXPECT_EQ(second.CheckForSignals(), SolverAction::STOP);
}

int host_sigint_count = 0;
void HostSigintHandler(int) { ++host_sigint_count; }

TEST(SignalHandlerTest, BringsBackTheDispositionsOfTheHostProgram) {
  // The host program (an interactive session) handles SIGINT itself and
  // ignores SIGHUP.
  struct sigaction host_int = {};
  host_int.sa_handler = &HostSigintHandler;
  sigemptyset(&host_int.sa_mask);
  struct sigaction host_hup = {};
  host_hup.sa_handler = SIG_IGN;
  sigemptyset(&host_hup.sa_mask);
  struct sigaction saved_int, saved_hup;
  // Installed before the handler is built, so that these are the dispositions it finds and must
  // bring back.
  ASSERT_EQ(sigaction(SIGINT, &host_int, &saved_int), 0);
  ASSERT_EQ(sigaction(SIGHUP, &host_hup, &saved_hup), 0);

  {
    SignalHandler handler(SolverAction::STOP, SolverAction::SNAPSHOT);
    DrainSignals(handler);
    ASSERT_EQ(raise(SIGINT), 0);
    // The host's function is replaced while the handler lives, not called along with it.
    EXPECT_EQ(host_sigint_count, 0);
    EXPECT_EQ(handler.CheckForSignals(), SolverAction::STOP);
  }
  struct sigaction now_int, now_hup;
  ASSERT_EQ(sigaction(SIGINT, nullptr, &now_int), 0);
  ASSERT_EQ(sigaction(SIGHUP, nullptr, &now_hup), 0);
  EXPECT_EQ(now_int.sa_handler, &HostSigintHandler);
  EXPECT_EQ(now_hup.sa_handler, SIG_IGN);
  ASSERT_EQ(raise(SIGINT), 0);
  EXPECT_EQ(host_sigint_count, 1);
  // Under the default disposition this would end the test program.
  ASSERT_EQ(raise(SIGHUP), 0);  // ignored again

  ASSERT_EQ(sigaction(SIGINT, &saved_int, nullptr), 0);
  ASSERT_EQ(sigaction(SIGHUP, &saved_hup, nullptr), 0);
}

TEST(SignalHandlerTest, DefaultDispositionIsBackAfterDestruction) {
  // Runs in a child, because success here means the process is killed by SIGINT.
  EXPECT_EXIT(
      {
        // A background job may have inherited an ignored SIGINT.
        signal(SIGINT, SIG_DFL);
        { SignalHandler handler(SolverAction::STOP, SolverAction::SNAPSHOT); }
        raise(SIGINT);
      },
      ::testing::KilledBySignal(SIGINT), "");
}

}  // namespace
}  // namespace kessra

/*
 * Pins down the exact text of failed checks and what a failure does in each mode. One table of
 * failing functions is run through three outcomes: the process ends, a CheckError is thrown, or an
 * error is logged and execution goes on. The modes are switched by scope objects, and further
 * tests cover their nesting, their limits to one thread and their behaviour while another
 * exception unwinds the stack.
 */
#include "kessra/util/check.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include "support/log_capture.hpp"
#include "support/test_files.hpp"

namespace kessra {
namespace {

// The values are explicit because a failed comparison prints them as numbers, 1 and 2, not as
// names.
enum Color { kRed = 1, kBlue = 2 };

// A plain function pointer lets the same failure be run in a child process, under a catch and from
// a destructor.
struct Case {
  const char* name;
  void (*fail)();
  const char* text;  // the whole message after the log prefix
};

// The message quotes the operands as written in the source, so renaming a or b changes the text
// expected in kCases.
void FailEq() {
  int a = 1, b = 2;
  CHECK_EQ(a, b) << "sizes differ";
}
void FailNe() {
  int a = 3;
  CHECK_NE(a, 3) << "must differ";
}
// Nothing is streamed here, yet the message still ends in the space that follows the values.
void FailLt() { CHECK_LT(5, 4); }
void FailLe() {
  // The message shows 1.0 twice in different forms: as source text "1.0" and as the printed value
  // "1".
  double x = 2.5;
  CHECK_LE(x, 1.0) << "x";
}
void FailGt() {
  long n = -1;
  CHECK_GT(n, 0) << "n";
}
void FailGe() {
  unsigned u = 1;
  CHECK_GE(u, 2u) << "u";
}
void FailBool() {
  bool ready = false;
  CHECK(ready) << "not ready";
}
void FailFatal() { LOG(FATAL) << "Unknown kessra mode."; }
void FailEnum() {
  Color c = kRed;
  // The streamed text begins with its own space, hence the two spaces expected before "blue".
  CHECK_EQ(c, kBlue) << " blue";
}
void FailString() {
  std::string s = "a";
  CHECK_EQ(s, std::string("b"));
}
void FailNotNull() {
  int* p = nullptr;
  CHECK_NOTNULL(p);
}

// Every blank counts, trailing ones included, because the throwing test compares the whole string.
const Case kCases[] = {
    {"eq", FailEq, "Check failed: a == b (1 vs. 2) sizes differ"},
    {"ne", FailNe, "Check failed: a != 3 (3 vs. 3) must differ"},
    {"lt", FailLt, "Check failed: 5 < 4 (5 vs. 4) "},
    {"le", FailLe, "Check failed: x <= 1.0 (2.5 vs. 1) x"},
    {"gt", FailGt, "Check failed: n > 0 (-1 vs. 0) n"},
    {"ge", FailGe, "Check failed: u >= 2u (1 vs. 2) u"},
    {"bool", FailBool, "Check failed: ready not ready"},
    {"fatal", FailFatal, "Unknown kessra mode."},
    {"enum", FailEnum, "Check failed: c == kBlue (1 vs. 2)  blue"},
    {"string", FailString, "Check failed: s == std::string(\"b\") (a vs. b) "},
    {"notnull", FailNotNull, "'p' Must be non NULL"},
};

TEST(CheckDeathTest, FailedChecksEndTheProcessWithTheirText) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Each failure ends a child process, so the loop continues. The expected text is matched as a
    // pattern, and these contain parentheses and dots, hence test::Literal.
    EXPECT_DEATH(c.fail(), test::Literal(c.text));
  }
}

TEST(CheckTest, ThrowingModeRaisesTheSameText) {
  ScopedThrowingChecks throwing;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    try {
      c.fail();
      // Records the failure without leaving the loop, so the remaining cases still run.
      ADD_FAILURE() << "no exception";
    } catch (const CheckError& e) {
      EXPECT_EQ(std::string(e.what()), c.text);
    }
  }
}

TEST(CheckTest, PassingChecksEvaluateOnceAndDoNothing) {
  int calls = 0;
  // Counts evaluations: the two checks must see 1 and then 2, and a macro that evaluated its
  // argument twice would push the total past 2.
  auto next = [&calls]() { return ++calls; };
  CHECK_EQ(next(), 1);
  CHECK(next() == 2) << "second";
  int value = 7;
  int* p = CHECK_NOTNULL(&value);
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(*p, 7);
}

TEST(CheckTest, ThrowingModeIsScopedAndPerThread) {
  EXPECT_FALSE(checks_throw());
  {
    ScopedThrowingChecks outer;
    {
      ScopedThrowingChecks inner;
      EXPECT_TRUE(checks_throw());
    }
    // Leaving the inner scope must restore the outer one's mode, not switch throwing off.
    EXPECT_TRUE(checks_throw());
    // Starts as true so that only the other thread can make it false; join() ensures the write is
    // finished before it is read.
    bool other_thread_throws = true;
    std::thread([&] { other_thread_throws = checks_throw(); }).join();
    EXPECT_FALSE(other_thread_throws);
  }
  EXPECT_FALSE(checks_throw());
}

// An early exit through a failed check releases what RAII holds: the lock is
// free and the buffer is freed afterwards.
TEST(CheckTest, ThrowingModeLeavesNothingLockedOrLeaked) {
  std::mutex m;
  // Observes the buffer without owning it, so it expires as soon as unwinding drops the last
  // shared_ptr.
  std::weak_ptr<int> watch;
  ScopedThrowingChecks throwing;
  EXPECT_THROW(
      {
        std::lock_guard<std::mutex> lock(m);
        auto buffer = std::make_shared<int>(42);
        watch = buffer;
        CHECK_GT(*buffer, 100) << "too small";
      },
      CheckError);
  EXPECT_TRUE(watch.expired());
  EXPECT_TRUE(m.try_lock());
  // A successful try_lock() took the mutex, so it must be released before its destruction.
  m.unlock();
}

TEST(CheckDeathTest, FailureDuringUnwindingStaysFatal) {
  struct Failing {
    // Destructors are noexcept by default; this one may throw, so the implicit noexcept is not
    // what ends the process.
    ~Failing() noexcept(false) { CHECK(false) << "in destructor"; }
  };
  EXPECT_DEATH(
      {
        ScopedThrowingChecks throwing;
        try {
          Failing f;
          // Leaving the block by this exception runs ~Failing during unwinding, where a second
          // escaping exception would call std::terminate. The check must end the process with its
          // own text instead.
          throw std::runtime_error("first");
        } catch (...) {
        }
      },
      "Check failed: false in destructor");
}

// A destructor that releases through a failing check, as a device buffer's
// does when the device has gone: it logs the failure and finishes its work.
struct LoggingRelease {
  LoggingRelease(void (*fail_with)(), bool* finished_flag)
      : fail(fail_with), finished(finished_flag) {}
  void (*fail)();
  // Points to the caller's flag, which must outlive this object because it is written at the end
  // of the destructor.
  bool* finished;
  ~LoggingRelease() {
    // Must be in force before fail() runs: this destructor is implicitly noexcept, so a thrown
    // CheckError would terminate the process.
    ScopedLoggingChecks logging;
    fail();
    *finished = true;
  }
};

TEST(CheckTest, DestructorChecksLogInThrowingModeAndGoOn) {
  ScopedThrowingChecks throwing;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    bool finished = false;
    { LoggingRelease release(c.fail, &finished); }
    EXPECT_TRUE(finished);
    EXPECT_EQ(log.Count(c.text, google::GLOG_ERROR), 1);
    // The throwing mode is back once the destructor is done.
    EXPECT_TRUE(checks_throw());
    // A second failure of the same case, now outside the destructor, has to throw again.
    EXPECT_THROW(c.fail(), CheckError);
  }
}

TEST(CheckTest, DestructorChecksLogDuringUnwindingInThrowingMode) {
  ScopedThrowingChecks throwing;
  LogCapture log;
  bool finished = false;
  try {
    LoggingRelease release(FailBool, &finished);
    // Makes the release run while this exception is in flight; it must still arrive unchanged in
    // the handler below.
    throw std::runtime_error("first");
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "first");
  }
  EXPECT_TRUE(finished);
  EXPECT_EQ(log.Count("Check failed: ready not ready", google::GLOG_ERROR), 1);
}

TEST(CheckDeathTest, DestructorChecksStayFatalOutsideThrowingMode) {
  bool finished = false;
  // Logging mode softens a failure only where throwing mode is on. The flag is not tested
  // afterwards, since the destructor runs in the child process.
  EXPECT_DEATH({ LoggingRelease release(FailEq, &finished); },
               test::Literal("Check failed: a == b (1 vs. 2) sizes differ"));
}

}  // namespace
}  // namespace kessra

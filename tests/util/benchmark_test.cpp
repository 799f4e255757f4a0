/*
 * Checks the flags and readings of Timer and CPUTimer, each in CPU and GPU mode, by running every
 * test once per combination. Spinning on the host clock between Start and Stop gives a lower bound
 * for a reading, and clock readings taken around the pair give an upper bound. A log sink collects
 * the warnings raised when a timer is read before it was ever started.
 */
#include "kessra/util/benchmark.hpp"

#include <gtest/gtest.h>

#include <boost/date_time/posix_time/posix_time.hpp>

#include <cmath>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "kessra/common.hpp"

namespace kessra {
namespace {

// Records the WARNING lines written while it exists.
class WarningLog : public google::LogSink {
 public:
  // glog keeps the bare pointer, so the destructor must unregister the sink before the object goes
  // away.
  WarningLog() { google::AddLogSink(this); }
  ~WarningLog() override { google::RemoveLogSink(this); }
  void send(google::LogSeverity severity, const char*, const char*, int,
            const struct ::tm*, const char* message, size_t length) override {
    if (severity != google::GLOG_WARNING) return;
    std::lock_guard<std::mutex> lock(mutex_);
    // The text is taken by length, because the message need not end in a null character.
    lines_.emplace_back(message, length);
  }
  // Returns a copy made under the lock, so the caller can compare it while other threads may still
  // log.
  std::vector<std::string> lines() {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

boost::posix_time::ptime Now() {
  return boost::posix_time::microsec_clock::local_time();
}

// Returns once the host clock has advanced by at least `us` microseconds.
// The intervals below are bracketed by clock readings, so no result depends
// on how long anything takes.
void SpinMicroseconds(int us) {
  const boost::posix_time::ptime start = Now();
  // total_microseconds() counts the whole duration, not just the part below a second. With us at 0
  // the loop ends at once.
  while ((Now() - start).total_microseconds() < us) {
  }
}

struct TimerKind {
  const char* name;
  Kessra::Brew mode;
  bool cpu_timer;
};

// googletest finds this overload by argument lookup and prints the name in failure messages
// instead of raw bytes.
void PrintTo(const TimerKind& kind, std::ostream* os) { *os << kind.name; }

const TimerKind kKinds[] = {
    {"Timer in CPU mode", Kessra::CPU, false},
    {"Timer in GPU mode", Kessra::GPU, false},
    {"CPUTimer in CPU mode", Kessra::CPU, true},
    {"CPUTimer in GPU mode", Kessra::GPU, true},
};

class TimerTest : public ::testing::TestWithParam<TimerKind> {
 protected:
  // Runs before the test body, so each timer is both built and used in the mode under test.
  void SetUp() override { Kessra::set_mode(GetParam().mode); }
  void TearDown() override { Kessra::set_mode(Kessra::CPU); }
  std::unique_ptr<Timer> NewTimer() {
    // Both kinds are returned as Timer, so the tests exercise them through the same base
    // interface.
    if (GetParam().cpu_timer) return std::unique_ptr<Timer>(new CPUTimer());
    return std::unique_ptr<Timer>(new Timer());
  }
};

INSTANTIATE_TEST_SUITE_P(Kinds, TimerTest, ::testing::ValuesIn(kKinds),
                         [](const ::testing::TestParamInfo<TimerKind>& info) {
                           // Test names allow letters, digits and underscores only: "Timer in CPU
                           // mode" becomes "Timer_in_CPU_mode".
                           std::string name = info.param.name;
                           for (char& c : name) {
                             if (c == ' ') c = '_';
                           }
                           return name;
                         });

TEST_P(TimerTest, ANewTimerReadsZeroAndWarns) {
  std::unique_ptr<Timer> timer = NewTimer();
  EXPECT_TRUE(timer->initted());
  EXPECT_FALSE(timer->running());
  EXPECT_FALSE(timer->has_run_at_least_once());
  WarningLog log;
  EXPECT_EQ(timer->MilliSeconds(), 0);
  EXPECT_EQ(timer->MicroSeconds(), 0);
  EXPECT_EQ(timer->Seconds(), 0);
  const std::string warning = "Timer has never been run before reading time.";
  // Three readings must give exactly three lines, so Seconds() may not warn a second time through
  // another reading it is based on.
  EXPECT_EQ(log.lines(), std::vector<std::string>(3, warning));
  // Reading does not start the timer.
  EXPECT_FALSE(timer->running());
  EXPECT_FALSE(timer->has_run_at_least_once());
}

TEST_P(TimerTest, AReadingLiesWithinTheBracketingClockReadings) {
  std::unique_ptr<Timer> timer = NewTimer();
  // Taken before Start, as `after` is taken after Stop, so the host interval encloses the measured
  // one.
  const boost::posix_time::ptime before = Now();
  timer->Start();
  EXPECT_TRUE(timer->running());
  EXPECT_TRUE(timer->has_run_at_least_once());
  SpinMicroseconds(2500);
  timer->Stop();
  const boost::posix_time::ptime after = Now();
  EXPECT_FALSE(timer->running());
  const float us = timer->MicroSeconds();
  const float ms = timer->MilliSeconds();
  // Readings from 2495 microseconds up pass, which tolerates a result slightly below the spin.
  EXPECT_GE(us, 2500 - 5);
  // Device events keep their own clock, read a little after the host's.
  EXPECT_LE(us, (after - before).total_microseconds() + 1000);
  // The units are derived in opposite directions. An event reading of 2.5 ms must give 2500 us,
  // whereas a host reading of 2512 us must give 2 ms.
  if (GetParam().mode == Kessra::GPU && !GetParam().cpu_timer) {
    // Events measure milliseconds; microseconds are derived from them.
    EXPECT_EQ(us, ms * 1000);
  } else {
    // Whole milliseconds, truncated, of the same measurement.
    EXPECT_EQ(ms, std::floor(us / 1000));
  }
  EXPECT_EQ(timer->Seconds(), timer->MilliSeconds() / 1000);
}

TEST_P(TimerTest, ReadingARunningTimerStopsIt) {
  std::unique_ptr<Timer> timer = NewTimer();
  timer->Start();
  SpinMicroseconds(1500);
  const float first = timer->MicroSeconds();
  EXPECT_FALSE(timer->running());
  // If the first reading had left the timer running, this spin would add at least 1500
  // microseconds to the second one.
  SpinMicroseconds(1500);
  EXPECT_EQ(timer->MicroSeconds(), first);
  EXPECT_GE(first, 1500 - 5);
}

TEST_P(TimerTest, ASecondStartWhileRunningKeepsTheFirstStart) {
  std::unique_ptr<Timer> timer = NewTimer();
  timer->Start();
  SpinMicroseconds(3000);
  // Were the start time replaced here, the reading would cover only the moment until Stop and miss
  // the bound of 2995.
  timer->Start();
  timer->Stop();
  EXPECT_GE(timer->MicroSeconds(), 3000 - 5);
}

TEST_P(TimerTest, ANewStartBeginsANewMeasurement) {
  std::unique_ptr<Timer> timer = NewTimer();
  timer->Start();
  // Much longer than the 1000 microseconds of slack below, so a timer that added both intervals
  // together would normally exceed the bound.
  SpinMicroseconds(20000);
  timer->Stop();
  timer->Stop();  // not running: nothing
  const boost::posix_time::ptime before = Now();
  timer->Start();
  timer->Stop();
  const boost::posix_time::ptime after = Now();
  // The reading covers the second interval only.
  EXPECT_LE(timer->MicroSeconds(),
            (after - before).total_microseconds() + 1000);
}

}  // namespace
}  // namespace kessra

// Elapsed-time measurement: device time between two events in GPU mode,
// host wall-clock time in CPU mode (Timer), or host time always (CPUTimer).
#ifndef KESSRA_UTIL_BENCHMARK_HPP_
#define KESSRA_UTIL_BENCHMARK_HPP_

#include <boost/date_time/posix_time/posix_time.hpp>

#include "kessra/util/device_alternate.hpp"

namespace kessra {

// The calling thread's mode is read afresh at each call, so one measurement
// is started, stopped and read in one mode.
class Timer {
 public:
  Timer();
  virtual ~Timer();
  // Starting a running timer does nothing.
  virtual void Start();
  // Stopping a timer that is not running does nothing.
  virtual void Stop();
  // The last measurement; reading a running timer stops it, and reading one
  // that never ran warns and gives 0.
  virtual float MilliSeconds();
  virtual float MicroSeconds();
  virtual float Seconds();

  inline bool initted() { return initted_; }
  inline bool running() { return running_; }
  inline bool has_run_at_least_once() { return has_run_at_least_once_; }

 protected:
  void Init();

  bool initted_;
  bool running_;
  bool has_run_at_least_once_;
  // Null unless Init created them (in GPU mode).
  cudaEvent_t start_gpu_;
  cudaEvent_t stop_gpu_;
  boost::posix_time::ptime start_cpu_;
  boost::posix_time::ptime stop_cpu_;
  float elapsed_milliseconds_;
  float elapsed_microseconds_;
};

// Always measures on the host clock, whatever the mode.
class CPUTimer : public Timer {
 public:
  explicit CPUTimer();
  ~CPUTimer() override {}
  void Start() override;
  void Stop() override;
  float MilliSeconds() override;
  float MicroSeconds() override;
};

}  // namespace kessra

#endif  // KESSRA_UTIL_BENCHMARK_HPP_

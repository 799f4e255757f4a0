/*
 * Stopwatches for the time between a start and a stop. Timer follows the thread's mode: on the GPU
 * it records a pair of CUDA events in the default stream, otherwise it takes two host clock
 * readings; CPUTimer uses the host clock whatever the mode. Reading a timer that still runs stops
 * it first, and the result comes from the stored pair. The mode must stay the same from
 * construction to the last read, since the events are created only with the timer.
 */
#include "kessra/util/benchmark.hpp"

#include "kessra/common.hpp"

namespace kessra {

namespace {

boost::posix_time::ptime host_clock() {
  return boost::posix_time::microsec_clock::local_time();
}

}  // namespace

Timer::Timer()
    : initted_(false),
      running_(false),
      has_run_at_least_once_(false),
      start_gpu_(nullptr),
      stop_gpu_(nullptr) {
  Init();
}

// Where throwing is on, a failed check is logged here instead, since a destructor must not throw.
// The events are null if the timer was made outside GPU mode.
Timer::~Timer() {
  ScopedLoggingChecks logging;
  if (start_gpu_) CUDA_CHECK(cudaEventDestroy(start_gpu_));
  if (stop_gpu_) CUDA_CHECK(cudaEventDestroy(stop_gpu_));
}

void Timer::Init() {
  // A second call must not overwrite the event handles, which could then no longer be destroyed.
  if (!initted()) {
    if (Kessra::mode() == Kessra::GPU) {
      CUDA_CHECK(cudaEventCreate(&start_gpu_));
      CUDA_CHECK(cudaEventCreate(&stop_gpu_));
    }
    initted_ = true;
  }
}

void Timer::Start() {
  // A start while running is ignored, so the earlier start counts.
  if (!running()) {
    if (Kessra::mode() == Kessra::GPU) {
      CUDA_CHECK(cudaEventRecord(start_gpu_, 0));
    } else {
      start_cpu_ = host_clock();
    }
    running_ = true;
    has_run_at_least_once_ = true;
  }
}

void Timer::Stop() {
  if (running()) {
    if (Kessra::mode() == Kessra::GPU) {
      CUDA_CHECK(cudaEventRecord(stop_gpu_, 0));
      // Waits for the device to reach the stop event; until then the elapsed time cannot be read.
      CUDA_CHECK(cudaEventSynchronize(stop_gpu_));
    } else {
      stop_cpu_ = host_clock();
    }
    running_ = false;
  }
}

float Timer::MilliSeconds() {
  if (!has_run_at_least_once()) {
    LOG(WARNING) << "Timer has never been run before reading time.";
    return 0;
  }
  if (running()) {
    Stop();
  }
  if (Kessra::mode() == Kessra::GPU) {
    CUDA_CHECK(
        cudaEventElapsedTime(&elapsed_milliseconds_, start_gpu_, stop_gpu_));
  } else {
    // Counts whole milliseconds: 1900 microseconds read as 1.
    elapsed_milliseconds_ =
        static_cast<float>((stop_cpu_ - start_cpu_).total_milliseconds());
  }
  return elapsed_milliseconds_;
}

// The events measure milliseconds only; microseconds are derived from them.
float Timer::MicroSeconds() {
  if (!has_run_at_least_once()) {
    LOG(WARNING) << "Timer has never been run before reading time.";
    return 0;
  }
  if (running()) {
    Stop();
  }
  if (Kessra::mode() == Kessra::GPU) {
    CUDA_CHECK(
        cudaEventElapsedTime(&elapsed_milliseconds_, start_gpu_, stop_gpu_));
    elapsed_microseconds_ = elapsed_milliseconds_ * 1000;
  } else {
    elapsed_microseconds_ =
        static_cast<float>((stop_cpu_ - start_cpu_).total_microseconds());
  }
  return elapsed_microseconds_;
}

// On the host clock this keeps the millisecond steps: 1234567 microseconds become 1234 ms, then
// 1.234 s.
float Timer::Seconds() { return MilliSeconds() / 1000; }

CPUTimer::CPUTimer() {
  this->initted_ = true;
  this->running_ = false;
  this->has_run_at_least_once_ = false;
}

void CPUTimer::Start() {
  if (!running()) {
    this->start_cpu_ = host_clock();
    this->running_ = true;
    this->has_run_at_least_once_ = true;
  }
}

void CPUTimer::Stop() {
  if (running()) {
    this->stop_cpu_ = host_clock();
    this->running_ = false;
  }
}

float CPUTimer::MilliSeconds() {
  if (!has_run_at_least_once()) {
    LOG(WARNING) << "Timer has never been run before reading time.";
    return 0;
  }
  if (running()) {
    Stop();
  }
  this->elapsed_milliseconds_ = static_cast<float>(
      (this->stop_cpu_ - this->start_cpu_).total_milliseconds());
  return this->elapsed_milliseconds_;
}

float CPUTimer::MicroSeconds() {
  if (!has_run_at_least_once()) {
    LOG(WARNING) << "Timer has never been run before reading time.";
    return 0;
  }
  if (running()) {
    Stop();
  }
  this->elapsed_microseconds_ = static_cast<float>(
      (this->stop_cpu_ - this->start_cpu_).total_microseconds());
  return this->elapsed_microseconds_;
}

}  // namespace kessra

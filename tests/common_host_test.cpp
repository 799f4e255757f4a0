// Context cases that count handles and allocations, inject failures and
// change the number of devices of the host device layer.
#include "kessra/common.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <thread>
#include <vector>

#include "kessra_host/control.hpp"
#include "support/log_capture.hpp"

namespace kessra {
namespace {

// Runs `body` on a new thread, which therefore starts without a context.
template <typename F>
void OnNewThread(F body) {
  // The join ends the body and destroys its thread-local objects before the caller goes on, so
  // bodies may capture locals by reference and a test may count live handles right after the call.
  std::thread(body).join();
}

// The device count and the injected failures outlive a test, so both are reset before and after
// each one. A test that stops early cannot leave a pending failure or a second device to the next.
class ContextHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    kessra_host::clear_injected_failures();
    kessra_host::set_device_count(1);
  }
  void TearDown() override {
    kessra_host::clear_injected_failures();
    kessra_host::set_device_count(1);
  }
};

TEST_F(ContextHostTest, NewThreadStartsOnCpuWithHandlesOnItsDevice) {
  OnNewThread([] {
    EXPECT_EQ(Kessra::mode(), Kessra::CPU);
    EXPECT_EQ(Kessra::solver_count(), 1);
    EXPECT_TRUE(Kessra::root_solver());
    // These two are ASSERTs because the device lookups below take the handles. A failure returns
    // from the lambda, not from the test.
    ASSERT_NE(Kessra::cublas_handle(), nullptr);
    ASSERT_NE(Kessra::curand_generator(), nullptr);
    EXPECT_EQ(kessra_host::cublas_handle_device(Kessra::cublas_handle()), 0);
    EXPECT_EQ(kessra_host::curand_generator_device(Kessra::curand_generator()),
              0);
  });
}

TEST_F(ContextHostTest, AccessorsChangeOnlyTheirField) {
  OnNewThread([] {
    cublasHandle_t handle = Kessra::cublas_handle();
    // Read after the first access has built this thread's context, so that whatever the building
    // allocates is not charged to the setters.
    const auto mallocs = kessra_host::cuda_malloc_calls();
    // Each new value differs from what a new thread starts with (CPU, 1 solver, root), so a setter
    // that did nothing would be noticed.
    Kessra::set_mode(Kessra::GPU);
    Kessra::set_solver_count(4);
    Kessra::set_root_solver(false);
    EXPECT_EQ(Kessra::mode(), Kessra::GPU);
    EXPECT_EQ(Kessra::solver_count(), 4);
    EXPECT_FALSE(Kessra::root_solver());
    EXPECT_EQ(Kessra::cublas_handle(), handle);
    EXPECT_EQ(kessra_host::cuda_malloc_calls(), mallocs);
  });
  // Another thread's context is untouched.
  OnNewThread([] { EXPECT_EQ(Kessra::mode(), Kessra::CPU); });
}

TEST_F(ContextHostTest, FailedHandleCreationIsLoggedAndCpuWorkGoesOn) {
  // Created on the test's thread, yet it must catch lines logged by the new thread.
  LogCapture log;
  OnNewThread([] {
    // Both failures are injected before the first Kessra call, since that call creates the
    // handles. The count of 1 makes one creation fail.
    kessra_host::inject_failures(kessra_host::HostCall::kCublasCreate, 1);
    kessra_host::inject_failures(kessra_host::HostCall::kCurandCreateGenerator,
                                 1);
    EXPECT_EQ(Kessra::mode(), Kessra::CPU);
    EXPECT_EQ(Kessra::cublas_handle(), nullptr);
    EXPECT_EQ(Kessra::curand_generator(), nullptr);
    // Host randomness still works.
    Kessra::set_random_seed(3);
    // The stream must act as a std::mt19937 seeded with 3, so the first numbers of the two engines
    // are compared.
    std::mt19937 expected(3);
    EXPECT_EQ((*static_cast<std::mt19937*>(Kessra::rng_stream().generator()))(),
              expected());
  });
  EXPECT_EQ(log.Count("Cannot create Cublas handle. Cublas won't be available.",
                      google::GLOG_ERROR),
            1);
  EXPECT_EQ(
      log.Count("Cannot create Curand generator. Curand won't be available.",
                google::GLOG_ERROR),
      1);
}

TEST_F(ContextHostTest, MissingCurandIsReportedOncePerProcess) {
  // Runs in a fresh process so that no earlier test has written the line.
  EXPECT_EXIT(
      {
        LogCapture log;
        for (int t = 0; t < 2; ++t) {
          // Two threads seed twice each, which makes four skipped curand seedings for one expected
          // line. The exit status carries the count: one line gives 0, none gives 10 and four give
          // 14.
          OnNewThread([] {
            // Injected anew on each thread, because the single failure is used up by the context
            // of the thread before.
            kessra_host::inject_failures(
                kessra_host::HostCall::kCurandCreateGenerator, 1);
            Kessra::set_random_seed(11);
            Kessra::set_random_seed(12);
          });
        }
        const int n =
            log.Count("Curand not available. Skipping setting the curand seed.",
                      google::GLOG_ERROR);
        std::exit(n == 1 ? 0 : 10 + n);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(ContextHostTest, SetDeviceRebuildsHandlesOnTheNewDeviceOnly) {
  kessra_host::set_device_count(2);
  OnNewThread([] {
    Kessra::set_mode(Kessra::GPU);
    Kessra::set_solver_count(2);
    Kessra::set_random_seed(33);
    void* host_engine = Kessra::rng_stream().generator();
    // Counted once this thread's context exists, so equal counts after the switch mean that each
    // new handle was matched by a destroyed one.
    const int handles = kessra_host::live_cublas_handles();
    const int generators = kessra_host::live_curand_generators();

    Kessra::SetDevice(1);
    // Starts at -1 so that a query that wrote nothing could not pass for device 1.
    int current = -1;
    CUDA_CHECK(cudaGetDevice(&current));
    EXPECT_EQ(current, 1);
    EXPECT_EQ(kessra_host::cublas_handle_device(Kessra::cublas_handle()), 1);
    EXPECT_EQ(kessra_host::curand_generator_device(Kessra::curand_generator()),
              1);
    // The old ones are destroyed, not leaked.
    EXPECT_EQ(kessra_host::live_cublas_handles(), handles);
    EXPECT_EQ(kessra_host::live_curand_generators(), generators);
    // Host generator, mode and solver count stay.
    EXPECT_EQ(Kessra::rng_stream().generator(), host_engine);
    EXPECT_EQ(Kessra::mode(), Kessra::GPU);
    EXPECT_EQ(Kessra::solver_count(), 2);
  });
}

TEST_F(ContextHostTest, ThreadEndReleasesItsHandles) {
  const int handles = kessra_host::live_cublas_handles();
  const int generators = kessra_host::live_curand_generators();
  // Get() alone builds the context with its handles. The counts are read on the outer thread
  // before it starts and after it has ended.
  OnNewThread([] { Kessra::Get(); });
  EXPECT_EQ(kessra_host::live_cublas_handles(), handles);
  EXPECT_EQ(kessra_host::live_curand_generators(), generators);
}

TEST_F(ContextHostTest, DeviceQueryWithoutDeviceSaysSoAndReturns) {
  kessra_host::set_device_count(0);
  ::testing::internal::CaptureStdout();
  Kessra::DeviceQuery();
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "No cuda device present.\n");
}

}  // namespace
}  // namespace kessra

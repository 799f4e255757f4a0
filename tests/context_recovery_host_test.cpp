// A session that goes on after a refused device operation: the thread keeps
// its device and handles, no error is left behind for its later checks, and
// releases that fail in throwing mode are logged instead of ending the
// process.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "kessra/blob.hpp"
#include "kessra/common.hpp"
#include "kessra/layers/relu_layer.hpp"
#include "kessra/syncedmem.hpp"
#include "kessra_host/control.hpp"
#include "support/log_capture.hpp"

namespace kessra {
namespace {

// An exception that leaves the body would end the process, so the tests that expect a CheckError
// catch it inside the body.
template <typename F>
void OnNewThread(F body) {
  std::thread(body).join();
}

// A GPU pass whose kernel launch is followed by the launch check.
void ReluForwardOnGpu() {
  // Runs on the GPU just when the calling thread has set that mode. The inputs are -1.5, -0.5, 0.5
  // and 1.5, so the first output is cut to 0 and the last passes unchanged as 1.5.
  Blob<float> bottom(std::vector<int>{4}), top;
  float* x = bottom.mutable_cpu_data();
  for (int i = 0; i < 4; ++i) x[i] = static_cast<float>(i) - 1.5f;
  std::vector<Blob<float>*> bottoms{&bottom}, tops{&top};
  ReLULayer<float> relu{LayerParameter()};
  // SetUp has to come first, since top is created without a shape.
  relu.SetUp(bottoms, tops);
  relu.Forward(bottoms, tops);
  EXPECT_EQ(top.cpu_data()[0], 0.f);
  EXPECT_EQ(top.cpu_data()[3], 1.5f);
}

// Two devices give SetDevice a real target besides the one a thread starts on. The count goes back
// to 1 afterwards because it outlives the test.
class ContextRecoveryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    kessra_host::clear_injected_failures();
    kessra_host::set_device_count(2);
  }
  void TearDown() override {
    kessra_host::clear_injected_failures();
    kessra_host::set_device_count(1);
  }
};

TEST_F(ContextRecoveryTest, SetDeviceToAMissingDeviceKeepsTheCurrentOne) {
  OnNewThread([] {
    // Turns a failed check into a CheckError; without it the refused SetDevice would stop the
    // process.
    ScopedThrowingChecks throwing;
    Kessra::set_mode(Kessra::GPU);
    // Moves off device 0 first, so that keeping the current device can be told from falling back
    // to the default one.
    Kessra::SetDevice(1);
    const cublasHandle_t cublas = Kessra::cublas_handle();
    const curandGenerator_t curand = Kessra::curand_generator();
    const int handles = kessra_host::live_cublas_handles();
    // With two devices the valid ids are 0 and 1. The list takes the first id past them, a further
    // one and a negative one, all on the same context, so each refusal also follows the recovery
    // from the one before.
    for (const int device : {2, 3, -1}) {
      SCOPED_TRACE(device);
      try {
        Kessra::SetDevice(device);
        ADD_FAILURE() << "the missing device was accepted";
      } catch (const CheckError& e) {
        EXPECT_EQ(std::string(e.what()),
                  "Check failed: error == cudaSuccess (101 vs. 0)  invalid "
                  "device ordinal");
      }
      int current = -1;
      ASSERT_EQ(cudaGetDevice(&current), cudaSuccess);
      EXPECT_EQ(current, 1);
      EXPECT_EQ(Kessra::cublas_handle(), cublas);
      EXPECT_EQ(Kessra::curand_generator(), curand);
      EXPECT_EQ(kessra_host::live_cublas_handles(), handles);
      // Peeking reads the error without clearing it. One left here would be picked up by the
      // launch check of the pass below and blamed on that kernel.
      EXPECT_EQ(cudaPeekAtLastError(), cudaSuccess);
      // Every later GPU pass works.
      ReluForwardOnGpu();
    }
  });
}

TEST_F(ContextRecoveryTest, SetDeviceWhoseHandlesCannotBeMadeKeepsTheOldOnes) {
  // The two creations fail in turn, because a switch that fails at one of them must also release
  // whatever it has already made for the new device. The live counts below would show a leak.
  const struct {
    kessra_host::HostCall call;
    const char* message;
  } cases[] = {
      {kessra_host::HostCall::kCublasCreate,
       "Check failed: status == CUBLAS_STATUS_SUCCESS (1 vs. 0)  "
       "CUBLAS_STATUS_NOT_INITIALIZED"},
      {kessra_host::HostCall::kCurandCreateGenerator,
       "Check failed: status == CURAND_STATUS_SUCCESS (203 vs. 0)  "
       "CURAND_STATUS_INITIALIZATION_FAILED"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    OnNewThread([&c] {
      ScopedThrowingChecks throwing;
      Kessra::set_mode(Kessra::GPU);
      const cublasHandle_t cublas = Kessra::cublas_handle();
      const curandGenerator_t curand = Kessra::curand_generator();
      const int handles = kessra_host::live_cublas_handles();
      const int generators = kessra_host::live_curand_generators();
      // Injected after the handles were read, since building the context would otherwise use up
      // the failure. The count of 1 leaves the later retry free to succeed.
      kessra_host::inject_failures(c.call, 1);
      try {
        Kessra::SetDevice(1);
        ADD_FAILURE() << "the failed creation was not reported";
      } catch (const CheckError& e) {
        EXPECT_EQ(std::string(e.what()), c.message);
      }
      int current = -1;
      ASSERT_EQ(cudaGetDevice(&current), cudaSuccess);
      // The thread must be back on device 0, where its kept handles belong.
      EXPECT_EQ(current, 0);
      EXPECT_EQ(Kessra::cublas_handle(), cublas);
      EXPECT_EQ(Kessra::curand_generator(), curand);
      EXPECT_EQ(kessra_host::cublas_handle_device(cublas), 0);
      EXPECT_EQ(kessra_host::live_cublas_handles(), handles);
      EXPECT_EQ(kessra_host::live_curand_generators(), generators);
      ReluForwardOnGpu();
      // The next try, with nothing injected, switches.
      Kessra::SetDevice(1);
      EXPECT_EQ(kessra_host::cublas_handle_device(Kessra::cublas_handle()), 1);
      // The count is unchanged after the successful switch too: the new handle replaces the old
      // one.
      EXPECT_EQ(kessra_host::live_cublas_handles(), handles);
    });
  }
}

TEST_F(ContextRecoveryTest, DeviceQueryWithoutDeviceLeavesNoError) {
  kessra_host::set_device_count(0);
  OnNewThread([] {
    ::testing::internal::CaptureStdout();
    Kessra::DeviceQuery();
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "No cuda device present.\n");
    // The query finds no device, and the error from that must not stay behind for the thread's
    // next check.
    EXPECT_EQ(cudaPeekAtLastError(), cudaSuccess);
  });
}

// A buffer released in throwing mode after its device has gone: the release
// logs the failure and the process goes on.
TEST_F(ContextRecoveryTest, ReleaseThatFailsInThrowingModeIsLogged) {
  OnNewThread([] {
    ScopedThrowingChecks throwing;
    Kessra::set_mode(Kessra::GPU);
    LogCapture log;
    {
      // The inner scope makes the release happen while throwing mode and the log capture are both
      // still active.
      SyncedMemory memory(16);
      // Allocates the device memory, so that the destructor has something to free. The devices are
      // removed after this, as the allocation itself needs one.
      memory.mutable_gpu_data();
      kessra_host::set_device_count(0);
    }
    EXPECT_EQ(log.Count("Check failed: error == cudaSuccess (100 vs. 0)  no "
                        "CUDA-capable device is detected",
                        google::GLOG_ERROR),
              1);
    // Logging the failed release must not leave throwing mode switched off for the rest of the
    // scope.
    EXPECT_TRUE(checks_throw());
    EXPECT_EQ(cudaPeekAtLastError(), cudaSuccess);
  });
}

}  // namespace
}  // namespace kessra

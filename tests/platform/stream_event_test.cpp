// Streams and events: their lifetimes, the devices they belong to, and the
// error codes of their misuse.
#include <gtest/gtest.h>

#include "kessra_host/cuda_runtime.hpp"
#include "support/host_device.hpp"

namespace kessra_host {
namespace {

using StreamEventTest = HostDeviceTest;

// Exercises the runtime's stream and event calls on the host and compares their error codes with
// the expected ones. Streams are created, used for asynchronous copies and destroyed, then used
// again through the stale handle; events are recorded, timed against each other and misused.
// Several tests put the calls inside a table's initializers, which run from top to bottom, and
// compare the stored codes afterwards. The order of the rows is therefore the order of the calls,
// and moving a row changes what is tested.
TEST_F(StreamEventTest, StreamsLiveFromCreationToDestruction) {
  cudaStream_t plain;
  cudaStream_t non_blocking;
  ASSERT_EQ(cudaSuccess, cudaStreamCreate(&plain));
  ASSERT_EQ(cudaSuccess,
            cudaStreamCreateWithFlags(&non_blocking, cudaStreamNonBlocking));
  EXPECT_NE(plain, non_blocking);
  cudaStream_t unused;
  // cudaStreamNonBlocking is 1, so 2 is a flag the call does not know.
  EXPECT_EQ(cudaErrorInvalidValue, cudaStreamCreateWithFlags(&unused, 2));
  EXPECT_EQ(cudaErrorInvalidValue, cudaStreamCreate(nullptr));

  DeviceArray<int> device(std::vector<int>{0, 0, 0});
  const int host[3] = {4, 5, 6};
  struct Case {
    const char* what;
    cudaError_t error;
    cudaError_t expected;
  };
  // The copy stands before the synchronization of its stream, and "plain" is synchronized before
  // it is destroyed. A null handle names the default stream, which can be waited for but not
  // destroyed.
  const Case live[] = {
      {"sync default", cudaStreamSynchronize(nullptr), cudaSuccess},
      {"sync plain", cudaStreamSynchronize(plain), cudaSuccess},
      {"copy",
       cudaMemcpyAsync(device.get(), host, sizeof(host), cudaMemcpyHostToDevice,
                       non_blocking),
       cudaSuccess},
      {"sync non-blocking", cudaStreamSynchronize(non_blocking), cudaSuccess},
      {"destroy plain", cudaStreamDestroy(plain), cudaSuccess},
      {"destroy default", cudaStreamDestroy(nullptr),
       cudaErrorInvalidResourceHandle},
  };
  for (const Case& c : live) EXPECT_EQ(c.expected, c.error) << c.what;
  // The values are read only after non_blocking was synchronized, since the copy is asynchronous;
  // the host array has to outlive it too.
  EXPECT_EQ((std::vector<int>{4, 5, 6}), device.values());

  // The variable still holds the old handle value, so these calls test that a stale handle gives
  // an error code.
  const Case dead[] = {
      {"destroy again", cudaStreamDestroy(plain),
       cudaErrorInvalidResourceHandle},
      {"sync destroyed", cudaStreamSynchronize(plain),
       cudaErrorInvalidResourceHandle},
      {"copy on destroyed",
       cudaMemcpyAsync(device.get(), host, sizeof(host), cudaMemcpyHostToDevice,
                       plain),
       cudaErrorInvalidResourceHandle},
  };
  for (const Case& c : dead) EXPECT_EQ(c.expected, c.error) << c.what;
  // The failed calls above left this code behind; a successful call would not have cleared it.
  EXPECT_EQ(cudaErrorInvalidResourceHandle, cudaGetLastError());
  EXPECT_EQ(cudaSuccess, cudaStreamDestroy(non_blocking));
}

TEST_F(StreamEventTest, CopiesMayGoToAStreamOfAnotherDevice) {
  set_device_count(2);
  // A stream belongs to the device that is current when it is created, so this one is on device 1
  // while the buffer below is made with device 0 current.
  ASSERT_EQ(cudaSuccess, cudaSetDevice(1));
  cudaStream_t stream;
  ASSERT_EQ(cudaSuccess, cudaStreamCreate(&stream));
  ASSERT_EQ(cudaSuccess, cudaSetDevice(0));
  DeviceArray<float> device(std::vector<float>{0, 0});
  const float host[2] = {1.5f, -2.5f};
  EXPECT_EQ(cudaSuccess, cudaMemcpyAsync(device.get(), host, sizeof(host),
                                         cudaMemcpyHostToDevice, stream));
  EXPECT_EQ(cudaSuccess, cudaStreamSynchronize(stream));
  EXPECT_EQ((std::vector<float>{1.5f, -2.5f}), device.values());
  EXPECT_EQ(cudaSuccess, cudaStreamDestroy(stream));
}

TEST_F(StreamEventTest, ElapsedTimeIsTheDifferenceOfTwoRecords) {
  cudaEvent_t start;
  cudaEvent_t stop;
  ASSERT_EQ(cudaSuccess, cudaEventCreate(&start));
  ASSERT_EQ(cudaSuccess, cudaEventCreate(&stop));
  // A start value of -1 makes the later check for at least 0 fail if the call never writes its
  // result.
  float ms = -1;
  // Neither is recorded yet.
  EXPECT_EQ(cudaErrorInvalidResourceHandle,
            cudaEventElapsedTime(&ms, start, stop));
  // With only one of the two events recorded, the difference is still refused.
  ASSERT_EQ(cudaSuccess, cudaEventRecord(start, nullptr));
  EXPECT_EQ(cudaErrorInvalidResourceHandle,
            cudaEventElapsedTime(&ms, start, stop));
  ASSERT_EQ(cudaSuccess, cudaEventRecord(stop));
  // Elapsed time needs both events complete. They were recorded on the default stream in order, so
  // waiting for the later one covers the earlier.
  ASSERT_EQ(cudaSuccess, cudaEventSynchronize(stop));
  ASSERT_EQ(cudaSuccess, cudaEventElapsedTime(&ms, start, stop));
  EXPECT_GE(ms, 0.0f);
  // Starting at 1 rules out an unwritten result, as -ms is at most 0.
  float backwards = 1;
  ASSERT_EQ(cudaSuccess, cudaEventElapsedTime(&backwards, stop, start));
  EXPECT_EQ(-ms, backwards);
  float same = -1;
  ASSERT_EQ(cudaSuccess, cudaEventElapsedTime(&same, start, start));
  EXPECT_EQ(0.0f, same);
  // Both events are valid and recorded here, leaving the null result pointer as the only cause.
  EXPECT_EQ(cudaErrorInvalidValue, cudaEventElapsedTime(nullptr, start, stop));
  EXPECT_EQ(cudaSuccess, cudaEventDestroy(start));
  EXPECT_EQ(cudaSuccess, cudaEventDestroy(stop));
}

TEST_F(StreamEventTest, EventMisuseIsRefused) {
  set_device_count(2);
  cudaEvent_t on_zero;
  cudaEvent_t untimed;
  ASSERT_EQ(cudaSuccess, cudaEventCreate(&on_zero));
  ASSERT_EQ(cudaSuccess,
            cudaEventCreateWithFlags(&untimed, cudaEventDisableTiming));
  ASSERT_EQ(cudaSuccess, cudaSetDevice(1));
  cudaEvent_t on_one;
  cudaStream_t stream_one;
  ASSERT_EQ(cudaSuccess, cudaEventCreate(&on_one, cudaEventBlockingSync));
  ASSERT_EQ(cudaSuccess, cudaStreamCreate(&stream_one));
  // The events are recorded first so that the refusals below come from the devices or the timing
  // flag, not from a missing record.
  ASSERT_EQ(cudaSuccess, cudaEventRecord(on_one, stream_one));
  ASSERT_EQ(cudaSuccess, cudaSetDevice(0));
  ASSERT_EQ(cudaSuccess, cudaEventRecord(on_zero));
  ASSERT_EQ(cudaSuccess, cudaEventRecord(untimed));

  float ms = 0;
  cudaEvent_t unused;
  struct Case {
    const char* what;
    cudaError_t error;
    cudaError_t expected;
  };
  // "untimed" is needed for the timing row before the destroy row ends it; the rows after that use
  // its stale handle.
  const Case cases[] = {
      {"unknown flags", cudaEventCreateWithFlags(&unused, 0x40),
       cudaErrorInvalidValue},
      {"null event", cudaEventCreate(nullptr), cudaErrorInvalidValue},
      {"record on other device's stream", cudaEventRecord(on_zero, stream_one),
       cudaErrorInvalidResourceHandle},
      {"timing disabled", cudaEventElapsedTime(&ms, on_zero, untimed),
       cudaErrorInvalidResourceHandle},
      {"two devices", cudaEventElapsedTime(&ms, on_zero, on_one),
       cudaErrorInvalidResourceHandle},
      {"sync on other device", cudaEventSynchronize(on_one), cudaSuccess},
      {"destroy", cudaEventDestroy(untimed), cudaSuccess},
      {"destroy again", cudaEventDestroy(untimed),
       cudaErrorInvalidResourceHandle},
      {"record destroyed", cudaEventRecord(untimed),
       cudaErrorInvalidResourceHandle},
      {"sync destroyed", cudaEventSynchronize(untimed),
       cudaErrorInvalidResourceHandle},
  };
  for (const Case& c : cases) EXPECT_EQ(c.expected, c.error) << c.what;
  // The refused calls leave on_zero usable, and on_one and stream_one can be destroyed while
  // device 0 is current.
  EXPECT_EQ(cudaSuccess, cudaEventDestroy(on_zero));
  EXPECT_EQ(cudaSuccess, cudaEventDestroy(on_one));
  EXPECT_EQ(cudaSuccess, cudaStreamDestroy(stream_one));
}

}  // namespace
}  // namespace kessra_host

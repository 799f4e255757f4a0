// Devices, the per-thread current device, peer access, properties and the
// per-thread last error of the runtime.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "kessra_host/control.hpp"
#include "kessra_host/cuda_runtime.hpp"
#include "support/host_device.hpp"

namespace kessra_host {
namespace {

using RuntimeDeviceTest = HostDeviceTest;

// The count is written even when the call reports an error: with 0 devices the status is
// cudaErrorNoDevice and the count is still 0.
TEST_F(RuntimeDeviceTest, DeviceCountFollowsTheMachine) {
  struct Case {
    int devices;
    cudaError_t expected;
  };
  const Case cases[] = {{0, cudaErrorNoDevice},
                        {1, cudaSuccess},
                        {2, cudaSuccess},
                        {4, cudaSuccess}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.devices);
    set_device_count(c.devices);
    // No machine has -1 devices, so a call that failed to write the count could not pass, not even
    // in the 0-device case.
    int count = -1;
    EXPECT_EQ(c.expected, cudaGetDeviceCount(&count));
    EXPECT_EQ(c.devices, count);
    // Reading the last error also clears it. Otherwise the cudaErrorNoDevice of the first case
    // would still be pending when the 1-device case expects cudaSuccess, because a successful call
    // does not reset it.
    EXPECT_EQ(c.expected, cudaGetLastError());
  }
}

TEST_F(RuntimeDeviceTest, WithoutDevicesEveryDeviceCallFails) {
  set_device_count(0);
  // The 7 is a marker: a failing cudaGetDevice must leave its output alone, unlike
  // cudaGetDeviceCount, which writes 0.
  int device = 7;
  EXPECT_EQ(cudaErrorNoDevice, cudaGetDevice(&device));
  EXPECT_EQ(7, device);
  // Index 0 would be valid on a machine with devices. Without any, the answer is cudaErrorNoDevice
  // rather than cudaErrorInvalidDevice, so the check for a device comes before the range check.
  EXPECT_EQ(cudaErrorNoDevice, cudaSetDevice(0));
  cudaDeviceProp prop;
  EXPECT_EQ(cudaErrorNoDevice, cudaGetDeviceProperties(&prop, 0));
  void* p = nullptr;
  EXPECT_EQ(cudaErrorNoDevice, cudaMalloc(&p, 16));
  // Pinned memory lies on the host, yet allocating it needs a device too.
  EXPECT_EQ(cudaErrorNoDevice, cudaMallocHost(&p, 16));
  EXPECT_EQ(cudaErrorNoDevice, cudaDeviceSynchronize());
  cudaStream_t stream;
  EXPECT_EQ(cudaErrorNoDevice, cudaStreamCreate(&stream));
}

TEST_F(RuntimeDeviceTest, SetDeviceAcceptsOnlyExistingDevices) {
  set_device_count(4);
  struct Case {
    int device;
    cudaError_t expected;
    int current_after;
  };
  // The rows run in order and share the current device. With 4 devices the valid range is 0 to 3;
  // the first row selects 3, and the rows for 4 and -1 then expect 3 again because a rejected
  // index must not move the selection.
  const Case cases[] = {{3, cudaSuccess, 3},
                        {4, cudaErrorInvalidDevice, 3},
                        {-1, cudaErrorInvalidDevice, 3},
                        {0, cudaSuccess, 0},
                        {2, cudaSuccess, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.device);
    EXPECT_EQ(c.expected, cudaSetDevice(c.device));
    int current = -1;
    ASSERT_EQ(cudaSuccess, cudaGetDevice(&current));
    EXPECT_EQ(c.current_after, current);
  }
}

TEST_F(RuntimeDeviceTest, CurrentDeviceIsPerThreadAndNewThreadsStartOnZero) {
  set_device_count(4);
  // This thread leaves the default first, so a 0 seen in the new thread cannot have been inherited
  // from here.
  ASSERT_EQ(cudaSuccess, cudaSetDevice(1));
  int seen_at_start = -1;
  int seen_after_set = -1;
  // The thread passes its results out through captured variables and the checks run after join(),
  // which makes its writes visible to this thread.
  std::thread other([&] {
    cudaGetDevice(&seen_at_start);
    cudaSetDevice(3);
    cudaGetDevice(&seen_after_set);
  });
  other.join();
  EXPECT_EQ(0, seen_at_start);
  EXPECT_EQ(3, seen_after_set);
  int mine = -1;
  ASSERT_EQ(cudaSuccess, cudaGetDevice(&mine));
  // The other thread chose 3 in the meantime; seeing 1 here shows that the choice stayed with that
  // thread.
  EXPECT_EQ(1, mine);
}

TEST_F(RuntimeDeviceTest, ChangingTheDeviceCountPutsThreadsBackOnZero) {
  set_device_count(2);
  ASSERT_EQ(cudaSuccess, cudaSetDevice(1));
  // Index 1 would still be valid with 4 devices, so the 0 expected below comes from a reset of the
  // selection and not from a range correction.
  set_device_count(4);
  int current = -1;
  ASSERT_EQ(cudaSuccess, cudaGetDevice(&current));
  EXPECT_EQ(0, current);
}

TEST_F(RuntimeDeviceTest, PropertiesAndAttributesDescribeEachDevice) {
  set_device_count(2);
  cudaDeviceProp prop;
  ASSERT_EQ(cudaSuccess, cudaGetDeviceProperties(&prop, 1));
  // These are the values a device has before the test changes anything.
  EXPECT_EQ(1024, prop.maxThreadsPerBlock);
  EXPECT_EQ(32, prop.warpSize);
  EXPECT_EQ(64, prop.maxThreadsDim[2]);
  EXPECT_EQ(65535, prop.maxGridSize[1]);
  EXPECT_EQ(0, prop.isMultiGpuBoard);

  // The struct already holds what was read from device 1, so writing it back changes the three
  // edited fields and keeps the rest.
  std::strcpy(prop.name, "board member");
  prop.isMultiGpuBoard = 1;
  prop.multiGpuBoardGroupID = 9;
  set_device_properties(1, prop);
  set_device_attribute(1, cudaDevAttrClockRate, 1480000);
  set_device_attribute(1, cudaDevAttrGpuOverlap, 1);
  set_device_attribute(1, cudaDevAttrKernelExecTimeout, 1);
  set_device_attribute(1, cudaDevAttrMultiProcessorCount, 28);

  cudaDeviceProp read;
  ASSERT_EQ(cudaSuccess, cudaGetDeviceProperties(&read, 1));
  EXPECT_STREQ("board member", read.name);
  // The count was set through the attribute call, not the struct. Reading 28 here shows that both
  // interfaces work on the same data.
  EXPECT_EQ(28, read.multiProcessorCount);

  struct Case {
    int device;
    cudaDeviceAttr attr;
    int expected;
  };
  // The rows for device 1 mix values set through the struct (board flag and group 9), values set
  // through attributes, and a default of 48 * 1024 = 49152. The rows for device 0 show that
  // changes to device 1 do not spread. The last row compares device 0 with the major version read
  // from device 1, so it relies on both having the same default.
  const Case cases[] = {
      {1, cudaDevAttrClockRate, 1480000},
      {1, cudaDevAttrGpuOverlap, 1},
      {1, cudaDevAttrKernelExecTimeout, 1},
      {1, cudaDevAttrIsMultiGpuBoard, 1},
      {1, cudaDevAttrMultiGpuBoardGroupID, 9},
      {1, cudaDevAttrMultiProcessorCount, 28},
      {1, cudaDevAttrMaxSharedMemoryPerBlock, 48 * 1024},
      {0, cudaDevAttrGpuOverlap, 0},
      {0, cudaDevAttrKernelExecTimeout, 0},
      {0, cudaDevAttrIsMultiGpuBoard, 0},
      {0, cudaDevAttrMaxThreadsPerBlock, 1024},
      {0, cudaDevAttrComputeCapabilityMajor, read.major},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.device << " " << c.attr);
    int value = -1;
    ASSERT_EQ(cudaSuccess, cudaDeviceGetAttribute(&value, c.attr, c.device));
    EXPECT_EQ(c.expected, value);
  }

  int value = 0;
  // With 2 devices, index 2 is the first one out of range. The attribute itself is valid, so the
  // device index is what gets reported.
  EXPECT_EQ(cudaErrorInvalidDevice,
            cudaDeviceGetAttribute(&value, cudaDevAttrClockRate, 2));
  // Here the device is valid and the attribute is unknown, which gives cudaErrorInvalidValue
  // instead of a device error.
  EXPECT_EQ(
      cudaErrorInvalidValue,
      cudaDeviceGetAttribute(&value, static_cast<cudaDeviceAttr>(1000), 0));
  EXPECT_EQ(cudaErrorInvalidDevice, cudaGetDeviceProperties(&read, 2));
}

TEST_F(RuntimeDeviceTest, PeerAccessQueriesAnswerForEveryPair) {
  set_device_count(4);
  // Support is set for one direction: 2 -> 3 is refused below while 3 -> 2 still answers 1.
  set_peer_access_supported(2, 3, false);
  struct Case {
    int device;
    int peer;
    cudaError_t expected;
    int can_access;
  };
  // A pair without access is a successful query with answer 0, and so is a device paired with
  // itself. An index outside 0 to 3 is an error and leaves the output at its initial -1.
  const Case cases[] = {{0, 1, cudaSuccess, 1},
                        {1, 0, cudaSuccess, 1},
                        {0, 3, cudaSuccess, 1},
                        {2, 2, cudaSuccess, 0},
                        {2, 3, cudaSuccess, 0},
                        {3, 2, cudaSuccess, 1},
                        {0, 4, cudaErrorInvalidDevice, -1},
                        {-1, 0, cudaErrorInvalidDevice, -1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.device << " -> " << c.peer);
    int can_access = -1;
    EXPECT_EQ(c.expected,
              cudaDeviceCanAccessPeer(&can_access, c.device, c.peer));
    EXPECT_EQ(c.can_access, can_access);
  }
}

TEST_F(RuntimeDeviceTest, PeerAccessEnableAndDisableReportTheirState) {
  set_device_count(4);
  set_peer_access_supported(0, 3, false);
  ASSERT_EQ(cudaSuccess, cudaSetDevice(0));
  struct Step {
    bool enable;
    int peer;
    unsigned int flags;
    cudaError_t expected;
  };
  // The steps build on each other, so their order matters. Peer 1 goes from disabled to enabled,
  // is refused a second enable, is disabled, refused a second disable, and ends enabled for the
  // check after the loop. The failing steps in between cover a nonzero flag, the current device as
  // its own peer, an index out of range and an unsupported pair, and must not disturb the state of
  // peer 1.
  const Step steps[] = {
      {false, 1, 0, cudaErrorPeerAccessNotEnabled},
      {true, 1, 0, cudaSuccess},
      {true, 1, 0, cudaErrorPeerAccessAlreadyEnabled},
      {true, 2, 1, cudaErrorInvalidValue},
      {true, 0, 0, cudaErrorInvalidDevice},
      {true, 4, 0, cudaErrorInvalidDevice},
      {true, 3, 0, cudaErrorPeerAccessUnsupported},
      {false, 4, 0, cudaErrorInvalidDevice},
      {false, 1, 0, cudaSuccess},
      {false, 1, 0, cudaErrorPeerAccessNotEnabled},
      {true, 1, 0, cudaSuccess},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(testing::Message()
                 << (s.enable ? "enable " : "disable ") << s.peer);
    const cudaError_t error = s.enable
                                  ? cudaDeviceEnablePeerAccess(s.peer, s.flags)
                                  : cudaDeviceDisablePeerAccess(s.peer);
    EXPECT_EQ(s.expected, error);
    // The read clears the error, so a successful step that follows a failing one can expect
    // cudaSuccess here.
    EXPECT_EQ(s.expected, cudaGetLastError());
  }
  // Access is directed: device 1 has not enabled access to device 0.
  ASSERT_EQ(cudaSuccess, cudaSetDevice(1));
  // Access from 0 to 1 is still enabled at this point. If the state were kept per pair without
  // direction, this disable would succeed.
  EXPECT_EQ(cudaErrorPeerAccessNotEnabled, cudaDeviceDisablePeerAccess(0));
  EXPECT_EQ(cudaSuccess, cudaDeviceEnablePeerAccess(0, 0));
}

TEST_F(RuntimeDeviceTest, LastErrorIsKeptByPeekAndClearedByGet) {
  // The test needs a thread that starts with no pending error.
  EXPECT_EQ(cudaSuccess, cudaPeekAtLastError());
  // Index 5 must lie outside the device range the fixture provides, while index 0 must exist for
  // the successful call that follows.
  EXPECT_EQ(cudaErrorInvalidDevice, cudaSetDevice(5));
  // A later successful call leaves the error in place.
  EXPECT_EQ(cudaSuccess, cudaSetDevice(0));
  EXPECT_EQ(cudaErrorInvalidDevice, cudaPeekAtLastError());
  // The second peek returns the same error, so the first one did not consume it.
  EXPECT_EQ(cudaErrorInvalidDevice, cudaPeekAtLastError());
  // The newest failure replaces an older one.
  EXPECT_EQ(cudaErrorInvalidValue, cudaGetDeviceCount(nullptr));
  EXPECT_EQ(cudaErrorInvalidValue, cudaGetLastError());
  // The previous call returned the error and reset it, so nothing is left for this one.
  EXPECT_EQ(cudaSuccess, cudaGetLastError());
  EXPECT_EQ(cudaSuccess, cudaPeekAtLastError());
}

TEST_F(RuntimeDeviceTest, LastErrorIsPerThread) {
  EXPECT_EQ(cudaErrorInvalidDevice, cudaSetDevice(5));
  // Both results start as cudaErrorUnknown, which neither check accepts, so a value the thread
  // never wrote cannot pass.
  cudaError_t other_before = cudaErrorUnknown;
  cudaError_t other_after = cudaErrorUnknown;
  std::thread other([&] {
    other_before = cudaPeekAtLastError();
    cudaSetDevice(-3);
    // Both threads fail with the same code, so the code alone proves nothing. This read clears the
    // error of its own thread; with shared state, the final read in the main thread would find
    // cudaSuccess.
    other_after = cudaGetLastError();
  });
  other.join();
  EXPECT_EQ(cudaSuccess, other_before);
  EXPECT_EQ(cudaErrorInvalidDevice, other_after);
  EXPECT_EQ(cudaErrorInvalidDevice, cudaGetLastError());
}

TEST_F(RuntimeDeviceTest, ErrorStringsAreTheRuntimeTexts) {
  struct Case {
    cudaError_t error;
    const char* text;
  };
  const Case cases[] = {
      {cudaSuccess, "no error"},
      {cudaErrorInvalidValue, "invalid argument"},
      {cudaErrorMemoryAllocation, "out of memory"},
      {cudaErrorInitializationError, "initialization error"},
      {cudaErrorInvalidConfiguration, "invalid configuration argument"},
      {cudaErrorInvalidDevicePointer, "invalid device pointer"},
      {cudaErrorInvalidMemcpyDirection, "invalid copy direction for memcpy"},
      {cudaErrorNoDevice, "no CUDA-capable device is detected"},
      {cudaErrorInvalidDevice, "invalid device ordinal"},
      {cudaErrorPeerAccessUnsupported,
       "peer access is not supported between these two devices"},
      {cudaErrorInvalidResourceHandle, "invalid resource handle"},
      {cudaErrorNotReady, "device not ready"},
      {cudaErrorIllegalAddress, "an illegal memory access was encountered"},
      {cudaErrorPeerAccessAlreadyEnabled, "peer access is already enabled"},
      {cudaErrorPeerAccessNotEnabled, "peer access has not been enabled"},
      {static_cast<cudaError_t>(12345), "unrecognized error code"},
  };
  for (const Case& c : cases) {
    // Converting to std::string compares the characters; two plain char pointers would be compared
    // by address. The value 12345 matches no enumerator and takes the fallback text.
    EXPECT_EQ(std::string(c.text), cudaGetErrorString(c.error)) << c.error;
  }
}

TEST_F(RuntimeDeviceTest, DeviceResetReleasesWhatTheCurrentDeviceOwns) {
  set_device_count(2);
  ASSERT_EQ(cudaSuccess, cudaSetDevice(1));
  void* on_one = nullptr;
  void* pinned = nullptr;
  cudaStream_t stream;
  ASSERT_EQ(cudaSuccess, cudaMalloc(&on_one, 64));
  ASSERT_EQ(cudaSuccess, cudaMallocHost(&pinned, 64));
  ASSERT_EQ(cudaSuccess, cudaStreamCreate(&stream));
  // Device 1 is current, so this enables access from 1 to 0, which is state the reset has to drop.
  ASSERT_EQ(cudaSuccess, cudaDeviceEnablePeerAccess(0, 0));
  ASSERT_EQ(cudaSuccess, cudaSetDevice(0));
  void* on_zero = nullptr;
  ASSERT_EQ(cudaSuccess, cudaMalloc(&on_zero, 32));
  // This count includes the block pinned while device 1 was current. The reset must release
  // exactly that one, hence pinned_before - 1 below.
  const std::size_t pinned_before = live_pinned_allocations();

  // The reset works on the current device, so device 1 has to be selected again after the
  // allocation on device 0.
  ASSERT_EQ(cudaSuccess, cudaSetDevice(1));
  ASSERT_EQ(cudaSuccess, cudaDeviceReset());
  EXPECT_EQ(0u, live_device_allocations(1));
  EXPECT_EQ(1u, live_device_allocations(0));
  EXPECT_EQ(pinned_before - 1, live_pinned_allocations());
  // The reset already destroyed the stream, so the old handle is refused. For the same reason
  // on_one and pinned are not freed here.
  EXPECT_EQ(cudaErrorInvalidResourceHandle, cudaStreamDestroy(stream));
  EXPECT_EQ(cudaErrorPeerAccessNotEnabled, cudaDeviceDisablePeerAccess(0));
  // A successful free confirms that the memory of device 0 outlived the reset of device 1.
  EXPECT_EQ(cudaSuccess, cudaFree(on_zero));
}

}  // namespace
}  // namespace kessra_host

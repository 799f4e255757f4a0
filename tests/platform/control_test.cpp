// The test controls refuse arguments that name nothing.
#include "kessra_host/control.hpp"

#include <gtest/gtest.h>

#include "support/host_device.hpp"

namespace kessra_host {
namespace {

using ControlDeathTest = HostDeviceTest;

TEST_F(ControlDeathTest, ArgumentsOutsideTheMachineAbort) {
  cudaDeviceProp prop;
  // The properties are read from device 0, which exists, so the refusal of set_device_properties
  // below can come from the index 1 alone.
  ASSERT_EQ(cudaSuccess, cudaGetDeviceProperties(&prop, 0));
  EXPECT_DEATH(set_device_count(17),
               "kessra_host: the device count must be between 0 and 16");
  EXPECT_DEATH(set_device_count(-1),
               "kessra_host: the device count must be between 0 and 16");
  EXPECT_DEATH(set_device_properties(1, prop), "kessra_host: no such device");
  EXPECT_DEATH(set_device_attribute(-1, cudaDevAttrClockRate, 1),
               "kessra_host: no such device");
  EXPECT_DEATH(set_device_attribute(0, static_cast<cudaDeviceAttr>(999), 1),
               "kessra_host: unknown device attribute");
  // Two different refusals: device 0 paired with itself, then a pair whose second index does not
  // exist, since this test runs with one device.
  EXPECT_DEATH(set_peer_access_supported(0, 0, false),
               "kessra_host: a device is not its own peer");
  EXPECT_DEATH(set_peer_access_supported(0, 1, false),
               "kessra_host: no such device");
  EXPECT_DEATH(inject_failures(HostCall::kCudaMalloc, -1),
               "kessra_host: the failure count must not be negative");
  // Indices run from 0 to kMaxDevices - 1, so kMaxDevices itself is the first one out of range.
  EXPECT_DEATH(live_device_bytes(kMaxDevices), "kessra_host: no such device");
  EXPECT_DEATH(set_launch_threads(-1),
               "kessra_host: the launch thread count must not be negative");
}

TEST_F(ControlDeathTest, TheLargestMachineHasEveryDevice) {
  // Raises the count to its upper limit, then checks both ways of reading it. The highest index,
  // kMaxDevices - 1, must be selectable and must keep an attribute of its own, which is set
  // through the control and read back through the CUDA call.
  set_device_count(kMaxDevices);
  int count = 0;
  ASSERT_EQ(cudaSuccess, cudaGetDeviceCount(&count));
  EXPECT_EQ(kMaxDevices, count);
  EXPECT_EQ(kMaxDevices, device_count());
  EXPECT_EQ(cudaSuccess, cudaSetDevice(kMaxDevices - 1));
  set_device_attribute(kMaxDevices - 1, cudaDevAttrKernelExecTimeout, 1);
  int value = 0;
  ASSERT_EQ(cudaSuccess,
            cudaDeviceGetAttribute(&value, cudaDevAttrKernelExecTimeout,
                                   kMaxDevices - 1));
  EXPECT_EQ(1, value);
}

}  // namespace
}  // namespace kessra_host

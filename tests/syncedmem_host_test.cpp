// SyncedMemory cases that count the host device layer's allocations and use
// its several devices and injected failures.
#include "kessra/syncedmem.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "kessra/common.hpp"
#include "kessra_host/control.hpp"

namespace kessra {
namespace {

constexpr int kFloats = 4;
constexpr size_t kBytes = kFloats * sizeof(float);

std::vector<float> ReadDevice(const void* device, int n = kFloats) {
  std::vector<float> out(n);
  CUDA_CHECK(cudaMemcpy(out.data(), device, n * sizeof(float),
                        cudaMemcpyDeviceToHost));
  return out;
}

void WriteDevice(void* device, float value, int n = kFloats) {
  std::vector<float> in(n, value);
  CUDA_CHECK(
      cudaMemcpy(device, in.data(), n * sizeof(float), cudaMemcpyHostToDevice));
}

std::vector<float> ReadHost(const void* host, int n = kFloats) {
  const float* p = static_cast<const float*>(host);
  return std::vector<float>(p, p + n);
}

void WriteHost(void* host, float value, int n = kFloats) {
  float* p = static_cast<float*>(host);
  for (int i = 0; i < n; ++i) p[i] = value;
}

class SyncedMemoryHostTest : public ::testing::Test {
 protected:
  void TearDown() override {
    Kessra::set_mode(Kessra::CPU);
    kessra_host::set_device_count(1);
  }
};

// ---- Lazy allocation
// ----------------------------------------------------------

TEST_F(SyncedMemoryHostTest, NothingIsAllocatedBeforeItIsAskedFor) {
  Kessra::set_mode(Kessra::GPU);
  const size_t pinned = kessra_host::live_pinned_allocations();
  const size_t device = kessra_host::live_device_allocations(0);
  SyncedMemory mem(kBytes);
  EXPECT_EQ(mem.head(), SyncedMemory::HEAD_UNINITIALIZED);
  EXPECT_EQ(mem.size(), kBytes);
  EXPECT_EQ(kessra_host::live_pinned_allocations(), pinned);
  EXPECT_EQ(kessra_host::live_device_allocations(0), device);

  // Read first on the device: zeros there, and no host memory.
  EXPECT_EQ(ReadDevice(mem.gpu_data()), std::vector<float>(kFloats, 0));
  EXPECT_EQ(kessra_host::live_device_allocations(0), device + 1);
  EXPECT_EQ(kessra_host::live_pinned_allocations(), pinned);

  // Read first on the host: zeros there, and no device memory.
  SyncedMemory host_only(kBytes);
  EXPECT_EQ(ReadHost(host_only.cpu_data()), std::vector<float>(kFloats, 0));
  EXPECT_EQ(kessra_host::live_pinned_allocations(), pinned + 1);
  EXPECT_EQ(kessra_host::live_device_allocations(0), device + 1);
}

// ---- Host memory kinds
// --------------------------------------------------------

struct HostKindCase {
  const char* name;
  Kessra::Brew allocate_in;
  Kessra::Brew free_in;
};

class SyncedMemoryHostKindTest
    : public SyncedMemoryHostTest,
      public ::testing::WithParamInterface<HostKindCase> {};

// Host memory is pinned when allocated in GPU mode, and released the way it
// was allocated whatever the mode at release.
TEST_P(SyncedMemoryHostKindTest, FreedAsAllocated) {
  const HostKindCase c = GetParam();
  const size_t pinned = kessra_host::live_pinned_allocations();
  const uint64_t pinned_calls = kessra_host::cuda_malloc_host_calls();
  const bool pins = c.allocate_in == Kessra::GPU;
  {
    Kessra::set_mode(c.allocate_in);
    SyncedMemory mem(kBytes);
    WriteHost(mem.mutable_cpu_data(), 1);
    EXPECT_EQ(kessra_host::live_pinned_allocations(), pinned + (pins ? 1 : 0));
    EXPECT_EQ(kessra_host::cuda_malloc_host_calls(),
              pinned_calls + (pins ? 1 : 0));
    Kessra::set_mode(c.free_in);
  }
  EXPECT_EQ(kessra_host::live_pinned_allocations(), pinned);
}

INSTANTIATE_TEST_SUITE_P(
    Modes, SyncedMemoryHostKindTest,
    ::testing::Values(
        HostKindCase{"MallocFreedInGpuMode", Kessra::CPU, Kessra::GPU},
        HostKindCase{"PinnedFreedInCpuMode", Kessra::GPU, Kessra::CPU},
        HostKindCase{"PinnedFreedInGpuMode", Kessra::GPU, Kessra::GPU}),
    [](const ::testing::TestParamInfo<HostKindCase>& info) {
      return std::string(info.param.name);
    });

// An owned pinned copy replaced by an adopted array is freed with
// cudaFreeHost at once.
TEST_F(SyncedMemoryHostTest, AdoptingReleasesPinnedHostCopy) {
  Kessra::set_mode(Kessra::GPU);
  const size_t pinned = kessra_host::live_pinned_allocations();
  std::vector<float> foreign(kFloats, 7);
  SyncedMemory mem(kBytes);
  mem.mutable_cpu_data();
  ASSERT_EQ(kessra_host::live_pinned_allocations(), pinned + 1);
  mem.set_cpu_data(foreign.data());
  EXPECT_EQ(kessra_host::live_pinned_allocations(), pinned);
  EXPECT_EQ(ReadDevice(mem.gpu_data()), foreign);
}

// ---- Devices
// -------------------------------------------------------------------

int CurrentDevice() {
  int device = -1;
  CUDA_CHECK(cudaGetDevice(&device));
  return device;
}

// Device copies live on the device current at allocation and are freed there,
// from whichever device is current at release; the caller's device stays.
TEST_F(SyncedMemoryHostTest, DeviceCopyIsFreedOnItsOwnDevice) {
  kessra_host::set_device_count(2);
  const size_t on_one = kessra_host::live_device_allocations(1);
  {
    CUDA_CHECK(cudaSetDevice(1));
    SyncedMemory mem(kBytes);
    mem.mutable_gpu_data();
    EXPECT_EQ(kessra_host::live_device_allocations(1), on_one + 1);
    CUDA_CHECK(cudaSetDevice(0));
  }
  EXPECT_EQ(kessra_host::live_device_allocations(1), on_one);
  EXPECT_EQ(CurrentDevice(), 0);
}

TEST_F(SyncedMemoryHostTest, AdoptingFreesOwnDeviceCopyOnItsDevice) {
  kessra_host::set_device_count(2);
  const size_t on_one = kessra_host::live_device_allocations(1);
  void* foreign = nullptr;
  CUDA_CHECK(cudaMalloc(&foreign, kBytes));  // on device 0
  WriteDevice(foreign, 7);
  {
    CUDA_CHECK(cudaSetDevice(1));
    SyncedMemory mem(kBytes);
    WriteDevice(mem.mutable_gpu_data(), 1);
    ASSERT_EQ(kessra_host::live_device_allocations(1), on_one + 1);
    CUDA_CHECK(cudaSetDevice(0));
    mem.set_gpu_data(foreign);
    EXPECT_EQ(kessra_host::live_device_allocations(1), on_one);
    EXPECT_EQ(CurrentDevice(), 0);
    EXPECT_EQ(ReadHost(mem.cpu_data()), std::vector<float>(kFloats, 7));
  }
  EXPECT_EQ(ReadDevice(foreign), std::vector<float>(kFloats, 7));
  CUDA_CHECK(cudaFree(foreign));
}

// An array adopted with its own size is copied with that size: the host
// layer refuses a copy that reaches past a pinned array, as a GPU would fault.
// A device copy too small for a larger adopted size is replaced.
TEST_F(SyncedMemoryHostTest, AdoptedSizeBoundsTheCopies) {
  Kessra::set_mode(Kessra::GPU);
  const size_t devices = kessra_host::live_device_allocations(0);
  const size_t device_bytes = kessra_host::live_device_bytes(0);
  float* half = nullptr;
  CUDA_CHECK(cudaMallocHost(reinterpret_cast<void**>(&half), kBytes / 2));
  WriteHost(half, 3, kFloats / 2);
  float* twice = nullptr;
  CUDA_CHECK(cudaMallocHost(reinterpret_cast<void**>(&twice), kBytes * 2));
  WriteHost(twice, 4, kFloats * 2);
  {
    SyncedMemory mem(kBytes);
    WriteDevice(mem.mutable_gpu_data(), 1);
    ASSERT_EQ(kessra_host::live_device_allocations(0), devices + 1);

    mem.set_cpu_data(half, kBytes / 2);
    EXPECT_EQ(mem.size(), kBytes / 2);
    EXPECT_EQ(ReadDevice(mem.gpu_data(), kFloats / 2),
              std::vector<float>(kFloats / 2, 3));
    // The device copy still serves: it is larger than needed.
    EXPECT_EQ(kessra_host::live_device_allocations(0), devices + 1);
    WriteDevice(mem.mutable_gpu_data(), 5, kFloats / 2);
    EXPECT_EQ(ReadHost(mem.cpu_data(), kFloats / 2),
              std::vector<float>(kFloats / 2, 5));

    mem.set_cpu_data(twice, kBytes * 2);
    EXPECT_EQ(mem.size(), kBytes * 2);
    EXPECT_EQ(ReadDevice(mem.gpu_data(), kFloats * 2),
              std::vector<float>(kFloats * 2, 4));
    EXPECT_EQ(kessra_host::live_device_allocations(0), devices + 1);
    EXPECT_EQ(kessra_host::live_device_bytes(0), device_bytes + kBytes * 2);
  }
  EXPECT_EQ(kessra_host::live_device_allocations(0), devices);
  EXPECT_EQ(ReadHost(half, kFloats / 2), std::vector<float>(kFloats / 2, 5));
  CUDA_CHECK(cudaFreeHost(half));
  CUDA_CHECK(cudaFreeHost(twice));
}

// A foreign device array held for a smaller size is let go, not freed, when
// a larger host array is adopted: the copy gets a device buffer of its own.
TEST_F(SyncedMemoryHostTest, ALargerAdoptedSizeLetsGoOfAForeignDeviceArray) {
  Kessra::set_mode(Kessra::GPU);
  void* foreign = nullptr;
  CUDA_CHECK(cudaMalloc(&foreign, kBytes));
  WriteDevice(foreign, 7);
  std::vector<float> larger(kFloats * 2, 2);
  {
    SyncedMemory mem(kBytes);
    mem.set_gpu_data(foreign);
    mem.set_cpu_data(larger.data(), kBytes * 2);
    const void* device = mem.gpu_data();
    EXPECT_NE(device, foreign);
    EXPECT_EQ(ReadDevice(device, kFloats * 2), larger);
  }
  EXPECT_EQ(ReadDevice(foreign), std::vector<float>(kFloats, 7));
  CUDA_CHECK(cudaFree(foreign));
}

TEST_F(SyncedMemoryHostTest, DeviceAllocationFailuresStop) {
  SyncedMemory mem(kBytes);
  Kessra::set_mode(Kessra::GPU);
  EXPECT_DEATH(
      {
        kessra_host::inject_failures(kessra_host::HostCall::kCudaMallocHost, 1);
        mem.cpu_data();
      },
      "Check failed: error == cudaSuccess \\(2 vs. 0\\)  out of memory");
  EXPECT_DEATH(
      {
        kessra_host::inject_failures(kessra_host::HostCall::kCudaMalloc, 1);
        mem.gpu_data();
      },
      "Check failed: error == cudaSuccess \\(2 vs. 0\\)  out of memory");
}

}  // namespace
}  // namespace kessra

// The kernel-launch check and the launch macro, in both device builds.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "kessra/common.hpp"

namespace kessra {
namespace {

__global__ void scale_kernel(const int n, const float alpha, float* x) {
  CUDA_KERNEL_LOOP(index, n) { x[index] *= alpha; }
}

TEST(KernelLaunchTest, GridStrideKernelCoversEveryItem) {
  const int n = 3 * kCudaNumThreads + 7;
  std::vector<float> host(n);
  for (int i = 0; i < n; ++i) host[i] = static_cast<float>(i);
  float* device = nullptr;
  CUDA_CHECK(cudaMalloc(reinterpret_cast<void**>(&device), n * sizeof(float)));
  CUDA_CHECK(cudaMemcpy(device, host.data(), n * sizeof(float),
                        cudaMemcpyHostToDevice));
  KESSRA_LAUNCH(scale_kernel, kessra_get_blocks(n), kCudaNumThreads, n, 2.f,
                device);
  CUDA_POST_KERNEL_CHECK;
  CUDA_CHECK(cudaMemcpy(host.data(), device, n * sizeof(float),
                        cudaMemcpyDeviceToHost));
  CUDA_CHECK(cudaFree(device));
  for (int i = 0; i < n; ++i) ASSERT_EQ(host[i], 2.f * i) << i;
}

// A session goes on after a reported failure: the check takes the error it
// reports, so the next launch and its check work.
TEST(KernelLaunchTest, CheckReportsARefusedLaunchOnceAndTakesIt) {
  std::thread([] {
    ScopedThrowingChecks throwing;
    float* device = nullptr;
    KESSRA_LAUNCH(scale_kernel, 0, kCudaNumThreads, 0, 1.f, device);
    try {
      CUDA_POST_KERNEL_CHECK;
      ADD_FAILURE() << "the refused launch was not reported";
    } catch (const CheckError& e) {
      EXPECT_EQ(std::string(e.what()),
                "Check failed: error == cudaSuccess (9 vs. 0)  invalid "
                "configuration argument");
    }
    EXPECT_EQ(cudaPeekAtLastError(), cudaSuccess);
    EXPECT_NO_THROW(CUDA_POST_KERNEL_CHECK);
    CUDA_CHECK(cudaMalloc(reinterpret_cast<void**>(&device), sizeof(float)));
    KESSRA_LAUNCH(scale_kernel, 1, kCudaNumThreads, 1, 2.f, device);
    EXPECT_NO_THROW(CUDA_POST_KERNEL_CHECK);
    CUDA_CHECK(cudaFree(device));
  }).join();
}

// A failed runtime call leaves its error behind as the thread's last error;
// the status check that reports it takes it, so no later launch check of the
// thread reports it again.
TEST(KernelLaunchTest, FailedStatusCheckLeavesNoErrorForTheLaunchCheck) {
  std::thread([] {
    ScopedThrowingChecks throwing;
    int count = 0;
    CUDA_CHECK(cudaGetDeviceCount(&count));
    EXPECT_THROW(CUDA_CHECK(cudaSetDevice(count)), CheckError);
    EXPECT_EQ(cudaPeekAtLastError(), cudaSuccess);
    float* device = nullptr;
    CUDA_CHECK(cudaMalloc(reinterpret_cast<void**>(&device), sizeof(float)));
    KESSRA_LAUNCH(scale_kernel, 1, kCudaNumThreads, 1, 2.f, device);
    EXPECT_NO_THROW(CUDA_POST_KERNEL_CHECK);
    CUDA_CHECK(cudaFree(device));
  }).join();
}

}  // namespace
}  // namespace kessra

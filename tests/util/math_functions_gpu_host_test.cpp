// Device math on a thread whose cuBLAS handle the host device layer refused.
#include <gtest/gtest.h>

#include <thread>

#include "kessra/common.hpp"
#include "kessra/util/math_functions.hpp"
#include "kessra_host/control.hpp"

namespace kessra {
namespace {

TEST(GpuMathHostDeathTest, AThreadWithoutACublasHandleStopsAtItsFirstCall) {
  EXPECT_DEATH(
      {
        std::thread([] {
          // The injected failure has to be in place before this thread's handle is created. A new
          // thread is used because a thread that already holds a handle would not meet the
          // refusal.
          kessra_host::inject_failures(kessra_host::HostCall::kCublasCreate, 1);
          Kessra::set_mode(Kessra::GPU);
          const float values[2] = {1.f, 2.f};
          float* x = nullptr;
          CUDA_CHECK(cudaMalloc(reinterpret_cast<void**>(&x), sizeof(values)));
          CUDA_CHECK(
              cudaMemcpy(x, values, sizeof(values), cudaMemcpyHostToDevice));
          // Allocation and copy need no cuBLAS handle, so the refusal surfaces here.
          kessra_gpu_scal<float>(2, 3.f, x);
        }).join();
      },
      "Check failed: status == CUBLAS_STATUS_SUCCESS \\(1 vs\\. 0\\)  "
      "CUBLAS_STATUS_NOT_INITIALIZED");
}

}  // namespace
}  // namespace kessra

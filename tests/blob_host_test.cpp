// Blob cases that count the host device layer's allocations.
#include "kessra/blob.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "kessra/common.hpp"
#include "kessra_host/control.hpp"

namespace kessra {
namespace {

template <typename Dtype>
class BlobHostTest : public ::testing::Test {
 protected:
  void TearDown() override { Kessra::set_mode(Kessra::CPU); }
};

typedef ::testing::Types<float, double> Dtypes;
TYPED_TEST_SUITE(BlobHostTest, Dtypes);

// Reshaping to an equal or smaller count, and touching both sides again,
// allocates nothing: every forward pass takes this path.
TYPED_TEST(BlobHostTest, ReshapeWithinCapacityAllocatesNothing) {
  Kessra::set_mode(Kessra::GPU);
  Blob<TypeParam> blob(std::vector<int>{4, 3, 2});
  blob.mutable_cpu_data();
  blob.gpu_data();
  blob.mutable_gpu_diff();
  blob.cpu_diff();
  blob.gpu_shape();
  const uint64_t device_calls = kessra_host::cuda_malloc_calls();
  const uint64_t host_calls = kessra_host::cuda_malloc_host_calls();
  const std::vector<std::vector<int>> shapes{
      {24}, {2, 3, 4}, {1, 1, 1}, {3, 8}, {0, 7}, {}, {2, 2, 2}, {4, 3, 2}};
  for (const std::vector<int>& shape : shapes) {
    blob.Reshape(shape);
    if (blob.count() > 0) {
      blob.mutable_cpu_data();
      blob.gpu_data();
      blob.mutable_gpu_diff();
      blob.cpu_diff();
    }
    blob.gpu_shape();
  }
  EXPECT_EQ(kessra_host::cuda_malloc_calls(), device_calls);
  EXPECT_EQ(kessra_host::cuda_malloc_host_calls(), host_calls);
}

// A blob reshaped below its capacity adopts a caller's array of the current
// count: the copy to the device moves that count, not the capacity. The
// host layer refuses a copy past the end of a pinned array, as a GPU
// faults on it.
TYPED_TEST(BlobHostTest, AnAdoptedArrayIsCopiedWithTheCurrentCount) {
  Kessra::set_mode(Kessra::GPU);
  Blob<TypeParam> blob(std::vector<int>{5, 6});
  blob.mutable_cpu_data();
  blob.gpu_data();
  blob.Reshape(std::vector<int>{2, 6});
  TypeParam* array = nullptr;
  CUDA_CHECK(
      cudaMallocHost(reinterpret_cast<void**>(&array), 12 * sizeof(TypeParam)));
  for (int i = 0; i < 12; ++i) array[i] = static_cast<TypeParam>(i);
  blob.set_cpu_data(array);
  std::vector<TypeParam> device(12);
  CUDA_CHECK(cudaMemcpy(device.data(), blob.gpu_data(), 12 * sizeof(TypeParam),
                        cudaMemcpyDeviceToHost));
  for (int i = 0; i < 12; ++i) EXPECT_EQ(device[i], static_cast<TypeParam>(i));
  // Growing within the capacity again leaves the array alone: the blob gets
  // a buffer of its own.
  blob.Reshape(std::vector<int>{5, 6});
  EXPECT_NE(blob.cpu_data(), array);
  blob.gpu_data();
  CUDA_CHECK(cudaFreeHost(array));
}

}  // namespace
}  // namespace kessra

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

}  // namespace
}  // namespace kessra

// MemoryData cases that need the host device layer's strictness: a copy
// that reaches past the end of a pinned array fails there, as a GPU faults.
#include <gtest/gtest.h>

#include <vector>

#include "kessra/blob.hpp"
#include "kessra/common.hpp"
#include "kessra/layers/memory_data_layer.hpp"
#include "kessra_host/control.hpp"
#include "support/blob_helpers.hpp"

namespace kessra {
namespace {

// A pinned host array of `count` values, the only kind whose end the host
// layer knows.
template <typename Dtype>
class PinnedArray {
 public:
  explicit PinnedArray(size_t count) : count_(count) {
    CUDA_CHECK(cudaMallocHost(reinterpret_cast<void**>(&data_),
                              count * sizeof(Dtype)));
  }
  ~PinnedArray() { CUDA_CHECK(cudaFreeHost(data_)); }
  PinnedArray(const PinnedArray&) = delete;
  PinnedArray& operator=(const PinnedArray&) = delete;
  Dtype* get() const { return data_; }
  size_t count() const { return count_; }

 private:
  size_t count_;
  Dtype* data_ = nullptr;
};

template <typename Dtype>
std::vector<Dtype> DeviceValues(const Blob<Dtype>& blob) {
  std::vector<Dtype> values(blob.count());
  CUDA_CHECK(cudaMemcpy(values.data(), blob.gpu_data(),
                        values.size() * sizeof(Dtype), cudaMemcpyDeviceToHost));
  return values;
}

template <typename Dtype>
class MemoryDataLayerHostTest : public ::testing::Test {
 protected:
  void TearDown() override { Kessra::set_mode(Kessra::CPU); }
};

typedef ::testing::Types<float, double> Dtypes;
TYPED_TEST_SUITE(MemoryDataLayerHostTest, Dtypes);

// After set_batch_size lowers the batch, the tops keep room for the larger
// one; each pass must still read only the new batch from the caller's
// arrays, which hold no more than the items handed to Reset.
TYPED_TEST(MemoryDataLayerHostTest, ALoweredBatchReadsOnlyItsOwnItems) {
  typedef TypeParam Dtype;
  Kessra::set_mode(Kessra::GPU);
  MemoryDataLayer<Dtype> layer(LayerFromText(
      "name: 'memory' type: 'MemoryData' memory_data_param { batch_size: 5 "
      "channels: 2 height: 3 width: 1 }"));
  Blob<Dtype> data, label;
  const std::vector<Blob<Dtype>*> top = {&data, &label};
  layer.SetUp({}, top);
  std::vector<Dtype> first(5 * 6, 1), first_labels(5, 1);
  layer.Reset(first.data(), first_labels.data(), 5);
  layer.Forward({}, top);
  // The device copies now exist at the size of five items.
  DeviceValues(data);
  DeviceValues(label);

  layer.set_batch_size(2);
  PinnedArray<Dtype> values(4 * 6), labels(4);
  for (size_t i = 0; i < values.count(); ++i) {
    values.get()[i] = static_cast<Dtype>(i);
  }
  for (size_t i = 0; i < labels.count(); ++i) {
    labels.get()[i] = static_cast<Dtype>(100 + i);
  }
  layer.Reset(values.get(), labels.get(), 4);
  for (int pass = 0; pass < 3; ++pass) {
    layer.Forward({}, top);
    const int item = (pass % 2) * 2;
    std::vector<Dtype> expected_data, expected_labels;
    for (int k = 0; k < 12; ++k) {
      expected_data.push_back(static_cast<Dtype>(item * 6 + k));
    }
    expected_labels = {static_cast<Dtype>(100 + item),
                       static_cast<Dtype>(101 + item)};
    EXPECT_EQ(DeviceValues(data), expected_data) << "pass " << pass;
    EXPECT_EQ(DeviceValues(label), expected_labels) << "pass " << pass;
  }
}

}  // namespace
}  // namespace kessra

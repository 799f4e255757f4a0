/*
 * Checks the behaviour in which the cuDNN normalization classes, across and within channels,
 * differ from the plain class or have rules of their own. It covers how the within-channel class
 * holds scratch memory, which constant it adds on the GPU, that a backward pass writes the bottom
 * diff even when told not to, and which settings cuDNN refuses at set-up. The first three need GPU
 * mode, which each typed test leaves through the fixture's destructor.
 */
#include "kessra/layers/cudnn_lrn_layer.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "kessra/blob.hpp"
#include "kessra/layers/cudnn_lcn_layer.hpp"
#include "kessra/layers/lrn_layer.hpp"
#include "support/blob_helpers.hpp"

namespace kessra {
namespace {

template <typename Dtype>
class CuDNNLRNLayerTest : public ::testing::Test {
 protected:
  // Runs even when an ASSERT ends a test early, so GPU mode does not leak into the next one.
  ~CuDNNLRNLayerTest() override { Kessra::set_mode(Kessra::CPU); }
};
TYPED_TEST_SUITE(CuDNNLRNLayerTest, FloatAndDouble);

// Shows the scratch buffers the layer holds.
template <typename Dtype>
class InspectedLCN : public CuDNNLCNLayer<Dtype> {
 public:
  using CuDNNLCNLayer<Dtype>::CuDNNLCNLayer;
  // The protected members belong to a base that depends on Dtype, so they are found only through
  // this->.
  std::uint64_t bytes() const { return this->work_bytes_; }
  const void* a() const { return this->work_a_; }
  const void* b() const { return this->work_b_; }
};

const char kWithinChannel[] =
    "type: 'LRN' lrn_param { norm_region: WITHIN_CHANNEL local_size: 3 }";

// Follows the buffers through bottoms of 120, 120, 60 and 180 values. In float the size reads 0
// after set-up, 480 bytes after the first two passes, still 480 after the smaller one and 720
// after the largest.
TYPED_TEST(CuDNNLRNLayerTest, LCNBuffersGrowAndNeverShrink) {
  typedef TypeParam Dtype;
  Kessra::set_mode(Kessra::GPU);
  InspectedLCN<Dtype> layer(LayerFromText(kWithinChannel));
  Blob<Dtype> bottom(2, 3, 4, 5), top;
  FillGaussian(&bottom, 0, 1);
  std::vector<Blob<Dtype>*> bottom_vec{&bottom}, top_vec{&top};
  layer.SetUp(bottom_vec, top_vec);
  EXPECT_EQ(0u, layer.bytes());  // nothing before the first GPU pass
  layer.Forward(bottom_vec, top_vec);
  const std::uint64_t first = sizeof(Dtype) * 2 * 3 * 4 * 5;
  EXPECT_EQ(first, layer.bytes());
  // The addresses are kept as well as the size, because a buffer freed and taken again at the same
  // size would not show in the byte count.
  const void* a = layer.a();
  const void* b = layer.b();
  ASSERT_NE(nullptr, a);
  ASSERT_NE(nullptr, b);
  // The same shape again, and then a smaller one, keep both buffers.
  layer.Forward(bottom_vec, top_vec);
  // Only the bottom changes, with no second set-up, so Forward itself has to cope with the new
  // shape.
  bottom.Reshape(1, 3, 4, 5);
  layer.Forward(bottom_vec, top_vec);
  EXPECT_EQ(first, layer.bytes());
  EXPECT_EQ(a, layer.a());
  EXPECT_EQ(b, layer.b());
  // A larger one replaces them.
  bottom.Reshape(3, 3, 4, 5);
  FillGaussian(&bottom, 0, 1);
  layer.Forward(bottom_vec, top_vec);
  EXPECT_EQ(sizeof(Dtype) * 3 * 3 * 4 * 5, layer.bytes());
  // Forward has already given the top its larger shape, so count() is 180 here. No expectation
  // follows: the backward pass just has to complete with the buffers that were replaced.
  SetDiff(&top, std::vector<double>(top.count(), 1));
  layer.Backward(top_vec, {true}, bottom_vec);
}

TYPED_TEST(CuDNNLRNLayerTest, LCNHandsKToCuDNNOnly) {
  typedef TypeParam Dtype;
  // The within-channel chain adds 1 whatever k is; cuDNN adds k.
  const LayerParameter param = LayerFromText(
      "type: 'LRN' lrn_param { norm_region: WITHIN_CHANNEL local_size: 3 "
      "k: 2 }");
  Blob<Dtype> bottom(1, 2, 3, 3);
  FillGaussian(&bottom, 0, 1);
  LRNLayer<Dtype> plain(param);
  // One object for each mode, so that neither run starts from what the other left behind.
  CuDNNLCNLayer<Dtype> cpu(param), gpu(param);
  const LayerRun<Dtype> expected =
      RunLayer<Dtype>(&plain, {&bottom}, 1, Kessra::CPU);
  EXPECT_TRUE(
      RunsNear(expected, RunLayer<Dtype>(&cpu, {&bottom}, 1, Kessra::CPU), 0));
  const LayerRun<Dtype> on_gpu =
      RunLayer<Dtype>(&gpu, {&bottom}, 1, Kessra::GPU);
  // A difference is what is wanted here: where the sum over the window is small, the base of the
  // power is near 1 in the plain class and near 2 on the GPU. If the two agreed, k would not have
  // reached cuDNN.
  EXPECT_FALSE(ValuesNear(expected.top_data[0], on_gpu.top_data[0], 1e-3));
}

TYPED_TEST(CuDNNLRNLayerTest, BackwardWritesTheBottomDiffAlways) {
  typedef TypeParam Dtype;
  Kessra::set_mode(Kessra::GPU);
  for (const char* text : {"type: 'LRN'", kWithinChannel}) {
    SCOPED_TRACE(text);
    const LayerParameter param = LayerFromText(text);
    std::unique_ptr<LRNLayer<Dtype>> layer(
        param.lrn_param().norm_region() == LRNParameter::WITHIN_CHANNEL
            ? new CuDNNLCNLayer<Dtype>(param)
            : new CuDNNLRNLayer<Dtype>(param));
    Blob<Dtype> bottom(1, 3, 2, 2), top;
    FillGaussian(&bottom, 0, 1);
    std::vector<Blob<Dtype>*> bottom_vec{&bottom}, top_vec{&top};
    layer->SetUp(bottom_vec, top_vec);
    layer->Forward(bottom_vec, top_vec);
    SetDiff(&top, std::vector<double>(top.count(), 1));
    // 7 is a marker that a real gradient would hardly leave in every place.
    SetDiff(&bottom, std::vector<double>(bottom.count(), 7));
    layer->Backward(top_vec, {false}, bottom_vec);
    // Passes as soon as one value is no longer 7, so it proves that the diff was written, not that
    // it is right.
    EXPECT_NE(std::vector<Dtype>(bottom.count(), 7), Diff(bottom));
  }
}

TEST(CuDNNLRNLayerDeathTest, CuDNNRefusesSettingsOutsideItsLimits) {
  // Only an explicit CUDNN engine reaches these classes with such settings.
  Blob<float> bottom(1, 3, 2, 2), top;
  std::vector<Blob<float>*> bottom_vec{&bottom}, top_vec{&top};
  // Each text moves one setting out of range and leaves the others at their defaults, so the
  // refusal can be put down to that setting.
  const char* const texts[] = {
      "type: 'LRN' lrn_param { k: 0.000001 }",
      "type: 'LRN' lrn_param { beta: 0.001 }",
      "type: 'LRN' lrn_param { local_size: 17 }",
  };
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    CuDNNLRNLayer<float> layer(LayerFromText(text));
    EXPECT_DEATH(layer.SetUp(bottom_vec, top_vec),
                 "Check failed: status == CUDNN_STATUS_SUCCESS \\(3 vs. 0\\)  "
                 "CUDNN_STATUS_BAD_PARAM");
  }
  // The within-channel class refuses the same window of 17 as the class above, although its region
  // is another.
  CuDNNLCNLayer<float> lcn(LayerFromText(
      "type: 'LRN' lrn_param { norm_region: WITHIN_CHANNEL local_size: 17 }"));
  EXPECT_DEATH(lcn.SetUp(bottom_vec, top_vec), "CUDNN_STATUS_BAD_PARAM");
}

}  // namespace
}  // namespace kessra

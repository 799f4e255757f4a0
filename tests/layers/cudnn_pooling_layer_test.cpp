/*
 * Checks the cuDNN pooling layer against the plain one when the bottom changes size after set-up,
 * and then on its own for a backward pass that is not asked for a bottom diff and for a method it
 * does not support. The comparison sets both layers up on a small bottom and goes straight to
 * Forward and Backward on a larger one, so a window or shape kept from set-up would show.
 */
#include "kessra/layers/cudnn_pooling_layer.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kessra/blob.hpp"
#include "kessra/layers/pooling_layer.hpp"
#include "support/blob_helpers.hpp"

namespace kessra {
namespace {

template <typename Dtype>
class CuDNNPoolingLayerTest : public ::testing::Test {
 protected:
  // Takes the process back to CPU mode after each typed test, as the tests themselves only switch
  // to the GPU.
  ~CuDNNPoolingLayerTest() override { Kessra::set_mode(Kessra::CPU); }
};
TYPED_TEST_SUITE(CuDNNPoolingLayerTest, FloatAndDouble);

// Forward and backward in GPU mode of both classes, set up on one bottom and
// then run on a bottom of another size.
template <typename Dtype>
void ExpectBothClassesAgreeAfterResize(const std::string& settings) {
  SCOPED_TRACE(settings);
  const LayerParameter param =
      LayerFromText("type: 'Pooling' pooling_param { " + settings + " }");
  Kessra::set_mode(Kessra::GPU);
  PoolingLayer<Dtype> plain(param);
  CuDNNPoolingLayer<Dtype> cudnn(param);
  Blob<Dtype> small(2, 3, 3, 3), large(2, 3, 5, 6);
  FillGaussian(&small, 0, 1, 1);
  FillGaussian(&large, 0, 1, 2);
  std::vector<Blob<Dtype>> tops(2);
  std::vector<Blob<Dtype>*> small_vec{&small}, large_vec{&large};
  std::vector<Blob<Dtype>*> plain_top{&tops[0]}, cudnn_top{&tops[1]};
  // Set-up sees the small bottom only; from here on the layers must take their sizes from the
  // bottom they are given.
  plain.SetUp(small_vec, plain_top);
  cudnn.SetUp(small_vec, cudnn_top);
  plain.Forward(large_vec, plain_top);
  const std::vector<Dtype> plain_data = Data(tops[0]);
  cudnn.Forward(large_vec, cudnn_top);
  EXPECT_EQ(tops[0].shape(), tops[1].shape());
  EXPECT_TRUE(ValuesNear(plain_data, Data(tops[1]), 1e-5));
  // One set of noise goes into both tops' diffs, since the two backward passes are comparable only
  // with equal gradients from above.
  Blob<Dtype> top_diff(tops[0].shape());
  FillGaussian(&top_diff, 0, 1, 3);
  for (Blob<Dtype>& top : tops) {
    SetDiff(&top, AsDoubles(Data(top_diff)));
  }
  plain.Backward(plain_top, {true}, large_vec);
  // Both classes write to the diff of the same bottom, so the plain result is copied before the
  // second pass replaces it.
  const std::vector<Dtype> plain_diff = Diff(large);
  cudnn.Backward(cudnn_top, {true}, large_vec);
  EXPECT_TRUE(ValuesNear(plain_diff, Diff(large), 1e-5));
}

TYPED_TEST(CuDNNPoolingLayerTest, GlobalWindowFollowsTheBottomsSize) {
  // The window set at set-up covers 3 x 3; the larger bottom needs 5 x 6.
  ExpectBothClassesAgreeAfterResize<TypeParam>("global_pooling: true");
  // An average shows a stale window in its divisor too: the sum must be divided by 30 for 5 x 6,
  // not by the 9 of the set-up size.
  ExpectBothClassesAgreeAfterResize<TypeParam>(
      "pool: AVE global_pooling: true");
  // A fixed window stays as it is.
  ExpectBothClassesAgreeAfterResize<TypeParam>("kernel_size: 2 stride: 1");
}

// With false for the bottom, Backward must leave all 32 marker values of 7 as they are, where the
// normalization classes write regardless.
TYPED_TEST(CuDNNPoolingLayerTest, LeavesTheBottomDiffWhenNotAsked) {
  typedef TypeParam Dtype;
  Kessra::set_mode(Kessra::GPU);
  CuDNNPoolingLayer<Dtype> layer(
      LayerFromText("type: 'Pooling' pooling_param { kernel_size: 2 }"));
  Blob<Dtype> bottom(1, 2, 4, 4), top;
  FillGaussian(&bottom, 0, 1);
  std::vector<Blob<Dtype>*> bottom_vec{&bottom}, top_vec{&top};
  layer.SetUp(bottom_vec, top_vec);
  layer.Forward(bottom_vec, top_vec);
  SetDiff(&top, std::vector<double>(top.count(), 1));
  SetDiff(&bottom, std::vector<double>(bottom.count(), 7));
  layer.Backward(top_vec, {false}, bottom_vec);
  EXPECT_EQ(std::vector<Dtype>(bottom.count(), 7), Diff(bottom));
}

TEST(CuDNNPoolingLayerDeathTest, StochasticNeedsThePlainClass) {
  Blob<float> bottom(1, 1, 4, 4), top;
  std::vector<Blob<float>*> bottom_vec{&bottom}, top_vec{&top};
  // The constructor accepts the stochastic method; it is SetUp that stops on it.
  CuDNNPoolingLayer<float> layer(LayerFromText(
      "type: 'Pooling' pooling_param { pool: STOCHASTIC kernel_size: 2 }"));
  EXPECT_DEATH(layer.SetUp(bottom_vec, top_vec), "Unknown pooling method\\.");
}

}  // namespace
}  // namespace kessra

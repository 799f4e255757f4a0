/*
 * Compares the cuDNN softmax layer with the plain one and with values worked out by hand.
 * SoftmaxLayers hands both layer templates and one parameter to the shared CuDNNLayerTest suite.
 * The tests written out here add what that one parameter leaves open: other axes, a bottom whose
 * shape changes after SetUp, and the propagate_down flag of Backward. They run over the modes and
 * types of AllModesAndTypes, and only the last test expects different results by mode.
 */
#include "kessra/layers/cudnn_softmax_layer.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "kessra/blob.hpp"
#include "kessra/layers/softmax_layer.hpp"
#include "layers/cudnn_activation_test_cases.hpp"
#include "support/blob_helpers.hpp"

namespace kessra {
namespace {

LayerParameter SoftmaxParam(int axis) {
  LayerParameter param;
  param.mutable_softmax_param()->set_axis(axis);
  return param;
}

struct SoftmaxLayers {
  template <typename Dtype>
  using Plain = SoftmaxLayer<Dtype>;
  template <typename Dtype>
  using CuDNN = CuDNNSoftmaxLayer<Dtype>;
  static LayerParameter Param() { return SoftmaxParam(1); }
};

INSTANTIATE_TYPED_TEST_SUITE_P(Softmax, CuDNNLayerTest,
                               AllModesAndTypesOf<SoftmaxLayers>,
                               ModeAndTypeNames);

template <typename TypeParam>
class CuDNNSoftmaxLayerTest : public MultiModeTest<TypeParam> {};
TYPED_TEST_SUITE(CuDNNSoftmaxLayerTest, AllModesAndTypes, ModeAndTypeNames);

TYPED_TEST(CuDNNSoftmaxLayerTest, GivesThePlainLayersResults) {
  typedef typename TypeParam::Dtype Dtype;
  // Every axis maps onto cuDNN's (N, C, H, 1) tensor: (2, 3, 4) with axis 1
  // is N 2, C 3, H 4; with axis 2 it is N 6, C 4, H 1.
  const struct {
    std::vector<int> shape;
    // By the rule above, (5, 3) with axis 0 is N 1, C 5, H 3: an empty run of leading dims counts
    // as 1.
    int axis;
  } cases[] = {{{2, 3, 4, 5}, 1},
               {{4, 6}, -1},
               {{5, 3}, 0},
               {{2, 3, 4}, 1},
               {{2, 3, 4}, 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << "axis " << c.axis << " of " << c.shape.size() << " axes");
    Blob<Dtype> bottom(c.shape);
    FillGaussian(&bottom, 0, 3);
    SoftmaxLayer<Dtype> plain(SoftmaxParam(c.axis));
    CuDNNSoftmaxLayer<Dtype> cudnn(SoftmaxParam(c.axis));
    EXPECT_TRUE(RunsNear(RunLayer<Dtype>(&plain, {&bottom}, 1, this->mode()),
                         RunLayer<Dtype>(&cudnn, {&bottom}, 1, this->mode()),
                         1e-6));
    EXPECT_STREQ("Softmax", cudnn.type());
  }
}

TYPED_TEST(CuDNNSoftmaxLayerTest, FollowsANewBottomShape) {
  typedef typename TypeParam::Dtype Dtype;
  Blob<Dtype> bottom(std::vector<int>{2, 3});
  Blob<Dtype> top;
  std::vector<Blob<Dtype>*> bottom_vec{&bottom}, top_vec{&top};
  FillGaussian(&bottom, 0, 1);
  CuDNNSoftmaxLayer<Dtype> layer(SoftmaxParam(1));
  layer.SetUp(bottom_vec, top_vec);
  layer.Forward(bottom_vec, top_vec);
  // SetUp is not called again, so Forward itself has to take the top from two axes to three.
  bottom.Reshape(std::vector<int>{1, 2, 2});
  // Axis 1 pairs element 0 with 2 and 1 with 3, so each pair is (0, 1): 1 / (1 + e) = 0.2689414
  // and e / (1 + e) = 0.7310586.
  SetData(&bottom, {0, 0, 1, 1});
  layer.Forward(bottom_vec, top_vec);
  EXPECT_EQ((std::vector<int>{1, 2, 2}), top.shape());
  EXPECT_TRUE(ValuesNear(
      std::vector<double>{0.2689414, 0.2689414, 0.7310586, 0.7310586},
      Data(top), 1e-6));
}

TYPED_TEST(CuDNNSoftmaxLayerTest, PropagateDownMattersOnlyOnTheGPU) {
  typedef typename TypeParam::Dtype Dtype;
  // The cuDNN pass leaves the bottom diff alone without propagate_down; the
  // inherited CPU pass writes it whatever the flag says.
  Blob<Dtype> bottom(std::vector<int>{1, 3});
  Blob<Dtype> top;
  std::vector<Blob<Dtype>*> bottom_vec{&bottom}, top_vec{&top};
  SetData(&bottom, {1, 2, 3});
  SetDiff(&bottom, {7, 7, 7});
  CuDNNSoftmaxLayer<Dtype> layer(SoftmaxParam(1));
  layer.SetUp(bottom_vec, top_vec);
  layer.Forward(bottom_vec, top_vec);
  // The softmax of (1, 2, 3) is p = (0.0900306, 0.2447285, 0.6652410). With only the first top
  // diff set, the bottom diff is p0 (1 - p0) = 0.0819251, then -p0 p1 = -0.0220330 and -p0 p2 =
  // -0.0598920.
  SetDiff(&top, {1, 0, 0});
  layer.Backward(top_vec, {false}, bottom_vec);
  const std::vector<double> expected =
      this->mode() == Kessra::GPU
          ? std::vector<double>{7, 7, 7}
          : std::vector<double>{0.0819251, -0.0220330, -0.0598920};
  EXPECT_TRUE(ValuesNear(expected, Diff(bottom), 1e-6));
}

}  // namespace
}  // namespace kessra

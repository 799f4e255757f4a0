// The cases every element-wise (neuron) layer shares, stated once and run for
// each layer from its own test. A test describes its layer by a struct
//
//   struct SigmoidLayers {
//     template <typename Dtype> using Layer = SigmoidLayer<Dtype>;
//     static constexpr const char* kType = "Sigmoid";
//     // The parameter the shared cases run the layer with.
//     static LayerParameter Param() { return LayerParameter(); }
//     // Hand-computed inputs, their outputs, and the factor the backward
//     // pass applies to the top diff.
//     static HandCase Hand();
//   };
//
// and instantiates the suite:
//
//   INSTANTIATE_TYPED_TEST_SUITE_P(Sigmoid, NeuronLayerTest,
//                                  AllModesAndTypesOf<SigmoidLayers>,
//                                  ModeAndTypeNames);
#ifndef KESSRA_TESTS_LAYERS_NEURON_LAYER_TEST_CASES_HPP_
#define KESSRA_TESTS_LAYERS_NEURON_LAYER_TEST_CASES_HPP_

#include <gtest/gtest.h>

#include <vector>

#include "kessra/blob.hpp"
#include "kessra/proto/kessra.pb.h"
#include "support/blob_helpers.hpp"

namespace kessra {

// Inputs of a neuron layer with their hand-computed outputs and the factor
// the backward pass applies to the top diff.
struct HandCase {
  std::vector<double> x, y, factor;
};

template <typename TypeParam>
class NeuronLayerTest : public MultiModeTest<TypeParam> {
 protected:
  typedef typename TypeParam::Dtype Dtype;
  typedef typename TypeParam::Layers::template Layer<Dtype> LayerType;
};
TYPED_TEST_SUITE_P(NeuronLayerTest);

TYPED_TEST_P(NeuronLayerTest, ComputesHandComputedValuesAndGradients) {
  typedef typename TestFixture::Dtype Dtype;
  const HandCase hand = TypeParam::Layers::Hand();
  Blob<Dtype> bottom(std::vector<int>{static_cast<int>(hand.x.size())});
  Blob<Dtype> top;
  std::vector<Blob<Dtype>*> bottom_vec{&bottom}, top_vec{&top};
  SetData(&bottom, hand.x);
  typename TestFixture::LayerType layer(TypeParam::Layers::Param());
  layer.SetUp(bottom_vec, top_vec);
  EXPECT_STREQ(TypeParam::Layers::kType, layer.type());
  layer.Forward(bottom_vec, top_vec);
  EXPECT_TRUE(ValuesNear(hand.y, Data(top), 1e-6));
  SetDiff(&top, std::vector<double>(hand.x.size(), 2));
  layer.Backward(top_vec, {true}, bottom_vec);
  std::vector<double> expected_diff;
  for (double f : hand.factor) expected_diff.push_back(2 * f);
  EXPECT_TRUE(ValuesNear(expected_diff, Diff(bottom), 1e-6));
}

TYPED_TEST_P(NeuronLayerTest, InPlaceGivesTheOutOfPlaceResults) {
  typedef typename TestFixture::Dtype Dtype;
  const LayerParameter param = TypeParam::Layers::Param();
  Blob<Dtype> bottom(std::vector<int>{4, 5});
  Blob<Dtype> top;
  std::vector<Blob<Dtype>*> bottom_vec{&bottom}, top_vec{&top};
  FillGaussian(&bottom, 0, 2);
  Blob<Dtype> top_diff(bottom.shape());
  FillGaussian(&top_diff, 0, 1, kTestSeed + 1);
  typename TestFixture::LayerType out_of_place_layer(param);
  out_of_place_layer.SetUp(bottom_vec, top_vec);
  out_of_place_layer.Forward(bottom_vec, top_vec);
  SetDiff(&top, AsDoubles(Data(top_diff)));
  out_of_place_layer.Backward(top_vec, {true}, bottom_vec);

  Blob<Dtype> blob(bottom.shape());
  std::vector<Blob<Dtype>*> in_place{&blob};
  SetData(&blob, AsDoubles(Data(bottom)));
  typename TestFixture::LayerType in_place_layer(param);
  in_place_layer.SetUp(in_place, in_place);
  in_place_layer.Forward(in_place, in_place);
  EXPECT_TRUE(ValuesNear(Data(top), Data(blob), 0));
  SetDiff(&blob, AsDoubles(Data(top_diff)));
  in_place_layer.Backward(in_place, {true}, in_place);
  EXPECT_TRUE(ValuesNear(Diff(bottom), Diff(blob), 0));
}

TYPED_TEST_P(NeuronLayerTest, LeavesBottomDiffAloneWithoutPropagateDown) {
  typedef typename TestFixture::Dtype Dtype;
  Blob<Dtype> bottom(std::vector<int>{2, 2});
  Blob<Dtype> top;
  std::vector<Blob<Dtype>*> bottom_vec{&bottom}, top_vec{&top};
  SetData(&bottom, {-1, 0, 1, 2});
  SetDiff(&bottom, {7, 7, 7, 7});
  typename TestFixture::LayerType layer(TypeParam::Layers::Param());
  layer.SetUp(bottom_vec, top_vec);
  layer.Forward(bottom_vec, top_vec);
  SetDiff(&top, {1, 1, 1, 1});
  layer.Backward(top_vec, {false}, bottom_vec);
  EXPECT_TRUE(ValuesNear(std::vector<double>(4, 7), Diff(bottom), 0));
}

REGISTER_TYPED_TEST_SUITE_P(NeuronLayerTest,
                            ComputesHandComputedValuesAndGradients,
                            InPlaceGivesTheOutOfPlaceResults,
                            LeavesBottomDiffAloneWithoutPropagateDown);

}  // namespace kessra

#endif  // KESSRA_TESTS_LAYERS_NEURON_LAYER_TEST_CASES_HPP_

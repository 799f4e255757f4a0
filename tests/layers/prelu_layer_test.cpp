/*
 * Runs PReLU layers on small blobs and checks that a negative input is multiplied by a learned
 * slope while a positive one passes unchanged. The typed tests follow one order: SetUp creates the
 * slope blob, the test may overwrite it, Forward fills the top, the test writes a top diff, and
 * Backward produces the bottom diff and the slope diff. Backward overwrites the bottom diff but
 * adds to the slope diff, so tests that store their own slopes clear that diff first. The plain
 * tests at the end use float layers to check slopes supplied in the layer description and the
 * shapes that must abort.
 */
#include "kessra/layers/prelu_layer.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "kessra/blob.hpp"
#include "support/blob_helpers.hpp"
#include "support/gradient_check.hpp"

namespace kessra {
namespace {

LayerParameter PReLUParam(bool channel_shared) {
  LayerParameter param;
  param.mutable_prelu_param()->set_channel_shared(channel_shared);
  return param;
}

template <typename TypeParam>
class PReLULayerTest : public MultiModeTest<TypeParam> {};
TYPED_TEST_SUITE(PReLULayerTest, AllModesAndTypes, ModeAndTypeNames);

// The slope blob has one axis of 3 entries here because axis 1 of the (1, 3) bottom is the channel
// axis.
TYPED_TEST(PReLULayerTest, StartsWithAQuarterSlopePerChannel) {
  typedef typename TypeParam::Dtype Dtype;
  Blob<Dtype> bottom(std::vector<int>{1, 3});
  Blob<Dtype> top;
  std::vector<Blob<Dtype>*> bottom_vec{&bottom}, top_vec{&top};
  SetData(&bottom, {-2, 0, 2});
  // The extra parentheses matter: without them the line would declare a function named layer
  // instead of constructing one from default parameters.
  PReLULayer<Dtype> layer((LayerParameter()));
  layer.SetUp(bottom_vec, top_vec);
  ASSERT_EQ(1u, layer.blobs().size());
  EXPECT_EQ(std::vector<int>{3}, layer.blobs()[0]->shape());
  EXPECT_TRUE(
      ValuesNear(std::vector<double>(3, 0.25), Data(*layer.blobs()[0]), 0));
  layer.Forward(bottom_vec, top_vec);
  EXPECT_TRUE(ValuesNear(std::vector<double>{-0.5, 0, 2}, Data(top), 0));
  // With a top diff of 4, inputs -2 and 0 give a bottom diff of 4 * 0.25 = 1, and input 2 gives 4.
  // The slope diff of channel 0 receives 4 * -2 = -8 on top of the 1 planted below, hence 1 - 8.
  SetDiff(&top, {4, 4, 4});
  layer.blobs()[0]->mutable_cpu_diff()[0] = 1;  // added to, never cleared
  layer.Backward(top_vec, {true}, bottom_vec);
  // An input of exactly 0 takes the slope and adds nothing to its gradient.
  EXPECT_TRUE(ValuesNear(std::vector<double>{1, 1, 4}, Diff(bottom), 0));
  EXPECT_TRUE(ValuesNear(std::vector<double>{1 - 8, 0, 0},
                         Diff(*layer.blobs()[0]), 1e-6));
}

TYPED_TEST(PReLULayerTest, IndexesSlopesByChannelOrSharesOne) {
  typedef typename TypeParam::Dtype Dtype;
  // Shape (2, 2, 1, 2): channel c holds elements 2c, 2c + 1 of each item.
  const std::vector<double> x{-1, -2, -3, 4, -5, 6, -7, -8};
  const struct {
    bool shared;
    // `slope_diff` is for a top diff of all ones, so each entry is the plain sum of the negative
    // inputs that use that slope. Per channel, channel 0 sees -1, -2, -5 and 6, and skips the 6.
    std::vector<double> slopes, y, slope_diff;
  } cases[] = {
      {false,
       {0.5, -1},
       {-0.5, -1, 3, 4, -2.5, 6, 7, 8},
       {-1 - 2 - 5, -3 - 7 - 8}},
      {true, {2}, {-2, -4, -6, 4, -10, 6, -14, -16}, {-1 - 2 - 3 - 5 - 7 - 8}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shared ? "shared" : "per channel");
    Blob<Dtype> bottom(std::vector<int>{2, 2, 1, 2});
    Blob<Dtype> top;
    std::vector<Blob<Dtype>*> bottom_vec{&bottom}, top_vec{&top};
    SetData(&bottom, x);
    PReLULayer<Dtype> layer(PReLUParam(c.shared));
    layer.SetUp(bottom_vec, top_vec);
    // A shared slope is a blob without axes, which still holds one element, so the single value in
    // `slopes` fits it.
    EXPECT_EQ(c.shared ? 0 : 1, layer.blobs()[0]->num_axes());
    SetData(layer.blobs()[0].get(), c.slopes);
    // Backward adds to this diff, so it has to start from zero for the sums to match.
    SetDiff(layer.blobs()[0].get(), std::vector<double>(c.slopes.size(), 0));
    layer.Forward(bottom_vec, top_vec);
    EXPECT_TRUE(ValuesNear(c.y, Data(top), 1e-6));
    SetDiff(&top, std::vector<double>(8, 1));
    layer.Backward(top_vec, {true}, bottom_vec);
    EXPECT_TRUE(ValuesNear(c.slope_diff, Diff(*layer.blobs()[0]), 1e-6));
  }
}

// The slope and bottom gradients of an in-place layer are those of the same
// layer out of place: the forward pass keeps the input it overwrites.
TYPED_TEST(PReLULayerTest, InPlaceGivesTheOutOfPlaceGradients) {
  typedef typename TypeParam::Dtype Dtype;
  for (bool shared : {false, true}) {
    SCOPED_TRACE(shared ? "shared" : "per channel");
    Blob<Dtype> bottom(std::vector<int>{2, 3, 2, 2});
    Blob<Dtype> top;
    std::vector<Blob<Dtype>*> bottom_vec{&bottom}, top_vec{&top};
    FillGaussian(&bottom, 0, 1);
    // The data of this blob serves as the top gradient. Keeping it apart lets both layers receive
    // the same values, whatever Backward does to the diffs.
    Blob<Dtype> top_diff(bottom.shape());
    FillGaussian(&top_diff, 0, 1, kTestSeed + 1);
    PReLULayer<Dtype> out_of_place(PReLUParam(shared));
    out_of_place.SetUp(bottom_vec, top_vec);
    out_of_place.Forward(bottom_vec, top_vec);
    SetDiff(&top, AsDoubles(Data(top_diff)));
    out_of_place.Backward(top_vec, {true}, bottom_vec);

    Blob<Dtype> blob(bottom.shape());
    std::vector<Blob<Dtype>*> vec{&blob};
    // The in-place layer gets its own copy of the input, so `bottom` and its diff remain available
    // for the comparison.
    SetData(&blob, AsDoubles(Data(bottom)));
    PReLULayer<Dtype> in_place(PReLUParam(shared));
    in_place.SetUp(vec, vec);
    in_place.Forward(vec, vec);
    EXPECT_TRUE(ValuesNear(Data(top), Data(blob), 0));
    // The diff is written after Forward and read by Backward as the top gradient. The same storage
    // then takes the bottom gradient, so a slope gradient computed from an already overwritten
    // diff would show up below.
    SetDiff(&blob, AsDoubles(Data(top_diff)));
    in_place.Backward(vec, {true}, vec);
    EXPECT_TRUE(ValuesNear(Diff(bottom), Diff(blob), 1e-6));
    EXPECT_TRUE(ValuesNear(Diff(*out_of_place.blobs()[0]),
                           Diff(*in_place.blobs()[0]), 1e-6));
  }
}

// With a top diff of 1, each pass adds the inputs -2 and -4 to the slope diff, so two passes give
// -4 and -8.
TYPED_TEST(PReLULayerTest, AddsSlopeGradientsOnlyWhenAskedAndAcrossPasses) {
  typedef typename TypeParam::Dtype Dtype;
  Blob<Dtype> bottom(std::vector<int>{1, 2});
  Blob<Dtype> top;
  std::vector<Blob<Dtype>*> bottom_vec{&bottom}, top_vec{&top};
  SetData(&bottom, {-2, -4});
  PReLULayer<Dtype> layer((LayerParameter()));
  layer.SetUp(bottom_vec, top_vec);
  layer.Forward(bottom_vec, top_vec);
  SetDiff(&top, {1, 1});
  layer.Backward(top_vec, {true}, bottom_vec);
  layer.Backward(top_vec, {true}, bottom_vec);
  EXPECT_TRUE(
      ValuesNear(std::vector<double>{-4, -8}, Diff(*layer.blobs()[0]), 1e-6));
  layer.set_param_propagate_down(0, false);
  // The 7s show that Backward still writes the bottom diff when slope gradients are switched off,
  // and that it replaces the old values: 1 * 0.25, not 7.25.
  SetDiff(&bottom, {7, 7});
  layer.Backward(top_vec, {true}, bottom_vec);
  EXPECT_TRUE(
      ValuesNear(std::vector<double>{-4, -8}, Diff(*layer.blobs()[0]), 1e-6));
  EXPECT_TRUE(ValuesNear(std::vector<double>{0.25, 0.25}, Diff(bottom), 0));
}

// A bottom with more elements per item than the one at set-up: the GPU
// reduction's buffers grow with it, and the slope gradient is that of a
// layer set up on the larger bottom.
TYPED_TEST(PReLULayerTest, SlopeGradientFollowsALargerLaterBottom) {
  typedef typename TypeParam::Dtype Dtype;
  for (bool shared : {false, true}) {
    SCOPED_TRACE(shared ? "shared" : "per channel");
    Blob<Dtype> small(std::vector<int>{2, 3});
    Blob<Dtype> large(std::vector<int>{2, 3, 4, 5});
    FillGaussian(&small, 0, 1);
    FillGaussian(&large, 0, 1, kTestSeed + 2);
    Blob<Dtype> top;
    std::vector<Blob<Dtype>*> small_vec{&small}, large_vec{&large},
        top_vec{&top};
    PReLULayer<Dtype> grown(PReLUParam(shared));
    // Set-up sees 1 element per channel, while the later (2, 3, 4, 5) bottom has 20. The channel
    // count stays at 3, so the slopes still fit.
    grown.SetUp(small_vec, top_vec);
    PReLULayer<Dtype> fresh(PReLUParam(shared));
    fresh.SetUp(large_vec, top_vec);
    for (PReLULayer<Dtype>* layer : {&grown, &fresh}) {
      layer->Forward(large_vec, top_vec);
      Blob<Dtype> top_diff(top.shape());
      // The fixed seed hands both layers the same top gradient. It is written again for each layer
      // because they share `top`.
      FillGaussian(&top_diff, 0, 1, kTestSeed + 3);
      SetDiff(&top, AsDoubles(Data(top_diff)));
      SetDiff(layer->blobs()[0].get(),
              std::vector<double>(layer->blobs()[0]->count(), 0));
      layer->Backward(top_vec, {true}, large_vec);
    }
    EXPECT_TRUE(
        ValuesNear(Diff(*fresh.blobs()[0]), Diff(*grown.blobs()[0]), 1e-6));
  }
}

// Sets a layer up on a bottom of `shape`, with `slopes` stored in its
// description when given, then runs it on a bottom of `later_shape`.
void SetUpAndRun(const std::vector<int>& shape, bool shared, int slopes,
                 const std::vector<int>& later_shape) {
  LayerParameter param = PReLUParam(shared);
  // With `slopes` at 0 no blob is stored and the layer creates its own. Otherwise the stored blob
  // has one axis, which suits a per-channel layer only if its length equals the channel count.
  if (slopes > 0) {
    BlobProto* proto = param.add_blobs();
    proto->mutable_shape()->add_dim(slopes);
    for (int i = 0; i < slopes; ++i) proto->add_data(0.5f);
  }
  Blob<float> bottom(shape), top;
  std::vector<Blob<float>*> bottom_vec{&bottom}, top_vec{&top};
  PReLULayer<float> layer(param);
  layer.SetUp(bottom_vec, top_vec);
  // Reshaping after SetUp makes Forward meet a shape that set-up did not check. Passing the same
  // shape twice leaves set-up as the only place with something to refuse.
  bottom.Reshape(later_shape);
  layer.Forward(bottom_vec, top_vec);
}

TEST(PReLULayerDeathTest, RefusesBottomsAndSlopesThatDoNotFit) {
  EXPECT_DEATH(SetUpAndRun({3}, false, 0, {3}),
               "Check failed: bottom\\[0\\]->num_axes\\(\\) >= 2 .*Number of "
               "axes of bottom blob must be >=2.");
  EXPECT_DEATH(SetUpAndRun({2, 3, 1, 1, 1}, false, 0, {2, 3, 1, 1, 1}),
               "Cannot use legacy accessors on Blobs with > 4 axes.");
  EXPECT_DEATH(SetUpAndRun({2, 3}, true, 3, {2, 3}),
               "Negative slope size is inconsistent with prototxt config");
  EXPECT_DEATH(SetUpAndRun({2, 3}, false, 1, {2, 3}),
               "Negative slope size is inconsistent with prototxt config");
  // A later bottom of more channels would index past the slopes.
  EXPECT_DEATH(SetUpAndRun({2, 3}, false, 0, {2, 4}),
               "Negative slope size is inconsistent with prototxt config");
  // The later shape {6} holds as many elements as {2, 3}, so an element count alone would not
  // reveal the lost channel axis.
  EXPECT_DEATH(SetUpAndRun({2, 3}, false, 0, {6}),
               "Number of axes of bottom blob must be >=2.");
}

// Stored slopes must survive SetUp instead of being replaced by the 0.25 start value. Both inputs
// are -1, so the outputs 1 and -3 also show that the two slopes keep their order.
TEST(PReLULayerTest, KeepsSlopesGivenInTheDescription) {
  LayerParameter param;
  BlobProto* proto = param.add_blobs();
  proto->mutable_shape()->add_dim(2);
  proto->add_data(-1);
  proto->add_data(3);
  Blob<float> bottom(std::vector<int>{1, 2}), top;
  std::vector<Blob<float>*> bottom_vec{&bottom}, top_vec{&top};
  SetData(&bottom, {-1, -1});
  PReLULayer<float> layer(param);
  layer.SetUp(bottom_vec, top_vec);
  layer.Forward(bottom_vec, top_vec);
  EXPECT_TRUE(ValuesNear(std::vector<double>{1, -3}, Data(top), 0));
}

}  // namespace
}  // namespace kessra

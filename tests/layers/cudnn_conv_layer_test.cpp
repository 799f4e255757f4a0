/*
 * Compares the cuDNN convolution layer with the plain one in GPU mode, checks its gradients
 * numerically, and holds it to two further rules: a backward pass adds to the parameter diffs but
 * overwrites the bottom diff, and set-up stops on input without exactly two spatial axes. Each
 * test builds its layer from a short settings string through one helper, fills the bottoms with
 * seeded Gaussian noise and then drives set-up, forward and backward in that order.
 */
#include "kessra/layers/cudnn_conv_layer.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "kessra/blob.hpp"
#include "kessra/layers/conv_layer.hpp"
#include "support/blob_helpers.hpp"
#include "support/gradient_check.hpp"

namespace kessra {
namespace {

template <typename Dtype>
class CuDNNConvolutionLayerTest : public ::testing::Test {};
TYPED_TEST_SUITE(CuDNNConvolutionLayerTest, FloatAndDouble);

// Joins the caller's settings and the two random fillers into one parameter. The bias filler is
// there even when the settings turn the bias term off.
LayerParameter ConvParam(const std::string& settings) {
  return LayerFromText("type: 'Convolution' convolution_param { " + settings +
                       " weight_filler { type: 'gaussian' std: 1 } "
                       "bias_filler { type: 'uniform' min: -1 max: 1 } }");
}

// Set-up, forward and backward in GPU mode of both classes on the same
// bottoms; the last shapes are large enough that the fastest algorithm's
// workspace for all items exceeds the limit, so that the layer takes one
// that unfolds an item at a time.
TYPED_TEST(CuDNNConvolutionLayerTest, EqualsThePlainLayerInGPUMode) {
  typedef TypeParam Dtype;
  // The shapes reach uneven arithmetic on purpose-sized inputs: in the fourth case a 2 x 2 kernel
  // with stride 3 on 8 x 7 gives 3 x 2 outputs, as the width fits windows at columns 0 and 3 only,
  // and columns 2, 5 and 6 are never read. In the fifth, a 1 x 1 kernel with pad 1 turns 2 x 2
  // into 4 x 4, whose border sees nothing but padding.
  const struct {
    std::string settings;
    std::vector<int> shape;
    int num_bottoms;
  } cases[] = {
      {"num_output: 4 kernel_size: 3", {2, 3, 5, 6}, 1},
      {"num_output: 6 kernel_size: 3 group: 3 pad: 1", {2, 6, 5, 4}, 1},
      {"num_output: 4 kernel_h: 3 kernel_w: 2 stride_h: 2 stride_w: 1 "
       "pad_h: 2 pad_w: 0",
       {3, 2, 7, 5},
       1},
      {"num_output: 4 kernel_size: 2 stride: 3 group: 2 bias_term: false",
       {2, 4, 8, 7},
       2},
      {"num_output: 2 kernel_size: 1 pad: 1", {1, 3, 2, 2}, 2},
      {"num_output: 8 kernel_size: 3 pad: 1", {9, 8, 64, 64}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.settings);
    std::vector<std::unique_ptr<Blob<Dtype>>> blobs;
    // Raw pointers into blobs, which owns the bottoms and must outlive both runs.
    std::vector<Blob<Dtype>*> bottom;
    for (int i = 0; i < c.num_bottoms; ++i) {
      blobs.emplace_back(new Blob<Dtype>(c.shape));
      // Another seed for each bottom, so that a layer that mixes up its bottoms cannot pass.
      FillGaussian(blobs.back().get(), 0, 1, kTestSeed + i);
      bottom.push_back(blobs.back().get());
    }
    const LayerParameter param = ConvParam(c.settings);
    // Both layers fill their own weights at random, so the comparison holds only when both runs
    // draw the same ones.
    ConvolutionLayer<Dtype> plain(param);
    CuDNNConvolutionLayer<Dtype> cudnn(param);
    const auto expected =
        RunLayer<Dtype>(&plain, bottom, c.num_bottoms, Kessra::GPU);
    const auto actual =
        RunLayer<Dtype>(&cudnn, bottom, c.num_bottoms, Kessra::GPU);
    EXPECT_TRUE(RunsNear(expected, actual, 1e-4));
  }
}

TYPED_TEST(CuDNNConvolutionLayerTest, GradientInGPUMode) {
  typedef TypeParam Dtype;
  // The mode is shared by the whole process; it is kept here and put back at the end so that later
  // tests are not left on the GPU.
  const Kessra::Brew previous = Kessra::mode();
  Kessra::set_mode(Kessra::GPU);
  // The first settings join stride, padding and groups: 5 x 4 becomes 3 x 2, and the 4 channels
  // divide evenly into 2 groups. The second has an uneven kernel, padding on the width alone and
  // no bias.
  for (const std::string settings :
       {"num_output: 4 kernel_size: 3 stride: 2 pad: 1 group: 2",
        "num_output: 3 kernel_h: 2 kernel_w: 3 pad_w: 1 bias_term: false"}) {
    SCOPED_TRACE(settings);
    Blob<Dtype> first(std::vector<int>{2, 4, 5, 4}),
        second(std::vector<int>{2, 4, 5, 4});
    FillGaussian(&first, 0, 1, kTestSeed);
    FillGaussian(&second, 0, 1, kTestSeed + 1);
    Blob<Dtype> top_first, top_second;
    std::vector<Blob<Dtype>*> bottom = {&first, &second};
    std::vector<Blob<Dtype>*> top = {&top_first, &top_second};
    CuDNNConvolutionLayer<Dtype> layer(ConvParam(settings));
    layer.SetUp(bottom, top);
    GradientChecker<Dtype> checker(1e-2, 1e-3);
    checker.CheckGradientExhaustive(&layer, bottom, top);
  }
  Kessra::set_mode(previous);
}

TYPED_TEST(CuDNNConvolutionLayerTest, BackwardAddsToTheParameterDiffs) {
  typedef TypeParam Dtype;
  const Kessra::Brew previous = Kessra::mode();
  Kessra::set_mode(Kessra::GPU);
  Blob<Dtype> bottom_blob(std::vector<int>{2, 2, 4, 4}), top_blob;
  FillGaussian(&bottom_blob, 0, 1, kTestSeed);
  std::vector<Blob<Dtype>*> bottom = {&bottom_blob}, top = {&top_blob};
  CuDNNConvolutionLayer<Dtype> layer(
      ConvParam("num_output: 2 kernel_size: 3 group: 2"));
  layer.SetUp(bottom, top);
  layer.Forward(bottom, top);
  // Noise overwrites the top's data and is then copied to its diff, to serve as the gradient that
  // comes from above.
  FillGaussian(&top_blob, 0, 1, kTestSeed + 1);
  std::copy(top_blob.cpu_data(), top_blob.cpu_data() + top_blob.count(),
            top_blob.mutable_cpu_diff());
  // Backward adds to these diffs, so they must start at zero for the first pass to leave exactly
  // one gradient in them.
  for (const auto& blob : layer.blobs()) {
    std::fill(blob->mutable_cpu_diff(),
              blob->mutable_cpu_diff() + blob->count(), Dtype(0));
  }
  layer.Backward(top, {true}, bottom);
  // Copies of the diffs after one pass, which the second pass cannot change.
  std::vector<std::vector<Dtype>> once;
  for (const auto& blob : layer.blobs()) once.push_back(Diff(*blob));
  const std::vector<Dtype> bottom_once = Diff(bottom_blob);
  layer.Backward(top, {true}, bottom);
  // The same pass run twice must double each parameter diff: a value of 1.5 after the first has to
  // be 3 after the second.
  for (std::size_t b = 0; b < layer.blobs().size(); ++b) {
    std::vector<Dtype> twice = once[b];
    for (Dtype& value : twice) value *= 2;
    EXPECT_TRUE(ValuesNear(twice, Diff(*layer.blobs()[b]), 1e-5));
  }
  // The bottom diff, in contrast, must be the same after both passes; had it been added to, it
  // would have doubled as well.
  EXPECT_TRUE(ValuesNear(bottom_once, Diff(bottom_blob), 1e-6));
  Kessra::set_mode(previous);
}

TEST(CuDNNConvolutionLayerDeathTest, RefusesOtherThanTwoSpatialAxes) {
  // Three spatial axes in the first shape and one in the second, so that the check is seen to
  // refuse both more and fewer than two.
  for (const std::vector<int>& shape :
       {std::vector<int>{2, 2, 3, 3, 3}, std::vector<int>{2, 2, 5}}) {
    Blob<float> bottom_blob(shape), top_blob;
    std::vector<Blob<float>*> bottom = {&bottom_blob}, top = {&top_blob};
    CuDNNConvolutionLayer<float> layer(
        ConvParam("num_output: 2 kernel_size: 2"));
    EXPECT_DEATH(layer.SetUp(bottom, top),
                 "2 == this->num_spatial_axes_.*CuDNNConvolution input must "
                 "have 2 spatial axes \\(e\\.g\\., height and width\\)\\. Use "
                 "'engine: KESSRA' for general ND convolution\\.");
  }
}

}  // namespace
}  // namespace kessra

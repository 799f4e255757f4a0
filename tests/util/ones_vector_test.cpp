#include "kessra/util/ones_vector.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "kessra/layer_factory.hpp"
#include "kessra/syncedmem.hpp"
#include "support/blob_helpers.hpp"

namespace kessra {
namespace {

template <typename Dtype>
class OnesVectorTest : public ::testing::Test {};
TYPED_TEST_SUITE(OnesVectorTest, FloatAndDouble);

// The same shape leaves the vector as it is, its device copy included; any
// other one, shorter or longer than it ever was, of the same count, empty,
// or of no axes, gives all ones.
TYPED_TEST(OnesVectorTest, FillsOnlyWhenTheShapeChanges) {
  typedef TypeParam Dtype;
  Blob<Dtype> ones;
  ReshapeOnes(&ones, {5});
  EXPECT_EQ(std::vector<int>{5}, ones.shape());
  EXPECT_EQ(std::vector<Dtype>(5, 1), Data(ones));
  const Dtype* device = ones.gpu_data();
  ASSERT_EQ(SyncedMemory::HEAD_SYNCED, ones.data()->head());
  ReshapeOnes(&ones, {5});
  EXPECT_EQ(SyncedMemory::HEAD_SYNCED, ones.data()->head());
  EXPECT_EQ(device, ones.gpu_data());
  const std::vector<std::vector<int>> shapes = {
      {3}, {8}, {5}, {1, 5}, {5, 1}, {0}, {2, 0}, {2, 3}, {}, {4}};
  for (const std::vector<int>& shape : shapes) {
    SCOPED_TRACE(::testing::PrintToString(shape));
    ReshapeOnes(&ones, shape);
    EXPECT_EQ(shape, ones.shape());
    EXPECT_EQ(std::vector<Dtype>(ones.count(), 1), Data(ones));
  }
  // A blob never shaped gets its one element for the shape of no axes.
  Blob<Dtype> scalar;
  ReshapeOnes(&scalar, {});
  EXPECT_EQ(std::vector<Dtype>(1, 1), Data(scalar));
}

// ---- The layers that keep a vector of ones ---------------------------------

// One forward and backward pass of an already set-up layer on its bottoms as
// they are, with the top diffs and cleared parameter diffs of RunLayer.
template <typename Dtype>
LayerRun<Dtype> PassOf(Layer<Dtype>* layer,
                       const std::vector<Blob<Dtype>*>& bottom,
                       const std::vector<Blob<Dtype>*>& top,
                       const std::vector<bool>& propagate_down) {
  layer->Forward(bottom, top);
  LayerRun<Dtype> run;
  for (std::size_t i = 0; i < top.size(); ++i) {
    run.top_shape.push_back(top[i]->shape());
    run.top_data.push_back(Data(*top[i]));
    Blob<Dtype> diff(top[i]->shape());
    FillGaussian(&diff, 0, 1, kTestSeed + static_cast<unsigned>(i));
    if (diff.count() > 0) {
      std::copy(diff.cpu_data(), diff.cpu_data() + diff.count(),
                top[i]->mutable_cpu_diff());
    }
  }
  for (const auto& param : layer->blobs()) {
    if (param->count() == 0) continue;
    std::fill(param->mutable_cpu_diff(),
              param->mutable_cpu_diff() + param->count(), Dtype(0));
  }
  layer->Backward(top, propagate_down, bottom);
  for (std::size_t i = 0; i < bottom.size(); ++i) {
    run.bottom_diff.push_back(propagate_down[i] ? Diff(*bottom[i])
                                                : std::vector<Dtype>());
  }
  for (const auto& param : layer->blobs()) {
    run.param_diff.push_back(Diff(*param));
  }
  return run;
}

// Tops, bottom gradients and parameter gradients; the parameters themselves
// may differ where a pass updates them (BatchNorm's running statistics).
template <typename Dtype>
void ExpectSamePasses(const LayerRun<Dtype>& expected,
                      const LayerRun<Dtype>& actual) {
  ASSERT_EQ(expected.top_shape, actual.top_shape);
  for (std::size_t i = 0; i < expected.top_data.size(); ++i) {
    EXPECT_TRUE(ValuesNear(expected.top_data[i], actual.top_data[i], 0))
        << "top " << i;
  }
  for (std::size_t i = 0; i < expected.bottom_diff.size(); ++i) {
    EXPECT_TRUE(ValuesNear(expected.bottom_diff[i], actual.bottom_diff[i], 0))
        << "bottom diff " << i;
  }
  ASSERT_EQ(expected.param_diff.size(), actual.param_diff.size());
  for (std::size_t i = 0; i < expected.param_diff.size(); ++i) {
    EXPECT_TRUE(ValuesNear(expected.param_diff[i], actual.param_diff[i], 0))
        << "param diff " << i;
  }
}

template <typename TypeParam>
class OnesVectorLayerTest : public MultiModeTest<TypeParam> {};
TYPED_TEST_SUITE(OnesVectorLayerTest, AllModesAndTypes, ModeAndTypeNames);

// Every layer that keeps a vector of ones (the plain classes, not the cuDNN
// engine's), run on bottoms of one shape, then of another that changes the
// vector's length, then of the first again, gives at each step what a new
// layer gives on those bottoms: the vector follows every change of length,
// in GPU mode on the device too, and keeps its values while the length
// stays.
TYPED_TEST(OnesVectorLayerTest, ALayerReshapedAndBackGivesANewLayersPasses) {
  typedef typename TypeParam::Dtype Dtype;
  const std::string fillers =
      " weight_filler { type: 'gaussian' std: 1 }"
      " bias_filler { type: 'uniform' min: -1 max: 1 }";
  const struct {
    std::string description;
    std::vector<std::vector<int>> first, second;
    // Per bottom: 0 for Gaussian values, else the number of label classes.
    std::vector<int> labels;
    std::vector<bool> propagate_down;
    bool cpu;  // whether the type has CPU passes
  } cases[] = {
      {"type: 'Convolution' convolution_param { engine: KESSRA num_output: 3 "
       "kernel_size: 3" +
           fillers + " }",
       {{2, 2, 5, 5}},
       {{3, 2, 7, 6}},
       {0},
       {true},
       true},
      {"type: 'Deconvolution' convolution_param { num_output: 3 "
       "kernel_size: 3 stride: 2" +
           fillers + " }",
       {{2, 2, 3, 3}},
       {{2, 2, 4, 5}},
       {0},
       {true},
       true},
      {"type: 'InnerProduct' inner_product_param { num_output: 4" + fillers +
           " }",
       {{2, 6}},
       {{5, 3, 2}},
       {0},
       {true},
       true},
      {"type: 'Embed' embed_param { input_dim: 5 num_output: 3" + fillers +
           " }",
       {{4}},
       {{2, 3}},
       {5},
       {false},
       true},
      {"type: 'BatchNorm'", {{2, 3, 2, 2}}, {{4, 3, 3, 1}}, {0}, {true}, true},
      {"type: 'MVN'", {{2, 3, 2, 2}}, {{2, 3, 3, 4}}, {0}, {true}, true},
      {"type: 'MVN' mvn_param { across_channels: true }",
       {{2, 3, 2, 2}},
       {{2, 4, 2, 2}},
       {0},
       {true},
       true},
      {"type: 'PReLU'", {{2, 3, 4}}, {{2, 3, 6}}, {0}, {true}, true},
      {"type: 'PReLU' prelu_param { channel_shared: true }",
       {{2, 3, 4}},
       {{1, 3, 7}},
       {0},
       {true},
       true},
      {"type: 'Reduction' reduction_param { operation: MEAN axis: 1 }",
       {{2, 3, 4}},
       {{2, 5, 4}},
       {0},
       {true},
       true},
      {"type: 'Softmax' softmax_param { engine: KESSRA }",
       {{2, 3, 4}},
       {{2, 5, 4}},
       {0},
       {true},
       true},
      {"type: 'ContrastiveLoss'",
       {{3, 2, 1, 1}, {3, 2, 1, 1}, {3, 1, 1, 1}},
       {{4, 5, 1, 1}, {4, 5, 1, 1}, {4, 1, 1, 1}},
       {0, 0, 2},
       {true, true, false},
       true},
      {"type: 'SmoothL1Loss'",
       {{2, 3, 2, 2}, {2, 3, 2, 2}},
       {{3, 3, 2, 3}, {3, 3, 2, 3}},
       {0, 0},
       {true, true},
       false},
  };
  for (const auto& c : cases) {
    if (this->mode() == Kessra::CPU && !c.cpu) continue;
    SCOPED_TRACE(c.description);
    const LayerParameter param =
        LayerFromText("name: 'layer' " + c.description);
    auto fill = [&](const std::vector<std::vector<int>>& shapes,
                    std::vector<std::unique_ptr<Blob<Dtype>>>* blobs) {
      std::vector<Blob<Dtype>*> pointers;
      for (std::size_t i = 0; i < shapes.size(); ++i) {
        if (blobs->size() <= i) blobs->emplace_back(new Blob<Dtype>());
        Blob<Dtype>* blob = (*blobs)[i].get();
        blob->Reshape(shapes[i]);
        if (c.labels[i] > 0) {
          FillLabels(blob, c.labels[i], kTestSeed + static_cast<unsigned>(i));
        } else {
          FillGaussian(blob, 0, 1, kTestSeed + static_cast<unsigned>(i));
        }
        pointers.push_back(blob);
      }
      return pointers;
    };
    // What a new layer gives on each shape.
    std::vector<std::unique_ptr<Blob<Dtype>>> new_bottoms;
    const LayerRun<Dtype> new_first = RunLayer(
        LayerRegistry<Dtype>::CreateLayer(param).get(),
        fill(c.first, &new_bottoms), 1, this->mode(), c.propagate_down);
    const LayerRun<Dtype> new_second = RunLayer(
        LayerRegistry<Dtype>::CreateLayer(param).get(),
        fill(c.second, &new_bottoms), 1, this->mode(), c.propagate_down);
    // One layer through the three shapes.
    std::vector<std::unique_ptr<Blob<Dtype>>> bottoms;
    Blob<Dtype> top;
    const std::vector<Blob<Dtype>*> top_vec{&top};
    std::shared_ptr<Layer<Dtype>> layer =
        LayerRegistry<Dtype>::CreateLayer(param);
    Kessra::set_random_seed(kTestSeed);
    layer->SetUp(fill(c.first, &bottoms), top_vec);
    {
      SCOPED_TRACE("first shape");
      ExpectSamePasses(new_first, PassOf(layer.get(), fill(c.first, &bottoms),
                                         top_vec, c.propagate_down));
    }
    {
      SCOPED_TRACE("second shape");
      ExpectSamePasses(new_second, PassOf(layer.get(), fill(c.second, &bottoms),
                                          top_vec, c.propagate_down));
    }
    {
      SCOPED_TRACE("first shape again");
      ExpectSamePasses(new_first, PassOf(layer.get(), fill(c.first, &bottoms),
                                         top_vec, c.propagate_down));
    }
  }
}

}  // namespace
}  // namespace kessra

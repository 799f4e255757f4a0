/*
 * Checks that a silence layer takes bottoms, produces no top and passes back zero gradients where
 * they are requested. The layers are created through the registry from a text description, then
 * set up and run. One test covers the values in each mode and type, one looks at where the cleared
 * gradient lives in GPU mode, and one covers refused blob counts.
 */
#include "kessra/layers/silence_layer.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "kessra/blob.hpp"
#include "kessra/layer_factory.hpp"
#include "support/blob_helpers.hpp"

namespace kessra {
namespace {

template <typename TypeParam>
class SilenceLayerTest : public MultiModeTest<TypeParam> {};
TYPED_TEST_SUITE(SilenceLayerTest, AllModesAndTypes, ModeAndTypeNames);

// Only the bottoms that ask for a gradient get zeros; the others keep theirs.
TYPED_TEST(SilenceLayerTest, ClearsTheRequestedGradients) {
  typedef typename TypeParam::Dtype Dtype;
  Blob<Dtype> a(std::vector<int>{2, 3}), b(std::vector<int>{4}),
      c(std::vector<int>{1, 2});
  std::vector<Blob<Dtype>*> bottom{&a, &b, &c}, top;
  for (Blob<Dtype>* blob : bottom) {
    FillGaussian(blob, 0, 1);
    // A gradient of 7 everywhere tells a cleared blob from an untouched one.
    SetDiff(blob, std::vector<double>(blob->count(), 7));
  }
  const std::vector<Dtype> data = Data(a);
  shared_ptr<Layer<Dtype>> layer =
      LayerRegistry<Dtype>::CreateLayer(LayerFromText("type: 'Silence'"));
  layer->SetUp(bottom, top);
  layer->Forward(bottom, top);
  layer->Backward(top, {true, false, true}, bottom);
  EXPECT_TRUE(ValuesNear(std::vector<double>(6, 0), Diff(a), 0));
  EXPECT_TRUE(ValuesNear(std::vector<double>(4, 7), Diff(b), 0));
  EXPECT_TRUE(ValuesNear(std::vector<double>(2, 0), Diff(c), 0));
  EXPECT_EQ(data, Data(a));
}

// In GPU mode the gradient is cleared in device memory; the host copy is
// brought up to date only when it is read.
TEST(SilenceLayerGPUTest, ClearsTheGradientOnTheDevice) {
  Blob<float> a(std::vector<int>{3});
  SetDiff(&a, {1, 2, 3});
  // Brings the device copy up to date before the pass, so the head state checked below comes from
  // Backward.
  a.gpu_diff();
  std::vector<Blob<float>*> bottom{&a}, top;
  shared_ptr<Layer<float>> layer =
      LayerRegistry<float>::CreateLayer(LayerFromText("type: 'Silence'"));
  layer->SetUp(bottom, top);
  Kessra::set_mode(Kessra::GPU);
  layer->Backward(top, {true}, bottom);
  Kessra::set_mode(Kessra::CPU);
  // The head has to be checked before Diff reads the values, since that read synchronizes the host
  // copy.
  EXPECT_EQ(SyncedMemory::HEAD_AT_GPU, a.diff()->head());
  EXPECT_TRUE(ValuesNear(std::vector<double>(3, 0), Diff(a), 0));
}

TEST(SilenceLayerDeathTest, NeedsABottomAndNoTop) {
  Blob<float> a(std::vector<int>{2});
  Blob<float> t;
  std::vector<Blob<float>*> none, one{&a}, tops{&t};
  shared_ptr<Layer<float>> layer =
      LayerRegistry<float>::CreateLayer(LayerFromText("type: 'Silence'"));
  // The bottom count is tested with no tops, so only the missing bottom can be at fault.
  EXPECT_DEATH(layer->SetUp(none, none),
               "Silence Layer takes at least 1 bottom blob\\(s\\) as input.");
  EXPECT_DEATH(layer->SetUp(one, tops),
               "Silence Layer produces 0 top blob\\(s\\) as output.");
}

}  // namespace
}  // namespace kessra

#include "kessra/layers/flatten_layer.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kessra/blob.hpp"
#include "kessra/layer_factory.hpp"
#include "support/blob_helpers.hpp"

namespace kessra {
namespace {

// A bottom of the given shape and one top, with a flatten layer of the
// settings set up on them.
template <typename Dtype>
struct FlattenRig {
  FlattenRig(const std::string& settings, const std::vector<int>& shape)
      : bottom(shape) {
    FillGaussian(&bottom, 0, 1);
    layer = LayerRegistry<Dtype>::CreateLayer(
        LayerFromText("type: 'Flatten' " + settings));
    layer->SetUp(bottom_vec, top_vec);
  }

  Blob<Dtype> bottom;
  std::vector<Blob<Dtype>*> bottom_vec{&bottom};
  Blob<Dtype> top;
  std::vector<Blob<Dtype>*> top_vec{&top};
  shared_ptr<Layer<Dtype>> layer;
};

TEST(FlattenLayerTest, TopShapes) {
  const struct {
    const char* settings;
    std::vector<int> top;
  } cases[] = {
      {"", {2, 60}},
      {"flatten_param { axis: 0 }", {120}},
      {"flatten_param { axis: 1 end_axis: 2 }", {2, 12, 5}},
      {"flatten_param { axis: -2 }", {2, 3, 20}},
      {"flatten_param { axis: 2 end_axis: 2 }", {2, 3, 4, 5}},
      {"flatten_param { axis: -4 end_axis: -3 }", {6, 4, 5}},
      // An end axis just before the start merges nothing: a new axis of 1.
      {"flatten_param { axis: 2 end_axis: 1 }", {2, 3, 1, 4, 5}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.settings);
    FlattenRig<float> rig(c.settings, {2, 3, 4, 5});
    EXPECT_EQ(c.top, rig.top.shape());
  }
}

template <typename TypeParam>
class FlattenLayerSharingTest : public MultiModeTest<TypeParam> {};
TYPED_TEST_SUITE(FlattenLayerSharingTest, AllModesAndTypes, ModeAndTypeNames);

// The top takes the bottom's data at each forward pass, the bottom the top's
// diff at each backward pass, whatever propagate_down says.
TYPED_TEST(FlattenLayerSharingTest, BuffersChangeHandsInThePasses) {
  typedef typename TypeParam::Dtype Dtype;
  FlattenRig<Dtype> rig("", {2, 3, 1});
  EXPECT_NE(rig.bottom.data().get(), rig.top.data().get());
  rig.layer->Forward(rig.bottom_vec, rig.top_vec);
  EXPECT_EQ(Data(rig.bottom), Data(rig.top));
  SetData(&rig.bottom, {1, 2, 3, 4, 5, 6});
  EXPECT_TRUE(
      ValuesNear(std::vector<double>{1, 2, 3, 4, 5, 6}, Data(rig.top), 0));
  SetDiff(&rig.top, {6, 5, 4, 3, 2, 1});
  rig.layer->Backward(rig.top_vec, {false}, rig.bottom_vec);
  EXPECT_EQ(rig.top.diff().get(), rig.bottom.diff().get());
  EXPECT_TRUE(
      ValuesNear(std::vector<double>{6, 5, 4, 3, 2, 1}, Diff(rig.bottom), 0));
  // New bottom buffers are followed at the next pass.
  rig.bottom.Reshape(std::vector<int>{4, 2, 2});
  FillGaussian(&rig.bottom, 0, 1, kTestSeed + 1);
  rig.layer->Forward(rig.bottom_vec, rig.top_vec);
  EXPECT_EQ((std::vector<int>{4, 4}), rig.top.shape());
  EXPECT_EQ(Data(rig.bottom), Data(rig.top));
}

TEST(FlattenLayerDeathTest, RefusesAxesOutOfRange) {
  const struct {
    const char* settings;
    std::vector<int> bottom;
    const char* message;
  } cases[] = {
      {"",
       {3},
       "Check failed: axis_index < num_axes\\(\\) \\(1 vs. 1\\) axis 1 out of "
       "range for 1-D Blob with shape 3 \\(3\\)"},
      {"flatten_param { end_axis: -5 }",
       {2, 3, 4, 5},
       "Check failed: axis_index >= -num_axes\\(\\) \\(-5 vs. -4\\) axis -5 "
       "out of range for 4-D Blob with shape 2 3 4 5 \\(120\\)"},
      {"flatten_param { axis: 3 end_axis: 1 }",
       {2, 3, 4, 5},
       "Check failed: start_axis <= end_axis \\(3 vs. 2\\)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.settings);
    EXPECT_DEATH(FlattenRig<float>(c.settings, c.bottom), c.message);
  }
}

}  // namespace
}  // namespace kessra

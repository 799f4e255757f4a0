#include "kessra/layers/reshape_layer.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kessra/blob.hpp"
#include "kessra/layer_factory.hpp"
#include "support/blob_helpers.hpp"

namespace kessra {
namespace {

// A bottom of the given shape and one top, with a reshape layer of the
// settings set up on them.
template <typename Dtype>
struct ReshapeRig {
  ReshapeRig(const std::string& settings, const std::vector<int>& shape)
      : bottom(shape) {
    FillGaussian(&bottom, 0, 1);
    layer = LayerRegistry<Dtype>::CreateLayer(
        LayerFromText("type: 'Reshape' reshape_param { " + settings + " }"));
    layer->SetUp(bottom_vec, top_vec);
  }

  Blob<Dtype> bottom;
  std::vector<Blob<Dtype>*> bottom_vec{&bottom};
  Blob<Dtype> top;
  std::vector<Blob<Dtype>*> top_vec{&top};
  shared_ptr<Layer<Dtype>> layer;
};

TEST(ReshapeLayerTest, TopShapes) {
  const struct {
    const char* settings;
    std::vector<int> bottom;
    std::vector<int> top;
  } cases[] = {
      {"shape { dim: 0 dim: -1 }", {2, 3, 4, 5}, {2, 60}},
      {"shape { dim: -1 } axis: 1 num_axes: 2", {2, 3, 4, 5}, {2, 12, 5}},
      {"shape { dim: 1 } axis: 0 num_axes: 0", {2, 3}, {1, 2, 3}},
      {"shape { dim: 1 dim: 1 } axis: -1 num_axes: 0", {2, 3}, {2, 3, 1, 1}},
      {"shape { dim: 1 } axis: -3 num_axes: 0", {2, 3}, {1, 2, 3}},
      {"shape { dim: 1 } axis: 2 num_axes: 0", {2, 3}, {2, 3, 1}},
      {"shape { dim: 2 dim: 0 dim: -1 }", {4, 2, 3}, {2, 2, 6}},
      {"shape { dim: 6 dim: -1 }", {2, 3, 4}, {6, 4}},
      // The second 0 copies axis 1, outside the replaced run.
      {"shape { dim: 0 dim: 0 } axis: 0 num_axes: 1", {2, 1}, {2, 1, 1}},
      // No dims replacing every axis of one element: a top without axes.
      {"", {1, 1}, {}},
      // An empty bottom with a -1 whose other dims do not vanish.
      {"shape { dim: 0 dim: -1 }", {2, 0, 3}, {2, 0}},
      {"shape { dim: 0 dim: 0 }", {0, 3}, {0, 3}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.settings);
    ReshapeRig<float> rig(c.settings, c.bottom);
    EXPECT_EQ(c.top, rig.top.shape());
    EXPECT_EQ(rig.bottom.count(), rig.top.count());
  }
}

template <typename TypeParam>
class ReshapeLayerSharingTest : public MultiModeTest<TypeParam> {};
TYPED_TEST_SUITE(ReshapeLayerSharingTest, AllModesAndTypes, ModeAndTypeNames);

TYPED_TEST(ReshapeLayerSharingTest, TopUsesTheBottomsBuffersFromSetUp) {
  typedef typename TypeParam::Dtype Dtype;
  ReshapeRig<Dtype> rig("shape { dim: -1 }", {2, 3});
  const std::vector<Dtype> values = Data(rig.bottom);
  EXPECT_EQ(values, Data(rig.top));
  // Writes through either blob are seen through the other, on either side.
  rig.layer->Forward(rig.bottom_vec, rig.top_vec);
  SetDiff(&rig.top, {1, 2, 3, 4, 5, 6});
  rig.layer->Backward(rig.top_vec, {true}, rig.bottom_vec);
  EXPECT_TRUE(
      ValuesNear(std::vector<double>{1, 2, 3, 4, 5, 6}, Diff(rig.bottom), 0));
  rig.bottom.mutable_gpu_data();
  SetData(&rig.bottom, {6, 5, 4, 3, 2, 1});
  rig.top.gpu_data();
  EXPECT_TRUE(
      ValuesNear(std::vector<double>{6, 5, 4, 3, 2, 1}, Data(rig.top), 0));
  // A bottom whose shape changes is followed at the next pass, with the
  // sharing re-established on its new buffers.
  rig.bottom.Reshape(std::vector<int>{4, 5});
  FillGaussian(&rig.bottom, 0, 1, kTestSeed + 1);
  rig.layer->Forward(rig.bottom_vec, rig.top_vec);
  EXPECT_EQ(std::vector<int>{20}, rig.top.shape());
  EXPECT_EQ(rig.bottom.data().get(), rig.top.data().get());
  EXPECT_EQ(rig.bottom.diff().get(), rig.top.diff().get());
  EXPECT_EQ(Data(rig.bottom), Data(rig.top));
}

// Each failure with the text the check prints.
TEST(ReshapeLayerDeathTest, RefusesBadSettingsAndShapes) {
  const struct {
    const char* settings;
    std::vector<int> bottom;
    const char* message;
  } cases[] = {
      {"shape { dim: -1 dim: 2 dim: -1 }",
       {2, 3},
       "Check failed: inferred_axis_ == -1 \\(0 vs. -1\\) new shape contains "
       "multiple -1 dims; at most a single \\(1\\) value of -1 may be "
       "specified"},
      {"shape { dim: 1 } axis: -4",
       {2, 3},
       "Check failed: start_axis >= 0 \\(-1 vs. 0\\) axis -4 out of range"},
      {"shape { dim: 1 } axis: 3",
       {2, 3},
       "Check failed: start_axis <= bottom\\[0\\]->num_axes\\(\\) \\(3 vs. "
       "2\\) axis 3 out of range for 2-D input blob"},
      {"shape { dim: 6 } num_axes: -2",
       {2, 3},
       "Check failed: num_axes >= -1 \\(-2 vs. -1\\) num_axes must be >= 0, "
       "or -1 for all"},
      {"shape { dim: 6 } axis: 1 num_axes: 2",
       {2, 3},
       "Check failed: end_axis <= bottom\\[0\\]->num_axes\\(\\) \\(3 vs. "
       "2\\) end_axis = axis \\+ num_axes is out of range"},
      // A sum that would wrap past INT_MAX is still out of range.
      {"shape { dim: 6 } axis: 1 num_axes: 2147483647",
       {2, 3},
       "Check failed: end_axis <= bottom\\[0\\]->num_axes\\(\\) "
       "\\(2147483648 vs. 2\\) end_axis = axis \\+ num_axes is out of range"},
      {"shape { dim: 0 dim: 0 dim: 0 } axis: 0 num_axes: 1",
       {2, 3},
       "Check failed: bottom\\[0\\]->num_axes\\(\\) > start_axis \\+ "
       "copy_axis_index \\(2 vs. 2\\) new shape contains a 0, but there was "
       "no corresponding bottom axis to copy"},
      {"shape { dim: 5 dim: -1 }",
       {2, 3, 4},
       "Check failed: 0 == bottom\\[0\\]->count\\(\\) % explicit_count \\(0 "
       "vs. 4\\) bottom count \\(24\\) must be divisible by the product of "
       "the specified dimensions \\(5\\)"},
      {"shape { dim: 2 dim: 2 }",
       {2, 3},
       "Check failed: top\\[0\\]->count\\(\\) == bottom\\[0\\]->count\\(\\) "
       "\\(4 vs. 6\\) output count must match input count"},
      // Dims that do not fit a blob dim are refused, not narrowed: the low
      // 32 bits of 4294967298 would read 2.
      {"shape { dim: 4294967298 dim: 3 }",
       {2, 3},
       "Check failed: dim <= 2147483647 \\(4294967298 vs. 2147483647\\) new "
       "shape dim 0 exceeds INT_MAX"},
      {"shape { dim: 3 dim: -2 }",
       {2, 3},
       "Check failed: dim >= -1 \\(-2 vs. -1\\) new shape dim 1 must be -1, "
       "0 or positive"},
      // A -1 beside a zero dim has no value to take.
      {"shape { dim: 0 dim: -1 }",
       {0, 3},
       "Check failed: explicit_count > 0 \\(0 vs. 0\\) new shape has a -1 "
       "dim, but the product of the specified dimensions is 0, so it cannot "
       "be inferred"},
      // Products stay exact: 65536 * 65536 * 2 does not wrap to a divisor.
      {"shape { dim: 65536 dim: 65536 dim: 2 dim: -1 }",
       {2, 3},
       "Check failed: explicit_count <= 2147483647 \\(2147483648 vs. "
       "2147483647\\) the product of the specified dimensions exceeds "
       "INT_MAX"},
      {"shape { dim: 65536 dim: 65536 dim: 0 }",
       {2, 3, 2},
       "blob size exceeds INT_MAX"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.settings);
    EXPECT_DEATH(ReshapeRig<float>(c.settings, c.bottom), c.message);
  }
}

}  // namespace
}  // namespace kessra

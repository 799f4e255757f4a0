#include "kessra/layers/concat_layer.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "kessra/blob.hpp"
#include "kessra/layer_factory.hpp"
#include "kessra/util/device_alternate.hpp"
#include "support/blob_helpers.hpp"

namespace kessra {
namespace {

// Bottoms of the given shapes, each element valued 100 * bottom + index, and
// one top, with a layer of the description set up on them.
template <typename Dtype>
struct ConcatRig {
  ConcatRig(const std::string& settings,
            const std::vector<std::vector<int>>& shapes) {
    for (std::size_t b = 0; b < shapes.size(); ++b) {
      bottoms.emplace_back(new Blob<Dtype>(shapes[b]));
      // Huge bottoms, for the size checks, keep their memory unallocated.
      if (bottoms.back()->count() > 0 && bottoms.back()->count() < 1000) {
        std::vector<double> values(bottoms.back()->count());
        for (std::size_t i = 0; i < values.size(); ++i) {
          values[i] = 100.0 * b + i;
        }
        SetData(bottoms.back().get(), values);
      }
      bottom_vec.push_back(bottoms.back().get());
    }
    layer = LayerRegistry<Dtype>::CreateLayer(
        LayerFromText("type: 'Concat' " + settings));
    layer->SetUp(bottom_vec, top_vec);
  }

  std::vector<std::unique_ptr<Blob<Dtype>>> bottoms;
  std::vector<Blob<Dtype>*> bottom_vec;
  Blob<Dtype> top;
  std::vector<Blob<Dtype>*> top_vec{&top};
  shared_ptr<Layer<Dtype>> layer;
};

template <typename TypeParam>
class ConcatLayerTest : public MultiModeTest<TypeParam> {};
TYPED_TEST_SUITE(ConcatLayerTest, AllModesAndTypes, ModeAndTypeNames);

// The bottoms follow each other along the axis inside every outer block.
TYPED_TEST(ConcatLayerTest, JoinsTheBottomsAlongTheAxis) {
  typedef typename TypeParam::Dtype Dtype;
  const struct {
    const char* settings;
    std::vector<std::vector<int>> bottoms;
    std::vector<int> top_shape;
    std::vector<double> top;
  } cases[] = {
      // Axis 1 by default: 2 outer blocks of (1 x 2 then 2 x 2) values.
      {"",
       {{2, 1, 2}, {2, 2, 2}},
       {2, 3, 2},
       {0, 1, 100, 101, 102, 103, 2, 3, 104, 105, 106, 107}},
      // The last axis: runs of one element.
      {"concat_param { axis: -1 }",
       {{2, 1}, {2, 2}},
       {2, 3},
       {0, 100, 101, 1, 102, 103}},
      // The first axis: one run per bottom.
      {"concat_param { concat_dim: 0 }",
       {{1, 2}, {2, 2}},
       {3, 2},
       {0, 1, 100, 101, 102, 103}},
      // A bottom of extent 0 adds nothing and does not move the offset.
      {"concat_param { axis: 1 }",
       {{2, 1}, {2, 0}, {2, 1}},
       {2, 2},
       {0, 200, 1, 201}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.settings);
    ConcatRig<Dtype> rig(c.settings, c.bottoms);
    cudaGetLastError();
    rig.layer->Forward(rig.bottom_vec, rig.top_vec);
    EXPECT_EQ(c.top_shape, rig.top.shape());
    EXPECT_TRUE(ValuesNear(c.top, Data(rig.top), 0));
    // The top's values come back as the bottoms' gradients.
    SetDiff(&rig.top, AsDoubles(Data(rig.top)));
    rig.layer->Backward(rig.top_vec,
                        std::vector<bool>(rig.bottom_vec.size(), true),
                        rig.bottom_vec);
    for (Blob<Dtype>* bottom : rig.bottom_vec) {
      EXPECT_EQ(Data(*bottom), Diff(*bottom));
    }
    // A bottom of no elements launches nothing that could fail.
    EXPECT_EQ(cudaSuccess, cudaPeekAtLastError());
  }
}

TYPED_TEST(ConcatLayerTest, LayoutOfTheTwoOuterBlocks) {
  typedef typename TypeParam::Dtype Dtype;
  ConcatRig<Dtype> rig("", {{2, 3, 4}, {2, 5, 4}});
  rig.layer->Forward(rig.bottom_vec, rig.top_vec);
  ASSERT_EQ((std::vector<int>{2, 8, 4}), rig.top.shape());
  const std::vector<Dtype> top = Data(rig.top);
  for (int n = 0; n < 2; ++n) {
    for (int i = 0; i < 12; ++i) EXPECT_EQ(n * 12 + i, top[n * 32 + i]);
    for (int i = 0; i < 20; ++i) {
      EXPECT_EQ(100 + n * 20 + i, top[n * 32 + 12 + i]);
    }
  }
}

// A bottom that takes no gradient keeps its diff, and the bottoms after it
// still get the parts at their own offsets.
TYPED_TEST(ConcatLayerTest, BackwardSkipsABottomWithoutPropagation) {
  typedef typename TypeParam::Dtype Dtype;
  ConcatRig<Dtype> rig("", {{2, 1, 2}, {2, 2, 2}, {2, 1, 2}});
  rig.layer->Forward(rig.bottom_vec, rig.top_vec);
  std::vector<double> top_diff(rig.top.count());
  for (std::size_t i = 0; i < top_diff.size(); ++i) top_diff[i] = i;
  SetDiff(&rig.top, top_diff);
  SetDiff(rig.bottom_vec[1], std::vector<double>(8, -7));
  rig.layer->Backward(rig.top_vec, {true, false, true}, rig.bottom_vec);
  EXPECT_TRUE(
      ValuesNear(std::vector<double>{0, 1, 8, 9}, Diff(*rig.bottom_vec[0]), 0));
  EXPECT_TRUE(
      ValuesNear(std::vector<double>(8, -7), Diff(*rig.bottom_vec[1]), 0));
  EXPECT_TRUE(ValuesNear(std::vector<double>{6, 7, 14, 15},
                         Diff(*rig.bottom_vec[2]), 0));
}

TYPED_TEST(ConcatLayerTest, OneBottomIsSharedNotCopied) {
  typedef typename TypeParam::Dtype Dtype;
  ConcatRig<Dtype> rig("", {{2, 3}});
  EXPECT_EQ(rig.bottom_vec[0]->shape(), rig.top.shape());
  rig.layer->Forward(rig.bottom_vec, rig.top_vec);
  // A write through the top is seen through the bottom, data and diff alike.
  SetData(&rig.top, {1, 2, 3, 4, 5, 6});
  SetDiff(&rig.top, {6, 5, 4, 3, 2, 1});
  rig.layer->Backward(rig.top_vec, {true}, rig.bottom_vec);
  EXPECT_TRUE(ValuesNear(std::vector<double>{1, 2, 3, 4, 5, 6},
                         Data(*rig.bottom_vec[0]), 0));
  EXPECT_TRUE(ValuesNear(std::vector<double>{6, 5, 4, 3, 2, 1},
                         Diff(*rig.bottom_vec[0]), 0));
  // The view follows a bottom that reshapes between passes.
  rig.bottom_vec[0]->Reshape(std::vector<int>{4, 3});
  rig.layer->Forward(rig.bottom_vec, rig.top_vec);
  EXPECT_EQ((std::vector<int>{4, 3}), rig.top.shape());
  EXPECT_EQ(rig.bottom_vec[0]->data().get(), rig.top.data().get());
  EXPECT_EQ(rig.bottom_vec[0]->diff().get(), rig.top.diff().get());
}

TYPED_TEST(ConcatLayerTest, FollowsExtentsThatChangeBetweenPasses) {
  typedef typename TypeParam::Dtype Dtype;
  ConcatRig<Dtype> rig("", {{2, 1}, {2, 1}});
  rig.bottom_vec[1]->Reshape(std::vector<int>{2, 3});
  SetData(rig.bottom_vec[1], {10, 11, 12, 13, 14, 15});
  rig.layer->Forward(rig.bottom_vec, rig.top_vec);
  EXPECT_EQ((std::vector<int>{2, 4}), rig.top.shape());
  EXPECT_TRUE(ValuesNear(std::vector<double>{0, 10, 11, 12, 1, 13, 14, 15},
                         Data(rig.top), 0));
}

// Each failure with the text the check prints.
TEST(ConcatLayerDeathTest, RefusesBadSettingsAndShapes) {
  const struct {
    const char* settings;
    std::vector<std::vector<int>> bottoms;
    const char* message;
  } cases[] = {
      {"concat_param { axis: 1 concat_dim: 1 }",
       {{2, 3}, {2, 3}},
       "Check failed: !\\(concat_param.has_axis\\(\\) && "
       "concat_param.has_concat_dim\\(\\)\\) Either axis or concat_dim "
       "should be specified; not both."},
      {"concat_param { concat_dim: 4294967295 }",
       {{2, 3}, {2, 3}},
       "Check failed: concat_axis_ >= 0 \\(-1 vs. 0\\) casting concat_dim "
       "from uint32 to int32 produced negative result; concat_dim must "
       "satisfy 0 <= concat_dim < 32"},
      {"concat_param { concat_dim: 2 }",
       {{2, 3}, {2, 3}},
       "Check failed: concat_axis_ < num_axes \\(2 vs. 2\\) concat_dim out "
       "of range."},
      {"",
       {{3}, {3}},
       "Check failed: axis_index < num_axes\\(\\) \\(1 vs. 1\\) axis 1 out "
       "of range for 1-D Blob with shape 3 \\(3\\)"},
      {"concat_param { axis: -3 }",
       {{2, 3}, {2, 3}},
       "Check failed: axis_index >= -num_axes\\(\\) \\(-3 vs. -2\\) axis -3 "
       "out of range for 2-D Blob with shape 2 3 \\(6\\)"},
      {"",
       {{2, 3}, {2, 3, 1}},
       "Check failed: num_axes == bottom\\[i\\]->num_axes\\(\\) \\(2 vs. 3\\) "
       "All inputs must have the same #axes."},
      {"",
       {{2, 3}, {3, 3}},
       "Check failed: top_shape\\[j\\] == bottom\\[i\\]->shape\\(j\\) \\(2 "
       "vs. 3\\) All inputs must have the same shape, except at "
       "concat_axis."},
      // An axis longer than a blob can be is refused before it wraps.
      {"",
       {{1, 1073741824}, {1, 1073741824}},
       "Check failed: top_concat_axis <= 2147483647 \\(2147483648 vs. "
       "2147483647\\) blob size exceeds INT_MAX"},
      {"", {}, "Concat Layer takes at least 1 bottom blob\\(s\\) as input."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.settings);
    EXPECT_DEATH(ConcatRig<float>(c.settings, c.bottoms), c.message);
  }
}

// Named in place, several bottoms would be reshaped under the copies that
// read them; one bottom is a shared view either way.
TEST(ConcatLayerDeathTest, RefusesToRunInPlaceOverSeveralBottoms) {
  Blob<float> first({2, 3}), second({2, 3});
  std::vector<Blob<float>*> bottom{&first, &second};
  shared_ptr<Layer<float>> layer =
      LayerRegistry<float>::CreateLayer(LayerFromText("type: 'Concat'"));
  std::vector<Blob<float>*> in_place{&first};
  EXPECT_DEATH(layer->SetUp(bottom, in_place),
               "Concat Layer does not allow in-place computation.");
  std::vector<Blob<float>*> one{&first};
  layer = LayerRegistry<float>::CreateLayer(LayerFromText("type: 'Concat'"));
  layer->SetUp(one, one);
  EXPECT_EQ((std::vector<int>{2, 3}), first.shape());
}

}  // namespace
}  // namespace kessra

/*
 * Checks how a slice layer cuts one bottom into several tops along an axis and how it gathers
 * their gradients again. SliceRig builds the blobs and sets the layer up, so most tests only run
 * the passes and compare exact values. Since the bottom counts up from 0, each value names its own
 * position, and a misplaced element shows at once. Further tests cover a single top, which shares
 * memory with the bottom, the round trip with a concat layer, and the settings that set-up
 * refuses.
 */
#include "kessra/layers/slice_layer.hpp"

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

// A bottom of the given shape valued 0, 1, 2, ... and `num_tops` tops, with a
// slice layer of the description set up on them.
template <typename Dtype>
struct SliceRig {
  // Set-up runs inside the constructor, so building a rig is enough to trigger a refusal; the
  // death test relies on this. The tops start without a shape and get theirs from SetUp.
  SliceRig(const std::string& settings, const std::vector<int>& shape,
           int num_tops)
      : bottom(shape) {
    std::vector<double> values(bottom.count());
    for (std::size_t i = 0; i < values.size(); ++i) values[i] = i;
    // A bottom such as (2, 0) has no elements, so there is nothing to fill.
    if (!values.empty()) SetData(&bottom, values);
    for (int i = 0; i < num_tops; ++i) {
      tops.emplace_back(new Blob<Dtype>());
      // The layer works on raw pointers while `tops` owns the blobs; holding them by unique_ptr
      // keeps their addresses fixed as the vector grows.
      top_vec.push_back(tops.back().get());
    }
    layer = LayerRegistry<Dtype>::CreateLayer(
        LayerFromText("type: 'Slice' " + settings));
    layer->SetUp(bottom_vec, top_vec);
  }

  Blob<Dtype> bottom;
  // Points at this rig's own bottom, so `bottom` must be declared first and the rig must stay
  // where it was built.
  std::vector<Blob<Dtype>*> bottom_vec{&bottom};
  std::vector<std::unique_ptr<Blob<Dtype>>> tops;
  std::vector<Blob<Dtype>*> top_vec;
  shared_ptr<Layer<Dtype>> layer;
};

template <typename TypeParam>
class SliceLayerTest : public MultiModeTest<TypeParam> {};
TYPED_TEST_SUITE(SliceLayerTest, AllModesAndTypes, ModeAndTypeNames);

TYPED_TEST(SliceLayerTest, CutsTheBottomIntoPieces) {
  typedef typename TypeParam::Dtype Dtype;
  // The expected tops follow from cutting each run along the slice axis. For (2, 6, 1) split three
  // ways, the rows are 0 to 5 and 6 to 11 and each gives two values to a top, so the first top
  // gets 0, 1 from one row and 6, 7 from the other.
  const struct {
    const char* settings;
    std::vector<int> bottom;
    std::vector<std::vector<int>> top_shapes;
    std::vector<std::vector<double>> tops;
  } cases[] = {
      // An even split along axis 1.
      {"",
       {2, 6, 1},
       {{2, 2, 1}, {2, 2, 1}, {2, 2, 1}},
       {{0, 1, 6, 7}, {2, 3, 8, 9}, {4, 5, 10, 11}}},
      // Slice points 1 and 4: pieces of 1, 3 and 2.
      {"slice_param { slice_point: 1 slice_point: 4 }",
       {2, 6, 1},
       {{2, 1, 1}, {2, 3, 1}, {2, 2, 1}},
       {{0, 6}, {1, 2, 3, 7, 8, 9}, {4, 5, 10, 11}}},
      // The last axis: runs of one element.
      {"slice_param { axis: -1 slice_point: 1 }",
       {2, 3},
       {{2, 1}, {2, 2}},
       {{0, 3}, {1, 2, 4, 5}}},
      // The first axis: one run per top.
      {"slice_param { slice_dim: 0 }",
       {4, 2},
       {{2, 2}, {2, 2}},
       {{0, 1, 2, 3}, {4, 5, 6, 7}}},
      // A last point at the axis length leaves the last top empty.
      {"slice_param { slice_point: 3 }",
       {1, 3},
       {{1, 3}, {1, 0}},
       {{0, 1, 2}, {}}},
      // An empty axis split evenly leaves every top empty.
      {"", {2, 0}, {{2, 0}, {2, 0}}, {{}, {}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.settings);
    SliceRig<Dtype> rig(c.settings, c.bottom,
                        static_cast<int>(c.top_shapes.size()));
    // Discards any device error left by earlier work; the check at the end of the loop then speaks
    // for this case alone.
    cudaGetLastError();
    rig.layer->Forward(rig.bottom_vec, rig.top_vec);
    for (std::size_t t = 0; t < c.tops.size(); ++t) {
      EXPECT_EQ(c.top_shapes[t], rig.top_vec[t]->shape()) << "top " << t;
      EXPECT_TRUE(ValuesNear(c.tops[t], Data(*rig.top_vec[t]), 0))
          << "top " << t;
      // Empty tops have no gradient to set, but they still take part in Backward.
      if (rig.top_vec[t]->count() > 0) {
        SetDiff(rig.top_vec[t], AsDoubles(Data(*rig.top_vec[t])));
      }
    }
    // The tops' values come back as the bottom's gradient.
    rig.layer->Backward(rig.top_vec, {true}, rig.bottom_vec);
    // The bottom's values are all different, so equality means that each piece went back to the
    // place it was cut from.
    EXPECT_EQ(Data(rig.bottom), Diff(rig.bottom));
    // A top of no elements launches nothing that could fail.
    EXPECT_EQ(cudaSuccess, cudaPeekAtLastError());
  }
}

TYPED_TEST(SliceLayerTest, LayoutOfThreePiecesWithSlicePoints) {
  typedef typename TypeParam::Dtype Dtype;
  SliceRig<Dtype> rig("slice_param { slice_point: 1 slice_point: 4 }",
                      {2, 6, 4}, 3);
  rig.layer->Forward(rig.bottom_vec, rig.top_vec);
  // Elements each top takes from one item: its 1, 3 or 2 slices times the 4 trailing elements.
  const int lengths[] = {4, 12, 8};
  int offset = 0;
  for (int t = 0; t < 3; ++t) {
    const std::vector<Dtype> top = Data(*rig.top_vec[t]);
    // Stops here on a wrong size, because the loops below index by the expected one.
    ASSERT_EQ(2u * lengths[t], top.size());
    for (int n = 0; n < 2; ++n) {
      for (int i = 0; i < lengths[t]; ++i) {
        // One item of the bottom spans 6 * 4 = 24 elements. For the middle top, whose offset is 4,
        // element 0 of item 1 is 24 + 4 + 0 = 28 and sits at index 12 of the top.
        EXPECT_EQ(n * 24 + offset + i, top[n * lengths[t] + i]);
      }
    }
    offset += lengths[t];
  }
}

TYPED_TEST(SliceLayerTest, BackwardWritesEveryPieceBackOrNothing) {
  typedef typename TypeParam::Dtype Dtype;
  SliceRig<Dtype> rig("slice_param { slice_point: 1 }", {2, 3}, 2);
  rig.layer->Forward(rig.bottom_vec, rig.top_vec);
  SetDiff(rig.top_vec[0], {-1, -2});
  SetDiff(rig.top_vec[1], {1, 2, 3, 4});
  // The 9s occur in neither top gradient, so they show whether Backward wrote anything.
  SetDiff(&rig.bottom, std::vector<double>(6, 9));
  rig.layer->Backward(rig.top_vec, {false}, rig.bottom_vec);
  EXPECT_TRUE(ValuesNear(std::vector<double>(6, 9), Diff(rig.bottom), 0));
  rig.layer->Backward(rig.top_vec, {true}, rig.bottom_vec);
  // Each row takes one value from the first top and two from the second: -1 with 1, 2, then -2
  // with 3, 4.
  EXPECT_TRUE(
      ValuesNear(std::vector<double>{-1, 1, 2, -2, 3, 4}, Diff(rig.bottom), 0));
}

TYPED_TEST(SliceLayerTest, OneTopIsSharedNotCopied) {
  typedef typename TypeParam::Dtype Dtype;
  SliceRig<Dtype> rig("", {2, 3}, 1);
  Blob<Dtype>& top = *rig.top_vec[0];
  EXPECT_EQ(rig.bottom.shape(), top.shape());
  rig.layer->Forward(rig.bottom_vec, rig.top_vec);
  // Written after Forward has run, so these values can reach the bottom only if both blobs use the
  // same memory.
  SetData(&top, {1, 2, 3, 4, 5, 6});
  SetDiff(&top, {6, 5, 4, 3, 2, 1});
  rig.layer->Backward(rig.top_vec, {true}, rig.bottom_vec);
  EXPECT_TRUE(
      ValuesNear(std::vector<double>{1, 2, 3, 4, 5, 6}, Data(rig.bottom), 0));
  EXPECT_TRUE(
      ValuesNear(std::vector<double>{6, 5, 4, 3, 2, 1}, Diff(rig.bottom), 0));
}

// Slicing a concatenation at the joins gives back the concatenated blobs, and
// the gradients of the pair pass through unchanged.
TYPED_TEST(SliceLayerTest, SliceAfterConcatIsTheIdentity) {
  typedef typename TypeParam::Dtype Dtype;
  // The slice points are running sums of the joined extents: 2, 3 and 1 give points 2 and 2 + 3 =
  // 5, and the last piece takes what is left. The last case needs no points because its two
  // extents are equal.
  const struct {
    const char* concat;
    const char* slice;
    std::vector<std::vector<int>> shapes;
  } cases[] = {
      {"",
       "slice_param { slice_point: 2 slice_point: 5 }",
       {{2, 2, 3}, {2, 3, 3}, {2, 1, 3}}},
      {"concat_param { axis: -1 }",
       "slice_param { axis: -1 slice_point: 1 }",
       {{3, 2, 1}, {3, 2, 2}}},
      {"concat_param { concat_dim: 0 }",
       "slice_param { slice_dim: 0 }",
       {{2, 3}, {2, 3}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.slice);
    // Owns inputs and outputs alternately; the two pointer vectors sort them out for the layers.
    std::vector<std::unique_ptr<Blob<Dtype>>> blobs;
    std::vector<Blob<Dtype>*> inputs, outputs;
    for (std::size_t i = 0; i < c.shapes.size(); ++i) {
      blobs.emplace_back(new Blob<Dtype>(c.shapes[i]));
      // A different seed for each input makes swapped pieces show up as a mismatch.
      FillGaussian(blobs.back().get(), 0, 1, kTestSeed + i);
      inputs.push_back(blobs.back().get());
      blobs.emplace_back(new Blob<Dtype>());
      outputs.push_back(blobs.back().get());
    }
    Blob<Dtype> joined;
    std::vector<Blob<Dtype>*> joined_vec{&joined};
    shared_ptr<Layer<Dtype>> concat = LayerRegistry<Dtype>::CreateLayer(
        LayerFromText(std::string("type: 'Concat' ") + c.concat));
    shared_ptr<Layer<Dtype>> slice = LayerRegistry<Dtype>::CreateLayer(
        LayerFromText(std::string("type: 'Slice' ") + c.slice));
    // The concat layer goes first because its set-up gives `joined` the shape that the slice
    // layer's set-up reads.
    concat->SetUp(inputs, joined_vec);
    slice->SetUp(joined_vec, outputs);
    concat->Forward(inputs, joined_vec);
    slice->Forward(joined_vec, outputs);
    for (std::size_t i = 0; i < inputs.size(); ++i) {
      EXPECT_EQ(inputs[i]->shape(), outputs[i]->shape());
      EXPECT_TRUE(ValuesNear(Data(*inputs[i]), Data(*outputs[i]), 0));
      // The forward result has been compared by now, so the output's data can be overwritten with
      // new noise. It is copied into the diff as the gradient to send back, and stays in the data
      // as the expected value for the last loop.
      FillGaussian(outputs[i], 0, 1, kTestSeed + 10 + i);
      std::copy(outputs[i]->cpu_data(),
                outputs[i]->cpu_data() + outputs[i]->count(),
                outputs[i]->mutable_cpu_diff());
    }
    // Backward runs in the reverse order: slicing fills the gradient of `joined`, which the concat
    // layer then hands out to the inputs.
    slice->Backward(outputs, {true}, joined_vec);
    concat->Backward(joined_vec, std::vector<bool>(inputs.size(), true),
                     inputs);
    for (std::size_t i = 0; i < inputs.size(); ++i) {
      EXPECT_TRUE(ValuesNear(Data(*outputs[i]), Diff(*inputs[i]), 0));
    }
  }
}

TEST(SliceLayerDeathTest, RefusesBadSettingsAndShapes) {
  // The messages are regular expressions, hence the escaped brackets. Some numbers in them are
  // derived: 4294967295 becomes -1 as an int32, 6 % 4 leaves 2, and slice point 7 on an axis of 6
  // leaves a last piece of 6 - 7 = -1.
  const struct {
    const char* settings;
    std::vector<int> bottom;
    int num_tops;
    const char* message;
  } cases[] = {
      {"slice_param { axis: 1 slice_dim: 1 }",
       {2, 6},
       2,
       "Check failed: !\\(slice_param.has_axis\\(\\) && "
       "slice_param.has_slice_dim\\(\\)\\) Either axis or slice_dim should "
       "be specified; not both."},
      {"slice_param { slice_dim: 4294967295 }",
       {2, 6},
       2,
       "Check failed: slice_axis_ >= 0 \\(-1 vs. 0\\) casting slice_dim from "
       "uint32 to int32 produced negative result; slice_dim must satisfy 0 "
       "<= slice_dim < 32"},
      {"slice_param { slice_dim: 2 }",
       {2, 6},
       2,
       "Check failed: slice_axis_ < num_axes \\(2 vs. 2\\) slice_dim out of "
       "range."},
      {"slice_param { axis: 2 }",
       {2, 6},
       2,
       "Check failed: axis_index < num_axes\\(\\) \\(2 vs. 2\\) axis 2 out of "
       "range for 2-D Blob with shape 2 6 \\(12\\)"},
      {"slice_param { slice_point: 1 }",
       {2, 6},
       1,
       "Check failed: slice_point_.size\\(\\) == top.size\\(\\) - 1 \\(1 vs. "
       "0\\)"},
      {"slice_param { slice_point: 1 slice_point: 2 }",
       {2, 2},
       3,
       "Check failed: top.size\\(\\) <= bottom_slice_axis \\(3 vs. 2\\)"},
      {"slice_param { slice_point: 3 slice_point: 3 }",
       {2, 6},
       3,
       "Check failed: slice_point_\\[i\\] > prev \\(3 vs. 3\\)"},
      {"slice_param { slice_point: 0 }",
       {2, 6},
       2,
       "Check failed: slice_point_\\[i\\] > prev \\(0 vs. 0\\)"},
      {"",
       {2, 6, 4},
       4,
       "Check failed: bottom_slice_axis % top.size\\(\\) == 0 \\(2 vs. 0\\) "
       "Number of top blobs \\(4\\) should evenly divide input slice axis "
       "\\(6\\)"},
      {"slice_param { slice_point: 7 }",
       {2, 6},
       2,
       "Check failed: shape\\[i\\] >= 0 \\(-1 vs. 0\\)"},
      {"",
       {2, 6},
       0,
       "Slice Layer produces at least 1 top blob\\(s\\) as output."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.settings);
    // The statement runs in a child process, so the loop goes on to the next case after each
    // death.
    EXPECT_DEATH(SliceRig<float>(c.settings, c.bottom, c.num_tops), c.message);
  }
}

}  // namespace
}  // namespace kessra

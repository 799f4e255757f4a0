/*
 * Checks a layer that builds its top by picking items of bottom 0 in the order given by bottom 1,
 * and whose backward pass adds each top item's gradient to the item it came from. Indices are
 * stored as blob values and can change between passes, so the range checks belong to Forward and
 * Backward, while SetUp checks the shape of the index blob. The backward tests first fill the
 * bottom's diff with a marker value, which shows whether it was cleared, written or left alone.
 */
#include "kessra/layers/batch_reindex_layer.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

#include "kessra/blob.hpp"
#include "support/blob_helpers.hpp"

namespace kessra {
namespace {

LayerParameter ReindexParam() {
  return LayerFromText("name: 'reindex' type: 'BatchReindex'");
}

template <typename TypeParam>
class BatchReindexLayerTest : public MultiModeTest<TypeParam> {};
TYPED_TEST_SUITE(BatchReindexLayerTest, AllModesAndTypes, ModeAndTypeNames);

// In the first case item 2 is picked twice and gets (1, 2) + (5, 6) = (6, 8), while item 0 gets
// (3, 4). In the third, item 0 gets 1 + 3 + 5 = 9 and item 1 gets 2 + 4 + 6 = 12.
TYPED_TEST(BatchReindexLayerTest, GathersItemsAndSumsTheirGradients) {
  typedef typename TypeParam::Dtype Dtype;
  const struct {
    std::vector<int> shape;  // of bottom 0
    std::vector<double> indices;
    std::vector<double> top;          // item values are 10 n + element
    std::vector<double> bottom_diff;  // for top diffs 1, 2, 3, ...
  } cases[] = {
      // Item 2 gets the gradients of top items 0 and 2, item 1 none.
      {{3, 2}, {2, 0, 2}, {20, 21, 0, 1, 20, 21}, {3, 4, 0, 0, 6, 8}},
      // 2.9 names item 2; a value in [0, 1) names item 0.
      {{3, 2}, {2.9, 0.5}, {20, 21, 0, 1}, {3, 4, 0, 0, 1, 2}},
      // Every item three times: a top larger than the bottom.
      {{2, 1}, {0, 1, 0, 1, 0, 1}, {0, 10, 0, 10, 0, 10}, {9, 12}},
      // Items of one element: top shape (K).
      {{3}, {1, 1}, {10, 10}, {0, 3, 0}},
      // No index: an empty top, and a cleared gradient.
      {{3, 2}, {}, {}, {0, 0, 0, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.indices.size() << " indices");
    Blob<Dtype> data(c.shape);
    // This is the number of values in one item; for a shape of one axis it is 1, the empty
    // product.
    const int dim = data.count(1);
    std::vector<double> values(data.count());
    // The value names its own source: with dim = 2, i = 5 gives 10 * 2 + 1 = 21, item 2 and
    // element 1.
    for (int i = 0; i < data.count(); ++i) values[i] = 10 * (i / dim) + i % dim;
    SetData(&data, values);
    Blob<Dtype> index(std::vector<int>{static_cast<int>(c.indices.size())});
    // An index blob of shape (0) has no values to set, but it still goes through both passes.
    if (!c.indices.empty()) SetData(&index, c.indices);
    Blob<Dtype> top_blob;
    std::vector<Blob<Dtype>*> bottom{&data, &index}, top{&top_blob};
    BatchReindexLayer<Dtype> layer(ReindexParam());
    layer.SetUp(bottom, top);
    layer.Forward(bottom, top);
    std::vector<int> top_shape = c.shape;
    // The top keeps the item shape of bottom 0; just axis 0 changes, to the number of indices.
    top_shape[0] = static_cast<int>(c.indices.size());
    EXPECT_EQ(top_shape, top_blob.shape());
    EXPECT_EQ(std::vector<Dtype>(c.top.begin(), c.top.end()), Data(top_blob));

    std::vector<double> top_diff(top_blob.count());
    // Distinct gradients let a sum be traced to its top items, which equal ones would not.
    for (int i = 0; i < top_blob.count(); ++i) top_diff[i] = i + 1;
    if (top_blob.count() > 0) SetDiff(&top_blob, top_diff);
    // The 99s must be gone after the backward pass: items that no index names have to end at 0,
    // and the others must not add to what was there.
    SetDiff(&data, std::vector<double>(data.count(), 99));
    layer.Backward(top, {true, false}, bottom);
    EXPECT_EQ(std::vector<Dtype>(c.bottom_diff.begin(), c.bottom_diff.end()),
              Diff(data));
    // Without the data bottom's flag no diff is touched.
    SetDiff(&data, std::vector<double>(data.count(), 99));
    layer.Backward(top, {false, false}, bottom);
    EXPECT_EQ(std::vector<Dtype>(data.count(), Dtype(99)), Diff(data));
  }
}

// NaN fails every comparison, so the check for >= 0 refuses it with the message for negative
// values. The value 3 is the first one past a batch of three items.
TEST(BatchReindexLayerTest, RefusesBadIndicesAndAnIndexGradient) {
  const double kNaN = std::numeric_limits<double>::quiet_NaN();
  const struct {
    double value;
    const char* message;
  } cases[] = {
      {-0.5,
       "Check failed: ridx_data\\[i\\] >= 0 .*Index specified for reindex "
       "layer was negative."},
      {kNaN,
       "Check failed: ridx_data\\[i\\] >= 0 .*Index specified for reindex "
       "layer was negative."},
      {3,
       "Check failed: ridx_data\\[i\\] < initial_num .*Index specified for "
       "reindex layer was greater than batch size."},
  };
  for (kessra::Kessra::Brew mode : {Kessra::CPU, Kessra::GPU}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(::testing::Message() << c.value);
      Kessra::set_mode(mode);
      Blob<float> data(std::vector<int>{3, 2}), index(std::vector<int>{2});
      // The bad value comes second, after a valid index, so a check of the first entry alone would
      // miss it.
      SetData(&index, {1, c.value});
      Blob<float> top_blob;
      std::vector<Blob<float>*> bottom{&data, &index}, top{&top_blob};
      BatchReindexLayer<float> layer(ReindexParam());
      // Set-up accepts the bad values, since only the shape of the index blob matters there.
      layer.SetUp(bottom, top);
      EXPECT_DEATH(layer.Forward(bottom, top), c.message);
    }
    Blob<float> data(std::vector<int>{3, 2}), index(std::vector<int>{2});
    // Valid indices let the forward pass succeed, so that what is refused next is the request for
    // an index gradient.
    SetData(&index, {1, 0});
    Blob<float> top_blob;
    std::vector<Blob<float>*> bottom{&data, &index}, top{&top_blob};
    BatchReindexLayer<float> layer(ReindexParam());
    layer.SetUp(bottom, top);
    layer.Forward(bottom, top);
    // Refused first, whatever the data bottom's flag.
    EXPECT_DEATH(layer.Backward(top, {false, true}, bottom),
                 "Check failed: !propagate_down\\[1\\] Cannot backprop to "
                 "index.");
  }
  Kessra::set_mode(Kessra::CPU);
  // Two axes are refused even though (2, 1) holds as many values as the (2) that is accepted.
  Blob<float> data(std::vector<int>{3, 2}), index(std::vector<int>{2, 1});
  Blob<float> top_blob;
  std::vector<Blob<float>*> bottom{&data, &index}, top{&top_blob};
  BatchReindexLayer<float> layer(ReindexParam());
  EXPECT_DEATH(layer.SetUp(bottom, top),
               "Check failed: 1 == bottom\\[1\\]->num_axes\\(\\) ");
}

// The index blob and the bottoms may be written between the passes (from
// MATLAB, say): the backward pass checks the values it scatters by again,
// and a top that no longer fits them, before any gradient is written.
TEST(BatchReindexLayerTest,
     BackwardRefusesIndicesAndShapesChangedSinceForward) {
  // The top keeps the 4 values of the forward pass. More indices or wider items would need 4 * 2
  // or 2 * 4 = 8. With fewer items the sizes agree, 2 * 2 = 4, so only the range check can catch
  // index 2 in a batch of two.
  const struct {
    const char* what;
    std::vector<int> index_shape;  // after the forward pass
    std::vector<double> indices;
    std::vector<int> data_shape;
    const char* message;
  } cases[] = {
      {"a value past the batch",
       {2},
       {1, 1e6},
       {3, 2},
       "Check failed: ridx_data\\[i\\] < initial_num .*Index specified for "
       "reindex layer was greater than batch size."},
      {"a negative value",
       {2},
       {-1, 0},
       {3, 2},
       "Check failed: ridx_data\\[i\\] >= 0 .*Index specified for reindex "
       "layer was negative."},
      {"more indices",
       {4},
       {0, 1, 2, 0},
       {3, 2},
       "BatchReindex backward: the top holds 4 values but the index blob and "
       "bottom 0 give 8; run forward before backward."},
      {"wider items",
       {2},
       {1, 0},
       {3, 4},
       "BatchReindex backward: the top holds 4 values but the index blob and "
       "bottom 0 give 8; run forward before backward."},
      {"fewer items",
       {2},
       {1, 2},
       {2, 2},
       "Index specified for reindex layer was greater than batch size."},
  };
  for (Kessra::Brew mode : {Kessra::CPU, Kessra::GPU}) {
    Kessra::set_mode(mode);
    for (const auto& c : cases) {
      SCOPED_TRACE(::testing::Message()
                   << (mode == Kessra::CPU ? "CPU: " : "GPU: ") << c.what);
      Blob<float> data(std::vector<int>{3, 2}), index(std::vector<int>{2});
      SetData(&index, {1, 0});
      Blob<float> top_blob;
      std::vector<Blob<float>*> bottom{&data, &index}, top{&top_blob};
      BatchReindexLayer<float> layer(ReindexParam());
      layer.SetUp(bottom, top);
      layer.Forward(bottom, top);
      SetDiff(&top_blob, {1, 2, 3, 4});
      // The reshape comes before SetData because the number of indices may have changed; the layer
      // is not told of it.
      index.Reshape(c.index_shape);
      SetData(&index, c.indices);
      data.Reshape(c.data_shape);
      SetDiff(&data, std::vector<double>(data.count(), 7));
      // The death happens in a child process, so the blobs here are untouched and the same bad
      // state can be used for the next call.
      EXPECT_DEATH(layer.Backward(top, {true, false}, bottom), c.message);
      // Without a gradient to write, nothing is read.
      layer.Backward(top, {false, false}, bottom);
      // The 7s are still there, so the call without a flag neither cleared nor scattered anything.
      EXPECT_EQ(std::vector<float>(data.count(), 7), Diff(data));
    }
  }
  Kessra::set_mode(Kessra::CPU);
}

}  // namespace
}  // namespace kessra

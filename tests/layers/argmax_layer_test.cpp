/*
 * Checks which positions, or values, the layer reports as largest, and in what order and shape.
 * Without an axis setting each item is flattened and ranked as a whole; with one, the ranking runs
 * along that axis separately at each remaining position. Further tests make sure that top_k is
 * checked against the bottom both at SetUp and again at Forward, after the bottom has changed
 * shape, and that Backward is refused.
 */
#include "kessra/layers/argmax_layer.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kessra/blob.hpp"
#include "support/blob_helpers.hpp"

namespace kessra {
namespace {

LayerParameter ArgMaxParam(const std::string& settings) {
  return LayerFromText("name: 'argmax' type: 'ArgMax' argmax_param { " +
                       settings + " }");
}

template <typename TypeParam>
class ArgMaxLayerTest : public MultiModeTest<TypeParam> {};
TYPED_TEST_SUITE(ArgMaxLayerTest, AllModesAndTypes, ModeAndTypeNames);

TYPED_TEST(ArgMaxLayerTest, RanksWithTiesToTheLaterPosition) {
  typedef typename TypeParam::Dtype Dtype;
  // Two items, (1, 3, 3) and (5, 4, 5). Both have a tie for the maximum, and position 2 wins each
  // time.
  const std::vector<double> rows = {1, 3, 3, 5, 4, 5};
  // A (2, 2, 1, 2) bottom: per pixel, the channel of the larger value.
  const std::vector<double> image = {1, 9, 2, 0, 7, 7, 7, 8};
  // The effect of out_max_val depends on the axis setting. Without an axis the values follow the
  // positions, so the first item gives 2, 1 and then 3, 3; with an axis the values replace the
  // positions, giving 3 and 5. For top_k 2 along the channels of the image, a whole plane of best
  // channels comes before the plane of second best: 1, 0 and then 0, 1 for the first item.
  const struct {
    std::string settings;
    std::vector<int> shape;
    std::vector<double> data;
    std::vector<int> top_shape;
    std::vector<double> top;
  } cases[] = {
      {"", {2, 3}, rows, {2, 1, 1}, {2, 2}},
      {"out_max_val: true top_k: 2",
       {2, 3},
       rows,
       {2, 2, 2},
       {2, 1, 3, 3, 2, 0, 5, 5}},
      {"top_k: 3", {2, 3}, rows, {2, 1, 3}, {2, 1, 0, 2, 0, 1}},
      {"axis: 1", {2, 3}, rows, {2, 1}, {2, 2}},
      {"axis: 1 out_max_val: true", {2, 3}, rows, {2, 1}, {3, 5}},
      {"axis: 0", {2, 3}, rows, {1, 3}, {1, 1, 1}},
      {"axis: 1", {2, 2, 1, 2}, image, {2, 1, 1, 2}, {1, 0, 1, 1}},
      {"axis: -3", {2, 2, 1, 2}, image, {2, 1, 1, 2}, {1, 0, 1, 1}},
      {"axis: 1 top_k: 2",
       {2, 2, 1, 2},
       image,
       {2, 2, 1, 2},
       {1, 0, 0, 1, 1, 1, 0, 0}},
      // One element per item: every position is 0.
      {"", {3}, {4, -1, 2}, {3, 1, 1}, {0, 0, 0}},
      // More than three axes keep their number.
      {"top_k: 2", {1, 2, 1, 1, 2}, {5, 1, 6, 2}, {1, 1, 2, 1, 1}, {2, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.settings);
    Blob<Dtype> bottom_blob(c.shape), top_blob;
    SetData(&bottom_blob, c.data);
    std::vector<Blob<Dtype>*> bottom{&bottom_blob}, top{&top_blob};
    ArgMaxLayer<Dtype> layer(ArgMaxParam(c.settings));
    layer.SetUp(bottom, top);
    layer.Forward(bottom, top);
    EXPECT_EQ(c.top_shape, top_blob.shape());
    EXPECT_EQ(std::vector<Dtype>(c.top.begin(), c.top.end()), Data(top_blob));
  }
}

TEST(ArgMaxLayerTest, RefusesATopKTheBottomCannotGive) {
  // Without an axis the limit is the size of one flattened item, with an axis the length of that
  // axis; both are 3 for shape (2, 3). The last row has no axes at all, so even the count from
  // axis 1 fails.
  const struct {
    std::string settings;
    std::vector<int> shape;
    const char* message;
  } cases[] = {
      {"top_k: 0",
       {2, 3},
       "Check failed: top_k_ >= 1 .*top k must not be less than 1."},
      {"top_k: 4",
       {2, 3},
       "Check failed: top_k_ <= bottom\\[0\\]->count\\(1\\) .*top_k must be "
       "less than or equal to the dimension of the flattened bottom blob per "
       "instance."},
      {"axis: 1 top_k: 4",
       {2, 3},
       "Check failed: top_k_ <= bottom\\[0\\]->shape\\(axis_\\) .*top_k must "
       "be less than or equal to the dimension of the axis."},
      {"axis: 2", {2, 3}, "axis 2 out of range for 2-D Blob with shape 2 3"},
      {"", {}, "start_axis <= end_axis"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.settings);
    Blob<float> bottom_blob(c.shape), top_blob;
    std::vector<Blob<float>*> bottom{&bottom_blob}, top{&top_blob};
    ArgMaxLayer<float> layer(ArgMaxParam(c.settings));
    EXPECT_DEATH(layer.SetUp(bottom, top), c.message);
  }
}

TEST(ArgMaxLayerTest, RefusesALaterBottomTooSmallForTopK) {
  // Each setting is valid for the (2, 3) bottom used at SetUp and fails only for the later shape.
  // The rows with a zero dimension show that even a top_k of 1 needs an element to pick.
  const struct {
    std::string settings;
    std::vector<int> later_shape;
    const char* message;
  } cases[] = {
      {"top_k: 3",
       {2, 2},
       "top_k must be less than or equal to the dimension "
       "of the flattened bottom blob per instance."},
      {"top_k: 1",
       {2, 0},
       "top_k must be less than or equal to the dimension "
       "of the flattened bottom blob per instance."},
      {"axis: 1 top_k: 3",
       {4, 2},
       "top_k must be less than or equal to the dimension of the axis."},
      {"axis: 1",
       {4, 0},
       "top_k must be less than or equal to the dimension of the axis."},
      {"axis: 1", {4}, "axis 1 out of range for 1-D Blob with shape 4"},
  };
  for (Kessra::Brew mode : {Kessra::CPU, Kessra::GPU}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.settings);
      Kessra::set_mode(mode);
      Blob<float> bottom_blob(std::vector<int>{2, 3}), top_blob;
      std::vector<Blob<float>*> bottom{&bottom_blob}, top{&top_blob};
      ArgMaxLayer<float> layer(ArgMaxParam(c.settings));
      layer.SetUp(bottom, top);
      // The layer is not told of the new shape, so Forward itself has to notice it before ranking.
      bottom_blob.Reshape(c.later_shape);
      EXPECT_DEATH(layer.Forward(bottom, top), c.message);
    }
  }
  // The mode outlives the test, so it is put back for those that run afterwards.
  Kessra::set_mode(Kessra::CPU);
}

TEST(ArgMaxLayerTest, HasNoBackwardPass) {
  Blob<float> bottom_blob(std::vector<int>{2, 3}), top_blob;
  std::vector<Blob<float>*> bottom{&bottom_blob}, top{&top_blob};
  ArgMaxLayer<float> layer(ArgMaxParam(""));
  layer.SetUp(bottom, top);
  for (Kessra::Brew mode : {Kessra::CPU, Kessra::GPU}) {
    Kessra::set_mode(mode);
    // The refusal comes even though no gradient is requested. The death test runs the call in a
    // child process, which lets the loop go on to the next mode.
    EXPECT_DEATH(layer.Backward(top, {false}, bottom), "Not Implemented Yet");
  }
  Kessra::set_mode(Kessra::CPU);
}

}  // namespace
}  // namespace kessra

#include "kessra/layers/filter_layer.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <vector>

#include "kessra/blob.hpp"
#include "support/blob_helpers.hpp"
#include "support/test_files.hpp"

namespace kessra {
namespace {

const double kInf = std::numeric_limits<double>::infinity();
const double kNaN = std::numeric_limits<double>::quiet_NaN();

LayerParameter FilterParam() {
  return LayerFromText("name: 'filter' type: 'Filter'");
}

// Values 0, 1, 2, ... so that item n of an item size d holds n * d ...
std::vector<double> Ramp(int count, double start = 0) {
  std::vector<double> values(count);
  for (int i = 0; i < count; ++i) values[i] = start + i;
  return values;
}

template <typename TypeParam>
class FilterLayerTest : public MultiModeTest<TypeParam> {};
TYPED_TEST_SUITE(FilterLayerTest, AllModesAndTypes, ModeAndTypeNames);

TYPED_TEST(FilterLayerTest, PassesTheSelectedItemsAndRoutesTheirGradients) {
  typedef typename TypeParam::Dtype Dtype;
  const double zero = 0, negative_zero = -0.0;
  const struct {
    std::vector<double> selector;
    std::vector<int> selected;
  } cases[] = {
      {{0, 3, 0, 1}, {1, 3}},
      {{2.5, -1, kNaN, kInf}, {0, 1, 2, 3}},
      {{zero, negative_zero, 0, 0}, {}},
      {{0, 0, -kInf, 0}, {2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.selected.size() << " selected");
    // Two data bottoms of different item sizes share the selection.
    Blob<Dtype> data_a(std::vector<int>{4, 3}),
        data_b(std::vector<int>{4, 1, 2});
    Blob<Dtype> selector(std::vector<int>{4, 1});
    SetData(&data_a, Ramp(12));
    SetData(&data_b, Ramp(8, 100));
    SetData(&selector, c.selector);
    Blob<Dtype> top_a, top_b;
    std::vector<Blob<Dtype>*> bottom{&data_a, &data_b, &selector};
    std::vector<Blob<Dtype>*> top{&top_a, &top_b};
    FilterLayer<Dtype> layer(FilterParam());
    layer.SetUp(bottom, top);
    // Set-up gives the whole batch, whatever the selector holds.
    EXPECT_EQ((std::vector<int>{4, 3}), top_a.shape());
    EXPECT_EQ((std::vector<int>{4, 1, 2}), top_b.shape());

    layer.Forward(bottom, top);
    const int m = static_cast<int>(c.selected.size());
    EXPECT_EQ((std::vector<int>{m, 3}), top_a.shape());
    EXPECT_EQ((std::vector<int>{m, 1, 2}), top_b.shape());
    std::vector<Dtype> expected_a, expected_b;
    for (int n : c.selected) {
      for (int j = 0; j < 3; ++j) expected_a.push_back(Dtype(n * 3 + j));
      for (int j = 0; j < 2; ++j) expected_b.push_back(Dtype(100 + n * 2 + j));
    }
    EXPECT_EQ(expected_a, Data(top_a));
    EXPECT_EQ(expected_b, Data(top_b));

    // The gradient of top item k reaches the item it came from; every other
    // item's gradient is cleared, not kept.
    SetDiff(&data_a, std::vector<double>(12, 99));
    SetDiff(&data_b, std::vector<double>(8, 99));
    if (m > 0) {
      SetDiff(&top_a, Ramp(m * 3, -50));
      SetDiff(&top_b, Ramp(m * 2, -70));
    }
    layer.Backward(top, {true, false, false}, bottom);
    std::vector<Dtype> diff_a(12, Dtype(0));
    for (int k = 0; k < m; ++k) {
      for (int j = 0; j < 3; ++j) {
        diff_a[c.selected[k] * 3 + j] = Dtype(-50 + k * 3 + j);
      }
    }
    EXPECT_EQ(diff_a, Diff(data_a));
    EXPECT_EQ(std::vector<Dtype>(8, Dtype(99)), Diff(data_b));
  }
}

TYPED_TEST(FilterLayerTest, EachPassFollowsTheSelectorOfItsForwardPass) {
  typedef typename TypeParam::Dtype Dtype;
  Blob<Dtype> data(std::vector<int>{3}), selector(std::vector<int>{3});
  SetData(&data, {10, 20, 30});
  SetData(&selector, {1, 1, 1});
  Blob<Dtype> top_blob;
  std::vector<Blob<Dtype>*> bottom{&data, &selector}, top{&top_blob};
  FilterLayer<Dtype> layer(FilterParam());
  layer.SetUp(bottom, top);
  layer.Forward(bottom, top);
  EXPECT_EQ((std::vector<Dtype>{10, 20, 30}), Data(top_blob));
  SetDiff(&top_blob, {1, 2, 3});
  layer.Backward(top, {true, false}, bottom);
  EXPECT_EQ((std::vector<Dtype>{1, 2, 3}), Diff(data));

  SetData(&selector, {0, 0, 7});
  layer.Forward(bottom, top);
  EXPECT_EQ((std::vector<Dtype>{30}), Data(top_blob));
  // A selector changed after the forward pass does not move the gradient.
  SetData(&selector, {1, 0, 0});
  SetDiff(&top_blob, {5});
  layer.Backward(top, {true, false}, bottom);
  EXPECT_EQ((std::vector<Dtype>{0, 0, 5}), Diff(data));
}

TEST(FilterLayerTest, RefusesBadShapesCountsAndASelectorGradient) {
  Blob<float> data8(std::vector<int>{8, 2}), selector6(std::vector<int>{6});
  Blob<float> data6(std::vector<int>{6, 2}), wide(std::vector<int>{6, 2});
  Blob<float> top_a, top_b;
  FilterLayer<float> layer(FilterParam());
  {
    std::vector<Blob<float>*> bottom{&data6, &wide}, top{&top_a};
    EXPECT_DEATH(layer.SetUp(bottom, top),
                 "Check failed: bottom\\[selector_index\\]->shape\\(i\\) == 1 "
                 ".*Selector blob dimensions must be singletons \\(1\\), "
                 "except the first");
  }
  {
    std::vector<Blob<float>*> bottom{&data6, &data8, &selector6};
    std::vector<Blob<float>*> top{&top_a, &top_b};
    EXPECT_DEATH(layer.SetUp(bottom, top),
                 "Check failed: bottom\\[selector_index\\]->shape\\(0\\) == "
                 "bottom\\[i\\]->shape\\(0\\) .*Each bottom should have the "
                 "same 0th dimension as the selector blob");
  }
  {
    std::vector<Blob<float>*> bottom{&data6, &data6, &selector6};
    std::vector<Blob<float>*> top{&top_a};
    EXPECT_DEATH(layer.SetUp(bottom, top),
                 "Check failed: top.size\\(\\) == bottom.size\\(\\) - 1 ");
  }
  {
    std::vector<Blob<float>*> bottom{&selector6}, top{&top_a};
    EXPECT_DEATH(layer.SetUp(bottom, top),
                 "Filter Layer takes at least 2 bottom blob\\(s\\) as input.");
  }
  // The selector's flag stops the pass before any gradient is written, even
  // when no data bottom asks for one.
  std::vector<Blob<float>*> bottom{&data6, &selector6}, top{&top_a};
  SetData(&selector6, {1, 0, 1, 0, 1, 0});
  layer.SetUp(bottom, top);
  layer.Forward(bottom, top);
  for (kessra::Kessra::Brew mode : {Kessra::CPU, Kessra::GPU}) {
    Kessra::set_mode(mode);
    EXPECT_DEATH(layer.Backward(top, {false, true}, bottom),
                 "FilterLayer cannot backpropagate to filter index inputs");
  }
  Kessra::set_mode(Kessra::CPU);
}

// The backward pass walks the selection of the last reshape: blobs reshaped
// since then so that it would read past the top or write past the bottom
// are refused, in either mode. Right after set-up the top holds the whole
// batch, more than the selection, and that backward pass reads within it.
TEST(FilterLayerTest, BackwardRefusesBlobsThatNoLongerFitTheSelection) {
  const struct {
    const char* what;
    std::vector<int> data_shape, top_shape;  // after the forward pass
    const char* message;
  } cases[] = {
      {"a top with fewer items",
       {4, 2},
       {1, 2},
       "Filter backward: top 0 of shape 1 2 (2) and bottom 0 of shape 4 2 (8) "
       "do not fit the 2 items the last forward pass selected; run forward "
       "before backward."},
      {"wider items", {4, 3}, {2, 2}, "do not fit the 2 items"},
      {"a bottom without the last selected item",
       {3, 2},
       {2, 2},
       "bottom 0 of shape 3 2 (6) do not fit"},
  };
  for (Kessra::Brew mode : {Kessra::CPU, Kessra::GPU}) {
    Kessra::set_mode(mode);
    for (const auto& c : cases) {
      SCOPED_TRACE(c.what);
      Blob<float> data(std::vector<int>{4, 2}), selector(std::vector<int>{4});
      SetData(&selector, {0, 1, 0, 1});
      Blob<float> top_blob;
      std::vector<Blob<float>*> bottom{&data, &selector}, top{&top_blob};
      FilterLayer<float> layer(FilterParam());
      layer.SetUp(bottom, top);
      layer.Backward(top, {true, false}, bottom);
      layer.Forward(bottom, top);
      data.Reshape(c.data_shape);
      top_blob.Reshape(c.top_shape);
      EXPECT_DEATH(layer.Backward(top, {true, false}, bottom),
                   test::Literal(c.message));
    }
  }
  Kessra::set_mode(Kessra::CPU);
}

}  // namespace
}  // namespace kessra

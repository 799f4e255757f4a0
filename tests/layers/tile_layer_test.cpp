/*
 * Checks that tiling repeats blocks along an axis and that the backward pass adds the gradients of
 * the copies into the block they came from. Each table case runs set-up, forward and two backward
 * passes on fresh blobs. The refusals are expected during set-up, after the layer has been
 * constructed from the same kind of text settings.
 */
#include "kessra/layers/tile_layer.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kessra/blob.hpp"
#include "support/blob_helpers.hpp"

namespace kessra {
namespace {

LayerParameter TileParam(const std::string& settings) {
  return LayerFromText("name: 'tile' type: 'Tile' tile_param { " + settings +
                       " }");
}

template <typename TypeParam>
class TileLayerTest : public MultiModeTest<TypeParam> {};
TYPED_TEST_SUITE(TileLayerTest, AllModesAndTypes, ModeAndTypeNames);

TYPED_TEST(TileLayerTest, RepeatsBlocksAndSumsTheCopiesGradients) {
  typedef typename TypeParam::Dtype Dtype;
  // In the axis -1 case the top diffs of row 0 are (1, 2, 3) and (4, 5, 6), one triple per copy,
  // which add up to 5, 7, 9. Row 1 adds (7, 8, 9) and (10, 11, 12) to 17, 19, 21.
  const struct {
    std::string settings;
    std::vector<int> shape;
    std::vector<double> data;
    std::vector<int> top_shape;
    std::vector<double> top;
    std::vector<double> bottom_diff;  // for top diffs 1, 2, 3, ...
  } cases[] = {
      {"axis: 1 tiles: 3", {1, 2}, {7, 8}, {1, 6}, {7, 8, 7, 8, 7, 8}, {9, 12}},
      {"axis: 0 tiles: 2",
       {2, 3},
       {1, 2, 3, 4, 5, 6},
       {4, 3},
       {1, 2, 3, 4, 5, 6, 1, 2, 3, 4, 5, 6},
       {8, 10, 12, 14, 16, 18}},
      // Each row as a whole, not element by element.
      {"axis: -1 tiles: 2",
       {2, 3},
       {1, 2, 3, 4, 5, 6},
       {2, 6},
       {1, 2, 3, 1, 2, 3, 4, 5, 6, 4, 5, 6},
       {5, 7, 9, 17, 19, 21}},
      {"axis: 1 tiles: 2",
       {2, 2, 1},
       {1, 2, 3, 4},
       {2, 4, 1},
       {1, 2, 1, 2, 3, 4, 3, 4},
       {4, 6, 12, 14}},
      {"tiles: 1", {2, 2}, {1, 2, 3, 4}, {2, 2}, {1, 2, 3, 4}, {1, 2, 3, 4}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.settings);
    Blob<Dtype> bottom_blob(c.shape), top_blob;
    SetData(&bottom_blob, c.data);
    std::vector<Blob<Dtype>*> bottom{&bottom_blob}, top{&top_blob};
    TileLayer<Dtype> layer(TileParam(c.settings));
    layer.SetUp(bottom, top);
    layer.Forward(bottom, top);
    EXPECT_EQ(c.top_shape, top_blob.shape());
    EXPECT_EQ(std::vector<Dtype>(c.top.begin(), c.top.end()), Data(top_blob));
    std::vector<double> top_diff(top_blob.count());
    // Distinct values, so that a gradient added to the wrong element changes a sum.
    for (int i = 0; i < top_blob.count(); ++i) top_diff[i] = i + 1;
    SetDiff(&top_blob, top_diff);
    // Without the flag the diff stays; with it any earlier content goes.
    SetDiff(&bottom_blob, std::vector<double>(bottom_blob.count(), 99));
    // The pass without the flag comes first and leaves the 99s for the next one to overwrite.
    // Adding to them would give 108 instead of 9 in the first case.
    layer.Backward(top, {false}, bottom);
    EXPECT_EQ(std::vector<Dtype>(bottom_blob.count(), Dtype(99)),
              Diff(bottom_blob));
    layer.Backward(top, {true}, bottom);
    EXPECT_EQ(std::vector<Dtype>(c.bottom_diff.begin(), c.bottom_diff.end()),
              Diff(bottom_blob));
  }
}

TEST(TileLayerTest, RefusesBadSettingsAndOversizedTops) {
  // Two axes allow -2 to 1, so 2 and -3 are the nearest values outside. In the last case the tiled
  // axis has 1073741824 entries, which fits an int, but 4 rows of it make 4294967296.
  const struct {
    std::string settings;
    std::vector<int> shape;
    const char* message;
  } cases[] = {
      {"axis: 1",
       {2, 3},
       "Check failed: tile_param.has_tiles\\(\\) "
       "Number of tiles must be specified"},
      {"tiles: 0",
       {2, 3},
       "Check failed: tiles_ > 0 \\(0 vs. 0\\) "
       "Number of tiles must be positive."},
      {"tiles: -1",
       {2, 3},
       "Check failed: tiles_ > 0 \\(-1 vs. 0\\) "
       "Number of tiles must be positive."},
      // The axis is checked before the tiles.
      {"axis: 2", {2, 3}, "axis 2 out of range for 2-D Blob with shape 2 3"},
      {"axis: -3", {2, 3}, "axis -3 out of range for 2-D Blob with shape 2 3"},
      // 4 * 1073741825 wraps to 4 in 32 bits.
      {"axis: 1 tiles: 1073741825", {1, 4}, "blob size exceeds INT_MAX"},
      // The axis fits, the whole top does not.
      {"axis: 1 tiles: 1073741824", {4, 1}, "blob size exceeds INT_MAX"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.settings);
    Blob<float> bottom_blob(c.shape), top_blob;
    std::vector<Blob<float>*> bottom{&bottom_blob}, top{&top_blob};
    TileLayer<float> layer(TileParam(c.settings));
    // Only set-up is inside the death check, so the constructor has to accept even the bad
    // settings.
    EXPECT_DEATH(layer.SetUp(bottom, top), c.message);
  }
}

}  // namespace
}  // namespace kessra

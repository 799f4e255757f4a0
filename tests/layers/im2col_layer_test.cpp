// The Im2col layer's hand cases, empty outputs and messages; gradients and
// modes are the conformance table's.
#include "kessra/layers/im2col_layer.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kessra/blob.hpp"
#include "kessra/util/device_alternate.hpp"
#include "support/blob_helpers.hpp"

namespace kessra {
namespace {

// The tests construct Im2colLayer directly instead of looking it up by type, so the text needs
// neither a name nor a type.
LayerParameter Im2colParam(const std::string& settings) {
  return LayerFromText("convolution_param { " + settings + " }");
}

template <typename TypeParam>
class Im2colLayerTest : public MultiModeTest<TypeParam> {};
TYPED_TEST_SUITE(Im2colLayerTest, AllModesAndTypes, ModeAndTypeNames);

// The channel axis grows to channels * kernel size, and each spatial axis becomes (size + 2 * pad
// - kernel) / stride + 1. For 5 x 5 with kernel 3, stride 2 and pad 1 that is (5 + 2 - 3) / 2 + 1
// = 3, with 3 * 9 = 27 channels. Integer division truncates toward zero, so size 4 under kernel 5
// and stride 2 gives 0 + 1 = 1. With axis: 2 the first two axes stay as they are, the third is the
// channel axis (4 * 2 = 8) and only the last is spatial.
TYPED_TEST(Im2colLayerTest, TopShapesFollowTheSettings) {
  typedef typename TypeParam::Dtype Dtype;
  const struct {
    std::string settings;
    std::vector<int> bottom, top;
  } cases[] = {
      {"kernel_size: 3", {2, 3, 5, 5}, {2, 27, 3, 3}},
      {"kernel_size: 3 stride: 2 pad: 1", {2, 3, 5, 5}, {2, 27, 3, 3}},
      {"kernel_h: 2 kernel_w: 3", {1, 1, 4, 4}, {1, 6, 3, 2}},
      {"kernel_size: 2 kernel_size: 3", {1, 1, 4, 4}, {1, 6, 3, 2}},
      {"kernel_size: 2", {2, 3, 4, 6, 6}, {2, 24, 3, 5, 5}},
      {"kernel_size: 2 axis: 2", {2, 3, 4, 5}, {2, 3, 8, 4}},
      {"kernel_size: 5 stride: 2", {1, 1, 4, 4}, {1, 25, 1, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.settings);
    Blob<Dtype> bottom(c.bottom), top;
    std::vector<Blob<Dtype>*> bottom_vec{&bottom}, top_vec{&top};
    Im2colLayer<Dtype> layer(Im2colParam(c.settings));
    layer.SetUp(bottom_vec, top_vec);
    // No pass has run: SetUp alone has to shape the top.
    EXPECT_EQ(c.top, top.shape());
  }
}

// Row r of an item's column matrix is input channel r / 9 at kernel offset
// ((r / 3) mod 3, r mod 3); the 2-D and the N-D paths agree.
TYPED_TEST(Im2colLayerTest, RowsHoldChannelAndKernelOffset) {
  typedef typename TypeParam::Dtype Dtype;
  Blob<Dtype> bottom(std::vector<int>{2, 3, 5, 5});
  FillGaussian(&bottom, 0, 1);
  // One copy of the input serves both settings, and so both paths are held to the same expected
  // values.
  const std::vector<Dtype> in = Data(bottom);
  for (const char* settings : {"kernel_size: 3 stride: 2 pad: 1",
                               "kernel_size: 3 stride: 2 pad: 1 "
                               "force_nd_im2col: true"}) {
    SCOPED_TRACE(settings);
    Blob<Dtype> top;
    std::vector<Blob<Dtype>*> bottom_vec{&bottom}, top_vec{&top};
    Im2colLayer<Dtype> layer(Im2colParam(settings));
    layer.SetUp(bottom_vec, top_vec);
    layer.Forward(bottom_vec, top_vec);
    const std::vector<Dtype> out = Data(top);
    // Filled in the top's memory order: item, row, then output position y and x.
    std::vector<double> expected;
    for (int n = 0; n < 2; ++n) {
      for (int r = 0; r < 27; ++r) {
        // Row 14, for example, is channel 1 at kernel offset (1, 2).
        const int c = r / 9, i = (r / 3) % 3, j = r % 3;
        for (int y = 0; y < 3; ++y) {
          for (int x = 0; x < 3; ++x) {
            // Stride 2 and pad 1 turn an output position into an input one. Position 0 with offset
            // 0 gives -1, which lies in the padding and expects 0.
            const int h = y * 2 - 1 + i, w = x * 2 - 1 + j;
            expected.push_back(h >= 0 && h < 5 && w >= 0 && w < 5
                                   ? in[((n * 3 + c) * 5 + h) * 5 + w]
                                   : 0);
          }
        }
      }
    }
    // The layer only copies values or writes zeros, so no tolerance is needed.
    EXPECT_TRUE(ValuesNear(expected, out, 0));
  }
}

// Kernel = stride, no pad: the bottom diff is the top diff put back where
// each entry came from, and what no patch covers gets 0.
TYPED_TEST(Im2colLayerTest, BackwardScattersWithoutOverlap) {
  typedef typename TypeParam::Dtype Dtype;
  Blob<Dtype> bottom(std::vector<int>{1, 1, 5, 5}), top;
  std::vector<Blob<Dtype>*> bottom_vec{&bottom}, top_vec{&top};
  FillGaussian(&bottom, 0, 1);
  Im2colLayer<Dtype> layer(Im2colParam("kernel_size: 2 stride: 2"));
  layer.SetUp(bottom_vec, top_vec);
  layer.Forward(bottom_vec, top_vec);
  // With the top's data as its diff, each value travels back to its source, and the bottom's diff
  // must equal the bottom's data wherever a patch lies.
  SetDiff(&top, AsDoubles(Data(top)));
  // Old values that Backward must overwrite: if it added to them, or skipped the entries outside
  // the patches, the 7 would show in the result.
  SetDiff(&bottom, std::vector<double>(25, 7));
  layer.Backward(top_vec, {true}, bottom_vec);
  std::vector<double> expected = AsDoubles(Data(bottom));
  // Two patches per axis cover the indices 0 to 3, as (5 - 2) / 2 + 1 = 2. Row 4 and column 4 stay
  // uncovered; the corner they share is cleared twice, which does no harm.
  for (int k = 0; k < 5; ++k) {
    expected[4 * 5 + k] = 0;
    expected[k * 5 + 4] = 0;
  }
  EXPECT_TRUE(ValuesNear(expected, Diff(bottom), 1e-6));
}

TYPED_TEST(Im2colLayerTest, ALaterBottomReshapesTheTop) {
  typedef typename TypeParam::Dtype Dtype;
  Blob<Dtype> bottom(std::vector<int>{2, 3, 5, 5}), top;
  std::vector<Blob<Dtype>*> bottom_vec{&bottom}, top_vec{&top};
  Im2colLayer<Dtype> layer(Im2colParam("kernel_size: 3"));
  layer.SetUp(bottom_vec, top_vec);
  // Reshape is not called on the layer: Forward itself has to follow the new bottom. The channels
  // stay at 3, so the top keeps 27 rows, and 6 x 7 under kernel 3 gives 4 x 5 positions.
  bottom.Reshape(std::vector<int>{4, 3, 6, 7});
  FillGaussian(&bottom, 0, 1);
  layer.Forward(bottom_vec, top_vec);
  EXPECT_EQ((std::vector<int>{4, 27, 4, 5}), top.shape());
}

// Height 3 under a kernel of 5 with stride 2 has no output row.
TYPED_TEST(Im2colLayerTest, NoOutputPositionGivesAnEmptyTop) {
  typedef typename TypeParam::Dtype Dtype;
  Blob<Dtype> bottom(std::vector<int>{2, 2, 3, 3});
  FillGaussian(&bottom, 0, 1);
  // (3 - 5) / 2 + 1 = 0 positions on both spatial axes, while the channel axis still becomes 2 *
  // 25 = 50.
  Im2colLayer<Dtype> layer(Im2colParam("kernel_size: 5 stride: 2"));
  // Reading the error also resets it, so whatever the check after the run finds was caused by the
  // run. The later peek leaves the error in place.
  cudaGetLastError();
  const LayerRun<Dtype> run =
      RunLayer<Dtype>(&layer, {&bottom}, 1, this->mode());
  EXPECT_EQ(cudaSuccess, cudaPeekAtLastError());
  EXPECT_EQ((std::vector<int>{2, 50, 0, 0}), run.top_shape[0]);
  // The bottom has 2 * 2 * 3 * 3 = 36 entries. No patch reaches them, so each must get a gradient
  // of 0.
  EXPECT_TRUE(ValuesNear(std::vector<double>(36, 0), run.bottom_diff[0], 0));
}

// Stops after SetUp, so each refusal has to come from there and not from a later pass.
void SetUpIm2col(const std::string& settings, std::vector<int> shape) {
  Blob<float> bottom(shape), top;
  std::vector<Blob<float>*> bottom_vec{&bottom}, top_vec{&top};
  Im2colLayer<float> layer(Im2colParam(settings));
  layer.SetUp(bottom_vec, top_vec);
}

TEST(Im2colLayerDeathTest, RefusesBadSettingsWithTheirMessages) {
  // One item, two channels and two spatial axes, the "2 spatial dims" of the messages.
  const std::vector<int> four{1, 2, 5, 5};
  // The messages are regular expressions, hence the doubled backslashes, and need to match only a
  // part of the output. A lone kernel_h or stride_h leaves the width at 0 and so meets the nonzero
  // check. With axis: -1 the last axis holds the channels and no spatial axis remains.
  const struct {
    std::string settings;
    std::vector<int> shape;
    std::string message;
  } cases[] = {
      {"kernel_size: 2 kernel_size: 2 kernel_size: 2", four,
       "Check failed: num_kernel_dims == 1 \\|\\| num_kernel_dims == "
       "num_spatial_axes_ kernel_size must be specified once, or once per "
       "spatial dimension \\(kernel_size specified 3 times; 2 spatial "
       "dims\\);"},
      {"", four, "\\(kernel_size specified 0 times; 2 spatial dims\\);"},
      {"kernel_h: 2", four, "Filter dimensions must be nonzero."},
      {"kernel_h: 2 kernel_w: 2",
       {1, 2, 4, 4, 4},
       "kernel_h & kernel_w can only be used for 2D convolution."},
      {"kernel_h: 2 kernel_w: 2 kernel_size: 2", four,
       "Either kernel_size or kernel_h/w should be specified; not both."},
      {"kernel_size: 2 stride_h: 1", four,
       "Stride dimensions must be nonzero."},
      {"kernel_size: 2 stride: 0", four,
       "Check failed: stride_data\\[i\\] > 0 \\(0 vs. 0\\) Stride dimensions "
       "must be nonzero."},
      {"kernel_size: 2 stride: 1 stride: 1 stride: 1", four,
       "\\(stride specified 3 times; 2 spatial dims\\);"},
      {"kernel_size: 2 stride_h: 1 stride: 1", four,
       "Either stride or stride_h/w should be specified; not both."},
      {"kernel_size: 2 pad_h: 1 pad: 1", four,
       "Either pad or pad_h/w should be specified; not both."},
      {"kernel_size: 2 pad: 1 pad: 1 pad: 1", four,
       "\\(pad specified 3 times; 2 spatial dims\\);"},
      {"kernel_size: 2 axis: -1", four,
       "Check failed: num_spatial_axes_ >= 1 \\(0 vs. 1\\)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.settings);
    EXPECT_DEATH(SetUpIm2col(c.settings, c.shape), c.message);
  }
}

// SetUp fixes the number of spatial axes at 2. Five axes later do not fit 2 + 2 = 4, which gives
// the "5 vs. 4" of the message.
void ReshapeWithAnotherAxisCount() {
  Blob<float> bottom(std::vector<int>{1, 2, 5, 5}), top;
  std::vector<Blob<float>*> bottom_vec{&bottom}, top_vec{&top};
  Im2colLayer<float> layer(Im2colParam("kernel_size: 2"));
  layer.SetUp(bottom_vec, top_vec);
  bottom.Reshape(std::vector<int>{1, 2, 5, 5, 5});
  layer.Reshape(bottom_vec, top_vec);
}

TEST(Im2colLayerDeathTest, RefusesALaterBottomWithAnotherAxisCount) {
  EXPECT_DEATH(ReshapeWithAnotherAxisCount(),
               "Check failed: bottom\\[0\\]->num_axes\\(\\) == "
               "first_spatial_axis \\+ num_spatial_axes_ \\(5 vs. 4\\) bottom "
               "num_axes may not change.");
}

}  // namespace
}  // namespace kessra

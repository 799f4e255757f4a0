// The unsigned settings that layers hold as int, and the sizes formed from
// them: a setting above 2147483647 is refused with the field's name, a size
// that is no int with what it is, and a large setting whose sizes fit still
// works.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "kessra/blob.hpp"
#include "kessra/layer.hpp"
#include "kessra/layer_factory.hpp"
#include "kessra/layers/detection_layer.hpp"
#include "support/blob_helpers.hpp"
#include "support/test_files.hpp"

namespace kessra {
namespace {

struct Refusal {
  std::string layer;  // the description, type included
  std::vector<std::vector<int>> bottoms;
  int tops;
  std::string message;  // the end of the failure's text
};

// Sets the layer up on bottoms of these shapes, filled with zeros.
void SetUpLayer(const Refusal& c) {
  std::vector<std::unique_ptr<Blob<float>>> blobs;
  std::vector<Blob<float>*> bottom_vec, top_vec;
  for (const auto& shape : c.bottoms) {
    blobs.emplace_back(new Blob<float>(shape));
    bottom_vec.push_back(blobs.back().get());
  }
  for (int i = 0; i < c.tops; ++i) {
    blobs.emplace_back(new Blob<float>());
    top_vec.push_back(blobs.back().get());
  }
  std::shared_ptr<Layer<float>> layer =
      LayerRegistry<float>::CreateLayer(LayerFromText(c.layer));
  layer->SetUp(bottom_vec, top_vec);
}

const char kNotAbove[] = " must not exceed 2147483647";
const char kNoInt[] = " does not fit in an int";

TEST(LayerSettingsDeathTest, RefusesSettingsAndSizesBeyondAnInt) {
  const std::vector<int> image{1, 1, 4, 4};
  const std::vector<int> prediction{1, 6, 1, 2}, label_map{1, 6, 1, 2};
  const std::string detection =
      "type: 'Detection' detection_param { field_h: 16 field_w: 16 ";
  const Refusal cases[] = {
      // Convolution, deconvolution and im2col share one reader.
      {"type: 'Convolution' convolution_param { num_output: 1 "
       "kernel_size: 4294967295 }",
       {image},
       1,
       std::string("convolution_param.kernel_size") + kNotAbove},
      {"type: 'Convolution' convolution_param { num_output: 1 kernel_h: 3 "
       "kernel_w: 3 stride_h: 4294967295 stride_w: 1 }",
       {image},
       1,
       std::string("convolution_param.stride_h") + kNotAbove},
      {"type: 'Convolution' convolution_param { num_output: 1 kernel_size: 3 "
       "pad: 2147483648 }",
       {image},
       1,
       std::string("convolution_param.pad") + kNotAbove},
      {"type: 'Convolution' convolution_param { num_output: 4294967295 "
       "kernel_size: 3 }",
       {image},
       1,
       std::string("convolution_param.num_output") + kNotAbove},
      {"type: 'Convolution' convolution_param { num_output: 1 kernel_size: 3 "
       "group: 4294967295 }",
       {image},
       1,
       std::string("convolution_param.group") + kNotAbove},
      // 4 + 2 x 2147483647 positions.
      {"type: 'Convolution' convolution_param { num_output: 1 kernel_size: 3 "
       "pad: 2147483647 }",
       {image},
       1,
       std::string("the convolution's padded input size") + kNoInt +
           " (4294967298)"},
      // Three outputs, but the last window starts at 2 x 2147483647.
      {"type: 'Convolution' convolution_param { num_output: 1 kernel_size: 3 "
       "pad: 2147483647 stride: 2147483647 }",
       {image},
       1,
       std::string("the convolution's padded input size") + kNoInt},
      // 2147483647 x 3 + 3 positions.
      {"type: 'Deconvolution' convolution_param { num_output: 1 "
       "kernel_size: 3 stride: 2147483647 }",
       {image},
       1,
       std::string("the deconvolution's padded output size") + kNoInt +
           " (6442450944)"},
      // 65536 x 65536 column channels for one input channel.
      {"type: 'Im2col' convolution_param { kernel_size: 65536 pad: 32768 }",
       {{1, 1, 1, 1}},
       1,
       std::string("the im2col column channels") + kNoInt + " (4294967296)"},
      {"type: 'Im2col' convolution_param { kernel_size: 3 pad: 2147483647 }",
       {image},
       1,
       std::string("the im2col padded input size") + kNoInt},
      // Pooling.
      {"type: 'Pooling' pooling_param { kernel_size: 3 pad: 4294967295 }",
       {image},
       1,
       std::string("pooling_param.pad") + kNotAbove},
      {"type: 'Pooling' pooling_param { kernel_h: 3 kernel_w: 4294967295 }",
       {image},
       1,
       std::string("pooling_param.kernel_w") + kNotAbove},
      {"type: 'Pooling' pooling_param { kernel_size: 3 stride: 4294967295 }",
       {image},
       1,
       std::string("pooling_param.stride") + kNotAbove},
      {"type: 'Pooling' pooling_param { kernel_size: 2147483647 "
       "pad: 2147483646 }",
       {image},
       1,
       std::string("the padded pooling input height") + kNoInt},
      // The second window starts at 2147483647 and ends 3 further.
      {"type: 'Pooling' pooling_param { kernel_size: 3 stride: 2147483647 }",
       {{1, 1, 10, 10}},
       1,
       std::string("the pooling windows' span in height") + kNoInt +
           " (2147483650)"},
      // One average window of 65536 x 65536 padded cells.
      {"type: 'Pooling' pooling_param { pool: AVE kernel_size: 65536 "
       "pad: 32768 stride: 65536 }",
       {{1, 1, 1, 1}},
       1,
       std::string("the pooling window's cell count") + kNoInt +
           " (4294967296)"},
      {"type: 'SPP' spp_param { pyramid_height: 32 }",
       {image},
       1,
       "spp_param.pyramid_height must not exceed 31"},
      {"type: 'SPP' spp_param { pyramid_height: 4294967295 }",
       {image},
       1,
       std::string("spp_param.pyramid_height") + kNotAbove},
      // Counts and indices of other layers.
      {"type: 'InnerProduct' inner_product_param { num_output: 4294967295 }",
       {image},
       1,
       std::string("inner_product_param.num_output") + kNotAbove},
      {"type: 'Embed' embed_param { num_output: 4294967295 input_dim: 5 }",
       {{2}},
       1,
       std::string("embed_param.num_output") + kNotAbove},
      {"type: 'Embed' embed_param { num_output: 2 input_dim: 4294967295 }",
       {{2}},
       1,
       std::string("embed_param.input_dim") + kNotAbove},
      {"type: 'Accuracy' accuracy_param { top_k: 4294967295 }",
       {{2, 3}, {2}},
       1,
       std::string("accuracy_param.top_k") + kNotAbove},
      {"type: 'Slice' slice_param { slice_point: 4294967295 }",
       {{4, 3}},
       2,
       std::string("slice_param.slice_point") + kNotAbove},
      {"type: 'DummyData' dummy_data_param { num: 4294967295 channels: 1 "
       "height: 1 width: 1 }",
       {},
       1,
       std::string("dummy_data_param.num") + kNotAbove},
      {"type: 'MemoryData' memory_data_param { batch_size: 4294967295 "
       "channels: 1 height: 1 width: 1 }",
       {},
       2,
       std::string("memory_data_param.batch_size") + kNotAbove},
      // Detection layers.
      {detection + "cls_num: 2 bg_multiple: 4294967295 }",
       {prediction, label_map},
       1,
       std::string("detection_param.bg_multiple") + kNotAbove},
      {detection + "cls_num: 4294967295 }",
       {prediction, label_map},
       1,
       std::string("detection_param.cls_num") + kNotAbove},
      {detection + "cls_num: 2147483647 }",
       {prediction, label_map},
       1,
       std::string("detection_param.cls_num + detection_param.coord_num") +
           kNoInt + " (2147483651)"},
      {"type: 'DetectionAccuracy' detection_accuracy_param { cls_num: 2 "
       "top_k: 4294967295 }",
       {prediction, label_map},
       1,
       std::string("detection_accuracy_param.top_k") + kNotAbove},
      {"type: 'ProposalTarget' proposal_target_param { cls_num: 1073741824 }",
       {{1, 5, 1, 1}, {1, 7, 1, 1}},
       6,
       std::string("4 x proposal_target_param.cls_num") + kNoInt},
      {"type: 'ProposalTarget' proposal_target_param { cls_num: 2 "
       "batch_size: 4294967295 }",
       {{1, 5, 1, 1}, {1, 7, 1, 1}},
       6,
       std::string("proposal_target_param.batch_size") + kNotAbove},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.layer);
    EXPECT_DEATH(SetUpLayer(c), test::Literal(c.message));
  }
}

// The share of foreground rows becomes a rounded row count: outside [0, 1]
// it is no count of the batch's rows.
TEST(LayerSettingsDeathTest, RefusesAForegroundShareOutsideTheUnitRange) {
  const struct {
    const char* fg_fraction;
    const char* shown;
  } cases[] = {
      {"-0.25", "-0.25"}, {"1.5", "1.5"}, {"nan", "nan"}, {"inf", "inf"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fg_fraction);
    const Refusal refusal{
        std::string("type: 'ProposalTarget' proposal_target_param { "
                    "cls_num: 2 fg_fraction: ") +
            c.fg_fraction + " }",
        {{1, 5, 1, 1}, {1, 7, 1, 1}},
        6,
        std::string("proposal_target_param.fg_fraction must lie between 0 "
                    "and 1, not ") +
            c.shown};
    EXPECT_DEATH(SetUpLayer(refusal), test::Literal(refusal.message));
  }
  // The bounds themselves are shares.
  for (const char* share : {"0", "1"}) {
    SetUpLayer({std::string("type: 'ProposalTarget' proposal_target_param { "
                            "cls_num: 2 fg_fraction: ") +
                    share + " }",
                {{1, 5, 1, 1}, {1, 7, 1, 1}},
                6,
                ""});
  }
}

template <typename TypeParam>
class LargeSettingsTest : public MultiModeTest<TypeParam> {};
TYPED_TEST_SUITE(LargeSettingsTest, AllModesAndTypes, ModeAndTypeNames);

// Runs a one-bottom layer forward on the values 0, 1, 2, ... of `shape`.
template <typename Dtype>
std::vector<double> RunOnRamp(const std::string& layer,
                              const std::vector<int>& shape,
                              std::vector<int>* top_shape) {
  Blob<Dtype> bottom(shape), top;
  std::vector<double> ramp(bottom.count());
  for (int i = 0; i < bottom.count(); ++i) ramp[i] = i;
  SetData(&bottom, ramp);
  std::vector<Blob<Dtype>*> bottom_vec{&bottom}, top_vec{&top};
  std::shared_ptr<Layer<Dtype>> instance =
      LayerRegistry<Dtype>::CreateLayer(LayerFromText(layer));
  instance->SetUp(bottom_vec, top_vec);
  instance->Forward(bottom_vec, top_vec);
  *top_shape = top.shape();
  const auto data = Data(top);
  return std::vector<double>(data.begin(), data.end());
}

// Strides, kernels and pads far beyond the input whose sizes still fit: the
// layers give what the same windows give at small settings.
TYPED_TEST(LargeSettingsTest, WindowsFarBeyondTheInputStillWork) {
  typedef typename TypeParam::Dtype Dtype;
  const struct {
    const char* what;
    std::string layer;
    std::vector<int> shape, top_shape;
    std::vector<double> expected;
  } cases[] = {
      // One window at the origin: the sum of the 3 x 3 corner.
      {"convolution stride",
       "type: 'Convolution' convolution_param { "
       "num_output: 1 kernel_size: 3 stride: 2147483647 weight_filler { "
       "type: 'constant' value: 1 } }",
       {1, 1, 5, 5},
       {1, 1, 1, 1},
       {0 + 1 + 2 + 5 + 6 + 7 + 10 + 11 + 12}},
      {"im2col stride",
       "type: 'Im2col' convolution_param { kernel_size: 1 "
       "stride: 2147483647 }",
       {1, 1, 3, 3},
       {1, 1, 1, 1},
       {0}},
      // Rows and columns [-1e9, 1) and [0, 1e9 + 1) of a 4 x 4 ramp.
      {"max pooling of huge windows",
       "type: 'Pooling' pooling_param { "
       "kernel_size: 1000000001 pad: 1000000000 stride: 1000000000 }",
       {1, 1, 4, 4},
       {1, 1, 2, 2},
       {0, 3, 12, 15}},
      {"pooling stride",
       "type: 'Pooling' pooling_param { kernel_size: 3 "
       "stride: 2147483644 }",
       {1, 1, 3, 3},
       {1, 1, 1, 1},
       {8}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<int> top_shape;
    const std::vector<double> top =
        RunOnRamp<Dtype>(c.layer, c.shape, &top_shape);
    EXPECT_EQ(c.top_shape, top_shape);
    EXPECT_TRUE(ValuesNear(c.expected, top, 1e-5));
  }
}

// A bootstrap quota of positives x bg_multiple beyond INT_MAX takes every
// candidate, as any quota of at least the candidates does.
TYPED_TEST(LargeSettingsTest, BootstrapQuotaBeyondAnIntTakesEveryCandidate) {
  typedef typename TypeParam::Dtype Dtype;
  // Two positives of class 1 and six background candidates on a 1 x 8 grid:
  // a quota wrapped in 32 bits would have taken the floor of 4.
  const int w = 8;
  const std::vector<double> labels = {1, 1, 0, 0, 0, 0, 0, 0};
  std::vector<double> map(6 * w, 0);
  for (int s = 0; s < w; ++s) {
    map[s] = labels[s];
    map[w + s] = (s + 0.5) * 8;
    map[2 * w + s] = 4;
    map[3 * w + s] = 16;
    map[4 * w + s] = 16;
    map[5 * w + s] = labels[s] != 0 ? 0.9 : 0.1;
  }
  Blob<Dtype> pred(std::vector<int>{1, 6, 1, w});
  Blob<Dtype> label(std::vector<int>{1, 6, 1, w});
  Blob<Dtype> top;
  FillGaussian(&pred, 0, 1);
  SetData(&label, map);
  std::vector<Blob<Dtype>*> bottom_vec{&pred, &label}, top_vec{&top};
  DetectionLayer<Dtype> layer(LayerFromText(
      "type: 'Detection' detection_param { field_h: 16 field_w: 16 "
      "downsample_rate: 8 cls_num: 2 sample_mode: 'bootstrap' "
      "bg_multiple: 2147483647 }"));
  layer.SetUp(bottom_vec, top_vec);
  layer.Forward(bottom_vec, top_vec);
  // With every candidate and both positives counted, the losses are those of
  // the mode that takes every candidate.
  DetectionLayer<Dtype> every(LayerFromText(
      "type: 'Detection' detection_param { field_h: 16 field_w: 16 "
      "downsample_rate: 8 cls_num: 2 sample_mode: 'all' }"));
  Blob<Dtype> every_top;
  std::vector<Blob<Dtype>*> every_top_vec{&every_top};
  every.SetUp(bottom_vec, every_top_vec);
  every.Forward(bottom_vec, every_top_vec);
  EXPECT_TRUE(
      ValuesNear(AsDoubles(Data(every_top)), AsDoubles(Data(top)), 1e-6));
}

}  // namespace
}  // namespace kessra

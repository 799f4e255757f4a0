/*
 * Checks batch normalization in training mode and with global statistics. The value tests put a
 * small bottom through SetUp and Forward, in that order because SetUp shapes the top and creates
 * or accepts the layer's three blobs, and compare the results with numbers worked out by hand.
 * Blobs 0 and 1 hold decayed sums over past batches and blob 2 holds the weight of those sums, so
 * a stored statistic is its sum divided by blob 2. The death tests cover stored blobs, channel
 * changes and backward calls that the layer has to refuse.
 */
#include "kessra/layers/batch_norm_layer.hpp"

#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "kessra/blob.hpp"
#include "kessra/net.hpp"
#include "support/blob_helpers.hpp"
#include "support/gradient_check.hpp"
#include "support/log_capture.hpp"

namespace kessra {
namespace {

// TypeParam supplies both Dtype, the number type of the blobs, and mode, which RunLayer takes, so
// one test body serves every combination in AllModesAndTypes.
template <typename TypeParam>
class BatchNormLayerTest : public MultiModeTest<TypeParam> {};
TYPED_TEST_SUITE(BatchNormLayerTest, AllModesAndTypes, ModeAndTypeNames);

// A (2, 2, 2) batch: channel 0 holds 1, 3, 5, 7 (mean 4, E[x^2] 21),
// channel 1 holds -2, 0, 2, 4 (mean 1, E[x^2] 6); m = 4 values a channel.
const std::vector<double> kBatch = {1, 3, -2, 0, 5, 7, 2, 4};

TYPED_TEST(BatchNormLayerTest, AccumulatesRunningSums) {
  typedef typename TypeParam::Dtype Dtype;
  Blob<Dtype> bottom(std::vector<int>{2, 2, 2});
  Blob<Dtype> top;
  std::vector<Blob<Dtype>*> bottom_vec{&bottom}, top_vec{&top};
  SetData(&bottom, kBatch);
  // The extra parentheses keep this a variable: without them C++ reads the line as the declaration
  // of a function named layer.
  BatchNormLayer<Dtype> layer((LayerParameter()));
  layer.SetUp(bottom_vec, top_vec);
  EXPECT_STREQ("BatchNorm", layer.type());
  // The lines below index blobs 0 to 2, so a wrong count has to end the test here rather than let
  // them read past the vector.
  ASSERT_EQ(3u, layer.blobs().size());
  EXPECT_EQ(std::vector<int>{2}, layer.blobs()[0]->shape());
  EXPECT_EQ(std::vector<int>{2}, layer.blobs()[1]->shape());
  EXPECT_EQ(std::vector<int>{1}, layer.blobs()[2]->shape());
  // f is the decay used when no batch_norm_param is given: the old sums are multiplied by it
  // before a new batch is added. The correction is m / (m - 1) for m = 4.
  const double f = 0.999, correction = 4.0 / 3;
  // The sums start at 0, so one forward leaves just this batch in them: 0 * f + 4 for the mean of
  // channel 0 and 0 * f + 1 for the weight.
  layer.Forward(bottom_vec, top_vec);
  EXPECT_TRUE(
      ValuesNear(std::vector<double>{4, 1}, Data(*layer.blobs()[0]), 1e-6));
  // A running E[x^2], scaled by m / (m - 1): not a variance.
  EXPECT_TRUE(ValuesNear(std::vector<double>{21 * correction, 6 * correction},
                         Data(*layer.blobs()[1]), 1e-6));
  EXPECT_TRUE(
      ValuesNear(std::vector<double>{1}, Data(*layer.blobs()[2]), 1e-6));
  // The same batch again makes the decay visible: the mean sum of channel 0 becomes 4 * 0.999 + 4
  // = 7.996 and the weight 1.999, so their quotient is still 4.
  layer.Forward(bottom_vec, top_vec);
  EXPECT_TRUE(ValuesNear(std::vector<double>{4 * (1 + f), 1 + f},
                         Data(*layer.blobs()[0]), 1e-6));
  EXPECT_TRUE(ValuesNear(
      std::vector<double>{21 * correction * (1 + f), 6 * correction * (1 + f)},
      Data(*layer.blobs()[1]), 1e-6));
  EXPECT_TRUE(
      ValuesNear(std::vector<double>{1 + f}, Data(*layer.blobs()[2]), 1e-6));
}

// Training output: each channel has mean 0 and variance var / (var + eps).
TYPED_TEST(BatchNormLayerTest, NormalizesEveryChannelOverTheBatch) {
  typedef typename TypeParam::Dtype Dtype;
  Blob<Dtype> bottom(std::vector<int>{2, 2, 2});
  Blob<Dtype> top;
  std::vector<Blob<Dtype>*> bottom_vec{&bottom}, top_vec{&top};
  SetData(&bottom, kBatch);
  // An eps this large beside a variance of 5 shows in the result: without it the first output
  // would be about -1.342 instead of -1.279, far outside the tolerance.
  BatchNormLayer<Dtype> layer(LayerFromText("batch_norm_param { eps: 0.5 }"));
  layer.SetUp(bottom_vec, top_vec);
  layer.Forward(bottom_vec, top_vec);
  // Both channels have the batch variance 5.
  const double s = std::sqrt(5.5);
  // The first value is (1 - 4) / sqrt(5 + 0.5). Training divides by the plain batch variance; the
  // factor 4 / 3 goes into the stored sum alone.
  EXPECT_TRUE(ValuesNear(std::vector<double>{-3 / s, -1 / s, -3 / s, -1 / s,
                                             1 / s, 3 / s, 1 / s, 3 / s},
                         Data(top), 1e-5));
}

// Global statistics right after one training forward on the same batch:
// the mean is the batch mean and the variance the stored E[x^2] (with its
// correction) minus the squared mean.
TYPED_TEST(BatchNormLayerTest, GlobalStatisticsComeFromTheStoredSums) {
  typedef typename TypeParam::Dtype Dtype;
  Blob<Dtype> bottom(std::vector<int>{2, 2, 2});
  Blob<Dtype> top;
  std::vector<Blob<Dtype>*> bottom_vec{&bottom}, top_vec{&top};
  SetData(&bottom, kBatch);
  BatchNormLayer<Dtype> training((LayerParameter()));
  training.SetUp(bottom_vec, top_vec);
  training.Forward(bottom_vec, top_vec);

  BatchNormLayer<Dtype> testing(
      LayerFromText("phase: TEST batch_norm_param { eps: 0.25 }"));
  // The blobs are handed over before SetUp, which keeps stored blobs that fit instead of making
  // new ones. The assignment copies shared pointers, so from here both layers refer to the same
  // three blobs.
  testing.blobs() = training.blobs();
  testing.SetUp(bottom_vec, top_vec);
  testing.Forward(bottom_vec, top_vec);
  // Channel 0 gives 28 - 16 = 12 and channel 1 gives 8 - 1 = 7. Neither equals the batch variance
  // of 5, so a layer that used the batch's own statistics would fail below.
  const double var0 = 28 - 16, var1 = 8 - 1;  // 4/3 * E[x^2] - mean^2
  std::vector<double> expected;
  for (std::size_t i = 0; i < kBatch.size(); ++i) {
    // Each item holds two values per channel, so i / 2 counts channels through the batch and % 2
    // folds them back: i = 5 gives 2 % 2 = 0, and kBatch[5] = 7 does belong to channel 0.
    const int c = (i / 2) % 2;
    expected.push_back(c == 0 ? (kBatch[i] - 4) / std::sqrt(var0 + 0.25)
                              : (kBatch[i] - 1) / std::sqrt(var1 + 0.25));
  }
  EXPECT_TRUE(ValuesNear(expected, Data(top), 1e-5));
  // The global forward leaves the sums alone.
  EXPECT_TRUE(ValuesNear(std::vector<double>{1}, Data(*testing.blobs()[2]), 0));
}

// A test net built without trained weights has a scale factor of 0, and a
// channel of one value has no m / (m - 1): both keep the output finite
// (statistics 0, correction 1) instead of giving NaN or infinity.
TYPED_TEST(BatchNormLayerTest, UntrainedOrSingleValueChannelsStayFinite) {
  typedef typename TypeParam::Dtype Dtype;
  // One item of two channels leaves each channel a single value, m = 1, for which m - 1 would be a
  // divisor of 0.
  Blob<Dtype> bottom(std::vector<int>{1, 2});
  Blob<Dtype> top;
  std::vector<Blob<Dtype>*> bottom_vec{&bottom}, top_vec{&top};
  SetData(&bottom, {3, -1});

  BatchNormLayer<Dtype> untrained(
      LayerFromText("phase: TEST batch_norm_param { eps: 0.25 }"));
  untrained.SetUp(bottom_vec, top_vec);
  untrained.Forward(bottom_vec, top_vec);
  // With mean and variance taken as 0 the output is x / sqrt(0 + 0.25), twice the input, so 3
  // gives 6.
  EXPECT_TRUE(ValuesNear(std::vector<double>{6, -2}, Data(top), 1e-6));

  BatchNormLayer<Dtype> single((LayerParameter()));
  single.SetUp(bottom_vec, top_vec);
  single.Forward(bottom_vec, top_vec);
  // A lone value is its own mean, so the numerator is exactly 0 and no tolerance is needed.
  EXPECT_TRUE(ValuesNear(std::vector<double>{0, 0}, Data(top), 0));
  // With a correction of 1 the stored sum is the plain square: 3 * 3 = 9 and (-1) * (-1) = 1.
  EXPECT_TRUE(
      ValuesNear(std::vector<double>{9, 1}, Data(*single.blobs()[1]), 1e-6));
  single.Forward(bottom_vec, top_vec);
  // The decay works as usual for single values: 9 * 0.999 + 9 = 17.991.
  EXPECT_TRUE(ValuesNear(std::vector<double>{9 * 1.999, 1.999},
                         Data(*single.blobs()[1]), 1e-5));
}

// A bottom of one axis is one channel of N values: its statistics run over
// the items, as those of the same values shaped (N, 1) do, and backward
// matches the finite differences of forward.
TYPED_TEST(BatchNormLayerTest, ABottomOfOneAxisIsOneChannel) {
  typedef typename TypeParam::Dtype Dtype;
  // Mean 5, E[x^2] 38.2, so variance 13.2; m = 5 values.
  const std::vector<double> values = {1, 2, 4, 7, 11};
  // The same five values as (5) and as (5, 1): the second shape states outright the single channel
  // that the first one implies.
  Blob<Dtype> items(std::vector<int>{5}), column(std::vector<int>{5, 1});
  SetData(&items, values);
  SetData(&column, values);
  const std::string description = "batch_norm_param { eps: 0.5 }";
  BatchNormLayer<Dtype> one_axis(LayerFromText(description));
  BatchNormLayer<Dtype> two_axes(LayerFromText(description));
  const LayerRun<Dtype> run =
      RunLayer<Dtype>(&one_axis, {&items}, 1, TypeParam::mode);
  // The (5, 1) run is the yardstick for the gradient, for which no numbers are worked out by hand
  // here.
  const LayerRun<Dtype> reference =
      RunLayer<Dtype>(&two_axes, {&column}, 1, TypeParam::mode);
  EXPECT_EQ(std::vector<int>{5}, run.top_shape[0]);
  std::vector<double> expected;
  // The value 1 gives (1 - 5) / sqrt(13.7), about -1.081.
  for (double x : values) expected.push_back((x - 5) / std::sqrt(13.2 + 0.5));
  EXPECT_TRUE(ValuesNear(expected, run.top_data[0], 1e-5));
  EXPECT_TRUE(ValuesNear(reference.top_data[0], run.top_data[0], 1e-6));
  EXPECT_TRUE(ValuesNear(reference.bottom_diff[0], run.bottom_diff[0], 1e-6));
  ASSERT_EQ(3u, run.param_data.size());
  EXPECT_TRUE(ValuesNear(std::vector<double>{5}, run.param_data[0], 1e-6));
  // The correction counts the five items as m: 38.2 * 5 / 4 = 47.75. If axis 0 were taken for
  // channels, this blob would hold five values instead of one.
  EXPECT_TRUE(
      ValuesNear(std::vector<double>{38.2 * 5 / 4}, run.param_data[1], 1e-6));
  EXPECT_TRUE(ValuesNear(std::vector<double>{1}, run.param_data[2], 1e-6));

  Blob<Dtype> bottom(std::vector<int>{6});
  Blob<Dtype> top;
  std::vector<Blob<Dtype>*> bottom_vec{&bottom}, top_vec{&top};
  FillGaussian(&bottom, 0, 1);
  BatchNormLayer<Dtype> layer(LayerFromText(description));
  layer.SetUp(bottom_vec, top_vec);
  GradientChecker<Dtype> checker(1e-2, 1e-3);
  // The finite differences call for repeated forwards, and each one moves the running sums. That
  // does not disturb them, because the training output depends on the current batch and not on the
  // sums.
  checker.CheckGradientExhaustive(&layer, bottom_vec, top_vec);
}

// The mode follows the phase unless the description says otherwise; only
// training mode moves the sums.
TYPED_TEST(BatchNormLayerTest, PhaseChoosesTheModeUnlessGiven) {
  typedef typename TypeParam::Dtype Dtype;
  // The first two cases leave the choice to the phase. The other two set use_global_stats against
  // the phase, so they pass only if the explicit setting wins.
  const struct {
    std::string description;
    bool trains;
  } cases[] = {
      {"phase: TRAIN", true},
      {"phase: TEST", false},
      {"phase: TEST batch_norm_param { use_global_stats: false }", true},
      {"phase: TRAIN batch_norm_param { use_global_stats: true }", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.description);
    Blob<Dtype> bottom(std::vector<int>{2, 2, 2});
    Blob<Dtype> top;
    std::vector<Blob<Dtype>*> bottom_vec{&bottom}, top_vec{&top};
    SetData(&bottom, kBatch);
    BatchNormLayer<Dtype> layer(LayerFromText(c.description));
    layer.SetUp(bottom_vec, top_vec);
    layer.Forward(bottom_vec, top_vec);
    // Blob 2 tells the modes apart without any statistics: it starts at 0, a single training
    // forward makes it exactly 1, and a global forward leaves it at 0.
    EXPECT_EQ(c.trains ? 1 : 0, layer.blobs()[2]->cpu_data()[0]);
  }
}

// Statistics gathered by a training net reach a test net through the
// stored weights.
TYPED_TEST(BatchNormLayerTest, TestNetUsesTheTrainedStatistics) {
  typedef typename TypeParam::Dtype Dtype;
  // The text ends in a space so that a state can be appended, which leaves the phase as the one
  // difference between the nets. With a fraction of 0.5 older batches fade quickly, so the decay
  // is plain after three of them.
  const std::string net_text =
      "name: 'bn' input: 'data' input_shape { dim: 4 dim: 2 dim: 3 } "
      "layer { name: 'bn' type: 'BatchNorm' bottom: 'data' top: 'bn' "
      "  batch_norm_param { moving_average_fraction: 0.5 } } ";
  NetParameter train_param, test_param;
  ASSERT_TRUE(google::protobuf::TextFormat::ParseFromString(
      net_text + "state { phase: TRAIN }", &train_param));
  ASSERT_TRUE(google::protobuf::TextFormat::ParseFromString(
      net_text + "state { phase: TEST }", &test_param));
  Net<Dtype> train_net(train_param);
  // The net keeps ownership of the blob, so this pointer is good while train_net lives. Values
  // written through it are the input that ForwardPrefilled then uses.
  Blob<Dtype>* data = train_net.blob_by_name("data").get();
  for (unsigned seed = 1; seed <= 3; ++seed) {
    // The seed also serves as the mean, 1, 2 and 3, so the sums mix batches with unlike
    // statistics.
    FillGaussian(data, seed, 2, seed);
    train_net.ForwardPrefilled();
  }
  NetParameter trained;
  train_net.ToProto(&trained);

  Net<Dtype> test_net(test_param);
  test_net.CopyTrainedLayersFrom(trained);
  // This is a reference to the test layer's own blobs, taken after the weights were copied in, so
  // the values read below are the ones its forward works with.
  const std::vector<std::shared_ptr<Blob<Dtype>>>& sums =
      test_net.layer_by_name("bn")->blobs();
  const double weight = sums[2]->cpu_data()[0];
  // The latest batch counts in full, the one before it by 0.5 and the first by 0.5 * 0.5, which
  // makes 1.75.
  EXPECT_NEAR(1 + 0.5 + 0.25, weight, 1e-6);
  Blob<Dtype>* test_data = test_net.blob_by_name("data").get();
  FillGaussian(test_data, 0, 1, 7);
  test_net.ForwardPrefilled();
  const Blob<Dtype>& out = *test_net.blob_by_name("bn");
  // The net text sets no eps, so this has to match the layer's default.
  const double eps = 1e-5;
  for (int i = 0; i < test_data->count(); ++i) {
    // Each item holds three values per channel: i = 4 gives 1 % 2, channel 1, and i = 7 gives 2 %
    // 2, channel 0 of the second item.
    const int c = (i / 3) % 2;
    const double mean = sums[0]->cpu_data()[c] / weight;
    // Both sums are divided by the weight before the mean is squared; squaring the raw sum would
    // bring in the square of the weight as well.
    const double variance = sums[1]->cpu_data()[c] / weight - mean * mean;
    EXPECT_NEAR((test_data->cpu_data()[i] - mean) / std::sqrt(variance + eps),
                out.cpu_data()[i], 1e-4);
  }
}

// Stored blobs of the right number and shapes are kept as they are.
TYPED_TEST(BatchNormLayerTest, KeepsStoredBlobs) {
  typedef typename TypeParam::Dtype Dtype;
  Blob<Dtype> bottom(std::vector<int>{2, 2, 2});
  Blob<Dtype> top;
  std::vector<Blob<Dtype>*> bottom_vec{&bottom}, top_vec{&top};
  SetData(&bottom, kBatch);
  // The stored weight is 2, so each sum is halved: means 2 / 2 = 1 and 4 / 2 = 2, variances 10 / 2
  // - 1 = 4 and 8 / 2 - 4 = 0.
  BatchNormLayer<Dtype> layer(
      LayerFromText("phase: TEST "
                    "blobs { shape { dim: 2 } data: [2, 4] } "
                    "blobs { shape { dim: 2 } data: [10, 8] } "
                    "blobs { shape { dim: 1 } data: [2] }"));
  // The capture has to exist before SetUp runs, since the message it looks for is logged there.
  LogCapture log;
  layer.SetUp(bottom_vec, top_vec);
  EXPECT_EQ(1u, log.Messages("Skipping parameter initialization").size());
  EXPECT_TRUE(
      ValuesNear(std::vector<double>{2, 4}, Data(*layer.blobs()[0]), 0));
  layer.Forward(bottom_vec, top_vec);
  // Means 1 and 2, variances 4 and 0.
  const double s0 = std::sqrt(4 + 1e-5), s1 = std::sqrt(1e-5);
  // Channel 1 has a variance of 0, so eps alone is under the root and -4 becomes about -1265.
  EXPECT_TRUE(ValuesNear(std::vector<double>{0 / s0, 2 / s0, -4 / s1, -2 / s1,
                                             4 / s0, 6 / s0, 0 / s1, 2 / s1},
                         Data(top), 1e-4));
}

// Sets up a layer for two channels with the given stored blobs, for which the fitting shapes are
// (2), (2) and (1). Everything is built inside the function, so a death test needs just one call.
void SetUpWithStoredBlobs(const std::string& blobs) {
  Blob<float> bottom(std::vector<int>{2, 2, 2});
  Blob<float> top;
  std::vector<Blob<float>*> bottom_vec{&bottom}, top_vec{&top};
  BatchNormLayer<float> layer(LayerFromText(blobs));
  layer.SetUp(bottom_vec, top_vec);
}

// The first two cases have a wrong number of blobs, and each later case has exactly one wrong
// shape, so the message shows which check stopped it. Shape (1, 2) is refused although it holds
// two values like (2): the axes must agree, not just the count.
TEST(BatchNormLayerDeathTest, RefusesStoredBlobsOfTheWrongNumberOrShape) {
  const std::string mean = "blobs { shape { dim: 2 } data: [1, 2] } ";
  const std::string variance = "blobs { shape { dim: 2 } data: [3, 4] } ";
  const std::string factor = "blobs { shape { dim: 1 } data: [1] } ";
  const struct {
    std::string blobs, message;
  } cases[] = {
      {mean + variance,
       "Check failed: shapes.size\\(\\) == this->blobs_.size\\(\\) \\(3 vs. "
       "2\\) Incorrect number of weight blobs."},
      {mean + variance + factor + factor,
       "Check failed: shapes.size\\(\\) == this->blobs_.size\\(\\) \\(3 vs. "
       "4\\) Incorrect number of weight blobs."},
      {"blobs { shape { dim: 3 } data: [1, 2, 3] } " + variance + factor,
       "Incorrect mean shape: expected shape 2 \\(2\\); instead, shape was 3 "
       "\\(3\\)"},
      {mean + "blobs { shape { dim: 1 dim: 2 } data: [3, 4] } " + factor,
       "Incorrect variance shape: expected shape 2 \\(2\\); instead, shape "
       "was 1 2 \\(2\\)"},
      {mean + variance + "blobs { shape { dim: 2 } data: [1, 1] } ",
       "Incorrect scale factor shape: expected shape 1 \\(1\\); instead, "
       "shape was 2 \\(2\\)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.blobs);
    // The message is a regular expression, hence the escaped parentheses. The call dies in a child
    // process, so the loop can go on to the next case.
    EXPECT_DEATH(SetUpWithStoredBlobs(c.blobs), c.message);
  }
}

TEST(BatchNormLayerDeathTest, RefusesBackwardWithGlobalStatistics) {
  // The refusal is asked of both modes, since a check made on one path alone would leave the other
  // open.
  const Kessra::Brew modes[] = {Kessra::CPU, Kessra::GPU};
  for (Kessra::Brew mode : modes) {
    Kessra::set_mode(mode);
    Blob<float> bottom(std::vector<int>{2, 2, 2});
    Blob<float> top;
    std::vector<Blob<float>*> bottom_vec{&bottom}, top_vec{&top};
    BatchNormLayer<float> layer(LayerFromText("phase: TEST"));
    layer.SetUp(bottom_vec, top_vec);
    // The forward pass must succeed in the same state, so the death below belongs to Backward
    // alone.
    layer.Forward(bottom_vec, top_vec);
    EXPECT_DEATH(layer.Backward(top_vec, std::vector<bool>{true}, bottom_vec),
                 "Check failed: !use_global_stats_ ");
    // The mode outlasts the test, so it is put back for the tests that run after this one.
    Kessra::set_mode(Kessra::CPU);
  }
}

// A bottom of one axis counts as one channel, in set-up as in a reshape.
TEST(BatchNormLayerDeathTest, RefusesAChangeOfChannels) {
  // The channel count is fixed by set-up. The last two cases cross between one axis and two, so
  // that neither direction slips by: (4) means one channel, and (2, 3) then asks for three.
  const struct {
    std::vector<int> set_up, reshaped;
    std::string message;
  } cases[] = {
      {{2, 2, 2},
       {2, 3, 2},
       "Check failed: bottom\\[0\\]->shape\\(1\\) == channels_ "
       "\\(3 vs. 2\\)"},
      {{2, 2, 2},
       {4},
       "Check failed: 1 == channels_ \\(1 vs. 2\\) A bottom of one axis has "
       "one channel"},
      {{4},
       {2, 3},
       "Check failed: bottom\\[0\\]->shape\\(1\\) == channels_ "
       "\\(3 vs. 1\\)"},
  };
  for (const auto& c : cases) {
    Blob<float> bottom(c.set_up);
    Blob<float> top;
    std::vector<Blob<float>*> bottom_vec{&bottom}, top_vec{&top};
    BatchNormLayer<float> layer((LayerParameter()));
    layer.SetUp(bottom_vec, top_vec);
    // The bottom changes after a set-up that succeeded, so the refusal has to come from the
    // layer's Reshape.
    bottom.Reshape(c.reshaped);
    EXPECT_DEATH(layer.Reshape(bottom_vec, top_vec), c.message);
  }
}

}  // namespace
}  // namespace kessra

// What the conformance table cannot state about the convolution and
// deconvolution layers: hand-computed shapes and values, the agreement of
// the N-D and 2-D paths, the adjoint relation of the two directions, the CPU
// workers' agreement and reproducibility, empty output sizes, and every
// settings message.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "kessra/blob.hpp"
#include "kessra/layers/conv_layer.hpp"
#include "kessra/layers/deconv_layer.hpp"
#include "kessra/util/cpu_workers.hpp"
#include "kessra/util/device_alternate.hpp"
#include "kessra/util/math_functions.hpp"
#include "support/blob_helpers.hpp"
#include "support/log_capture.hpp"
#include "support/worker_limit.hpp"

namespace kessra {
namespace {

// The settings go inside convolution_param, so layer-level fields such as stored blobs cannot be
// passed here. Without fillers the text leaves the weights to the default, which suits callers
// that add stored weights or look at shapes alone. With them the weights are random draws, so two
// layers hold equal weights only when they start from the same seed.
LayerParameter ConvParam(const std::string& settings, bool fillers = true) {
  return LayerFromText("name: 'conv' convolution_param { " + settings +
                       (fillers
                            ? " weight_filler { type: 'gaussian' std: 1 }"
                              " bias_filler { type: 'uniform' min: -1 max: 1 }"
                            : "") +
                       " }");
}

// Each product is formed in double, so float inputs lose nothing before the sum. The length comes
// from a, and b must have at least as many values.
template <typename Dtype>
double Dot(const std::vector<Dtype>& a, const std::vector<Dtype>& b) {
  double sum = 0;
  for (std::size_t i = 0; i < a.size(); ++i) sum += double(a[i]) * b[i];
  return sum;
}

template <typename TypeParam>
class ConvolutionLayerTest : public MultiModeTest<TypeParam> {};
TYPED_TEST_SUITE(ConvolutionLayerTest, AllModesAndTypes, ModeAndTypeNames);

// A convolution gives (in + 2 * pad - kernel) / stride + 1 positions per axis, so 5 with pad 1,
// kernel 3 and stride 2 gives 4 / 2 + 1 = 3. Deconvolution inverts this: stride * (in - 1) +
// kernel - 2 * pad, or 2 * 3 + 4 - 2 = 8 for an input of 4. Convolution weights run outputs by
// channels per group, 6 by 4 / 2 = 2 in the grouped case, and deconvolution weights run channels
// by outputs per group, 4 by 6 / 2 = 3.
TYPED_TEST(ConvolutionLayerTest, ShapesFollowTheSettings) {
  typedef typename TypeParam::Dtype Dtype;
  const struct {
    bool deconv;
    std::string settings;
    std::vector<int> bottom, weight, top;
  } cases[] = {
      {false,
       "num_output: 4 kernel_size: 3 stride: 2 pad: 1",
       {1, 1, 5, 5},
       {4, 1, 3, 3},
       {1, 4, 3, 3}},
      {false,
       "num_output: 2 kernel_size: 3",
       {2, 3, 6, 5},
       {2, 3, 3, 3},
       {2, 2, 4, 3}},
      {false,
       "num_output: 2 kernel_size: 2 kernel_size: 3",
       {1, 1, 4, 4},
       {2, 1, 2, 3},
       {1, 2, 3, 2}},
      // The kernel passes the input by less than the stride: one position.
      {false,
       "num_output: 1 kernel_size: 4 stride: 2",
       {1, 1, 3, 3},
       {1, 1, 4, 4},
       {1, 1, 1, 1}},
      {false,
       "num_output: 6 kernel_size: 3 group: 2",
       {1, 4, 3, 3},
       {6, 2, 3, 3},
       {1, 6, 1, 1}},
      {true,
       "num_output: 6 kernel_size: 3 group: 2",
       {1, 4, 3, 3},
       {4, 3, 3, 3},
       {1, 6, 5, 5}},
      {true,
       "num_output: 2 kernel_size: 4 stride: 2 pad: 1",
       {1, 3, 4, 4},
       {3, 2, 4, 4},
       {1, 2, 8, 8}},
      // Axes 0 and 1 index the items when axis 2 holds the channels.
      {false,
       "num_output: 2 kernel_size: 2 axis: -3",
       {2, 3, 4, 3, 3},
       {2, 4, 2, 2},
       {2, 3, 2, 2, 2}},
      // No spatial axis: a grouped fully connected product.
      {false, "num_output: 4 group: 2", {3, 6}, {4, 3}, {3, 4}},
      {false, "num_output: 4 kernel_size: 1", {3, 6}, {4, 6}, {3, 4}},
      {false,
       "num_output: 2 kernel_size: 2",
       {2, 3, 4, 6, 6},
       {2, 3, 2, 2, 2},
       {2, 2, 3, 5, 5}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.settings);
    Blob<Dtype> bottom(c.bottom), top;
    std::vector<Blob<Dtype>*> bottom_vec{&bottom}, top_vec{&top};
    std::unique_ptr<Layer<Dtype>> layer;
    if (c.deconv) {
      layer.reset(new DeconvolutionLayer<Dtype>(ConvParam(c.settings)));
    } else {
      layer.reset(new ConvolutionLayer<Dtype>(ConvParam(c.settings)));
    }
    layer->SetUp(bottom_vec, top_vec);
    EXPECT_EQ(c.top, top.shape());
    EXPECT_EQ(c.weight, layer->blobs()[0]->shape());
    // The 12 is the length of "num_output: ", and stoi stops at the first character after the
    // digits.
    const int num_output =
        std::stoi(c.settings.substr(c.settings.find("num_output: ") + 12));
    // There is one bias value per output channel in both directions, whatever the groups or the
    // kernel.
    EXPECT_EQ(std::vector<int>{num_output}, layer->blobs()[1]->shape());
  }
}

TYPED_TEST(ConvolutionLayerTest, PointwiseIsWeightsTimesItemPlusBias) {
  typedef typename TypeParam::Dtype Dtype;
  // Weights (1 2 3; 0 -1 1), bias (10, 20), an item of 3 channels by 2
  // positions.
  ConvolutionLayer<Dtype> layer(
      LayerFromText("convolution_param { num_output: 2 kernel_size: 1 }"
                    " blobs { shape { dim: 2 dim: 3 dim: 1 dim: 1 }"
                    " data: [1, 2, 3, 0, -1, 1] }"
                    " blobs { shape { dim: 2 } data: [10, 20] }"));
  Blob<Dtype> bottom(std::vector<int>{1, 3, 1, 2}), top;
  std::vector<Blob<Dtype>*> bottom_vec{&bottom}, top_vec{&top};
  // Values run channel by channel, so position 0 holds (1, 3, 5) and position 1 holds (2, 4, 6).
  // The first output is 1 + 6 + 15 + 10 = 32 and then 2 + 8 + 18 + 10 = 38; the second is -3 + 5 +
  // 20 = 22 and -4 + 6 + 20 = 22.
  SetData(&bottom, {1, 2, 3, 4, 5, 6});
  // Capturing has to begin before SetUp, which logs once that it keeps the stored weights and bias
  // instead of filling them.
  LogCapture log;
  layer.SetUp(bottom_vec, top_vec);
  EXPECT_EQ(1u, log.Messages("Skipping parameter initialization").size());
  layer.Forward(bottom_vec, top_vec);
  EXPECT_TRUE(ValuesNear(std::vector<double>{32, 38, 22, 22}, Data(top), 1e-6));
}

// With two groups, input channels 0 and 1 feed outputs 0 and 1, and channels 2 and 3 feed outputs
// 2 and 3. A change to one input channel must therefore show in the first half of the top and
// nowhere in the second.
TYPED_TEST(ConvolutionLayerTest, GroupsKeepTheirChannelsApart) {
  typedef typename TypeParam::Dtype Dtype;
  Blob<Dtype> bottom(std::vector<int>{1, 4, 3, 3}), top;
  std::vector<Blob<Dtype>*> bottom_vec{&bottom}, top_vec{&top};
  FillGaussian(&bottom, 0, 1);
  ConvolutionLayer<Dtype> layer(
      ConvParam("num_output: 4 kernel_size: 2 group: 2"));
  layer.SetUp(bottom_vec, top_vec);
  layer.Forward(bottom_vec, top_vec);
  const std::vector<Dtype> before = Data(top);
  // Change input channel 1, in the first half.
  std::vector<double> values = AsDoubles(Data(bottom));
  // A channel has 3 * 3 = 9 values, so channel 1 lies at indices 9 to 17.
  for (int i = 9; i < 18; ++i) values[i] += 1;
  SetData(&bottom, values);
  layer.Forward(bottom_vec, top_vec);
  const std::vector<Dtype> after = Data(top);
  const int half = top.count() / 2;
  EXPECT_FALSE(ValuesNear(
      std::vector<Dtype>(before.begin(), before.begin() + half),
      std::vector<Dtype>(after.begin(), after.begin() + half), 1e-6));
  // The tolerance is 0 because the second group computes the same products from unchanged inputs,
  // so even a rounding difference would mean that something crossed over.
  EXPECT_TRUE(
      ValuesNear(std::vector<Dtype>(before.begin() + half, before.end()),
                 std::vector<Dtype>(after.begin() + half, after.end()), 0));
}

// The second setting has a kernel of 2 by 3 and pads the width alone, so a path that mixed up its
// two axes would give other values or another shape.
TYPED_TEST(ConvolutionLayerTest, TheNDPathGivesTheTwoDimensionalResults) {
  typedef typename TypeParam::Dtype Dtype;
  const char* settings[] = {
      "num_output: 3 kernel_size: 3 stride: 2 pad: 1",
      "num_output: 4 kernel_h: 2 kernel_w: 3 pad_w: 1 group: 2",
  };
  Blob<Dtype> bottom(std::vector<int>{2, 4, 5, 6});
  FillGaussian(&bottom, 0, 1);
  for (const char* s : settings) {
    SCOPED_TRACE(s);
    for (bool deconv : {false, true}) {
      std::unique_ptr<Layer<Dtype>> plain, nd;
      const LayerParameter p = ConvParam(s);
      const LayerParameter p_nd =
          ConvParam(std::string(s) + " force_nd_im2col: true");
      if (deconv) {
        plain.reset(new DeconvolutionLayer<Dtype>(p));
        nd.reset(new DeconvolutionLayer<Dtype>(p_nd));
      } else {
        plain.reset(new ConvolutionLayer<Dtype>(p));
        nd.reset(new ConvolutionLayer<Dtype>(p_nd));
      }
      // The two layers are built apart with random fillers, so their agreement also needs RunLayer
      // to start both from the same draws.
      EXPECT_TRUE(RunsNear(
          RunLayer<Dtype>(plain.get(), {&bottom}, 1, this->mode()),
          RunLayer<Dtype>(nd.get(), {&bottom}, 1, this->mode()), 1e-5));
    }
  }
}

// With the same weights and no bias, deconvolution is the adjoint of
// convolution: <conv(x), y> = <x, deconv(y)>.
TYPED_TEST(ConvolutionLayerTest, DeconvolutionIsTheAdjointOfConvolution) {
  typedef typename TypeParam::Dtype Dtype;
  const char* settings[] = {
      "num_output: 3 kernel_size: 3 stride: 2 pad: 1 bias_term: false",
      "num_output: 4 kernel_size: 2 group: 2 bias_term: false",
      "num_output: 2 kernel_size: 1 bias_term: false",
  };
  for (const char* s : settings) {
    SCOPED_TRACE(s);
    // A side of 5 survives the round trip: stride 2 takes it to (5 + 2 - 3) / 2 + 1 = 3, and
    // deconvolution returns 2 * 2 + 3 - 2 = 5. A side of 6 would also shrink to 3 and come back as
    // 5, leaving no matching x for the product.
    Blob<Dtype> x(std::vector<int>{2, 4, 5, 5}), conv_x, y, deconv_y;
    FillGaussian(&x, 0, 1);
    std::vector<Blob<Dtype>*> x_vec{&x}, conv_vec{&conv_x};
    ConvolutionLayer<Dtype> conv(ConvParam(s));
    conv.SetUp(x_vec, conv_vec);
    conv.Forward(x_vec, conv_vec);
    y.Reshape(conv_x.shape());
    // Another seed makes y independent of x, so the relation is tried on unrelated values.
    FillGaussian(&y, 0, 1, kTestSeed + 1);
    LayerParameter deconv_param = ConvParam(s, false);
    // Deconvolution must give back the 4 channels of x, so this replaces the num_output that the
    // settings carry for the convolution. The weight shape then fits unchanged: 3 by 4 in the
    // first setting, and 4 by 4 / 2 = 2 in the grouped one.
    deconv_param.mutable_convolution_param()->set_num_output(4);
    // Stored as a blob of the parameter, the convolution's weights are taken over by SetUp, which
    // is why the fillers were left out above.
    conv.blobs()[0]->ToProto(deconv_param.add_blobs());
    DeconvolutionLayer<Dtype> deconv(deconv_param);
    std::vector<Blob<Dtype>*> y_vec{&y}, deconv_vec{&deconv_y};
    deconv.SetUp(y_vec, deconv_vec);
    deconv.Forward(y_vec, deconv_vec);
    // Stops here on a mismatch, since Dot below takes its length from x and would read past a
    // shorter deconv_y.
    ASSERT_EQ(x.shape(), deconv_y.shape());
    const double left = Dot(Data(conv_x), Data(y));
    const double right = Dot(Data(x), Data(deconv_y));
    // Rounding grows with the size of the terms, not of their sum.
    const double scale =
        std::sqrt(Dot(Data(conv_x), Data(conv_x)) * Dot(Data(y), Data(y)));
    EXPECT_NEAR(left, right, 1e-5 * scale);
  }
}

// Parameter gradients add up over backward passes, while the bottom gradient is replaced by each
// pass that asks for it. The test never clears the parameter gradients, so comparing the second
// pass with twice the first also requires that they start at 0.
TYPED_TEST(ConvolutionLayerTest, BackwardAddsParameterGradients) {
  typedef typename TypeParam::Dtype Dtype;
  for (bool deconv : {false, true}) {
    SCOPED_TRACE(deconv ? "deconvolution" : "convolution");
    Blob<Dtype> bottom(std::vector<int>{2, 2, 4, 4}), top;
    std::vector<Blob<Dtype>*> bottom_vec{&bottom}, top_vec{&top};
    FillGaussian(&bottom, 0, 1);
    std::unique_ptr<Layer<Dtype>> layer;
    const LayerParameter p = ConvParam("num_output: 3 kernel_size: 3 pad: 1");
    if (deconv) {
      layer.reset(new DeconvolutionLayer<Dtype>(p));
    } else {
      layer.reset(new ConvolutionLayer<Dtype>(p));
    }
    layer->SetUp(bottom_vec, top_vec);
    layer->Forward(bottom_vec, top_vec);
    // The top's data serves as a source of random values here and is copied into its gradient, the
    // part of the top that Backward is meant to propagate.
    FillGaussian(&top, 0, 1, kTestSeed + 1);
    SetDiff(&top, AsDoubles(Data(top)));
    layer->Backward(top_vec, {true}, bottom_vec);
    // These are copies, taken before the second pass changes the blobs they come from.
    const std::vector<Dtype> weight_once = Diff(*layer->blobs()[0]);
    const std::vector<Dtype> bias_once = Diff(*layer->blobs()[1]);
    const std::vector<Dtype> bottom_once = Diff(bottom);
    layer->Backward(top_vec, {true}, bottom_vec);
    std::vector<double> weight_twice, bias_twice;
    for (Dtype v : weight_once) weight_twice.push_back(2 * v);
    for (Dtype v : bias_once) bias_twice.push_back(2 * v);
    EXPECT_TRUE(ValuesNear(weight_twice, Diff(*layer->blobs()[0]), 1e-5));
    EXPECT_TRUE(ValuesNear(bias_twice, Diff(*layer->blobs()[1]), 1e-5));
    // Exact equality: the second pass repeats the same computation and must overwrite the result,
    // since adding would double it.
    EXPECT_TRUE(ValuesNear(bottom_once, Diff(bottom), 0));
    // With neither the weight flag nor the bottom asked for, only the bias
    // gradient is computed.
    SetDiff(&bottom, std::vector<double>(bottom.count(), 7));
    layer->set_param_propagate_down(0, false);
    layer->Backward(top_vec, {false}, bottom_vec);
    EXPECT_TRUE(ValuesNear(weight_twice, Diff(*layer->blobs()[0]), 1e-5));
    EXPECT_TRUE(
        ValuesNear(std::vector<double>(bottom.count(), 7), Diff(bottom), 0));
    // The third pass leaves the weights at two shares but still adds one for the bias, because
    // only parameter 0 had its flag cleared.
    std::vector<double> bias_thrice;
    for (Dtype v : bias_once) bias_thrice.push_back(3 * v);
    EXPECT_TRUE(ValuesNear(bias_thrice, Diff(*layer->blobs()[1]), 1e-5));
  }
}

// A kernel that exceeds the padded input by at least the stride leaves no
// output position: the top is empty, and the bottom gradient is 0, without
// a product of an empty size or a kernel launch that fails.
TYPED_TEST(ConvolutionLayerTest, NoOutputPositionGivesAnEmptyTop) {
  typedef typename TypeParam::Dtype Dtype;
  for (bool deconv : {false, true}) {
    SCOPED_TRACE(deconv ? "deconvolution" : "convolution");
    // Deconvolution: 1 * (1 - 1) + 2 - 2 * 1 = 0.
    const LayerParameter p =
        deconv ? ConvParam("num_output: 2 kernel_size: 2 pad: 1")
               : ConvParam("num_output: 2 kernel_size: 5 stride: 2");
    Blob<Dtype> bottom(deconv ? std::vector<int>{2, 3, 1, 1}
                              : std::vector<int>{2, 3, 3, 3});
    FillGaussian(&bottom, 0, 1);
    std::unique_ptr<Layer<Dtype>> layer;
    if (deconv) {
      layer.reset(new DeconvolutionLayer<Dtype>(p));
    } else {
      layer.reset(new ConvolutionLayer<Dtype>(p));
    }
    // Clears an error left by earlier work, so that the peek after the run reports what this run
    // caused.
    cudaGetLastError();
    const LayerRun<Dtype> run =
        RunLayer<Dtype>(layer.get(), {&bottom}, 1, this->mode());
    EXPECT_EQ(cudaSuccess, cudaPeekAtLastError());
    EXPECT_EQ(0u, run.top_data[0].size());
    EXPECT_TRUE(ValuesNear(std::vector<double>(bottom.count(), 0),
                           run.bottom_diff[0], 0));
    // No output position means nothing flows back, so the weight and bias gradients must be
    // exactly 0 and not leftover memory.
    for (const auto& diff : run.param_diff) {
      EXPECT_TRUE(ValuesNear(std::vector<double>(diff.size(), 0), diff, 0));
    }
  }
}

TYPED_TEST(ConvolutionLayerTest, ALargerImageResizesTheTop) {
  typedef typename TypeParam::Dtype Dtype;
  Blob<Dtype> bottom(std::vector<int>{1, 2, 4, 4}), top;
  std::vector<Blob<Dtype>*> bottom_vec{&bottom}, top_vec{&top};
  FillGaussian(&bottom, 0, 1);
  ConvolutionLayer<Dtype> layer(ConvParam("num_output: 2 kernel_size: 3"));
  layer.SetUp(bottom_vec, top_vec);
  layer.Forward(bottom_vec, top_vec);
  EXPECT_EQ((std::vector<int>{1, 2, 2, 2}), top.shape());
  // The batch and both sides change with no call to Reshape or SetUp, so Forward itself must
  // resize the top: 6 - 3 + 1 = 4 and 7 - 3 + 1 = 5.
  bottom.Reshape(std::vector<int>{3, 2, 6, 7});
  FillGaussian(&bottom, 0, 1);
  layer.Forward(bottom_vec, top_vec);
  EXPECT_EQ((std::vector<int>{3, 2, 4, 5}), top.shape());
}

// ---- The CPU workers -------------------------------------------------------

int UsableCores() {
  const char* limit = std::getenv("OMP_NUM_THREADS");
  // The text is copied before unsetenv because the pointer from getenv may no longer lead to it
  // afterwards. Below, the pointer is merely compared with null, which keeps a variable set to
  // nothing distinct from one that was not set.
  const std::string saved = limit == nullptr ? "" : limit;
  unsetenv("OMP_NUM_THREADS");
  const int cores = CpuWorkerCount();
  if (limit != nullptr) setenv("OMP_NUM_THREADS", saved.c_str(), 1);
  return cores;
}

// These tests name the CPU mode themselves, so the type parameter is the plain value type and
// carries no mode.
template <typename Dtype>
class ConvolutionWorkersTest : public ::testing::Test {};
TYPED_TEST_SUITE(ConvolutionWorkersTest, FloatAndDouble);

// Items large enough that a pass splits them over several workers.
TYPED_TEST(ConvolutionWorkersTest, OneAndSeveralThreadsAgreeAndRepeat) {
  typedef TypeParam Dtype;
  Blob<Dtype> bottom(std::vector<int>{8, 8, 12, 12});
  FillGaussian(&bottom, 0, 1);
  for (bool deconv : {false, true}) {
    SCOPED_TRACE(deconv ? "deconvolution" : "convolution");
    const LayerParameter p = ConvParam("num_output: 16 kernel_size: 3 pad: 1");
    // The limit lasts for one call, and a new layer is built inside it, so nothing that a layer
    // keeps from one thread count can reach the next run.
    auto run = [&](int threads) {
      ScopedWorkerLimit scope(threads);
      std::unique_ptr<Layer<Dtype>> layer;
      if (deconv) {
        layer.reset(new DeconvolutionLayer<Dtype>(p));
      } else {
        layer.reset(new ConvolutionLayer<Dtype>(p));
      }
      return RunLayer<Dtype>(layer.get(), {&bottom}, 1, Kessra::CPU);
    };
    {
      // Checks that the limit takes hold, since comparing runs that in fact used the same number
      // of workers would show nothing.
      ScopedWorkerLimit four(4);
      ASSERT_EQ(std::min(4, UsableCores()), CpuWorkerCount());
    }
    // A count of 3 matches neither the 1 nor the 4 workers of the runs, so finding it afterwards
    // means that it was restored and not just left at a value some pass had set.
    openblas_set_num_threads(3);
    const LayerRun<Dtype> one = run(1);
    const LayerRun<Dtype> four = run(4);
    const LayerRun<Dtype> four_again = run(4);
    // The workers hand BLAS back with the thread count it had.
    EXPECT_EQ(3, openblas_get_num_threads());
    // Back to one BLAS thread, since this setting also belongs to the process and would affect
    // later tests.
    openblas_set_num_threads(1);
    // Different thread counts may round differently and get a tolerance, but two runs with the
    // same count have to agree exactly.
    EXPECT_TRUE(RunsNear(one, four, 1e-4));
    EXPECT_TRUE(RunsNear(four, four_again, 0));
  }
}

// The caller owns the layer, which is not set up yet.
template <typename Dtype>
std::unique_ptr<Layer<Dtype>> MakeConv(bool deconv, const LayerParameter& p) {
  std::unique_ptr<Layer<Dtype>> layer;
  if (deconv) {
    layer.reset(new DeconvolutionLayer<Dtype>(p));
  } else {
    layer.reset(new ConvolutionLayer<Dtype>(p));
  }
  return layer;
}

// Compares the stored bytes, which is stricter than == for zeros, since 0 and -0 differ, and
// accepts a NaN that has the same bits. The sizes are compared first, so memcmp does not read
// beyond the shorter vector.
template <typename Dtype>
bool SameBits(const std::vector<Dtype>& a, const std::vector<Dtype>& b) {
  return a.size() == b.size() &&
         std::memcmp(a.data(), b.data(), a.size() * sizeof(Dtype)) == 0;
}

// Batches cut into several gradient runs, with items large enough for
// every worker count to take part: the weight and bias gradients (and the
// rest of the pass) are the same bits for any worker count, with BLAS on
// one thread or several between the passes, and agree with the sums of
// one-item passes in double precision.
TYPED_TEST(ConvolutionWorkersTest, GradientsAreTheSameBitsForAnyWorkerCount) {
  typedef TypeParam Dtype;
  const struct {
    const char* what;
    bool deconv;
    std::string settings;
    std::vector<int> bottom;
  } cases[] = {
      {"groups",
       false,
       "num_output: 16 kernel_size: 3 pad: 1 group: 2",
       {48, 8, 10, 10}},
      {"pointwise", false, "num_output: 32 kernel_size: 1", {48, 32, 8, 8}},
      {"3-D", false, "num_output: 8 kernel_size: 3 pad: 1", {32, 4, 4, 6, 6}},
      {"deconvolution",
       true,
       "num_output: 8 kernel_size: 4 stride: 2 pad: 1",
       {48, 16, 6, 6}},
  };
  // The reference is summed in double but each item's gradient is still computed in Dtype, so the
  // tolerance follows that type's precision.
  const double tolerance = sizeof(Dtype) == 4 ? 1e-4 : 1e-10;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const LayerParameter p = ConvParam(c.settings);
    Blob<Dtype> bottom(c.bottom);
    FillGaussian(&bottom, 0, 1);
    std::vector<LayerRun<Dtype>> runs;
    // BLAS's own threads serve a one-worker pass and are set aside for
    // several: one worker runs with one BLAS thread and with four.
    const struct {
      int workers, blas_threads;
    } counts[] = {{1, 1}, {1, 4}, {3, 4}, {4, 1}, {15, 4}};
    // The first entry, one worker and one BLAS thread, gives runs[0], which the others are
    // compared with. Each run gets a new layer, so gradients do not add up from one count to the
    // next.
    for (const auto& count : counts) {
      SCOPED_TRACE(count.workers);
      ScopedWorkerLimit limit(count.workers);
      // An assertion that ends the test, because a limit that did not take hold would make the
      // runs below compare a worker count with itself.
      ASSERT_EQ(count.workers, CpuWorkerCount());
      openblas_set_num_threads(count.blas_threads);
      std::unique_ptr<Layer<Dtype>> layer = MakeConv<Dtype>(c.deconv, p);
      runs.push_back(RunLayer<Dtype>(layer.get(), {&bottom}, 1, Kessra::CPU));
    }
    // All runs are done, so the one-item reference passes work with a single BLAS thread whatever
    // count came last.
    openblas_set_num_threads(1);
    for (std::size_t i = 1; i < runs.size(); ++i) {
      EXPECT_TRUE(SameBits(runs[0].param_diff[0], runs[i].param_diff[0]));
      EXPECT_TRUE(SameBits(runs[0].param_diff[1], runs[i].param_diff[1]));
      EXPECT_TRUE(SameBits(runs[0].top_data[0], runs[i].top_data[0]));
      EXPECT_TRUE(SameBits(runs[0].bottom_diff[0], runs[i].bottom_diff[0]));
    }
    // The reference: every item alone, its gradients summed in double.
    Blob<Dtype> top_diff(runs[0].top_shape[0]);
    // The sums can match only if these are the top gradients that the batch runs received, so the
    // seed has to be the one RunLayer draws them from.
    FillGaussian(&top_diff, 0, 1, kTestSeed);
    std::vector<int> item_shape = c.bottom;
    item_shape[0] = 1;
    const int items = c.bottom[0];
    const int bottom_item = bottom.count() / items;
    const int top_item = top_diff.count() / items;
    std::vector<double> weight_sum(runs[0].param_diff[0].size());
    std::vector<double> bias_sum(runs[0].param_diff[1].size());
    for (int n = 0; n < items; ++n) {
      std::unique_ptr<Layer<Dtype>> layer = MakeConv<Dtype>(c.deconv, p);
      Blob<Dtype> item(item_shape), top;
      std::copy(bottom.cpu_data() + n * bottom_item,
                bottom.cpu_data() + (n + 1) * bottom_item,
                item.mutable_cpu_data());
      std::vector<Blob<Dtype>*> bottom_vec{&item}, top_vec{&top};
      // Seeding right before SetUp gives the layer of each item the same weights; otherwise each
      // item would be convolved with other draws and the sum would mean nothing.
      Kessra::set_random_seed(kTestSeed);
      layer->SetUp(bottom_vec, top_vec);
      layer->Forward(bottom_vec, top_vec);
      // This has to follow Forward, because the top is an empty blob until the layer shapes it.
      std::copy(top_diff.cpu_data() + n * top_item,
                top_diff.cpu_data() + (n + 1) * top_item,
                top.mutable_cpu_diff());
      for (const auto& param : layer->blobs()) {
        // Backward adds to the parameter gradients, so they are cleared to leave exactly this
        // item's share.
        std::fill(param->mutable_cpu_diff(),
                  param->mutable_cpu_diff() + param->count(), Dtype(0));
      }
      layer->Backward(top_vec, {false}, bottom_vec);
      const std::vector<Dtype> w = Diff(*layer->blobs()[0]);
      const std::vector<Dtype> b = Diff(*layer->blobs()[1]);
      // Adding in double keeps the rounding of up to 48 additions out of the reference.
      for (std::size_t i = 0; i < w.size(); ++i) weight_sum[i] += w[i];
      for (std::size_t i = 0; i < b.size(); ++i) bias_sum[i] += b[i];
    }
    // Checking runs[0] is enough, since the loop above holds the other runs to the same bits.
    EXPECT_TRUE(ValuesNear(weight_sum, runs[0].param_diff[0], tolerance));
    EXPECT_TRUE(ValuesNear(bias_sum, runs[0].param_diff[1], tolerance));
  }
}

// The deconvolution's bottom gradient of an item reuses the columns that the
// item's weight product has just unfolded from its top gradient, where that
// product ran: with the weight gradient the bottom gradient is then the same
// bits as without it, where every item unfolds its own columns. A bias
// gradient alone unfolds nothing, so there too each item must unfold its
// own. Batches of several gradient runs, on one CPU worker (each item's
// bottom right after its sums) and on four (the bottoms apart), with a
// window, groups and a pointwise kernel.
TYPED_TEST(ConvolutionLayerTest,
           DeconvolutionBottomGradientIsTheSameWithAndWithoutWeightGradient) {
  typedef typename TypeParam::Dtype Dtype;
  const struct {
    const char* what;
    std::string settings;
    std::vector<int> bottom;
  } cases[] = {
      {"window",
       "num_output: 8 kernel_size: 4 stride: 2 pad: 1",
       {48, 16, 6, 6}},
      {"groups",
       "num_output: 6 kernel_size: 3 stride: 2 group: 2",
       {24, 8, 5, 5}},
      {"pointwise", "num_output: 6 kernel_size: 1", {40, 8, 7, 7}},
  };
  // The worker limit concerns the CPU, so GPU mode runs each case once instead of repeating it.
  const std::vector<int> worker_counts = this->mode() == Kessra::CPU
                                             ? std::vector<int>{1, 4}
                                             : std::vector<int>{1};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Blob<Dtype> bottom(c.bottom);
    FillGaussian(&bottom, 0, 1);
    for (int workers : worker_counts) {
      SCOPED_TRACE(workers);
      ScopedWorkerLimit limit(workers);
      // Parameter 0 is the weights and parameter 1 the bias. The bottom gradient is asked for in
      // each run, and the same seed gives each new layer the same weights, so the flags are the
      // one thing that differs.
      auto run = [&](bool weight_gradient, bool bias_gradient) {
        DeconvolutionLayer<Dtype> layer(ConvParam(c.settings));
        return RunLayer<Dtype>(&layer, {&bottom}, 1, this->mode(), {true},
                               kTestSeed, true, [&](Layer<Dtype>* l) {
                                 l->set_param_propagate_down(0,
                                                             weight_gradient);
                                 l->set_param_propagate_down(1, bias_gradient);
                               });
      };
      // The baseline has neither parameter gradient, so no unfolded columns are at hand and each
      // item makes its own.
      const LayerRun<Dtype> alone = run(false, false);
      for (bool bias_gradient : {false, true}) {
        for (bool weight_gradient : {false, true}) {
          // This combination is the baseline itself.
          if (!weight_gradient && !bias_gradient) continue;
          SCOPED_TRACE(std::string(weight_gradient ? "weights" : "") +
                       (bias_gradient ? " bias" : ""));
          const LayerRun<Dtype> with = run(weight_gradient, bias_gradient);
          // Bits are compared because reused columns hold the same values as fresh ones; a small
          // difference would point to columns of another item or of an earlier pass.
          EXPECT_TRUE(SameBits(alone.bottom_diff[0], with.bottom_diff[0]));
        }
      }
    }
  }
}

// The layer's pass reports the scratch it used: within the budget for any
// worker count, also where one item's columns times the workers would pass
// it (a pass then runs on fewer workers), and filling most of it there.
TEST(ConvolutionWorkersTest, ScratchStaysWithinTheBudget) {
  const struct {
    std::string settings;
    std::vector<int> bottom;
    bool budget_binds;
  } cases[] = {
      {"num_output: 16 kernel_size: 3 pad: 1", {32, 8, 12, 12}, false},
      // 44 MB of columns an item: more than six workers' pass the budget.
      {"num_output: 1 kernel_size: 13 pad: 6", {16, 16, 64, 64}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.settings);
    // The largest count exceeds the 32 and 16 items of the batches, so it also covers more workers
    // than there is work for.
    for (int workers : {1, 3, 4, 15, 40}) {
      SCOPED_TRACE(workers);
      ScopedWorkerLimit limit(workers);
      ConvolutionLayer<float> layer(ConvParam(c.settings));
      Blob<float> bottom(c.bottom), top;
      FillGaussian(&bottom, 0, 1);
      std::vector<Blob<float>*> bottom_vec{&bottom}, top_vec{&top};
      layer.SetUp(bottom_vec, top_vec);
      layer.Forward(bottom_vec, top_vec);
      FillGaussian(&top, 0, 1);
      // Backward takes its input from the top's gradient, so the random values are copied there
      // once Forward has shaped the top.
      std::copy(top.cpu_data(), top.cpu_data() + top.count(),
                top.mutable_cpu_diff());
      layer.Backward(top_vec, {true}, bottom_vec);
      const std::size_t budget = layer.cpu_scratch_budget_bytes();
      // One item's columns hold a value for each output position and each weight of one output. In
      // the second case that is 64 * 64 = 4096 positions times 16 * 13 * 13 = 2704 weights at 4
      // bytes, about 44 MB.
      const std::size_t columns = sizeof(float) *
                                  static_cast<std::size_t>(top.count(2)) *
                                  layer.blobs()[0]->count(1);
      EXPECT_LE(layer.cpu_scratch_peak_bytes(), budget);
      // A pass needs the columns of at least one worker, so a smaller report would mean that the
      // scratch was not counted in full.
      EXPECT_GE(layer.cpu_scratch_peak_bytes(), columns);
      if (c.budget_binds && workers >= 15) {
        // Workers come in whole numbers, so part of the budget stays unused when one more would
        // not fit. Two items' columns are allowed for that gap; a larger one would mean that the
        // pass gave up more workers than it had to.
        EXPECT_GT(layer.cpu_scratch_peak_bytes(), budget - 2 * columns);
      }
      // What stays after the passes: the pool's buffers of one pass's
      // workers, and one worker's columns and sums of the calling thread.
      EXPECT_LE(CpuScratchHeldBytes(), budget + columns + (1 << 20));
    }
  }
}

// One item's columns are 197 million values (787 MB): fifteen workers'
// would be three billion, past what one blob may hold, and past the budget
// (1 GiB here). Forced to fifteen workers, the passes run on the one worker
// the budget allows and give the convolution's values.
TEST(ConvolutionWorkersTest, ALargeItemRunsWhatOneWorkerCan) {
  ScopedWorkerLimit limit(15);
  ConvolutionLayer<float> layer(
      ConvParam("num_output: 1 kernel_size: 49 pad: 24"));
  Blob<float> bottom(std::vector<int>{15, 20, 64, 64}), top;
  FillGaussian(&bottom, 0, 1);
  std::vector<Blob<float>*> bottom_vec{&bottom}, top_vec{&top};
  layer.SetUp(bottom_vec, top_vec);
  // Confirms that the case is as large as intended. Starting with 15.0 makes the whole product a
  // double, since in int it would overflow: about 2.95 billion against a bound of 2.79 billion.
  ASSERT_GT(15.0 * top.count(2) * layer.blobs()[0]->count(1), 1.3 * INT_MAX);
  layer.Forward(bottom_vec, top_vec);
  EXPECT_LE(layer.cpu_scratch_peak_bytes(), layer.cpu_scratch_budget_bytes());
  // One worker's columns take about 750 MiB, so a peak above 700 MiB shows that they were held
  // whole.
  EXPECT_GT(layer.cpu_scratch_peak_bytes(), std::size_t(700) << 20);
  // A few positions of a few items against the sum of their window.
  const float* w = layer.blobs()[0]->cpu_data();
  const float bias = layer.blobs()[1]->cpu_data()[0];
  // The first, middle and last items are sampled, since an offset that wrapped around would show
  // most at a high item index.
  for (int n : {0, 7, 14}) {
    // Rows 0 and 63 lose part of the window to the padding, keeping 25 of its 49 rows, while row
    // 31 has all of them. Column 0 likewise keeps 25 columns, and column 40 loses just the last
    // one, at 40 + 48 - 24 = 64.
    for (int y : {0, 31, 63}) {
      for (int x : {0, 40}) {
        double sum = bias;
        for (int ch = 0; ch < 20; ++ch) {
          for (int ky = 0; ky < 49; ++ky) {
            for (int kx = 0; kx < 49; ++kx) {
              const int iy = y + ky - 24, ix = x + kx - 24;
              // Padding counts as 0, so positions outside the image add nothing to the sum.
              if (iy < 0 || iy >= 64 || ix < 0 || ix >= 64) continue;
              // There is one output channel, so the weight index needs no output term: channel,
              // then kernel row, then kernel column.
              sum += double(w[(ch * 49 + ky) * 49 + kx]) *
                     bottom.data_at(n, ch, iy, ix);
            }
          }
        }
        // The tolerance grows with the size of the sum but does not drop below 1e-3, so values
        // near 0 are not held to an impossible precision.
        EXPECT_NEAR(sum, top.data_at(n, 0, y, x),
                    1e-3 * std::max(1.0, std::fabs(sum)))
            << n << " " << y << " " << x;
      }
    }
  }
  FillGaussian(&top, 0, 1);
  std::copy(top.cpu_data(), top.cpu_data() + top.count(),
            top.mutable_cpu_diff());
  // The bottom gradient is left out, while the weight and bias gradients are still computed and
  // the weights need the large columns again.
  layer.Backward(top_vec, {false}, bottom_vec);
  EXPECT_LE(layer.cpu_scratch_peak_bytes(), layer.cpu_scratch_budget_bytes());
  // The bias gradient is the sum of the top gradient.
  double top_sum = 0;
  for (int i = 0; i < top.count(); ++i) top_sum += top.cpu_diff()[i];
  // With a single output channel the bias feeds all 15 * 4096 = 61440 top values. The bound is
  // absolute because so many float terms of both signs round on the way to one sum.
  EXPECT_NEAR(top_sum, layer.blobs()[1]->cpu_diff()[0], 0.05);
}

// ---- Messages --------------------------------------------------------------

void SetUpConv(const std::string& settings, std::vector<int> shape,
               bool deconv = false) {
  Blob<float> bottom(shape), top;
  std::vector<Blob<float>*> bottom_vec{&bottom}, top_vec{&top};
  std::unique_ptr<Layer<float>> layer;
  const LayerParameter p = LayerFromText(settings);
  if (deconv) {
    layer.reset(new DeconvolutionLayer<float>(p));
  } else {
    layer.reset(new ConvolutionLayer<float>(p));
  }
  layer->SetUp(bottom_vec, top_vec);
}

TEST(ConvolutionLayerDeathTest, RefusesBadSettingsWithTheirMessages) {
  // Two shapes with 2 and with 3 spatial axes: settings given as h and w fit the first, and a list
  // of two values fits neither one nor three axes in the second.
  const std::vector<int> four{1, 2, 5, 5}, five{1, 2, 4, 4, 4};
  const struct {
    std::string settings;
    std::vector<int> shape;
    std::string message;
  } cases[] = {
      {"kernel_h: 2 kernel_w: 2", five,
       "Check failed: num_spatial_axes_ == 2 \\(3 vs. 2\\) kernel_h & "
       "kernel_w can only be used for 2D convolution."},
      {"kernel_h: 2 kernel_w: 2 kernel_size: 2", four,
       "Check failed: 0 == conv_param.kernel_size_size\\(\\) \\(0 vs. 1\\) "
       "Either kernel_size or kernel_h/w should be specified; not both."},
      {"kernel_size: 2 kernel_size: 2", five,
       "Check failed: num_kernel_dims == 1 \\|\\| num_kernel_dims == "
       "num_spatial_axes_ kernel_size must be specified once, or once per "
       "spatial dimension \\(kernel_size specified 2 times; 3 spatial "
       "dims\\);"},
      {"", four,
       "kernel_size must be specified once, or once per spatial dimension "
       "\\(kernel_size specified 0 times; 2 spatial dims\\);"},
      {"kernel_h: 2", four,
       "Check failed: kernel_shape_data\\[i\\] > 0 \\(0 vs. 0\\) Filter "
       "dimensions must be nonzero."},
      {"kernel_size: 0", four, "Filter dimensions must be nonzero."},
      {"kernel_size: 2 stride_h: 1 stride_w: 1", five,
       "Check failed: num_spatial_axes_ == 2 \\(3 vs. 2\\) stride_h & "
       "stride_w can only be used for 2D convolution."},
      {"kernel_size: 2 stride_h: 1 stride: 1", four,
       "Check failed: 0 == conv_param.stride_size\\(\\) \\(0 vs. 1\\) Either "
       "stride or stride_h/w should be specified; not both."},
      {"kernel_size: 2 stride: 1 stride: 1", five,
       "Check failed: num_stride_dims == 0 \\|\\| num_stride_dims == 1 \\|\\| "
       "num_stride_dims == num_spatial_axes_ stride must be specified once, "
       "or once per spatial dimension \\(stride specified 2 times; 3 spatial "
       "dims\\);"},
      {"kernel_size: 2 stride_h: 1", four,
       "Check failed: stride_data\\[i\\] > 0 \\(0 vs. 0\\) Stride dimensions "
       "must be nonzero."},
      {"kernel_size: 2 stride: 0", four, "Stride dimensions must be nonzero."},
      {"kernel_size: 2 pad_h: 1", five,
       "Check failed: num_spatial_axes_ == 2 \\(3 vs. 2\\) pad_h & pad_w can "
       "only be used for 2D convolution."},
      {"kernel_size: 2 pad_h: 1 pad: 1", four,
       "Check failed: 0 == conv_param.pad_size\\(\\) \\(0 vs. 1\\) Either pad "
       "or pad_h/w should be specified; not both."},
      {"kernel_size: 2 pad: 1 pad: 1 pad: 1", four,
       "Check failed: num_pad_dims == 0 \\|\\| num_pad_dims == 1 \\|\\| "
       "num_pad_dims == num_spatial_axes_ pad must be specified once, or once "
       "per spatial dimension \\(pad specified 3 times; 2 spatial dims\\);"},
      {"kernel_size: 2", four, "Check failed: num_output_ > 0 \\(0 vs. 0\\)"},
      {"kernel_size: 2 num_output: 2 group: 0", four,
       "Check failed: group_ > 0 \\(0 vs. 0\\) Number of groups must be "
       "positive."},
      {"kernel_size: 2 num_output: 2 group: 2",
       {1, 3, 5, 5},
       "Check failed: channels_ % group_ == 0 \\(1 vs. 0\\)"},
      {"kernel_size: 2 num_output: 3 group: 2", four,
       "Check failed: num_output_ % group_ == 0 \\(1 vs. 0\\) Number of "
       "output should be multiples of group."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.settings);
    // Cases that do not name num_output get a valid value, so that they fail on the setting under
    // test. The exception is the case whose expected message is about num_output itself, which is
    // recognized by that message.
    const std::string settings =
        "convolution_param { " +
        (c.settings.find("num_output") == std::string::npos &&
                 c.message.find("num_output_ >") == std::string::npos
             ? std::string("num_output: 2 ")
             : std::string()) +
        c.settings + " }";
    EXPECT_DEATH(SetUpConv(settings, c.shape), c.message);
  }
}

// A stored blob of zeros in its text form.
std::string StoredBlob(const std::vector<int>& shape) {
  // The first 0 is written before the loop and the others each bring their own comma, so {8} gives
  // exactly eight values. The dimensions must be positive: a 0 among them would still leave one
  // value in the text.
  std::string text = "blobs { shape {";
  int count = 1;
  for (int d : shape) {
    text += " dim: " + std::to_string(d);
    count *= d;
  }
  text += " } data: [0";
  for (int i = 1; i < count; ++i) text += ", 0";
  return text + "] }";
}

// The settings field is just a marker here: "deconv" picks the layer type and never enters the
// text. Two cases have the right number of values in the wrong shape, 216 for the deconvolution
// weights and 8 for the bias, so comparing counts would not catch them.
TEST(ConvolutionLayerDeathTest, RefusesStoredBlobsOfTheWrongNumberOrShape) {
  const std::string weight = StoredBlob({8, 3, 3, 3});
  const std::string bias = StoredBlob({8});
  const struct {
    std::string settings, blobs, message;
  } cases[] = {
      {"", weight,
       "Check failed: 1 \\+ bias_term_ == this->blobs_.size\\(\\) \\(2 vs. "
       "1\\) Incorrect number of weight blobs."},
      {"", StoredBlob({8, 3, 5, 5}) + " " + bias,
       "Incorrect weight shape: expected shape 8 3 3 3 \\(216\\); instead, "
       "shape was 8 3 5 5 \\(600\\)"},
      {"", weight + " " + StoredBlob({1, 8}),
       "Incorrect bias shape: expected shape 8 \\(8\\); instead, shape was 1 "
       "8 \\(8\\)"},
      // Deconvolution weights run from the top's channels to the bottom's.
      {"deconv", weight + " " + bias,
       "Incorrect weight shape: expected shape 3 8 3 3 \\(216\\); instead, "
       "shape was 8 3 3 3 \\(216\\)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.blobs);
    // The blobs come after the closing brace because they are fields of the layer and not of
    // convolution_param.
    EXPECT_DEATH(SetUpConv("convolution_param { num_output: 8 kernel_size: 3 "
                           "} " +
                               c.blobs,
                           {1, 3, 5, 5}, c.settings == "deconv"),
                 c.message);
  }
}

// Sets a layer up on equal bottoms and then changes the last one. With one bottom that is a change
// against the set-up; with two, the first stays as it was and the bottoms disagree with each
// other.
void ReshapeAfterSetUp(std::vector<int> set_up, std::vector<int> later,
                       int num_bottoms = 1) {
  // The blobs are held by pointer so that the raw pointers in bottom_vec and top_vec stay valid
  // while these vectors grow.
  std::vector<std::unique_ptr<Blob<float>>> bottoms, tops;
  std::vector<Blob<float>*> bottom_vec, top_vec;
  for (int i = 0; i < num_bottoms; ++i) {
    bottoms.emplace_back(new Blob<float>(set_up));
    tops.emplace_back(new Blob<float>());
    bottom_vec.push_back(bottoms.back().get());
    top_vec.push_back(tops.back().get());
  }
  ConvolutionLayer<float> layer(
      ConvParam("num_output: 2 kernel_size: 2", false));
  layer.SetUp(bottom_vec, top_vec);
  bottoms.back()->Reshape(later);
  // Reshape is called directly, so the check is reached without running a pass.
  layer.Reshape(bottom_vec, top_vec);
}

TEST(ConvolutionLayerDeathTest, RefusesBottomsThatDoNotFitTheSetUp) {
  EXPECT_DEATH(ReshapeAfterSetUp({1, 2, 4, 4}, {1, 2, 4, 4, 4}),
               "Check failed: bottom\\[0\\]->num_axes\\(\\) == "
               "first_spatial_axis \\+ num_spatial_axes_ \\(5 vs. 4\\) bottom "
               "num_axes may not change.");
  EXPECT_DEATH(ReshapeAfterSetUp({1, 2, 4, 4}, {1, 3, 4, 4}),
               "Check failed: bottom\\[0\\]->shape\\(channel_axis_\\) == "
               "channels_ \\(3 vs. 2\\) Input size incompatible with "
               "convolution kernel.");
  EXPECT_DEATH(ReshapeAfterSetUp({1, 2, 4, 4}, {1, 2, 5, 4}, 2),
               "Check failed: bottom\\[0\\]->shape\\(\\) == "
               "bottom\\[bottom_id\\]->shape\\(\\) All inputs must have the "
               "same shape.");
}

// The N-D GPU routines take at most 10 spatial axes; the CPU takes any.
TEST(ConvolutionLayerDeathTest, GPUStopsOnElevenSpatialAxes) {
  // Thirteen axes less the item and channel axes leave 11 spatial ones of size 2. A kernel of 2
  // fits each in 2 - 2 + 1 = 1 position, so the top holds a single value.
  std::vector<int> shape(13, 2);
  shape[0] = 1;
  shape[1] = 1;
  Blob<float> bottom(shape), top;
  std::vector<Blob<float>*> bottom_vec{&bottom}, top_vec{&top};
  ConvolutionLayer<float> layer(ConvParam("num_output: 1 kernel_size: 2"));
  layer.SetUp(bottom_vec, top_vec);
  // The pass completes on the CPU first, which shows that the settings and the shape are
  // acceptable and that the stop below comes from the mode.
  layer.Forward(bottom_vec, top_vec);
  EXPECT_EQ(1, top.count());
  // Setting the mode inside the statement confines it to the child process, so there is nothing to
  // restore in the parent.
  EXPECT_DEATH(
      {
        Kessra::set_mode(Kessra::GPU);
        layer.Forward(bottom_vec, top_vec);
      },
      "im2col_nd_gpu does not support computation with 11 spatial axes");
}

}  // namespace
}  // namespace kessra

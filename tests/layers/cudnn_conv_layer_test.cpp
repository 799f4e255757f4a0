#include "kessra/layers/cudnn_conv_layer.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "support/blob_helpers.hpp"
#include "support/gradient_check.hpp"
#include "kessra/blob.hpp"
#include "kessra/layers/conv_layer.hpp"
#include "kessra/util/cudnn.hpp"

namespace kessra {
namespace {

template <typename Dtype>
class CuDNNConvolutionLayerTest : public ::testing::Test {};
TYPED_TEST_SUITE(CuDNNConvolutionLayerTest, FloatAndDouble);

LayerParameter ConvParam(const std::string& settings) {
  return LayerFromText(
      "type: 'Convolution' convolution_param { " + settings +
      " weight_filler { type: 'gaussian' std: 1 } "
      "bias_filler { type: 'uniform' min: -1 max: 1 } }");
}

// Set-up, forward and backward in GPU mode of both classes on the same
// bottoms; the last shapes are large enough that the fastest algorithm's
// workspace for all items exceeds the limit, so that the layer takes one
// that unfolds an item at a time.
TYPED_TEST(CuDNNConvolutionLayerTest, EqualsThePlainLayerInGPUMode) {
  typedef TypeParam Dtype;
  const struct {
    std::string settings;
    std::vector<int> shape;
    int num_bottoms;
  } cases[] = {
      {"num_output: 4 kernel_size: 3", {2, 3, 5, 6}, 1},
      {"num_output: 6 kernel_size: 3 group: 3 pad: 1", {2, 6, 5, 4}, 1},
      {"num_output: 4 kernel_h: 3 kernel_w: 2 stride_h: 2 stride_w: 1 "
       "pad_h: 2 pad_w: 0",
       {3, 2, 7, 5},
       1},
      {"num_output: 4 kernel_size: 2 stride: 3 group: 2 bias_term: false",
       {2, 4, 8, 7},
       2},
      {"num_output: 2 kernel_size: 1 pad: 1", {1, 3, 2, 2}, 2},
      {"num_output: 8 kernel_size: 3 pad: 1", {9, 8, 64, 64}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.settings);
    std::vector<std::unique_ptr<Blob<Dtype>>> blobs;
    std::vector<Blob<Dtype>*> bottom;
    for (int i = 0; i < c.num_bottoms; ++i) {
      blobs.emplace_back(new Blob<Dtype>(c.shape));
      FillGaussian(blobs.back().get(), 0, 1, kTestSeed + i);
      bottom.push_back(blobs.back().get());
    }
    const LayerParameter param = ConvParam(c.settings);
    ConvolutionLayer<Dtype> plain(param);
    CuDNNConvolutionLayer<Dtype> cudnn(param);
    const auto expected = RunLayer<Dtype>(&plain, bottom, c.num_bottoms,
                                          Kessra::GPU);
    const auto actual = RunLayer<Dtype>(&cudnn, bottom, c.num_bottoms,
                                        Kessra::GPU);
    EXPECT_TRUE(RunsNear(expected, actual, 1e-4));
  }
}

TYPED_TEST(CuDNNConvolutionLayerTest, GradientInGPUMode) {
  typedef TypeParam Dtype;
  const Kessra::Brew previous = Kessra::mode();
  Kessra::set_mode(Kessra::GPU);
  for (const std::string settings :
       {"num_output: 4 kernel_size: 3 stride: 2 pad: 1 group: 2",
        "num_output: 3 kernel_h: 2 kernel_w: 3 pad_w: 1 bias_term: false"}) {
    SCOPED_TRACE(settings);
    Blob<Dtype> first(std::vector<int>{2, 4, 5, 4}), second(std::vector<int>{2, 4, 5, 4});
    FillGaussian(&first, 0, 1, kTestSeed);
    FillGaussian(&second, 0, 1, kTestSeed + 1);
    Blob<Dtype> top_first, top_second;
    std::vector<Blob<Dtype>*> bottom = {&first, &second};
    std::vector<Blob<Dtype>*> top = {&top_first, &top_second};
    CuDNNConvolutionLayer<Dtype> layer(ConvParam(settings));
    layer.SetUp(bottom, top);
    GradientChecker<Dtype> checker(1e-2, 1e-3);
    checker.CheckGradientExhaustive(&layer, bottom, top);
  }
  Kessra::set_mode(previous);
}

TYPED_TEST(CuDNNConvolutionLayerTest, BackwardAddsToTheParameterDiffs) {
  typedef TypeParam Dtype;
  const Kessra::Brew previous = Kessra::mode();
  Kessra::set_mode(Kessra::GPU);
  Blob<Dtype> bottom_blob(std::vector<int>{2, 2, 4, 4}), top_blob;
  FillGaussian(&bottom_blob, 0, 1, kTestSeed);
  std::vector<Blob<Dtype>*> bottom = {&bottom_blob}, top = {&top_blob};
  CuDNNConvolutionLayer<Dtype> layer(
      ConvParam("num_output: 2 kernel_size: 3 group: 2"));
  layer.SetUp(bottom, top);
  layer.Forward(bottom, top);
  FillGaussian(&top_blob, 0, 1, kTestSeed + 1);
  std::copy(top_blob.cpu_data(), top_blob.cpu_data() + top_blob.count(),
            top_blob.mutable_cpu_diff());
  for (const auto& blob : layer.blobs()) {
    std::fill(blob->mutable_cpu_diff(), blob->mutable_cpu_diff() + blob->count(),
              Dtype(0));
  }
  layer.Backward(top, {true}, bottom);
  std::vector<std::vector<Dtype>> once;
  for (const auto& blob : layer.blobs()) once.push_back(Diff(*blob));
  const std::vector<Dtype> bottom_once = Diff(bottom_blob);
  layer.Backward(top, {true}, bottom);
  for (std::size_t b = 0; b < layer.blobs().size(); ++b) {
    std::vector<Dtype> twice = once[b];
    for (Dtype& value : twice) value *= 2;
    EXPECT_TRUE(ValuesNear(twice, Diff(*layer.blobs()[b]), 1e-5));
  }
  EXPECT_TRUE(ValuesNear(bottom_once, Diff(bottom_blob), 1e-6));
  Kessra::set_mode(previous);
}

// The host implementation's algorithms unfold differently (every item, one
// item, none), and each must honour descriptors whose strides leave gaps and
// the alpha and beta of the call.
TYPED_TEST(CuDNNConvolutionLayerTest, EveryHostAlgorithmHonoursStridesAndScaling) {
  typedef TypeParam Dtype;
  const cudnnDataType_t type = cudnn::dataType<Dtype>::type;
  const int n = 3, c = 2, h = 5, w = 4, k = 3, kh = 3, kw = 2;
  const int ho = (h + 2 * 1 - kh) / 2 + 1, wo = (w + 2 * 0 - kw) / 1 + 1;
  // Every item and channel is followed by a gap of unused elements.
  const int x_c = h * w + 3, x_n = c * x_c + 5;
  const int y_c = ho * wo + 2, y_n = k * y_c + 4;
  cudnnHandle_t handle;
  ASSERT_EQ(CUDNN_STATUS_SUCCESS, cudnnCreate(&handle));
  cudnnTensorDescriptor_t x_desc, y_desc;
  cudnnFilterDescriptor_t w_desc;
  cudnnConvolutionDescriptor_t conv_desc;
  ASSERT_EQ(CUDNN_STATUS_SUCCESS, cudnnCreateTensorDescriptor(&x_desc));
  ASSERT_EQ(CUDNN_STATUS_SUCCESS, cudnnCreateTensorDescriptor(&y_desc));
  ASSERT_EQ(CUDNN_STATUS_SUCCESS, cudnnCreateFilterDescriptor(&w_desc));
  ASSERT_EQ(CUDNN_STATUS_SUCCESS, cudnnCreateConvolutionDescriptor(&conv_desc));
  ASSERT_EQ(CUDNN_STATUS_SUCCESS,
            cudnnSetTensor4dDescriptorEx(x_desc, type, n, c, h, w, x_n, x_c,
                                         w, 1));
  ASSERT_EQ(CUDNN_STATUS_SUCCESS,
            cudnnSetTensor4dDescriptorEx(y_desc, type, n, k, ho, wo, y_n, y_c,
                                         wo, 1));
  ASSERT_EQ(CUDNN_STATUS_SUCCESS,
            cudnnSetFilter4dDescriptor(w_desc, type, k, c, kh, kw));
  ASSERT_EQ(CUDNN_STATUS_SUCCESS,
            cudnnSetConvolution2dDescriptor(conv_desc, 1, 0, 2, 1, 1, 1,
                                            CUDNN_CROSS_CORRELATION));
  Blob<Dtype> x(std::vector<int>{n * x_n}), filter(std::vector<int>{k * c * kh * kw}), y(std::vector<int>{n * y_n});
  FillGaussian(&x, 0, 1, kTestSeed);
  FillGaussian(&filter, 0, 1, kTestSeed + 1);
  FillGaussian(&y, 0, 1, kTestSeed + 2);
  // The gaps hold the initial values, which every pass must leave alone.
  const std::vector<Dtype> x_before = Data(x), y_before = Data(y),
                           filter_before = Data(filter);
  const Dtype alpha = 2, beta = 0.5;
  Blob<Dtype> workspace(std::vector<int>{1 << 16});

  std::vector<std::vector<Dtype>> forward, filter_grad, data_grad;
  for (cudnnConvolutionFwdAlgo_t algo :
       {CUDNN_CONVOLUTION_FWD_ALGO_IMPLICIT_GEMM,
        CUDNN_CONVOLUTION_FWD_ALGO_IMPLICIT_PRECOMP_GEMM,
        CUDNN_CONVOLUTION_FWD_ALGO_GEMM}) {
    std::size_t bytes = 0;
    ASSERT_EQ(CUDNN_STATUS_SUCCESS,
              cudnnGetConvolutionForwardWorkspaceSize(
                  handle, x_desc, w_desc, conv_desc, y_desc, algo, &bytes));
    ASSERT_LE(bytes, workspace.count() * sizeof(Dtype));
    std::copy(y_before.begin(), y_before.end(), y.mutable_cpu_data());
    ASSERT_EQ(CUDNN_STATUS_SUCCESS,
              cudnnConvolutionForward(
                  handle, &alpha, x_desc, x.gpu_data(), w_desc,
                  filter.gpu_data(), conv_desc, algo,
                  workspace.mutable_gpu_data(), bytes, &beta, y_desc,
                  y.mutable_gpu_data()));
    forward.push_back(Data(y));
  }
  for (cudnnConvolutionBwdFilterAlgo_t algo :
       {CUDNN_CONVOLUTION_BWD_FILTER_ALGO_0, CUDNN_CONVOLUTION_BWD_FILTER_ALGO_1,
        CUDNN_CONVOLUTION_BWD_FILTER_ALGO_3}) {
    std::size_t bytes = 0;
    ASSERT_EQ(CUDNN_STATUS_SUCCESS,
              cudnnGetConvolutionBackwardFilterWorkspaceSize(
                  handle, x_desc, y_desc, conv_desc, w_desc, algo, &bytes));
    std::copy(filter_before.begin(), filter_before.end(),
              filter.mutable_cpu_diff());
    std::copy(y_before.begin(), y_before.end(), y.mutable_cpu_diff());
    ASSERT_EQ(CUDNN_STATUS_SUCCESS,
              cudnnConvolutionBackwardFilter_v3(
                  handle, &alpha, x_desc, x.gpu_data(), y_desc, y.gpu_diff(),
                  conv_desc, algo, workspace.mutable_gpu_data(), bytes, &beta,
                  w_desc, filter.mutable_gpu_diff()));
    filter_grad.push_back(Diff(filter));
  }
  for (cudnnConvolutionBwdDataAlgo_t algo :
       {CUDNN_CONVOLUTION_BWD_DATA_ALGO_0, CUDNN_CONVOLUTION_BWD_DATA_ALGO_1}) {
    std::size_t bytes = 0;
    ASSERT_EQ(CUDNN_STATUS_SUCCESS,
              cudnnGetConvolutionBackwardDataWorkspaceSize(
                  handle, w_desc, y_desc, conv_desc, x_desc, algo, &bytes));
    std::copy(x_before.begin(), x_before.end(), x.mutable_cpu_diff());
    std::copy(y_before.begin(), y_before.end(), y.mutable_cpu_diff());
    ASSERT_EQ(CUDNN_STATUS_SUCCESS,
              cudnnConvolutionBackwardData_v3(
                  handle, &alpha, w_desc, filter.gpu_data(), y_desc,
                  y.gpu_diff(), conv_desc, algo, workspace.mutable_gpu_data(),
                  bytes, &beta, x_desc, x.mutable_gpu_diff()));
    data_grad.push_back(Diff(x));
  }

  // Forward by hand, element by element.
  const Dtype* xd = x.cpu_data();
  const Dtype* wd = filter.cpu_data();
  std::vector<Dtype> expected = y_before;
  for (int item = 0; item < n; ++item)
    for (int m = 0; m < k; ++m)
      for (int oh = 0; oh < ho; ++oh)
        for (int ow = 0; ow < wo; ++ow) {
          Dtype sum = 0;
          for (int ch = 0; ch < c; ++ch)
            for (int i = 0; i < kh; ++i)
              for (int j = 0; j < kw; ++j) {
                const int ih = oh * 2 - 1 + i, iw = ow + j;
                if (ih < 0 || ih >= h || iw < 0 || iw >= w) continue;
                sum += wd[((m * c + ch) * kh + i) * kw + j] *
                       xd[item * x_n + ch * x_c + ih * w + iw];
              }
          Dtype& out = expected[item * y_n + m * y_c + oh * wo + ow];
          out = alpha * sum + beta * out;
        }
  for (const auto& result : forward) EXPECT_TRUE(ValuesNear(expected, result, 1e-4));
  for (const auto& result : filter_grad) {
    EXPECT_TRUE(ValuesNear(filter_grad[0], result, 1e-4));
  }
  for (const auto& result : data_grad) {
    EXPECT_TRUE(ValuesNear(data_grad[0], result, 1e-4));
  }
  // The gaps between items and channels of dx stay as they were.
  for (int item = 0; item < n; ++item)
    for (int e = c * x_c - 3; e < x_n; ++e) {
      EXPECT_EQ(x_before[item * x_n + e], data_grad[0][item * x_n + e]);
    }

  // Less workspace than the algorithm needs is refused.
  std::size_t bytes = 0;
  ASSERT_EQ(CUDNN_STATUS_SUCCESS,
            cudnnGetConvolutionForwardWorkspaceSize(
                handle, x_desc, w_desc, conv_desc, y_desc,
                CUDNN_CONVOLUTION_FWD_ALGO_GEMM, &bytes));
  EXPECT_EQ(CUDNN_STATUS_BAD_PARAM,
            cudnnConvolutionForward(
                handle, &alpha, x_desc, x.gpu_data(), w_desc,
                filter.gpu_data(), conv_desc, CUDNN_CONVOLUTION_FWD_ALGO_GEMM,
                workspace.mutable_gpu_data(), bytes - 1, &beta, y_desc,
                y.mutable_gpu_data()));
  // A host pointer is memory no kernel reaches.
  std::vector<Dtype> host_y(y.count());
  EXPECT_EQ(CUDNN_STATUS_EXECUTION_FAILED,
            cudnnConvolutionForward(
                handle, &alpha, x_desc, x.gpu_data(), w_desc,
                filter.gpu_data(), conv_desc,
                CUDNN_CONVOLUTION_FWD_ALGO_IMPLICIT_GEMM, nullptr, 0, &beta,
                y_desc, host_y.data()));
  // An output of other extents than the convolution gives.
  cudnnTensorDescriptor_t wrong;
  ASSERT_EQ(CUDNN_STATUS_SUCCESS, cudnnCreateTensorDescriptor(&wrong));
  ASSERT_EQ(CUDNN_STATUS_SUCCESS,
            cudnnSetTensor4dDescriptorEx(wrong, type, n, k, ho + 1, wo,
                                         y_n, y_c, wo, 1));
  cudnnConvolutionFwdAlgo_t algo;
  EXPECT_EQ(CUDNN_STATUS_BAD_PARAM,
            cudnnGetConvolutionForwardAlgorithm(
                handle, x_desc, w_desc, conv_desc, wrong,
                CUDNN_CONVOLUTION_FWD_SPECIFY_WORKSPACE_LIMIT, 0, &algo));
  // A limit of no bytes leaves only algorithm 0.
  ASSERT_EQ(CUDNN_STATUS_SUCCESS,
            cudnnGetConvolutionForwardAlgorithm(
                handle, x_desc, w_desc, conv_desc, y_desc,
                CUDNN_CONVOLUTION_FWD_SPECIFY_WORKSPACE_LIMIT, 0, &algo));
  EXPECT_EQ(CUDNN_CONVOLUTION_FWD_ALGO_IMPLICIT_GEMM, algo);
  cudnnDestroyTensorDescriptor(wrong);
  cudnnDestroyTensorDescriptor(x_desc);
  cudnnDestroyTensorDescriptor(y_desc);
  cudnnDestroyFilterDescriptor(w_desc);
  cudnnDestroyConvolutionDescriptor(conv_desc);
  cudnnDestroy(handle);
}

TEST(CuDNNConvolutionLayerDeathTest, RefusesOtherThanTwoSpatialAxes) {
  for (const std::vector<int>& shape :
       {std::vector<int>{2, 2, 3, 3, 3}, std::vector<int>{2, 2, 5}}) {
    Blob<float> bottom_blob(shape), top_blob;
    std::vector<Blob<float>*> bottom = {&bottom_blob}, top = {&top_blob};
    CuDNNConvolutionLayer<float> layer(ConvParam("num_output: 2 kernel_size: 2"));
    EXPECT_DEATH(layer.SetUp(bottom, top),
                 "2 == this->num_spatial_axes_.*CuDNNConvolution input must "
                 "have 2 spatial axes \\(e\\.g\\., height and width\\)\\. Use "
                 "'engine: KESSRA' for general ND convolution\\.");
  }
}

}  // namespace
}  // namespace kessra

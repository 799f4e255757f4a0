// The host build's convolution calls, and the cuDNN convolution layer when
// the device refuses its workspace or the machine has no device.
#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <vector>

#include "kessra/blob.hpp"
#include "kessra/layers/conv_layer.hpp"
#include "kessra/layers/cudnn_conv_layer.hpp"
#include "kessra/layers/cudnn_relu_layer.hpp"
#include "kessra/net.hpp"
#include "kessra/util/cudnn.hpp"
#include "kessra_host/control.hpp"
#include "support/blob_helpers.hpp"

namespace kessra {
namespace {

// Exposes the workspace state the fallback sets.
template <typename Dtype>
class InspectedLayer : public CuDNNConvolutionLayer<Dtype> {
 public:
  using CuDNNConvolutionLayer<Dtype>::CuDNNConvolutionLayer;
  // Reads the byte total the layer currently records for its workspace. The test reads it to see
  // that a reshape after the fallback gets memory again.
  std::size_t workspace_bytes() const { return this->workspace_bytes_; }
  // Returns true when the layer stands wholly in its fallback state: null slots, algorithm 0 with
  // a size of zero for the three passes of every group entry, and a null base of zero bytes. One
  // leftover pointer, size or larger algorithm makes it false.
  bool no_workspace_anywhere() const {
    for (void* slot : this->workspace_slots_) {
      if (slot != nullptr) return false;
    }
    // The length of fwd_algos_ bounds the loop for all six vectors, so they must be filled in
    // step. With empty vectors the loop checks nothing and the slots, base and byte total alone
    // decide.
    for (std::size_t i = 0; i < this->fwd_algos_.size(); ++i) {
      if (this->fwd_algos_[i] != CUDNN_CONVOLUTION_FWD_ALGO_IMPLICIT_GEMM ||
          this->bwd_filter_algos_[i] != CUDNN_CONVOLUTION_BWD_FILTER_ALGO_0 ||
          this->bwd_data_algos_[i] != CUDNN_CONVOLUTION_BWD_DATA_ALGO_0 ||
          this->fwd_workspace_sizes_[i] != 0 ||
          this->bwd_filter_workspace_sizes_[i] != 0 ||
          this->bwd_data_workspace_sizes_[i] != 0) {
        return false;
      }
    }
    return this->workspace_base_ == nullptr && this->workspace_bytes_ == 0;
  }
};

// Fixture for tests that make cudaMalloc fail on purpose, run once for float and once for double.
template <typename Dtype>
class CuDNNConvolutionWorkspaceTest : public ::testing::Test {
 protected:
  ~CuDNNConvolutionWorkspaceTest() override {
    // An armed failure lives outside the test object, so one that was not used up would otherwise
    // hit an allocation of the next test.
    kessra_host::clear_injected_failures();
  }
};
TYPED_TEST_SUITE(CuDNNConvolutionWorkspaceTest, FloatAndDouble);

// The failed allocation leaves no error for a later launch check, the
// passes run on algorithm 0 without workspace and give the plain results,
// and the next reshape allocates again.
TYPED_TEST(CuDNNConvolutionWorkspaceTest, AFailedAllocationFallsBackCleanly) {
  typedef TypeParam Dtype;
  const LayerParameter param = LayerFromText(
      "type: 'Convolution' convolution_param { num_output: 4 kernel_size: 3 "
      "pad: 1 group: 2 weight_filler { type: 'gaussian' std: 1 } "
      "bias_filler { type: 'uniform' min: -1 max: 1 } }");
  // With a kernel of 3, a pad of 1 and the default stride of 1 the top keeps the 5x5 extent, as (5
  // + 2 - 3) / 1 + 1 = 5. Each of the two groups maps two input channels to two output channels.
  Blob<Dtype> bottom_blob(std::vector<int>{2, 4, 5, 5});
  FillGaussian(&bottom_blob, 0, 1, kTestSeed);
  const Kessra::Brew previous = Kessra::mode();
  Kessra::set_mode(Kessra::GPU);
  // The bottom is on the device before the failure is armed, so that the
  // layer's workspace is the first allocation to meet it.
  bottom_blob.gpu_data();

  Blob<Dtype> top_blob;
  std::vector<Blob<Dtype>*> bottom = {&bottom_blob}, top = {&top_blob};
  InspectedLayer<Dtype> layer(param);
  kessra_host::inject_failures(kessra_host::HostCall::kCudaMalloc, 1);
  // The seed is set again just before the plain layer's SetUp, so both layers draw the same
  // weights and biases. Another random draw between seeding and SetUp would make the outputs
  // differ.
  Kessra::set_random_seed(kTestSeed);
  layer.SetUp(bottom, top);
  // Peeking returns the pending error without resetting it, so the check cannot itself hide an
  // error that the fallback left behind.
  EXPECT_EQ(cudaSuccess, cudaPeekAtLastError());
  EXPECT_TRUE(layer.no_workspace_anywhere());

  // The plain layer is set up and run while no failure is armed, and its output is the reference
  // for both later passes of the cuDNN layer.
  ConvolutionLayer<Dtype> plain(param);
  Blob<Dtype> plain_top;
  std::vector<Blob<Dtype>*> plain_top_vec = {&plain_top};
  Kessra::set_random_seed(kTestSeed);
  plain.SetUp(bottom, plain_top_vec);
  plain.Forward(bottom, plain_top_vec);

  // The reshape of this pass allocates what its algorithms need; one more
  // injected failure keeps the pass itself on the zero-workspace algorithms.
  kessra_host::inject_failures(kessra_host::HostCall::kCudaMalloc, 1);
  layer.Forward(bottom, top);
  EXPECT_EQ(cudaSuccess, cudaPeekAtLastError());
  EXPECT_TRUE(layer.no_workspace_anywhere());
  EXPECT_TRUE(ValuesNear(Data(plain_top), Data(top_blob), 1e-4));

  // With nothing armed, the next Forward can get its memory, which shows that the fallback lasts
  // only until a reshape succeeds in allocating. The output has to match the same reference again,
  // now computed with workspace in use.
  kessra_host::clear_injected_failures();
  layer.Forward(bottom, top);
  EXPECT_GT(layer.workspace_bytes(), 0u);
  EXPECT_TRUE(ValuesNear(Data(plain_top), Data(top_blob), 1e-4));
  Kessra::set_mode(previous);
}

// A machine without a GPU for the span of a test.
class NoDevices {
 public:
  NoDevices() { kessra_host::set_device_count(0); }
  // The destructor sets the count to 1 and does not restore an earlier value. Scopes of this class
  // therefore must not nest, since the end of an inner one would bring the device back for the
  // outer one.
  ~NoDevices() { kessra_host::set_device_count(1); }
};

// Stride 2 makes the output extent round down. A 5x5 bottom gives (5 + 2 - 3) / 2 + 1 = 3 in both
// directions, and a 7x6 bottom gives 4 rows and, from 5 / 2 = 2, 3 columns.
const char* const kGroupedConvolution =
    "type: 'Convolution' convolution_param { num_output: 4 kernel_size: 3 "
    "stride: 2 pad: 1 group: 2 weight_filler { type: 'gaussian' std: 1 } "
    "bias_filler { type: 'uniform' min: -1 max: 1 } }";

template <typename Dtype>
class CuDNNConvolutionNoGPUTest : public ::testing::Test {
 protected:
  // The tests switch the mode through a static call, so the setting outlives them. Returning to
  // CPU here also covers a test that stops early at a failed assertion.
  ~CuDNNConvolutionNoGPUTest() override { Kessra::set_mode(Kessra::CPU); }
};
TYPED_TEST_SUITE(CuDNNConvolutionNoGPUTest, FloatAndDouble);

// The default engine gives the cuDNN classes, which a net that stays on the
// CPU sets up and runs without a device.
TYPED_TEST(CuDNNConvolutionNoGPUTest, ADescriptionWithoutEnginesRunsInCPUMode) {
  typedef TypeParam Dtype;
  // Declared before the net, this object is destroyed after it, so the net's teardown also runs
  // with a device count of zero.
  NoDevices no_devices;
  Kessra::set_mode(Kessra::CPU);
  NetParameter param;
  ASSERT_TRUE(google::protobuf::TextFormat::ParseFromString(
      "input: 'data' input_shape { dim: 2 dim: 4 dim: 6 dim: 5 } "
      "force_backward: true "
      "layer { name: 'conv' type: 'Convolution' bottom: 'data' top: 'conv' "
      "  convolution_param { num_output: 4 kernel_size: 3 group: 2 "
      "  weight_filler { type: 'gaussian' std: 1 } } } "
      "layer { name: 'relu' type: 'ReLU' bottom: 'conv' top: 'conv' }",
      &param));
  Net<Dtype> net(param);
  // The cast yields null for a layer of any other class, so these two checks pin down which class
  // the net chose for a description that names no engine. The indices follow the order of the
  // layers in the text.
  EXPECT_NE(nullptr,
            dynamic_cast<CuDNNConvolutionLayer<Dtype>*>(net.layers()[0].get()));
  EXPECT_NE(nullptr,
            dynamic_cast<CuDNNReLULayer<Dtype>*>(net.layers()[1].get()));
  FillGaussian(net.input_blobs()[0], 0, 1, kTestSeed);
  net.ForwardPrefilled();
  net.Backward();
  // A new shape reshapes without a device too.
  net.input_blobs()[0]->Reshape(std::vector<int>{3, 4, 7, 7});
  FillGaussian(net.input_blobs()[0], 0, 1, kTestSeed);
  net.Reshape();
  net.ForwardPrefilled();
  // Without padding and with stride 1, 7 - 3 + 1 = 5 in both directions, and the batch follows the
  // new input. The ReLU works in place, so this blob holds the output of both layers.
  EXPECT_EQ((std::vector<int>{3, 4, 5, 5}), net.blob_by_name("conv")->shape());
}

// Set up and reshaped in CPU mode, the layer makes its streams, handles,
// algorithms and workspace at its first GPU pass, for the shape it has then,
// and computes what the plain layer computes.
TYPED_TEST(CuDNNConvolutionNoGPUTest, TheFirstGPUPassMakesWhatCPUModeLeft) {
  typedef TypeParam Dtype;
  const LayerParameter param = LayerFromText(kGroupedConvolution);
  Blob<Dtype> bottom_blob(std::vector<int>{2, 4, 5, 5});
  Blob<Dtype> top_blob;
  std::vector<Blob<Dtype>*> bottom = {&bottom_blob}, top = {&top_blob};
  Kessra::set_mode(Kessra::CPU);
  CuDNNConvolutionLayer<Dtype> layer(param);
  Kessra::set_random_seed(kTestSeed);
  layer.SetUp(bottom, top);
  // The shape changes between SetUp and the first GPU pass. The top was 2x4x3x3 at SetUp and is
  // 3x4x4x3 after Reshape, so anything built for the first shape would show up as wrong results
  // below.
  bottom_blob.Reshape(std::vector<int>{3, 4, 7, 6});
  FillGaussian(&bottom_blob, 0, 1, kTestSeed);
  layer.Reshape(bottom, top);

  Kessra::set_mode(Kessra::GPU);
  layer.Forward(bottom, top);
  // The top gradient is random rather than constant, so that an element written to the wrong place
  // changes the result. Its seed differs from that of the bottom, which keeps the two independent.
  Blob<Dtype> top_diff(top_blob.shape());
  FillGaussian(&top_diff, 0, 1, kTestSeed + 1);
  std::copy(top_diff.cpu_data(), top_diff.cpu_data() + top_diff.count(),
            top_blob.mutable_cpu_diff());
  layer.Backward(top, {true}, bottom);
  EXPECT_EQ(cudaSuccess, cudaPeekAtLastError());

  ConvolutionLayer<Dtype> plain(LayerFromText(kGroupedConvolution));
  // The plain layer gets a bottom of its own because Backward writes the bottom's diff. A shared
  // blob would have the cuDNN layer's gradient overwritten before the comparison.
  Blob<Dtype> plain_bottom_blob(bottom_blob.shape()), plain_top_blob;
  std::copy(bottom_blob.cpu_data(),
            bottom_blob.cpu_data() + bottom_blob.count(),
            plain_bottom_blob.mutable_cpu_data());
  std::vector<Blob<Dtype>*> plain_bottom = {&plain_bottom_blob},
                            plain_top = {&plain_top_blob};
  // The weights depend on the channels, groups and kernel and not on the bottom's height and
  // width, so the same seed gives both layers the same parameters although they were set up on
  // different shapes.
  Kessra::set_random_seed(kTestSeed);
  plain.SetUp(plain_bottom, plain_top);
  plain.Forward(plain_bottom, plain_top);
  // Both backward passes start from the same top gradient, so a difference in the results below
  // comes from the layers and not from their input.
  std::copy(top_blob.cpu_diff(), top_blob.cpu_diff() + top_blob.count(),
            plain_top_blob.mutable_cpu_diff());
  plain.Backward(plain_top, {true}, plain_bottom);
  EXPECT_TRUE(ValuesNear(Data(plain_top_blob), Data(top_blob), 1e-4));
  EXPECT_TRUE(ValuesNear(Diff(plain_bottom_blob), Diff(bottom_blob), 1e-4));
  // The two blobs are the weights and the biases, whose gradients must agree as well as that of
  // the bottom.
  for (int i = 0; i < 2; ++i) {
    EXPECT_TRUE(
        ValuesNear(Diff(*plain.blobs()[i]), Diff(*layer.blobs()[i]), 1e-4));
  }
}

TYPED_TEST(CuDNNConvolutionNoGPUTest, GPUModeSetUpNeedsADevice) {
  typedef TypeParam Dtype;
  Blob<Dtype> bottom_blob(std::vector<int>{2, 4, 5, 5});
  Blob<Dtype> top_blob;
  std::vector<Blob<Dtype>*> bottom = {&bottom_blob}, top = {&top_blob};
  // The statement runs in a child process, so neither the device count nor the GPU mode set inside
  // it reaches the tests that follow. The vectors are built outside because commas in a braced
  // list would split the macro's arguments. The parentheses in the pattern are escaped since it is
  // a regular expression.
  EXPECT_DEATH(
      {
        NoDevices no_devices;
        Kessra::set_mode(Kessra::GPU);
        CuDNNConvolutionLayer<Dtype> layer(LayerFromText(kGroupedConvolution));
        layer.SetUp(bottom, top);
      },
      "Check failed: error == cudaSuccess \\(100 vs. 0\\)  no CUDA-capable "
      "device is detected");
}

template <typename Dtype>
class CuDNNHostConvolutionTest : public ::testing::Test {};
TYPED_TEST_SUITE(CuDNNHostConvolutionTest, FloatAndDouble);

// The host implementation's algorithms unfold differently (every item, one
// item, none), and each must honour descriptors whose strides leave gaps and
// the alpha and beta of the call.
TYPED_TEST(CuDNNHostConvolutionTest, EveryAlgorithmHonoursStridesAndScaling) {
  typedef TypeParam Dtype;
  const cudnnDataType_t type = cudnn::dataType<Dtype>::type;
  const int n = 3, c = 2, h = 5, w = 4, k = 3, kh = 3, kw = 2;
  // The two directions use different padding and stride, so swapping them would be noticed. The
  // height gives (5 + 2 - 3) / 2 + 1 = 3 and the width (4 + 0 - 2) / 1 + 1 = 3.
  const int ho = (h + 2 * 1 - kh) / 2 + 1, wo = (w + 2 * 0 - kw) / 1 + 1;
  // Every item and channel is followed by a gap of unused elements.
  const int x_c = h * w + 3, x_n = c * x_c + 5;
  // The strides come to 23 and 51 elements for x, and to 11 and 37 for y. Packed data would have
  // 20 and 40, and 9 and 27.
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
  ASSERT_EQ(
      CUDNN_STATUS_SUCCESS,
      cudnnSetTensor4dDescriptorEx(x_desc, type, n, c, h, w, x_n, x_c, w, 1));
  ASSERT_EQ(CUDNN_STATUS_SUCCESS,
            cudnnSetTensor4dDescriptorEx(y_desc, type, n, k, ho, wo, y_n, y_c,
                                         wo, 1));
  ASSERT_EQ(CUDNN_STATUS_SUCCESS,
            cudnnSetFilter4dDescriptor(w_desc, type, k, c, kh, kw));
  // The arguments are pad, stride and dilation, each as height then width. Cross-correlation
  // leaves the kernel unflipped, which is why the loop by hand below can index the weights
  // directly with i and j.
  ASSERT_EQ(CUDNN_STATUS_SUCCESS,
            cudnnSetConvolution2dDescriptor(conv_desc, 1, 0, 2, 1, 1, 1,
                                            CUDNN_CROSS_CORRELATION));
  Blob<Dtype> x(std::vector<int>{n * x_n}),
      filter(std::vector<int>{k * c * kh * kw}), y(std::vector<int>{n * y_n});
  FillGaussian(&x, 0, 1, kTestSeed);
  FillGaussian(&filter, 0, 1, kTestSeed + 1);
  FillGaussian(&y, 0, 1, kTestSeed + 2);
  // The gaps hold the initial values, which every pass must leave alone.
  const std::vector<Dtype> x_before = Data(x), y_before = Data(y),
                           filter_before = Data(filter);
  // cuDNN reads both factors through untyped pointers, so they have to be of the element type.
  // Since beta is not zero, the old contents of an output enter its result.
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
    // Every algorithm has to start from the same output. Without this copy the second one would
    // scale the first one's result by beta instead of the initial values.
    std::copy(y_before.begin(), y_before.end(), y.mutable_cpu_data());
    ASSERT_EQ(CUDNN_STATUS_SUCCESS,
              cudnnConvolutionForward(handle, &alpha, x_desc, x.gpu_data(),
                                      w_desc, filter.gpu_data(), conv_desc,
                                      algo, workspace.mutable_gpu_data(), bytes,
                                      &beta, y_desc, y.mutable_gpu_data()));
    forward.push_back(Data(y));
  }
  for (cudnnConvolutionBwdFilterAlgo_t algo :
       {CUDNN_CONVOLUTION_BWD_FILTER_ALGO_0,
        CUDNN_CONVOLUTION_BWD_FILTER_ALGO_1,
        CUDNN_CONVOLUTION_BWD_FILTER_ALGO_3}) {
    std::size_t bytes = 0;
    ASSERT_EQ(CUDNN_STATUS_SUCCESS,
              cudnnGetConvolutionBackwardFilterWorkspaceSize(
                  handle, x_desc, y_desc, conv_desc, w_desc, algo, &bytes));
    // The filter's diff is the output here and is reset for the same reason as y above, while the
    // diff of y is the gradient passed in.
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
    // Starting dx from the values of x gives its gaps known contents, which the check further down
    // compares against.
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
  // Starting from the initial y also carries its gaps into the expected buffer, so comparing whole
  // buffers shows a write outside the output elements too.
  std::vector<Dtype> expected = y_before;
  for (int item = 0; item < n; ++item)
    for (int m = 0; m < k; ++m)
      for (int oh = 0; oh < ho; ++oh)
        for (int ow = 0; ow < wo; ++ow) {
          Dtype sum = 0;
          for (int ch = 0; ch < c; ++ch)
            for (int i = 0; i < kh; ++i)
              for (int j = 0; j < kw; ++j) {
                // Stride 2 and pad 1 apply to rows only. For oh = 0 the rows are -1, 0 and 1, and
                // for oh = 2 they are 3, 4 and 5.
                const int ih = oh * 2 - 1 + i, iw = ow + j;
                // Positions in the padding count as zero and are skipped. With h = 5 this drops
                // rows -1 and 5, while the columns reach at most 2 + 1 = 3 and stay inside.
                if (ih < 0 || ih >= h || iw < 0 || iw >= w) continue;
                sum += wd[((m * c + ch) * kh + i) * kw + j] *
                       xd[item * x_n + ch * x_c + ih * w + iw];
              }
          Dtype& out = expected[item * y_n + m * y_c + oh * wo + ow];
          // A sum of 1.5 over an old value of 4 gives 2 * 1.5 + 0.5 * 4 = 5.
          out = alpha * sum + beta * out;
        }
  for (const auto& result : forward)
    EXPECT_TRUE(ValuesNear(expected, result, 1e-4));
  // The gradients have no reference computed by hand. The algorithms are held against the first
  // one, so this shows that they agree with each other.
  for (const auto& result : filter_grad) {
    EXPECT_TRUE(ValuesNear(filter_grad[0], result, 1e-4));
  }
  for (const auto& result : data_grad) {
    EXPECT_TRUE(ValuesNear(data_grad[0], result, 1e-4));
  }
  // The gaps between items and channels of dx stay as they were.
  for (int item = 0; item < n; ++item)
    for (int e = c * x_c - 3; e < x_n; ++e) {
      // The offsets run from 43 to 50, the three elements after the last channel and the five that
      // end the item. The comparison is exact, because even a scaling by beta would count as a
      // write.
      EXPECT_EQ(x_before[item * x_n + e], data_grad[0][item * x_n + e]);
    }

  // Less workspace than the algorithm needs is refused.
  std::size_t bytes = 0;
  // The size must be at least one byte for the next call to ask for too little, as subtracting one
  // from an unsigned zero would wrap to the largest value.
  ASSERT_EQ(CUDNN_STATUS_SUCCESS, cudnnGetConvolutionForwardWorkspaceSize(
                                      handle, x_desc, w_desc, conv_desc, y_desc,
                                      CUDNN_CONVOLUTION_FWD_ALGO_GEMM, &bytes));
  EXPECT_EQ(CUDNN_STATUS_BAD_PARAM,
            cudnnConvolutionForward(handle, &alpha, x_desc, x.gpu_data(),
                                    w_desc, filter.gpu_data(), conv_desc,
                                    CUDNN_CONVOLUTION_FWD_ALGO_GEMM,
                                    workspace.mutable_gpu_data(), bytes - 1,
                                    &beta, y_desc, y.mutable_gpu_data()));
  // A host pointer is memory no kernel reaches.
  std::vector<Dtype> host_y(y.count());
  // Algorithm 0 takes a null workspace of zero bytes, so the output pointer is the one thing wrong
  // with this call.
  EXPECT_EQ(CUDNN_STATUS_EXECUTION_FAILED,
            cudnnConvolutionForward(handle, &alpha, x_desc, x.gpu_data(),
                                    w_desc, filter.gpu_data(), conv_desc,
                                    CUDNN_CONVOLUTION_FWD_ALGO_IMPLICIT_GEMM,
                                    nullptr, 0, &beta, y_desc, host_y.data()));
  // An output of other extents than the convolution gives.
  cudnnTensorDescriptor_t wrong;
  ASSERT_EQ(CUDNN_STATUS_SUCCESS, cudnnCreateTensorDescriptor(&wrong));
  ASSERT_EQ(CUDNN_STATUS_SUCCESS,
            cudnnSetTensor4dDescriptorEx(wrong, type, n, k, ho + 1, wo, y_n,
                                         y_c, wo, 1));
  // It has no value until a query succeeds. The assertion on the second query ends the test on
  // failure, so the comparison after it reads a value that was set.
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

}  // namespace
}  // namespace kessra

// The cuDNN convolution when the device refuses its workspace.
#include <gtest/gtest.h>

#include <vector>

#include "support/blob_helpers.hpp"
#include "kessra/blob.hpp"
#include "kessra/layers/conv_layer.hpp"
#include "kessra/layers/cudnn_conv_layer.hpp"
#include "kessra_host/control.hpp"

namespace kessra {
namespace {

// Exposes the workspace state the fallback sets.
template <typename Dtype>
class InspectedLayer : public CuDNNConvolutionLayer<Dtype> {
 public:
  using CuDNNConvolutionLayer<Dtype>::CuDNNConvolutionLayer;
  std::size_t workspace_bytes() const { return this->workspace_bytes_; }
  bool no_workspace_anywhere() const {
    for (void* slot : this->workspace_slots_) {
      if (slot != nullptr) return false;
    }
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

template <typename Dtype>
class CuDNNConvolutionWorkspaceTest : public ::testing::Test {
 protected:
  ~CuDNNConvolutionWorkspaceTest() override {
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
  Kessra::set_random_seed(kTestSeed);
  layer.SetUp(bottom, top);
  EXPECT_EQ(cudaSuccess, cudaPeekAtLastError());
  EXPECT_TRUE(layer.no_workspace_anywhere());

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

  kessra_host::clear_injected_failures();
  layer.Forward(bottom, top);
  EXPECT_GT(layer.workspace_bytes(), 0u);
  EXPECT_TRUE(ValuesNear(Data(plain_top), Data(top_blob), 1e-4));
  Kessra::set_mode(previous);
}

}  // namespace
}  // namespace kessra

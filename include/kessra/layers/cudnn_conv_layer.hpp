// The convolution over two spatial axes with its GPU passes on cuDNN, group
// by group on streams of its own.
#ifndef KESSRA_LAYERS_CUDNN_CONV_LAYER_HPP_
#define KESSRA_LAYERS_CUDNN_CONV_LAYER_HPP_

#include <cstddef>
#include <vector>

#include "kessra/blob.hpp"
#include "kessra/layers/conv_layer.hpp"
#include "kessra/proto/kessra.pb.h"
#include "kessra/util/cudnn.hpp"
#include "kessra/util/device_alternate.hpp"

namespace kessra {

// Settings, blobs, shapes and CPU passes are ConvolutionLayer's. Each group
// has three slots, a stream with a handle bound to it and a slice of one
// shared workspace: slot g runs the forward convolution, the bias addition
// and the bias gradient of group g, slot group_ + g its weight gradient and
// slot 2 group_ + g its bottom gradient, so that groups and gradient kinds
// overlap on the device while writing disjoint memory. Streams, handles,
// algorithms and workspace need a device: set-up and reshape make them when
// the calling thread is in GPU mode (or they exist already), and otherwise
// the first GPU pass does, so that a net that never leaves the CPU sets up
// on a machine without a GPU.
template <typename Dtype>
class CuDNNConvolutionLayer : public ConvolutionLayer<Dtype> {
 public:
  static const int kStreamsPerGroup = 3;
  // The most workspace a single call's algorithm may take.
  static const std::size_t kWorkspaceLimitBytes = 8 * 1024 * 1024;

  explicit CuDNNConvolutionLayer(const LayerParameter& param)
      : ConvolutionLayer<Dtype>(param), handles_setup_(false) {}
  ~CuDNNConvolutionLayer() override;
  void LayerSetUp(const std::vector<Blob<Dtype>*>& bottom,
                  const std::vector<Blob<Dtype>*>& top) override;
  // Sets the descriptors; with handles, chooses the fastest algorithms
  // within the limit and grows the workspace to 3 group_ times the largest
  // need. When that allocation fails, every call falls back to its
  // algorithm 0, which needs no workspace.
  void Reshape(const std::vector<Blob<Dtype>*>& bottom,
               const std::vector<Blob<Dtype>*>& top) override;

 protected:
  // Backward adds to the weight and bias diffs and overwrites the bottom
  // diffs it is asked for. An empty pair (no items or no positions), which
  // cuDNN cannot describe, runs the plain GPU passes.
  KESSRA_LAYER_GPU_PASSES(Dtype);

  bool handles_setup_;
  std::vector<cudnnHandle_t> handles_;
  std::vector<cudaStream_t> streams_;
  std::vector<cudnnConvolutionFwdAlgo_t> fwd_algos_;
  std::vector<cudnnConvolutionBwdFilterAlgo_t> bwd_filter_algos_;
  std::vector<cudnnConvolutionBwdDataAlgo_t> bwd_data_algos_;
  std::vector<std::size_t> fwd_workspace_sizes_;
  std::vector<std::size_t> bwd_filter_workspace_sizes_;
  std::vector<std::size_t> bwd_data_workspace_sizes_;
  std::size_t workspace_bytes_ = 0;
  void* workspace_base_ = nullptr;
  std::vector<void*> workspace_slots_;

  std::vector<cudnnTensorDescriptor_t> bottom_descs_, top_descs_;
  cudnnTensorDescriptor_t bias_desc_ = nullptr;
  cudnnFilterDescriptor_t filter_desc_ = nullptr;
  std::vector<cudnnConvolutionDescriptor_t> conv_descs_;
  int bottom_group_stride_ = 0, top_group_stride_ = 0, bias_group_stride_ = 0;

 private:
  // Whether bottom[0] and top[0] have elements; cuDNN describes no tensor
  // with a zero extent.
  bool Describable(const std::vector<Blob<Dtype>*>& bottom,
                   const std::vector<Blob<Dtype>*>& top) const;
  void FallBackToNoWorkspace();
  // Creates the streams and handles on the current device unless they exist.
  void EnsureHandles();
  // Chooses the algorithms for the described shapes and grows the workspace;
  // needs the handles.
  void ChooseAlgorithms();
  // Makes what the GPU passes need that a set-up or reshape in CPU mode left
  // for later.
  void PrepareGPUPass();

  // Whether the described shapes have no algorithms chosen yet.
  bool algorithms_pending_ = false;
};

}  // namespace kessra

#endif  // KESSRA_LAYERS_CUDNN_CONV_LAYER_HPP_

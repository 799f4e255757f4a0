/*
 * Prepares a grouped 2D convolution for cuDNN: streams, handles, descriptors, algorithm choices
 * and scratch memory. LayerSetUp creates the descriptors without a shape, Reshape writes the
 * current sizes into them, and ChooseAlgorithms then asks cuDNN which algorithms and how much
 * workspace suit those sizes. Handles are created late: while none exists, Reshape only marks the
 * choice as pending, and PrepareGPUPass catches up. One workspace buffer is divided among the
 * slots, and if it cannot be allocated the layer goes back to its starting algorithms with no
 * workspace.
 */
#include "kessra/layers/cudnn_conv_layer.hpp"

#include <algorithm>
#include <cstdint>
#include <vector>

namespace kessra {

// Kernel, pad and stride are read at index 0 and 1 below, which only two spatial axes make
// meaningful. The macro ends without a semicolon, so the one at the call closes the statement.
#define KESSRA_CHECK_TWO_SPATIAL_AXES()                     \
  CHECK_EQ(2, this->num_spatial_axes_)                      \
      << "CuDNNConvolution input must have 2 spatial axes " \
      << "(e.g., height and width). "                       \
      << "Use 'engine: KESSRA' for general ND convolution."

template <typename Dtype>
void CuDNNConvolutionLayer<Dtype>::LayerSetUp(
    const std::vector<Blob<Dtype>*>& bottom,
    const std::vector<Blob<Dtype>*>& top) {
  ConvolutionLayer<Dtype>::LayerSetUp(bottom, top);
  // Checked before anything of the device exists, so that a refused layer
  // leaves nothing behind in a session that survives the stop.
  KESSRA_CHECK_TWO_SPATIAL_AXES();
  // Every group gets kStreamsPerGroup slots of its own. The vectors are sized outside GPU mode
  // too, because EnsureHandles later fills them by index.
  const int slots = kStreamsPerGroup * this->group_;
  streams_.assign(slots, nullptr);
  handles_.assign(slots, nullptr);
  const std::size_t num_bottoms = bottom.size();
  // These are the values FallBackToNoWorkspace restores, so every entry is defined before
  // ChooseAlgorithms has run.
  fwd_algos_.assign(num_bottoms, CUDNN_CONVOLUTION_FWD_ALGO_IMPLICIT_GEMM);
  bwd_filter_algos_.assign(num_bottoms, CUDNN_CONVOLUTION_BWD_FILTER_ALGO_0);
  bwd_data_algos_.assign(num_bottoms, CUDNN_CONVOLUTION_BWD_DATA_ALGO_0);
  fwd_workspace_sizes_.assign(num_bottoms, 0);
  bwd_filter_workspace_sizes_.assign(num_bottoms, 0);
  bwd_data_workspace_sizes_.assign(num_bottoms, 0);
  workspace_bytes_ = 0;
  workspace_base_ = nullptr;
  workspace_slots_.assign(slots, nullptr);
  if (Kessra::mode() == Kessra::GPU) EnsureHandles();
  bias_group_stride_ = this->num_output_ / this->group_;
  const int* kernel = this->kernel_sizes_.cpu_data();
  // The filter is described for a single group: 96 channels and 256 outputs in 2 groups with a 5 x
  // 5 kernel give 128 x 48 x 5 x 5. No input size enters, so Reshape need not touch it.
  CUDNN_CHECK(cudnnCreateFilterDescriptor(&filter_desc_));
  CUDNN_CHECK(cudnnSetFilter4dDescriptor(
      filter_desc_, cudnn::dataType<Dtype>::type,
      this->num_output_ / this->group_, this->channels_ / this->group_,
      kernel[0], kernel[1]));
  for (std::size_t i = 0; i < num_bottoms; ++i) {
    cudnnTensorDescriptor_t bottom_desc, top_desc;
    cudnnConvolutionDescriptor_t conv_desc;
    // Each descriptor is stored as soon as it exists, before a later check can stop the set-up,
    // because the destructor frees what the vectors hold.
    cudnn::newTensorDesc<Dtype>(&bottom_desc);
    bottom_descs_.push_back(bottom_desc);
    cudnn::newTensorDesc<Dtype>(&top_desc);
    top_descs_.push_back(top_desc);
    CUDNN_CHECK(cudnnCreateConvolutionDescriptor(&conv_desc));
    conv_descs_.push_back(conv_desc);
  }
  if (this->bias_term_) cudnn::newTensorDesc<Dtype>(&bias_desc_);
  handles_setup_ = true;
}

// Does nothing before LayerSetUp has sized the vectors or once the first handle exists, so callers
// may repeat it freely.
template <typename Dtype>
void CuDNNConvolutionLayer<Dtype>::EnsureHandles() {
  if (handles_.empty() || handles_[0] != nullptr) return;
  for (std::size_t s = 0; s < handles_.size(); ++s) {
    CUDA_CHECK(cudaStreamCreate(&streams_[s]));
    CUDNN_CHECK(cudnnCreate(&handles_[s]));
    // A handle without a stream of its own would use the default stream, and the work of different
    // slots could not overlap.
    CUDNN_CHECK(cudnnSetStream(handles_[s], streams_[s]));
  }
}

// Makes up for a Reshape that ran while no handle existed. The handles must come first, since
// ChooseAlgorithms puts its questions to cuDNN through handles_[0].
template <typename Dtype>
void CuDNNConvolutionLayer<Dtype>::PrepareGPUPass() {
  EnsureHandles();
  if (algorithms_pending_) ChooseAlgorithms();
}

// Looks at the first pair alone, whose sizes Reshape uses for all descriptors. One zero extent is
// enough to refuse, as in 0 x 3 x 8 x 8.
template <typename Dtype>
bool CuDNNConvolutionLayer<Dtype>::Describable(
    const std::vector<Blob<Dtype>*>& bottom,
    const std::vector<Blob<Dtype>*>& top) const {
  return bottom[0]->count() > 0 && top[0]->count() > 0;
}

// Drops workspace_base_ without freeing it, so the caller must have released the buffer already.
// With workspace_bytes_ back at 0, the next ChooseAlgorithms that needs memory tries to allocate
// again.
template <typename Dtype>
void CuDNNConvolutionLayer<Dtype>::FallBackToNoWorkspace() {
  std::fill(fwd_workspace_sizes_.begin(), fwd_workspace_sizes_.end(), 0);
  std::fill(bwd_filter_workspace_sizes_.begin(),
            bwd_filter_workspace_sizes_.end(), 0);
  std::fill(bwd_data_workspace_sizes_.begin(), bwd_data_workspace_sizes_.end(),
            0);
  std::fill(fwd_algos_.begin(), fwd_algos_.end(),
            CUDNN_CONVOLUTION_FWD_ALGO_IMPLICIT_GEMM);
  std::fill(bwd_filter_algos_.begin(), bwd_filter_algos_.end(),
            CUDNN_CONVOLUTION_BWD_FILTER_ALGO_0);
  std::fill(bwd_data_algos_.begin(), bwd_data_algos_.end(),
            CUDNN_CONVOLUTION_BWD_DATA_ALGO_0);
  std::fill(workspace_slots_.begin(), workspace_slots_.end(), nullptr);
  workspace_base_ = nullptr;
  workspace_bytes_ = 0;
}

template <typename Dtype>
void CuDNNConvolutionLayer<Dtype>::Reshape(
    const std::vector<Blob<Dtype>*>& bottom,
    const std::vector<Blob<Dtype>*>& top) {
  ConvolutionLayer<Dtype>::Reshape(bottom, top);
  KESSRA_CHECK_TWO_SPATIAL_AXES();
  // Distance in elements between neighbouring groups inside one item: 4 channels of 5 x 5 make 100
  // elements, so the second of 2 groups starts at 50.
  bottom_group_stride_ = this->bottom_item_size_ / this->group_;
  top_group_stride_ = this->top_item_size_ / this->group_;
  // The descriptors keep their last shape while the pair is empty; the
  // passes then run the plain code, which hands cuDNN nothing.
  if (!Describable(bottom, top)) return;

  const int axis = this->channel_axis_;
  const int height = bottom[0]->shape(axis + 1);
  const int width = bottom[0]->shape(axis + 2);
  const int height_out = top[0]->shape(axis + 1);
  const int width_out = top[0]->shape(axis + 2);
  const int* pad = this->pads_.cpu_data();
  const int* stride = this->strides_.cpu_data();
  const int group_channels = this->channels_ / this->group_;
  const int group_outputs = this->num_output_ / this->group_;
  const cudnnDataType_t type = cudnn::dataType<Dtype>::type;

  for (std::size_t i = 0; i < bottom.size(); ++i) {
    // The extents are those of one group but the item stride is that of the whole item. With 4
    // channels, 2 groups and a 5 x 5 map cuDNN sees 2 channels, yet steps 100 elements to the next
    // item; a packed stride of 50 would land in the other group.
    CUDNN_CHECK(cudnnSetTensor4dDescriptorEx(
        bottom_descs_[i], type, this->num_items_, group_channels, height, width,
        this->channels_ * height * width, height * width, width, 1));
    CUDNN_CHECK(cudnnSetTensor4dDescriptorEx(
        top_descs_[i], type, this->num_items_, group_outputs, height_out,
        width_out, this->num_output_ * this->top_spatial_size_,
        this->top_spatial_size_, width_out, 1));
    CUDNN_CHECK(cudnnSetConvolution2dDescriptor(conv_descs_[i], pad[0], pad[1],
                                                stride[0], stride[1], 1, 1,
                                                CUDNN_CROSS_CORRELATION));
  }
  if (this->bias_term_) {
    CUDNN_CHECK(cudnnSetTensor4dDescriptorEx(bias_desc_, type, 1,
                                             bias_group_stride_, 1, 1,
                                             bias_group_stride_, 1, 1, 1));
  }
  if (Kessra::mode() == Kessra::GPU) EnsureHandles();
  // Raised before the handle test, so that the choice stays due when there is no handle to ask
  // with.
  algorithms_pending_ = true;
  if (handles_[0] != nullptr) ChooseAlgorithms();
}

// Needs handles_[0] and descriptors that Reshape has filled. Each size query follows its algorithm
// query, because the workspace depends on the algorithm just chosen.
template <typename Dtype>
void CuDNNConvolutionLayer<Dtype>::ChooseAlgorithms() {
  for (std::size_t i = 0; i < bottom_descs_.size(); ++i) {
    CUDNN_CHECK(cudnnGetConvolutionForwardAlgorithm(
        handles_[0], bottom_descs_[i], filter_desc_, conv_descs_[i],
        top_descs_[i], CUDNN_CONVOLUTION_FWD_SPECIFY_WORKSPACE_LIMIT,
        kWorkspaceLimitBytes, &fwd_algos_[i]));
    CUDNN_CHECK(cudnnGetConvolutionForwardWorkspaceSize(
        handles_[0], bottom_descs_[i], filter_desc_, conv_descs_[i],
        top_descs_[i], fwd_algos_[i], &fwd_workspace_sizes_[i]));
    CUDNN_CHECK(cudnnGetConvolutionBackwardFilterAlgorithm(
        handles_[0], bottom_descs_[i], top_descs_[i], conv_descs_[i],
        filter_desc_, CUDNN_CONVOLUTION_BWD_FILTER_SPECIFY_WORKSPACE_LIMIT,
        kWorkspaceLimitBytes, &bwd_filter_algos_[i]));
    CUDNN_CHECK(cudnnGetConvolutionBackwardFilterWorkspaceSize(
        handles_[0], bottom_descs_[i], top_descs_[i], conv_descs_[i],
        filter_desc_, bwd_filter_algos_[i], &bwd_filter_workspace_sizes_[i]));
    CUDNN_CHECK(cudnnGetConvolutionBackwardDataAlgorithm(
        handles_[0], filter_desc_, top_descs_[i], conv_descs_[i],
        bottom_descs_[i], CUDNN_CONVOLUTION_BWD_DATA_SPECIFY_WORKSPACE_LIMIT,
        kWorkspaceLimitBytes, &bwd_data_algos_[i]));
    CUDNN_CHECK(cudnnGetConvolutionBackwardDataWorkspaceSize(
        handles_[0], filter_desc_, top_descs_[i], conv_descs_[i],
        bottom_descs_[i], bwd_data_algos_[i], &bwd_data_workspace_sizes_[i]));
  }
  algorithms_pending_ = false;

  std::size_t max_fwd = 0, max_bwd_filter = 0, max_bwd_data = 0;
  for (std::size_t i = 0; i < bottom_descs_.size(); ++i) {
    max_fwd = std::max(max_fwd, fwd_workspace_sizes_[i]);
    max_bwd_filter = std::max(max_bwd_filter, bwd_filter_workspace_sizes_[i]);
    max_bwd_data = std::max(max_bwd_data, bwd_data_workspace_sizes_[i]);
  }
  // One slot size serves every bottom and direction, so the largest need decides: 10, 30 and 20
  // bytes give 30.
  const std::uint64_t per_slot =
      std::max(std::max(max_fwd, max_bwd_filter), max_bwd_data);
  // Widening the first factor makes the whole product 64 bits wide.
  const std::uint64_t needed =
      static_cast<std::uint64_t>(kStreamsPerGroup) * this->group_ * per_slot;
  // The buffer only grows. When a smaller need keeps the old one, its slots are still far enough
  // apart, since their number is fixed and the old per_slot was at least as large.
  if (needed > workspace_bytes_) {
    workspace_bytes_ = needed;
    // Freed first, so that the old and new buffers need not fit side by side. On first use the
    // pointer is null and the call has no effect.
    cudaFree(workspace_base_);
    if (cudaMalloc(&workspace_base_, workspace_bytes_) == cudaSuccess) {
      for (std::size_t s = 0; s < workspace_slots_.size(); ++s) {
        // The char pointer makes the step count bytes: a per_slot of 30 puts the slots at 0, 30,
        // 60 and so on.
        workspace_slots_[s] =
            static_cast<char*>(workspace_base_) + s * per_slot;
      }
    } else {
      // The fallback is the layer's answer to the failure; leaving it as the
      // runtime's last error would stop the next, unrelated launch check.
      cudaGetLastError();
      FallBackToNoWorkspace();
    }
  }
}

template <typename Dtype>
CuDNNConvolutionLayer<Dtype>::~CuDNNConvolutionLayer() {
  // What a set-up stopped half-way created goes too: a session may survive
  // the stop and drop the layer.
  for (std::size_t i = 0; i < bottom_descs_.size(); ++i) {
    cudnnDestroyTensorDescriptor(bottom_descs_[i]);
  }
  for (std::size_t i = 0; i < top_descs_.size(); ++i) {
    cudnnDestroyTensorDescriptor(top_descs_[i]);
  }
  for (std::size_t i = 0; i < conv_descs_.size(); ++i) {
    cudnnDestroyConvolutionDescriptor(conv_descs_[i]);
  }
  if (bias_desc_ != nullptr) cudnnDestroyTensorDescriptor(bias_desc_);
  if (filter_desc_ != nullptr) cudnnDestroyFilterDescriptor(filter_desc_);
  // Slots stay null in a layer that never reached the device. Both vectors get the same length in
  // LayerSetUp, so one index serves them.
  for (std::size_t s = 0; s < streams_.size(); ++s) {
    if (streams_[s] != nullptr) cudaStreamDestroy(streams_[s]);
    if (handles_[s] != nullptr) cudnnDestroy(handles_[s]);
  }
  if (workspace_base_ != nullptr) cudaFree(workspace_base_);
}

INSTANTIATE_CLASS(CuDNNConvolutionLayer);

}  // namespace kessra

#include <vector>

#include "kessra/layers/cudnn_conv_layer.hpp"
#include "kessra/util/device_alternate.hpp"

namespace kessra {

// Does nothing: launched on the default stream, it waits for the work issued
// on every blocking stream before it, and later work waits for it.
__global__ void sync_conv_groups() {}

namespace {

void JoinGroups() {
#ifdef KESSRA_HOST_DEVICE
  ::kessra_host::launch_kernel(1, 1, 0, nullptr, sync_conv_groups);
#else
  // clang-format off
  sync_conv_groups<<<1, 1>>>();
  // clang-format on
#endif
}

}  // namespace

template <typename Dtype>
void CuDNNConvolutionLayer<Dtype>::Forward_gpu(
    const std::vector<Blob<Dtype>*>& bottom,
    const std::vector<Blob<Dtype>*>& top) {
  if (!Describable(bottom, top)) {
    ConvolutionLayer<Dtype>::Forward_gpu(bottom, top);
    return;
  }
  PrepareGPUPass();
  const Dtype* weight = this->blobs_[0]->gpu_data();
  for (std::size_t i = 0; i < bottom.size(); ++i) {
    const Dtype* bottom_data = bottom[i]->gpu_data();
    Dtype* top_data = top[i]->mutable_gpu_data();
    for (int g = 0; g < this->group_; ++g) {
      CUDNN_CHECK(cudnnConvolutionForward(
          handles_[g], cudnn::dataType<Dtype>::one, bottom_descs_[i],
          bottom_data + g * bottom_group_stride_, filter_desc_,
          weight + g * this->weight_group_stride_, conv_descs_[i],
          fwd_algos_[i], workspace_slots_[g], fwd_workspace_sizes_[i],
          cudnn::dataType<Dtype>::zero, top_descs_[i],
          top_data + g * top_group_stride_));
      if (this->bias_term_) {
        const Dtype* bias_data = this->blobs_[1]->gpu_data();
        CUDNN_CHECK(cudnnAddTensor(handles_[g], CUDNN_ADD_SAME_C,
                                   cudnn::dataType<Dtype>::one, bias_desc_,
                                   bias_data + g * bias_group_stride_,
                                   cudnn::dataType<Dtype>::one, top_descs_[i],
                                   top_data + g * top_group_stride_));
      }
    }
    JoinGroups();
  }
}

template <typename Dtype>
void CuDNNConvolutionLayer<Dtype>::Backward_gpu(
    const std::vector<Blob<Dtype>*>& top,
    const std::vector<bool>& propagate_down,
    const std::vector<Blob<Dtype>*>& bottom) {
  if (!Describable(bottom, top)) {
    ConvolutionLayer<Dtype>::Backward_gpu(top, propagate_down, bottom);
    return;
  }
  PrepareGPUPass();
  const Dtype* weight = nullptr;
  Dtype* weight_diff = nullptr;
  if (this->param_propagate_down(0)) {
    weight = this->blobs_[0]->gpu_data();
    weight_diff = this->blobs_[0]->mutable_gpu_diff();
  }
  Dtype* bias_diff = nullptr;
  const bool bias_gradient = this->bias_term_ && this->param_propagate_down(1);
  if (bias_gradient) bias_diff = this->blobs_[1]->mutable_gpu_diff();
  for (std::size_t i = 0; i < top.size(); ++i) {
    const Dtype* top_diff = top[i]->gpu_diff();
    for (int g = 0; g < this->group_; ++g) {
      if (bias_gradient) {
        CUDNN_CHECK(cudnnConvolutionBackwardBias(
            handles_[g], cudnn::dataType<Dtype>::one, top_descs_[i],
            top_diff + g * top_group_stride_, cudnn::dataType<Dtype>::one,
            bias_desc_, bias_diff + g * bias_group_stride_));
      }
      if (this->param_propagate_down(0)) {
        const Dtype* bottom_data = bottom[i]->gpu_data();
        const int slot = this->group_ + g;
        CUDNN_CHECK(cudnnConvolutionBackwardFilter_v3(
            handles_[slot], cudnn::dataType<Dtype>::one, bottom_descs_[i],
            bottom_data + g * bottom_group_stride_, top_descs_[i],
            top_diff + g * top_group_stride_, conv_descs_[i],
            bwd_filter_algos_[i], workspace_slots_[slot],
            bwd_filter_workspace_sizes_[i], cudnn::dataType<Dtype>::one,
            filter_desc_, weight_diff + g * this->weight_group_stride_));
      }
      if (propagate_down[i]) {
        if (weight == nullptr) weight = this->blobs_[0]->gpu_data();
        Dtype* bottom_diff = bottom[i]->mutable_gpu_diff();
        const int slot = 2 * this->group_ + g;
        CUDNN_CHECK(cudnnConvolutionBackwardData_v3(
            handles_[slot], cudnn::dataType<Dtype>::one, filter_desc_,
            weight + g * this->weight_group_stride_, top_descs_[i],
            top_diff + g * top_group_stride_, conv_descs_[i],
            bwd_data_algos_[i], workspace_slots_[slot],
            bwd_data_workspace_sizes_[i], cudnn::dataType<Dtype>::zero,
            bottom_descs_[i], bottom_diff + g * bottom_group_stride_));
      }
    }
    JoinGroups();
  }
}

INSTANTIATE_LAYER_GPU_FUNCS(CuDNNConvolutionLayer);

}  // namespace kessra

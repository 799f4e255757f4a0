#include <vector>

#include "kessra/layers/base_conv_layer.hpp"
#include "kessra/util/im2col.hpp"
#include "kessra/util/math_functions.hpp"

namespace kessra {

template <typename Dtype>
void BaseConvolutionLayer<Dtype>::conv_im2col_gpu(const Dtype* data,
                                                  Dtype* col_buff) {
  if (!force_nd_im2col_ && num_spatial_axes_ == 2) {
    const int* shape = image_shape_.cpu_data();
    const int* kernel = kernel_sizes_.cpu_data();
    const int* pad = pads_.cpu_data();
    const int* stride = strides_.cpu_data();
    im2col_gpu(data, kernel_in_channels_, shape[1], shape[2], kernel[0],
               kernel[1], pad[0], pad[1], stride[0], stride[1], col_buff);
  } else {
    // The shape arrays come from their device copies, so no call copies
    // them from the host.
    im2col_nd_gpu(data, num_spatial_axes_, im2col_work_items_,
                  image_shape_.gpu_data(), column_buffer_.gpu_shape(),
                  kernel_sizes_.gpu_data(), pads_.gpu_data(),
                  strides_.gpu_data(), col_buff);
  }
}

template <typename Dtype>
void BaseConvolutionLayer<Dtype>::conv_col2im_gpu(const Dtype* col_buff,
                                                  Dtype* data) {
  if (!force_nd_im2col_ && num_spatial_axes_ == 2) {
    const int* shape = image_shape_.cpu_data();
    const int* kernel = kernel_sizes_.cpu_data();
    const int* pad = pads_.cpu_data();
    const int* stride = strides_.cpu_data();
    col2im_gpu(col_buff, kernel_in_channels_, shape[1], shape[2], kernel[0],
               kernel[1], pad[0], pad[1], stride[0], stride[1], data);
  } else {
    col2im_nd_gpu(col_buff, num_spatial_axes_, col2im_work_items_,
                  image_shape_.gpu_data(), column_buffer_.gpu_shape(),
                  kernel_sizes_.gpu_data(), pads_.gpu_data(),
                  strides_.gpu_data(), data);
  }
}

template <typename Dtype>
void BaseConvolutionLayer<Dtype>::forward_gpu_gemm(const Dtype* input,
                                                   const Dtype* weights,
                                                   Dtype* output,
                                                   bool reuse_columns) {
  const Dtype* columns = input;
  if (!is_pointwise_) {
    if (!reuse_columns) conv_im2col_gpu(input, column_buffer_.mutable_gpu_data());
    columns = column_buffer_.gpu_data();
  }
  for (int g = 0; g < group_; ++g) {
    kessra_gpu_gemm<Dtype>(CblasNoTrans, CblasNoTrans,
                           kernel_out_channels_ / group_, col_spatial_size_,
                           kernel_volume_, Dtype(1),
                           weights + weight_group_stride_ * g,
                           columns + col_group_stride_ * g, Dtype(0),
                           output + out_group_stride_ * g);
  }
}

template <typename Dtype>
void BaseConvolutionLayer<Dtype>::forward_gpu_bias(Dtype* output,
                                                   const Dtype* bias) {
  kessra_gpu_gemm<Dtype>(CblasNoTrans, CblasNoTrans, num_output_,
                         top_spatial_size_, 1, Dtype(1), bias,
                         bias_ones_.gpu_data(), Dtype(1), output);
}

template <typename Dtype>
void BaseConvolutionLayer<Dtype>::backward_gpu_gemm(const Dtype* output,
                                                    const Dtype* weights,
                                                    Dtype* input) {
  Dtype* columns = is_pointwise_ ? input : column_buffer_.mutable_gpu_data();
  for (int g = 0; g < group_; ++g) {
    kessra_gpu_gemm<Dtype>(CblasTrans, CblasNoTrans, kernel_volume_,
                           col_spatial_size_, kernel_out_channels_ / group_,
                           Dtype(1), weights + weight_group_stride_ * g,
                           output + out_group_stride_ * g, Dtype(0),
                           columns + col_group_stride_ * g);
  }
  if (!is_pointwise_) conv_col2im_gpu(columns, input);
}

template <typename Dtype>
void BaseConvolutionLayer<Dtype>::weight_gpu_gemm(const Dtype* input,
                                                  const Dtype* output,
                                                  Dtype* weights) {
  const Dtype* columns = input;
  if (!is_pointwise_) {
    conv_im2col_gpu(input, column_buffer_.mutable_gpu_data());
    columns = column_buffer_.gpu_data();
  }
  for (int g = 0; g < group_; ++g) {
    kessra_gpu_gemm<Dtype>(CblasNoTrans, CblasTrans,
                           kernel_out_channels_ / group_, kernel_volume_,
                           col_spatial_size_, Dtype(1),
                           output + out_group_stride_ * g,
                           columns + col_group_stride_ * g, Dtype(1),
                           weights + weight_group_stride_ * g);
  }
}

template <typename Dtype>
void BaseConvolutionLayer<Dtype>::backward_gpu_bias(Dtype* bias,
                                                    const Dtype* input) {
  kessra_gpu_gemv<Dtype>(CblasNoTrans, num_output_, top_spatial_size_,
                         Dtype(1), input, bias_ones_.gpu_data(), Dtype(1),
                         bias);
}

// The class itself is instantiated with its host code; here only the
// members defined in this file.
#define INSTANTIATE_BASE_CONV_GPU_ROUTINES(Dtype)                             \
  template void BaseConvolutionLayer<Dtype>::conv_im2col_gpu(const Dtype*,    \
                                                             Dtype*);         \
  template void BaseConvolutionLayer<Dtype>::conv_col2im_gpu(const Dtype*,    \
                                                             Dtype*);         \
  template void BaseConvolutionLayer<Dtype>::forward_gpu_gemm(                \
      const Dtype*, const Dtype*, Dtype*, bool);                              \
  template void BaseConvolutionLayer<Dtype>::forward_gpu_bias(Dtype*,         \
                                                              const Dtype*);  \
  template void BaseConvolutionLayer<Dtype>::backward_gpu_gemm(               \
      const Dtype*, const Dtype*, Dtype*);                                    \
  template void BaseConvolutionLayer<Dtype>::weight_gpu_gemm(                 \
      const Dtype*, const Dtype*, Dtype*);                                    \
  template void BaseConvolutionLayer<Dtype>::backward_gpu_bias(Dtype*,        \
                                                               const Dtype*)

INSTANTIATE_BASE_CONV_GPU_ROUTINES(float);
INSTANTIATE_BASE_CONV_GPU_ROUTINES(double);

}  // namespace kessra

/*
 * Works out the spatial output size of a convolution, axis by axis, from input size, kernel,
 * stride and padding.
 */
#include "kessra/layers/conv_layer.hpp"

#include <vector>

#include "kessra/layer_factory.hpp"
#include "kessra/util/conv_settings.hpp"

namespace kessra {

template <typename Dtype>
void ConvolutionLayer<Dtype>::compute_output_shape() {
  const int* kernel_shape_data = this->kernel_sizes_.cpu_data();
  const int* stride_data = this->strides_.cpu_data();
  const int* pad_data = this->pads_.cpu_data();
  // Sizes are appended below, so without clearing, a repeated call would leave the old ones in
  // front.
  this->out_spatial_shape_.clear();
  for (int i = 0; i < this->num_spatial_axes_; ++i) {
    this->out_spatial_shape_.push_back(ConvolutionOutputSize(
        this->input_shape(i + 1), kernel_shape_data[i], stride_data[i],
        pad_data[i], "the convolution's padded input size",
        "the convolution's output size"));
  }
}

INSTANTIATE_CLASS(ConvolutionLayer);

}  // namespace kessra

/*
 * Computes the spatial output size of a deconvolution, the reverse of the convolution formula,
 * with checks that the sizes fit an int.
 */
#include "kessra/layers/deconv_layer.hpp"

#include <cstdint>
#include <vector>

#include "kessra/layer_factory.hpp"
#include "kessra/util/param_range.hpp"

namespace kessra {

template <typename Dtype>
void DeconvolutionLayer<Dtype>::compute_output_shape() {
  const int* kernel_shape_data = this->kernel_sizes_.cpu_data();
  const int* stride_data = this->strides_.cpu_data();
  const int* pad_data = this->pads_.cpu_data();
  this->out_spatial_shape_.clear();
  for (int i = 0; i < this->num_spatial_axes_; ++i) {
    // Index 0 is skipped because the spatial axes start at 1. The 64-bit type carries into the
    // product below: input 4, stride 2, kernel 4 and pad 1 give 2 * 3 + 4 = 10 padded and 10 - 2 =
    // 8 final.
    const int64_t input_dim = this->input_shape(i + 1);
    // The folding steps through the padded output, whose every position is
    // an int there.
    const int64_t padded_output =
        stride_data[i] * (input_dim - 1) + kernel_shape_data[i];
    SizeAsInt(padded_output, "the deconvolution's padded output size");
    const int64_t output_dim = padded_output - 2 * int64_t{pad_data[i]};
    this->out_spatial_shape_.push_back(
        SizeAsInt(output_dim, "the deconvolution's output size"));
  }
}

INSTANTIATE_CLASS(DeconvolutionLayer);
REGISTER_LAYER_CLASS(Deconvolution);

}  // namespace kessra

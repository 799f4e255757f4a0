// The patch unfolding of convolution as a layer: each item of the bottom
// becomes its column matrix in the top, and backward folds the top gradient
// back with col2im.
#ifndef KESSRA_LAYERS_IM2COL_LAYER_HPP_
#define KESSRA_LAYERS_IM2COL_LAYER_HPP_

#include <vector>

#include "kessra/blob.hpp"
#include "kessra/layer.hpp"
#include "kessra/proto/kessra.pb.h"

namespace kessra {

// Kernel, stride, pad, axis and force_nd_im2col come from convolution_param
// and follow the convolution's rules; at least one spatial axis is required.
template <typename Dtype>
class Im2colLayer : public Layer<Dtype> {
 public:
  explicit Im2colLayer(const LayerParameter& param) : Layer<Dtype>(param) {}
  void LayerSetUp(const std::vector<Blob<Dtype>*>& bottom,
                  const std::vector<Blob<Dtype>*>& top) override;
  void Reshape(const std::vector<Blob<Dtype>*>& bottom,
               const std::vector<Blob<Dtype>*>& top) override;

  const char* type() const override { return "Im2col"; }
  int ExactNumBottomBlobs() const override { return 1; }
  int ExactNumTopBlobs() const override { return 1; }

 protected:
  // Backward always overwrites the bottom diff.
  KESSRA_LAYER_DEVICE_PASSES(Dtype);

  // One item of `bottom` unfolded into its columns, an item of `top`, and
  // one item's columns folded back into its image, each on one device.
  void Unfold_cpu(const Blob<Dtype>& bottom, const Blob<Dtype>& top,
                  const Dtype* image, Dtype* columns);
  void Unfold_gpu(const Blob<Dtype>& bottom, const Blob<Dtype>& top,
                  const Dtype* image, Dtype* columns);
  void Fold_cpu(const Blob<Dtype>& bottom, const Blob<Dtype>& top,
                const Dtype* columns, Dtype* image);
  void Fold_gpu(const Blob<Dtype>& bottom, const Blob<Dtype>& top,
                const Dtype* columns, Dtype* image);

  Blob<int> kernel_sizes_;
  Blob<int> strides_;
  Blob<int> pads_;
  int num_spatial_axes_ = 0;
  int bottom_item_size_ = 0;
  int top_item_size_ = 0;
  int channel_axis_ = 0;
  int num_items_ = 0;
  int channels_ = 0;
  bool force_nd_im2col_ = false;
};

}  // namespace kessra

#endif  // KESSRA_LAYERS_IM2COL_LAYER_HPP_

// The common base of the layers that compute a convolution through im2col and
// matrix products: settings, shapes, learnable blobs, the column buffer, and
// the per-item product routines both directions use.
#ifndef KESSRA_LAYERS_BASE_CONV_LAYER_HPP_
#define KESSRA_LAYERS_BASE_CONV_LAYER_HPP_

#include <functional>
#include <vector>

#include "kessra/blob.hpp"
#include "kessra/layer.hpp"
#include "kessra/proto/kessra.pb.h"

namespace kessra {

// reverse_dimensions() is true for a layer that runs the convolution
// backwards (deconvolution): its top then plays the convolution's input and
// its bottom the convolution's output in every shape and product. Bottom i is
// convolved into top i with the same weights.
template <typename Dtype>
class BaseConvolutionLayer : public Layer<Dtype> {
 public:
  explicit BaseConvolutionLayer(const LayerParameter& param)
      : Layer<Dtype>(param) {}
  virtual void LayerSetUp(const std::vector<Blob<Dtype>*>& bottom,
                          const std::vector<Blob<Dtype>*>& top);
  virtual void Reshape(const std::vector<Blob<Dtype>*>& bottom,
                       const std::vector<Blob<Dtype>*>& top);

  virtual inline int MinBottomBlobs() const { return 1; }
  virtual inline int MinTopBlobs() const { return 1; }
  virtual inline bool EqualNumBottomTopBlobs() const { return true; }

 protected:
  // One item at a time; input and output are one item of the image side and
  // of the other side. The forms without a column buffer use column_buffer_.
  void forward_cpu_gemm(const Dtype* input, const Dtype* weights,
                        Dtype* output, bool reuse_columns = false);
  void forward_cpu_bias(Dtype* output, const Dtype* bias);
  void backward_cpu_gemm(const Dtype* output, const Dtype* weights,
                         Dtype* input);
  void weight_cpu_gemm(const Dtype* input, const Dtype* output,
                       Dtype* weights);
  void backward_cpu_bias(Dtype* bias, const Dtype* input);

  // The same with the column buffer of the worker that runs the item. With
  // accumulate the products add to what output holds instead of replacing
  // it.
  void forward_cpu_gemm(const Dtype* input, const Dtype* weights,
                        Dtype* output, bool reuse_columns, Dtype* col_buff,
                        bool accumulate = false);
  // Writes bias[o] to every position of map o, the start that a product
  // then accumulates into.
  void fill_cpu_bias(Dtype* output, const Dtype* bias);
  void backward_cpu_gemm(const Dtype* output, const Dtype* weights,
                         Dtype* input, Dtype* col_buff);
  void weight_cpu_gemm(const Dtype* input, const Dtype* output,
                       Dtype* weights, Dtype* col_buff);

  void forward_gpu_gemm(const Dtype* input, const Dtype* weights,
                        Dtype* output, bool reuse_columns = false);
  void forward_gpu_bias(Dtype* output, const Dtype* bias);
  void backward_gpu_gemm(const Dtype* output, const Dtype* weights,
                         Dtype* input);
  void weight_gpu_gemm(const Dtype* input, const Dtype* output,
                       Dtype* weights);
  void backward_gpu_bias(Dtype* bias, const Dtype* input);

  // The channel count (i = 0) and spatial dims of bottom[0].
  inline int input_shape(int i) {
    return (*bottom_shape_ref_)[channel_axis_ + i];
  }
  virtual bool reverse_dimensions() = 0;
  // Fills out_spatial_shape_ with the top's spatial dims.
  virtual void compute_output_shape() = 0;

  // Runs item(n, col_buff, weight_diff, bias_diff) for every item n of one
  // bottom/top pair on the CPU, handing each item the column buffer of the
  // worker that runs it and the gradient sums it adds into. With one worker
  // (one item, or one thread) these are column_buffer_ and the given diffs,
  // and the items run in order on the calling thread. With more, each
  // worker has a column buffer of its own. A pass without diffs hands out
  // the items one at a time to whichever worker is free. A pass with diffs
  // cuts the items into a fixed number of contiguous runs that the workers
  // take as they come free: run 0 adds into the given diffs, every other
  // run into sums of its own that start from zero and are added into the
  // diffs in run order at the end, so a result depends only on the input
  // and the worker count. A null diff is one the pass does not compute.
  // item_work, the multiply-adds one item costs, bounds the worker count:
  // handing out a small item costs more than it saves.
  typedef std::function<void(int n, Dtype* col_buff, Dtype* weight_diff,
                             Dtype* bias_diff)>
      ItemPass;
  void ForEachItem(const ItemPass& item, double item_work, Dtype* weight_diff,
                   Dtype* bias_diff);
  // The multiply-adds of one item's products of one pass, and of its bias.
  inline double product_work() const {
    return static_cast<double>(kernel_out_channels_) * kernel_volume_ *
           col_spatial_size_;
  }
  inline double bias_work() const {
    return static_cast<double>(num_output_) * top_spatial_size_;
  }

  Blob<int> kernel_sizes_;
  Blob<int> strides_;
  Blob<int> pads_;
  Blob<int> image_shape_;
  std::vector<int> column_shape_;
  std::vector<int> out_spatial_shape_;
  const std::vector<int>* bottom_shape_ref_ = nullptr;
  int num_spatial_axes_ = 0;
  int bottom_item_size_ = 0;
  int top_item_size_ = 0;
  int channel_axis_ = 0;
  int num_items_ = 0;
  int channels_ = 0;
  int group_ = 0;
  int top_spatial_size_ = 0;
  int weight_group_stride_ = 0;
  int num_output_ = 0;
  bool bias_term_ = false;
  bool is_pointwise_ = false;
  bool force_nd_im2col_ = false;

  void conv_im2col_cpu(const Dtype* data, Dtype* col_buff);
  void conv_col2im_cpu(const Dtype* col_buff, Dtype* data);
  void conv_im2col_gpu(const Dtype* data, Dtype* col_buff);
  void conv_col2im_gpu(const Dtype* col_buff, Dtype* data);

  int im2col_work_items_ = 0;
  int col2im_work_items_ = 0;
  int kernel_out_channels_ = 0;
  int kernel_in_channels_ = 0;
  int col_spatial_size_ = 0;
  int kernel_volume_ = 0;
  int col_group_stride_ = 0;
  int out_group_stride_ = 0;

  Blob<Dtype> column_buffer_;
  Blob<Dtype> bias_ones_;

 private:
  // Scratch of the CPU workers beyond the first: one item's columns each,
  // and the weight and bias gradient sums of runs 1 onward. Their storage
  // only grows, as the blobs' does.
  Blob<Dtype> worker_columns_;
  Blob<Dtype> worker_weight_diffs_;
  Blob<Dtype> worker_bias_diffs_;
};

}  // namespace kessra

#endif  // KESSRA_LAYERS_BASE_CONV_LAYER_HPP_

// The common base of the layers that compute a convolution through im2col and
// matrix products: settings, shapes, learnable blobs, the column buffer, and
// the per-item product routines both directions use.
#ifndef KESSRA_LAYERS_BASE_CONV_LAYER_HPP_
#define KESSRA_LAYERS_BASE_CONV_LAYER_HPP_

#include <cstddef>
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
  void LayerSetUp(const std::vector<Blob<Dtype>*>& bottom,
                  const std::vector<Blob<Dtype>*>& top) override;
  void Reshape(const std::vector<Blob<Dtype>*>& bottom,
               const std::vector<Blob<Dtype>*>& top) override;

  inline int MinBottomBlobs() const override { return 1; }
  inline int MinTopBlobs() const override { return 1; }
  inline bool EqualNumBottomTopBlobs() const override { return true; }

  // The most CPU scratch the workers of one CPU pass may hold together, for
  // the current shapes: kCpuScratchWorkers times what one worker needs (one
  // item's columns and one set of weight and bias sums), but at least
  // kCpuScratchFloorBytes, so that a small layer runs on every core, and at
  // most kCpuScratchCeilingBytes; never less than one worker's need. None of
  // it depends on the core count.
  std::size_t cpu_scratch_budget_bytes() const;
  // The most CPU scratch one CPU pass of this layer has used, over all its
  // workers and sums.
  std::size_t cpu_scratch_peak_bytes() const { return cpu_scratch_peak_bytes_; }
  static constexpr std::size_t kCpuScratchWorkers = 4;
  static constexpr std::size_t kCpuScratchFloorBytes = std::size_t(256) << 20;
  static constexpr std::size_t kCpuScratchCeilingBytes = std::size_t(1) << 30;

 protected:
  // The passes of both directions: reverse_dimensions() picks the products.
  // On the CPU the items of a batch run on the CPU workers (ForEachItem_cpu,
  // ForEachItemWithSums_cpu, in base_conv_cpu.cpp), on the GPU one after the
  // other on the default stream. Backward adds to the weight and bias diffs
  // and overwrites the bottom diffs it is asked for.
  KESSRA_LAYER_DEVICE_PASSES(Dtype);

  // The channel count (i = 0) and spatial dims of bottom[0].
  inline int input_shape(int i) {
    return (*bottom_shape_ref_)[channel_axis_ + i];
  }
  virtual bool reverse_dimensions() = 0;
  // Fills out_spatial_shape_ with the top's spatial dims.
  virtual void compute_output_shape() = 0;

  // The CPU passes' scheduling. Every worker, the calling thread's too,
  // takes its column buffer from its thread's scratch (CpuThreadScratch),
  // which every layer the thread runs shares, and the pass's gradient sums
  // come from the calling thread's. The scratch of all the workers of a pass
  // stays within cpu_scratch_budget_bytes(): where one worker's columns times
  // the cores would pass it, the pass runs on fewer workers.
  //
  // ForEachItem_cpu runs item(n, col_buff) for every item n of one bottom/top
  // pair, in order on the calling thread with one worker, otherwise handed
  // out one at a time to whichever worker is free. item_work, the
  // multiply-adds one item costs, bounds the worker count: handing out a
  // small item costs more than it saves.
  typedef std::function<void(int n, Dtype* col_buff)> ItemPass;
  void ForEachItem_cpu(const ItemPass& item, double item_work);
  // ForEachItemWithSums_cpu adds every item's weight and bias gradient to
  // weight_diff and bias_diff (a null one is not computed) through
  // sum(n, col_buff, weight_sum, bias_sum, overwrite) and, when bottom is
  // set, writes every item's bottom gradient through bottom(n, col_buff,
  // after_sum). The items are cut into contiguous runs whose number depends
  // on the batch and the layer's sizes alone: run 0 adds into the diffs,
  // every other run into sums of its own, which the first item of the run
  // overwrites (overwrite is set: its weight product writes instead of
  // adding; the bias sum starts at zero) and which are added into the diffs
  // in run order at the end. So the gradients depend only on the input,
  // never on the worker count. With one worker each item's bottom runs right
  // after its sum, on the same columns (after_sum is set); with several, the
  // runs are handed out first and the bottoms, one item at a time, after.
  typedef std::function<void(int n, Dtype* col_buff, Dtype* weight_sum,
                             Dtype* bias_sum, bool overwrite)>
      SumPass;
  typedef std::function<void(int n, Dtype* col_buff, bool after_sum)>
      BottomPass;
  void ForEachItemWithSums_cpu(const SumPass& sum, double sum_work,
                               const BottomPass& bottom, double bottom_work,
                               Dtype* weight_diff, Dtype* bias_diff);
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
  // The products of one item; input and output are one item of the image
  // side and of the other side, col_buff the columns of the worker that
  // runs the item (unused when the layer is pointwise). With accumulate the
  // products add to what output (weights) holds; without, they replace it.
  template <typename M>
  void forward_gemm(const Dtype* input, const Dtype* weights, Dtype* output,
                    bool reuse_columns, Dtype* col_buff,
                    bool accumulate = false);
  template <typename M>
  void backward_gemm(const Dtype* output, const Dtype* weights, Dtype* input,
                     Dtype* col_buff);
  template <typename M>
  void weight_gemm(const Dtype* input, const Dtype* output, Dtype* weights,
                   Dtype* col_buff, bool accumulate);
  // Adds bias[o] to every position of map o of one item's output.
  template <typename M>
  void forward_bias(Dtype* output, const Dtype* bias);
  // Writes bias[o] to every position of map o, the start that a product
  // then accumulates into.
  void fill_cpu_bias(Dtype* output, const Dtype* bias);
  // Adds the sum of map o of one item's output gradient to bias[o].
  template <typename M>
  void backward_bias(Dtype* bias, const Dtype* input);
  // What forward_bias and backward_bias run on each device; on the GPU the
  // bias is a product with the ones, on the CPU a plain loop.
  void forward_bias_cpu(Dtype* output, const Dtype* bias);
  void forward_bias_gpu(Dtype* output, const Dtype* bias);
  void backward_bias_cpu(Dtype* bias, const Dtype* input);
  void backward_bias_gpu(Dtype* bias, const Dtype* input);
  // One item's forward products and bias, as each device orders them.
  void ForwardItem_cpu(const Dtype* bottom_item, const Dtype* weight,
                       const Dtype* bias, Dtype* top_item, Dtype* col_buff);
  void ForwardItem_gpu(const Dtype* bottom_item, const Dtype* weight,
                       const Dtype* bias, Dtype* top_item, Dtype* col_buff);

  // Unfolds one item of the image side into its columns, and folds the
  // columns back into it (kessra/util/im2col.hpp).
  template <typename M>
  void conv_im2col(const Dtype* data, Dtype* col_buff);
  template <typename M>
  void conv_col2im(const Dtype* col_buff, Dtype* data);
  void conv_im2col_cpu(const Dtype* data, Dtype* col_buff);
  void conv_im2col_gpu(const Dtype* data, Dtype* col_buff);
  void conv_col2im_cpu(const Dtype* col_buff, Dtype* data);
  void conv_col2im_gpu(const Dtype* col_buff, Dtype* data);
  // Runs a 2-D routine of kessra/util/im2col.hpp with the layer's window.
  template <typename Routine>
  void Fold2d(const Routine& routine, const Dtype* from, Dtype* to);

  // ForEachItem_cpu and ForEachItemWithSums_cpu on the CPU face; on the GPU
  // face the _gpu pair: every item in order with the layer's column buffer,
  // as one run.
  template <typename M>
  void ForEachItemOn(const ItemPass& item, double item_work);
  template <typename M>
  void ForEachItemWithSumsOn(const SumPass& sum, double sum_work,
                             const BottomPass& bottom, double bottom_work,
                             Dtype* weight_diff, Dtype* bias_diff);

  void ForEachItem_gpu(const ItemPass& item);
  void ForEachItemWithSums_gpu(const SumPass& sum, const BottomPass& bottom,
                               Dtype* weight_diff, Dtype* bias_diff);

  // The column buffer on the device, for the GPU face's items.
  Dtype* GpuColumns();

  // Scratch bytes of one item's columns, and of one set of gradient sums.
  std::size_t column_bytes() const;
  std::size_t sum_bytes() const;
  // The worker count for a pass of `work` multiply-adds whose workers need
  // per_worker bytes of scratch each, beside `shared` bytes for all.
  int PassWorkers(double work, std::size_t per_worker, std::size_t shared);
  // The calling thread's column scratch, null when the layer is pointwise.
  Dtype* ThreadColumns();
  void NoteScratch(std::size_t bytes);
  // Brings the shape arrays to the host on the calling thread before a pass
  // splits: the workers touch no blob accessor, whose memory heads are not
  // meant to be moved from several threads at once.
  void FetchShapesForWorkers();

  std::size_t cpu_scratch_peak_bytes_ = 0;
};

}  // namespace kessra

#endif  // KESSRA_LAYERS_BASE_CONV_LAYER_HPP_

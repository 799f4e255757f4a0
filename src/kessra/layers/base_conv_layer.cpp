#include "kessra/layers/base_conv_layer.hpp"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <memory>
#include <vector>

#include "kessra/filler.hpp"
#include "kessra/util/cpu_features.hpp"
#include "kessra/util/cpu_workers.hpp"
#include "kessra/util/im2col.hpp"
#include "kessra/util/math_functions.hpp"

namespace kessra {

template <typename Dtype>
void BaseConvolutionLayer<Dtype>::LayerSetUp(
    const std::vector<Blob<Dtype>*>& bottom,
    const std::vector<Blob<Dtype>*>& top) {
  const ConvolutionParameter& conv_param =
      this->layer_param_.convolution_param();
  force_nd_im2col_ = conv_param.force_nd_im2col();
  channel_axis_ = bottom[0]->CanonicalAxisIndex(conv_param.axis());
  const int first_spatial_axis = channel_axis_ + 1;
  const int num_axes = bottom[0]->num_axes();
  num_spatial_axes_ = num_axes - first_spatial_axis;
  CHECK_GE(num_spatial_axes_, 0);
  const std::vector<int> spatial_dim_blob_shape(
      1, std::max(num_spatial_axes_, 1));

  // Kernel sizes.
  kernel_sizes_.Reshape(spatial_dim_blob_shape);
  int* kernel_shape_data = kernel_sizes_.mutable_cpu_data();
  if (conv_param.has_kernel_h() || conv_param.has_kernel_w()) {
    CHECK_EQ(num_spatial_axes_, 2)
        << "kernel_h & kernel_w can only be used for 2D convolution.";
    CHECK_EQ(0, conv_param.kernel_size_size())
        << "Either kernel_size or kernel_h/w should be specified; not both.";
    kernel_shape_data[0] = static_cast<int>(conv_param.kernel_h());
    kernel_shape_data[1] = static_cast<int>(conv_param.kernel_w());
  } else {
    const int num_kernel_dims = conv_param.kernel_size_size();
    CHECK(num_kernel_dims == 1 || num_kernel_dims == num_spatial_axes_)
        << "kernel_size must be specified once, or once per spatial dimension "
        << "(kernel_size specified " << num_kernel_dims << " times; "
        << num_spatial_axes_ << " spatial dims);";
    for (int i = 0; i < num_spatial_axes_; ++i) {
      kernel_shape_data[i] = static_cast<int>(
          conv_param.kernel_size((num_kernel_dims == 1) ? 0 : i));
    }
  }
  for (int i = 0; i < num_spatial_axes_; ++i) {
    CHECK_GT(kernel_shape_data[i], 0) << "Filter dimensions must be nonzero.";
  }

  // Strides.
  strides_.Reshape(spatial_dim_blob_shape);
  int* stride_data = strides_.mutable_cpu_data();
  if (conv_param.has_stride_h() || conv_param.has_stride_w()) {
    CHECK_EQ(num_spatial_axes_, 2)
        << "stride_h & stride_w can only be used for 2D convolution.";
    CHECK_EQ(0, conv_param.stride_size())
        << "Either stride or stride_h/w should be specified; not both.";
    stride_data[0] = static_cast<int>(conv_param.stride_h());
    stride_data[1] = static_cast<int>(conv_param.stride_w());
  } else {
    const int num_stride_dims = conv_param.stride_size();
    CHECK(num_stride_dims == 0 || num_stride_dims == 1 ||
          num_stride_dims == num_spatial_axes_)
        << "stride must be specified once, or once per spatial dimension "
        << "(stride specified " << num_stride_dims << " times; "
        << num_spatial_axes_ << " spatial dims);";
    const int kDefaultStride = 1;
    for (int i = 0; i < num_spatial_axes_; ++i) {
      stride_data[i] =
          (num_stride_dims == 0)
              ? kDefaultStride
              : static_cast<int>(
                    conv_param.stride((num_stride_dims == 1) ? 0 : i));
    }
  }
  for (int i = 0; i < num_spatial_axes_; ++i) {
    CHECK_GT(stride_data[i], 0) << "Stride dimensions must be nonzero.";
  }

  // Pads.
  pads_.Reshape(spatial_dim_blob_shape);
  int* pad_data = pads_.mutable_cpu_data();
  if (conv_param.has_pad_h() || conv_param.has_pad_w()) {
    CHECK_EQ(num_spatial_axes_, 2)
        << "pad_h & pad_w can only be used for 2D convolution.";
    CHECK_EQ(0, conv_param.pad_size())
        << "Either pad or pad_h/w should be specified; not both.";
    pad_data[0] = static_cast<int>(conv_param.pad_h());
    pad_data[1] = static_cast<int>(conv_param.pad_w());
  } else {
    const int num_pad_dims = conv_param.pad_size();
    CHECK(num_pad_dims == 0 || num_pad_dims == 1 ||
          num_pad_dims == num_spatial_axes_)
        << "pad must be specified once, or once per spatial dimension "
        << "(pad specified " << num_pad_dims << " times; "
        << num_spatial_axes_ << " spatial dims);";
    const int kDefaultPad = 0;
    for (int i = 0; i < num_spatial_axes_; ++i) {
      pad_data[i] =
          (num_pad_dims == 0)
              ? kDefaultPad
              : static_cast<int>(conv_param.pad((num_pad_dims == 1) ? 0 : i));
    }
  }

  // A 1 x 1 kernel with unit stride and no padding makes im2col the
  // identity, so the bottom itself serves as the column matrix.
  is_pointwise_ = true;
  for (int i = 0; i < num_spatial_axes_; ++i) {
    is_pointwise_ &=
        kernel_shape_data[i] == 1 && stride_data[i] == 1 && pad_data[i] == 0;
    if (!is_pointwise_) break;
  }

  channels_ = bottom[0]->shape(channel_axis_);
  num_output_ = static_cast<int>(conv_param.num_output());
  CHECK_GT(num_output_, 0);
  group_ = static_cast<int>(conv_param.group());
  // Both divisibility checks and every group stride divide by the group
  // count.
  CHECK_GT(group_, 0) << "Number of groups must be positive.";
  CHECK_EQ(channels_ % group_, 0);
  CHECK_EQ(num_output_ % group_, 0)
      << "Number of output should be multiples of group.";
  if (reverse_dimensions()) {
    kernel_out_channels_ = channels_;
    kernel_in_channels_ = num_output_;
  } else {
    kernel_out_channels_ = num_output_;
    kernel_in_channels_ = channels_;
  }

  std::vector<int> weight_shape(2);
  weight_shape[0] = kernel_out_channels_;
  weight_shape[1] = kernel_in_channels_ / group_;
  for (int i = 0; i < num_spatial_axes_; ++i) {
    weight_shape.push_back(kernel_shape_data[i]);
  }
  bias_term_ = conv_param.bias_term();
  const std::vector<int> bias_shape{num_output_};
  if (this->blobs_.size() > 0) {
    // Stored blobs come from a description or a file: the products index
    // them by the shapes above, so they must have exactly those.
    CHECK_EQ(1 + bias_term_, this->blobs_.size())
        << "Incorrect number of weight blobs.";
    this->CheckStoredShape(*this->blobs_[0], weight_shape, "weight");
    if (bias_term_) {
      this->CheckStoredShape(*this->blobs_[1], bias_shape, "bias");
    }
    LOG(INFO) << "Skipping parameter initialization";
  } else {
    this->blobs_.resize(bias_term_ ? 2 : 1);
    this->blobs_[0].reset(new Blob<Dtype>(weight_shape));
    std::unique_ptr<Filler<Dtype>> weight_filler(
        GetFiller<Dtype>(conv_param.weight_filler()));
    weight_filler->Fill(this->blobs_[0].get());
    if (bias_term_) {
      this->blobs_[1].reset(new Blob<Dtype>(bias_shape));
      std::unique_ptr<Filler<Dtype>> bias_filler(
          GetFiller<Dtype>(conv_param.bias_filler()));
      bias_filler->Fill(this->blobs_[1].get());
    }
  }
  kernel_volume_ = this->blobs_[0]->count(1);
  weight_group_stride_ = kernel_out_channels_ * kernel_volume_ / group_;
  this->param_propagate_down_.resize(this->blobs_.size(), true);
}

template <typename Dtype>
void BaseConvolutionLayer<Dtype>::Reshape(
    const std::vector<Blob<Dtype>*>& bottom,
    const std::vector<Blob<Dtype>*>& top) {
  const int first_spatial_axis = channel_axis_ + 1;
  CHECK_EQ(bottom[0]->num_axes(), first_spatial_axis + num_spatial_axes_)
      << "bottom num_axes may not change.";
  num_items_ = bottom[0]->count(0, channel_axis_);
  CHECK_EQ(bottom[0]->shape(channel_axis_), channels_)
      << "Input size incompatible with convolution kernel.";
  for (std::size_t bottom_id = 1; bottom_id < bottom.size(); ++bottom_id) {
    CHECK(bottom[0]->shape() == bottom[bottom_id]->shape())
        << "All inputs must have the same shape.";
  }
  bottom_shape_ref_ = &bottom[0]->shape();
  compute_output_shape();
  std::vector<int> top_shape(bottom[0]->shape().begin(),
                             bottom[0]->shape().begin() + channel_axis_);
  top_shape.push_back(num_output_);
  for (int i = 0; i < num_spatial_axes_; ++i) {
    top_shape.push_back(out_spatial_shape_[i]);
  }
  for (std::size_t top_id = 0; top_id < top.size(); ++top_id) {
    top[top_id]->Reshape(top_shape);
  }
  if (reverse_dimensions()) {
    col_spatial_size_ = bottom[0]->count(first_spatial_axis);
  } else {
    col_spatial_size_ = top[0]->count(first_spatial_axis);
  }
  col_group_stride_ = kernel_volume_ * col_spatial_size_;
  out_group_stride_ = kernel_out_channels_ * col_spatial_size_ / group_;
  image_shape_.Reshape(std::vector<int>(1, num_spatial_axes_ + 1));
  int* image_shape_data = image_shape_.mutable_cpu_data();
  for (int i = 0; i < num_spatial_axes_ + 1; ++i) {
    image_shape_data[i] = reverse_dimensions()
                              ? top[0]->shape(channel_axis_ + i)
                              : bottom[0]->shape(channel_axis_ + i);
  }
  column_shape_.clear();
  column_shape_.push_back(kernel_volume_ * group_);
  for (int i = 0; i < num_spatial_axes_; ++i) {
    column_shape_.push_back(reverse_dimensions() ? input_shape(i + 1)
                                                 : out_spatial_shape_[i]);
  }
  column_buffer_.Reshape(column_shape_);
  bottom_item_size_ = bottom[0]->count(channel_axis_);
  top_item_size_ = top[0]->count(channel_axis_);
  im2col_work_items_ = kernel_in_channels_ * col_spatial_size_;
  col2im_work_items_ =
      reverse_dimensions() ? top_item_size_ : bottom_item_size_;
  top_spatial_size_ = top[0]->count(first_spatial_axis);
  if (bias_term_) {
    bias_ones_.Reshape(std::vector<int>(1, top_spatial_size_));
    if (top_spatial_size_ > 0) {
      kessra_set(top_spatial_size_, Dtype(1), bias_ones_.mutable_cpu_data());
    }
  }
}

template <typename Dtype>
void BaseConvolutionLayer<Dtype>::conv_im2col_cpu(const Dtype* data,
                                                  Dtype* col_buff) {
  if (!force_nd_im2col_ && num_spatial_axes_ == 2) {
    const int* shape = image_shape_.cpu_data();
    const int* kernel = kernel_sizes_.cpu_data();
    const int* pad = pads_.cpu_data();
    const int* stride = strides_.cpu_data();
    im2col_cpu(data, kernel_in_channels_, shape[1], shape[2], kernel[0],
               kernel[1], pad[0], pad[1], stride[0], stride[1], col_buff);
  } else {
    im2col_nd_cpu(data, num_spatial_axes_, image_shape_.cpu_data(),
                  column_shape_.data(), kernel_sizes_.cpu_data(),
                  pads_.cpu_data(), strides_.cpu_data(), col_buff);
  }
}

template <typename Dtype>
void BaseConvolutionLayer<Dtype>::conv_col2im_cpu(const Dtype* col_buff,
                                                  Dtype* data) {
  if (!force_nd_im2col_ && num_spatial_axes_ == 2) {
    const int* shape = image_shape_.cpu_data();
    const int* kernel = kernel_sizes_.cpu_data();
    const int* pad = pads_.cpu_data();
    const int* stride = strides_.cpu_data();
    col2im_cpu(col_buff, kernel_in_channels_, shape[1], shape[2], kernel[0],
               kernel[1], pad[0], pad[1], stride[0], stride[1], data);
  } else {
    col2im_nd_cpu(col_buff, num_spatial_axes_, image_shape_.cpu_data(),
                  column_shape_.data(), kernel_sizes_.cpu_data(),
                  pads_.cpu_data(), strides_.cpu_data(), data);
  }
}

template <typename Dtype>
void BaseConvolutionLayer<Dtype>::forward_cpu_gemm(const Dtype* input,
                                                   const Dtype* weights,
                                                   Dtype* output,
                                                   bool reuse_columns) {
  forward_cpu_gemm(input, weights, output, reuse_columns,
                   is_pointwise_ ? nullptr : column_buffer_.mutable_cpu_data());
}

template <typename Dtype>
void BaseConvolutionLayer<Dtype>::forward_cpu_gemm(const Dtype* input,
                                                   const Dtype* weights,
                                                   Dtype* output,
                                                   bool reuse_columns,
                                                   Dtype* col_buff,
                                                   bool accumulate) {
  const Dtype* columns = input;
  if (!is_pointwise_) {
    if (!reuse_columns) conv_im2col_cpu(input, col_buff);
    columns = col_buff;
  }
  for (int g = 0; g < group_; ++g) {
    kessra_cpu_gemm<Dtype>(CblasNoTrans, CblasNoTrans,
                           kernel_out_channels_ / group_, col_spatial_size_,
                           kernel_volume_, Dtype(1),
                           weights + weight_group_stride_ * g,
                           columns + col_group_stride_ * g,
                           accumulate ? Dtype(1) : Dtype(0),
                           output + out_group_stride_ * g);
  }
}

template <typename Dtype>
void BaseConvolutionLayer<Dtype>::forward_cpu_bias(Dtype* output,
                                                   const Dtype* bias) {
  // The product of the bias column with the row of ones adds bias[o] * 1,
  // exactly bias[o], to each position of map o: a plain loop gives the same
  // values without the product's packing, which costs more than the sum at
  // one inner dimension.
  const std::ptrdiff_t spatial = top_spatial_size_;
  for (int o = 0; o < num_output_; ++o) {
    const Dtype value = bias[o];
    Dtype* map = output + o * spatial;
    for (std::ptrdiff_t s = 0; s < spatial; ++s) map[s] += value;
  }
}

template <typename Dtype>
void BaseConvolutionLayer<Dtype>::backward_cpu_gemm(const Dtype* output,
                                                    const Dtype* weights,
                                                    Dtype* input) {
  backward_cpu_gemm(output, weights, input,
                    is_pointwise_ ? nullptr : column_buffer_.mutable_cpu_data());
}

template <typename Dtype>
void BaseConvolutionLayer<Dtype>::backward_cpu_gemm(const Dtype* output,
                                                    const Dtype* weights,
                                                    Dtype* input,
                                                    Dtype* col_buff) {
  Dtype* columns = is_pointwise_ ? input : col_buff;
  for (int g = 0; g < group_; ++g) {
    kessra_cpu_gemm<Dtype>(CblasTrans, CblasNoTrans, kernel_volume_,
                           col_spatial_size_, kernel_out_channels_ / group_,
                           Dtype(1), weights + weight_group_stride_ * g,
                           output + out_group_stride_ * g, Dtype(0),
                           columns + col_group_stride_ * g);
  }
  if (!is_pointwise_) conv_col2im_cpu(col_buff, input);
}

template <typename Dtype>
void BaseConvolutionLayer<Dtype>::weight_cpu_gemm(const Dtype* input,
                                                  const Dtype* output,
                                                  Dtype* weights) {
  weight_cpu_gemm(input, output, weights,
                  is_pointwise_ ? nullptr : column_buffer_.mutable_cpu_data());
}

template <typename Dtype>
void BaseConvolutionLayer<Dtype>::weight_cpu_gemm(const Dtype* input,
                                                  const Dtype* output,
                                                  Dtype* weights,
                                                  Dtype* col_buff) {
  const Dtype* columns = input;
  if (!is_pointwise_) {
    conv_im2col_cpu(input, col_buff);
    columns = col_buff;
  }
  for (int g = 0; g < group_; ++g) {
    kessra_cpu_gemm<Dtype>(CblasNoTrans, CblasTrans,
                           kernel_out_channels_ / group_, kernel_volume_,
                           col_spatial_size_, Dtype(1),
                           output + out_group_stride_ * g,
                           columns + col_group_stride_ * g, Dtype(1),
                           weights + weight_group_stride_ * g);
  }
}

namespace {

// The loops below are compiled for the default target and for AVX2's
// 32-byte registers, and RunCpuLoop picks one copy per call. Both copies
// write the same values, and add them in the same order.

// Sets each of `rows` rows of n elements to values[row], in 32-byte stores
// where the processor has them.
template <typename Dtype>
inline KESSRA_CPU_INLINE void FillRows(Dtype* output, int rows,
                                       std::ptrdiff_t n, const Dtype* values) {
  for (int r = 0; r < rows; ++r) {
    std::fill(output + r * n, output + (r + 1) * n, values[r]);
  }
}

// Adds the sum of each of `rows` rows of n elements to sums[row]. A row is
// summed in 32 interleaved partial sums, which the compiler keeps in vector
// registers so that consecutive additions do not wait on each other, joined
// in a fixed order, then its tail.
template <typename Dtype>
inline KESSRA_CPU_INLINE void AddRowSums(const Dtype* input, int rows,
                                         std::ptrdiff_t n, Dtype* sums) {
  constexpr int kLanes = 32;
  for (int r = 0; r < rows; ++r) {
    const Dtype* row = input + r * n;
    Dtype lanes[kLanes] = {};
    std::ptrdiff_t x = 0;
    for (; x + kLanes <= n; x += kLanes) {
      for (int k = 0; k < kLanes; ++k) lanes[k] += row[x + k];
    }
    for (int width = kLanes / 2; width > 0; width /= 2) {
      for (int k = 0; k < width; ++k) lanes[k] += lanes[k + width];
    }
    Dtype sum = lanes[0];
    for (; x < n; ++x) sum += row[x];
    sums[r] += sum;
  }
}

}  // namespace

template <typename Dtype>
void BaseConvolutionLayer<Dtype>::fill_cpu_bias(Dtype* output,
                                                const Dtype* bias) {
  // The item's top is usually not in the cache. The library's fill claims
  // its lines without waiting for each to be read first, as stores of the
  // bias would; the bias rows then overwrite lines already in the cache.
  std::memset(output, 0,
              sizeof(Dtype) * num_output_ *
                  static_cast<std::size_t>(top_spatial_size_));
  RunCpuLoop([&]() KESSRA_CPU_INLINE {
    FillRows(output, num_output_, top_spatial_size_, bias);
  });
}

// The product of each map with the column of ones is the map's sum, added
// here without the library: its vector products take their work buffer from
// an allocator behind one lock for the whole process, and the workers of a
// pass, each adding an item's sums every few microseconds, would hand that
// lock from core to core.
template <typename Dtype>
void BaseConvolutionLayer<Dtype>::backward_cpu_bias(Dtype* bias,
                                                    const Dtype* input) {
  RunCpuLoop([&]() KESSRA_CPU_INLINE {
    AddRowSums(input, num_output_, top_spatial_size_, bias);
  });
}

template <typename Dtype>
void BaseConvolutionLayer<Dtype>::ForEachItem(const ItemPass& item,
                                              double item_work,
                                              Dtype* weight_diff,
                                              Dtype* bias_diff) {
  // Each worker gets at least this many multiply-adds (a few tenths of a
  // millisecond on one core).
  const double kMinWorkPerWorker = 1 << 18;
  const double workers_by_work = item_work * num_items_ / kMinWorkPerWorker;
  int num_workers = std::min(CpuWorkerCount(), num_items_);
  if (workers_by_work < num_workers) {
    num_workers = std::max(1, static_cast<int>(workers_by_work));
  }
  Dtype* own_columns =
      is_pointwise_ ? nullptr : column_buffer_.mutable_cpu_data();
  if (num_workers <= 1) {
    for (int n = 0; n < num_items_; ++n) {
      item(n, own_columns, weight_diff, bias_diff);
    }
    return;
  }
  // The workers' products and the sums that join them all run with BLAS
  // single-threaded.
  ScopedSingleThreadedBlas single_threaded_blas;
  // Every buffer and every shape array is fetched here, on the calling
  // thread: the workers touch no blob accessor, whose memory heads are not
  // meant to be moved from several threads at once.
  image_shape_.cpu_data();
  kernel_sizes_.cpu_data();
  pads_.cpu_data();
  strides_.cpu_data();
  const int others = num_workers - 1;
  const int column_count = column_buffer_.count();
  Dtype* worker_columns = nullptr;
  if (!is_pointwise_) {
    worker_columns_.Reshape(std::vector<int>{others, column_count});
    worker_columns = worker_columns_.mutable_cpu_data();
  }
  const int num_items = num_items_;
  if (weight_diff == nullptr && bias_diff == nullptr) {
    // Nothing is summed across items: they are taken one at a time by
    // whichever worker is free, which keeps every core busy to the end of
    // the pass however the workers start.
    RunCpuTasks(num_items, num_workers, [&](int n, int w) {
      item(n,
           w == 0 || own_columns == nullptr
               ? own_columns
               : worker_columns + static_cast<size_t>(w - 1) * column_count,
           nullptr, nullptr);
    });
    return;
  }
  // The items are cut into a fixed number of contiguous runs, twice the
  // workers where the sums' memory allows, that the workers take as they
  // come free. Run 0 adds into the given diffs, every other run into sums
  // of its own that start from zero and are added into the diffs in run
  // order at the end, so a result depends only on the input and the run
  // count, whichever worker takes a run.
  const int weight_count = this->blobs_[0]->count();
  const double kMaxRunSums = 1 << 24;
  int num_runs = std::min(num_items, 2 * num_workers);
  if (static_cast<double>(weight_count) * num_runs > kMaxRunSums) {
    num_runs = num_workers;
  }
  const int other_runs = num_runs - 1;
  Dtype* run_weight_diffs = nullptr;
  if (weight_diff != nullptr) {
    worker_weight_diffs_.Reshape(std::vector<int>{other_runs, weight_count});
    run_weight_diffs = worker_weight_diffs_.mutable_cpu_data();
  }
  Dtype* run_bias_diffs = nullptr;
  if (bias_diff != nullptr) {
    worker_bias_diffs_.Reshape(std::vector<int>{other_runs, num_output_});
    run_bias_diffs = worker_bias_diffs_.mutable_cpu_data();
  }
  RunCpuTasks(num_runs, num_workers, [&](int r, int w) {
    Dtype* columns =
        w == 0 || own_columns == nullptr
            ? own_columns
            : worker_columns + static_cast<size_t>(w - 1) * column_count;
    Dtype* weights = weight_diff;
    Dtype* bias = bias_diff;
    if (r > 0) {
      // Each run clears its own sums, in parallel rather than on the
      // calling thread before the start.
      if (weights != nullptr) {
        weights = run_weight_diffs + static_cast<size_t>(r - 1) * weight_count;
        std::fill(weights, weights + weight_count, Dtype(0));
      }
      if (bias != nullptr) {
        bias = run_bias_diffs + static_cast<size_t>(r - 1) * num_output_;
        std::fill(bias, bias + num_output_, Dtype(0));
      }
    }
    const int end = WorkerFirstItem(r + 1, num_items, num_runs);
    for (int n = WorkerFirstItem(r, num_items, num_runs); n < end; ++n) {
      item(n, columns, weights, bias);
    }
  });
  // The join adds the other runs' sums to the first's, run after run for
  // every element. Split by element across the workers, it does the same
  // additions in the same order as one pass would.
  const int num_output = num_output_;
  RunOnCpuWorkers(num_workers, [&](int w) {
    if (weight_diff != nullptr) {
      const int begin = WorkerFirstItem(w, weight_count, num_workers);
      const int end = WorkerFirstItem(w + 1, weight_count, num_workers);
      for (int o = 0; o < other_runs; ++o) {
        const Dtype* sums =
            run_weight_diffs + static_cast<size_t>(o) * weight_count;
        for (int i = begin; i < end; ++i) weight_diff[i] += sums[i];
      }
    }
    if (bias_diff != nullptr && w == 0) {
      for (int o = 0; o < other_runs; ++o) {
        const Dtype* sums =
            run_bias_diffs + static_cast<size_t>(o) * num_output;
        for (int i = 0; i < num_output; ++i) bias_diff[i] += sums[i];
      }
    }
  });
}

INSTANTIATE_CLASS(BaseConvolutionLayer);

}  // namespace kessra

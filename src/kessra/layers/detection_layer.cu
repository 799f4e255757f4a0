#include <cfloat>
#include <vector>

#include "kessra/layers/detection_layer.hpp"
#include "kessra/util/device_alternate.hpp"
#include "kessra/util/device_math.hpp"
#include "kessra/util/math_functions.hpp"

namespace kessra {

// Work item i is cell i % spatial_dim of item i / spatial_dim; each writes
// only its own cell's loss, differences and count, and cuBLAS sums them.

// The class that the softmax loss counts at a cell, or -1 where it counts
// none: an ignored cell, or background that is not kept. The labels are
// checked on the host, so a counted class indexes the probabilities.
template <typename Dtype>
__device__ int CountedClass(const Dtype* label, const Dtype* keep_mask,
                            const int index, const int label_dim,
                            const int spatial_dim, const bool objectness,
                            const bool has_ignore_label,
                            const int ignore_label) {
  const int n = index / spatial_dim;
  const int s = index % spatial_dim;
  int label_value = static_cast<int>(label[n * label_dim + s]);
  if (objectness) label_value = min(1, label_value);
  const int keep_flag = static_cast<int>(keep_mask[index]);
  if ((has_ignore_label && label_value == ignore_label) ||
      (keep_flag == 0 && label_value == 0)) {
    return -1;
  }
  return label_value;
}

// Whether a cell's offsets are regressed: its label is a class other than
// the background, and not ignored.
template <typename Dtype>
__device__ bool RegressedCell(const Dtype* cell_label,
                              const bool has_ignore_label,
                              const int ignore_label) {
  const int label_value = static_cast<int>(cell_label[0]);
  return !(label_value == 0 ||
           (has_ignore_label && label_value == ignore_label));
}

template <typename Dtype>
__global__ void DetectionSoftmaxForwardGPU(
    const int nthreads, const Dtype* prob, const Dtype* label,
    const Dtype* keep_mask, const Dtype* weights, Dtype* loss,
    const int cls_dim, const int label_dim, const int spatial_dim,
    const bool objectness, const bool has_ignore_label, const int ignore_label,
    Dtype* counts) {
  CUDA_KERNEL_LOOP(index, nthreads) {
    const int n = index / spatial_dim;
    const int s = index % spatial_dim;
    const int label_value =
        CountedClass(label, keep_mask, index, label_dim, spatial_dim,
                     objectness, has_ignore_label, ignore_label);
    if (label_value < 0) {
      loss[index] = 0;
      counts[index] = 0;
    } else {
      const Dtype p = prob[n * cls_dim + label_value * spatial_dim + s];
      loss[index] = -log(max(p, Dtype(FLT_MIN))) * weights[index];
      counts[index] = 1;
    }
  }
}

template <typename Dtype>
__global__ void DetectionBoxForwardGPU(
    const int nthreads, const Dtype* coord, const Dtype* label, Dtype* diff,
    const int coord_dim, const int label_dim, const int spatial_dim,
    const int downsample_rate, const int width, const int field_h,
    const int field_w, const float field_r, const int coord_num,
    const bool has_ignore_label, const int ignore_label, Dtype* counts) {
  CUDA_KERNEL_LOOP(index, nthreads) {
    const int n = index / spatial_dim;
    const int s = index % spatial_dim;
    const Dtype* cell = label + n * label_dim + s;
    if (!RegressedCell(cell, has_ignore_label, ignore_label)) {
      counts[index] = 0;
    } else {
      const int row = s / width;
      const int col = s % width;
      const Dtype rate = static_cast<Dtype>(downsample_rate);
      const Dtype fw = static_cast<Dtype>(field_w);
      const Dtype fh = static_cast<Dtype>(field_h);
      Dtype target[4];
      target[0] = (cell[spatial_dim] - (col + Dtype(0.5)) * rate) / fw;
      target[1] = (cell[2 * spatial_dim] - (row + Dtype(0.5)) * rate) / fh;
      target[2] = log(max(cell[3 * spatial_dim], Dtype(2)) / fw);
      target[3] = log(max(cell[4 * spatial_dim], Dtype(2)) / fh);
      const Dtype size_high = log(static_cast<Dtype>(field_r));
      const Dtype size_low = log(Dtype(1) / static_cast<Dtype>(field_r));
      for (int k = 0; k < 4; ++k) {
        const int i = n * coord_dim + k * spatial_dim + s;
        const Dtype low = k < 2 ? Dtype(-0.5) : size_low;
        const Dtype high = k < 2 ? Dtype(0.5) : size_high;
        const Dtype prediction = min(max(coord[i], low), high);
        diff[i] = prediction - target[k];
      }
      counts[index] = coord_num;
    }
  }
}

template <typename Dtype>
__global__ void DetectionBBSmoothGPU(const int nthreads, Dtype* diff,
                                     Dtype* loss) {
  CUDA_KERNEL_LOOP(index, nthreads) {
    const Dtype d = diff[index];
    if (d <= -1) {
      loss[index] = fabs(d) - Dtype(0.5);
      diff[index] = -1;
    } else if (d < 1) {
      loss[index] = Dtype(0.5) * d * d;
    } else {
      loss[index] = fabs(d) - Dtype(0.5);
      diff[index] = 1;
    }
  }
}

template <typename Dtype>
__global__ void DetectionSoftmaxLossBackwardGPU(
    const int nthreads, const Dtype* label, const Dtype* keep_mask,
    Dtype* bottom_diff, const int bottom_dim, const int label_dim,
    const int spatial_dim, const int cls_num, const bool objectness,
    const bool has_ignore_label, const int ignore_label, Dtype* counts) {
  CUDA_KERNEL_LOOP(index, nthreads) {
    const int n = index / spatial_dim;
    const int s = index % spatial_dim;
    const int label_value =
        CountedClass(label, keep_mask, index, label_dim, spatial_dim,
                     objectness, has_ignore_label, ignore_label);
    Dtype* cell = bottom_diff + n * bottom_dim + s;
    if (label_value < 0) {
      for (int c = 0; c < cls_num; ++c) cell[c * spatial_dim] = 0;
      counts[index] = 0;
    } else {
      cell[label_value * spatial_dim] -= 1;
      counts[index] = 1;
    }
  }
}

template <typename Dtype>
__global__ void DetectionBoxBackwardGPU(const int nthreads, const Dtype* label,
                                        Dtype* coord_diff, const int bottom_dim,
                                        const int label_dim,
                                        const int spatial_dim,
                                        const int coord_num,
                                        const bool has_ignore_label,
                                        const int ignore_label, Dtype* counts) {
  CUDA_KERNEL_LOOP(index, nthreads) {
    const int n = index / spatial_dim;
    const int s = index % spatial_dim;
    if (!RegressedCell(label + n * label_dim + s, has_ignore_label,
                       ignore_label)) {
      Dtype* cell = coord_diff + n * bottom_dim + s;
      for (int k = 0; k < coord_num; ++k) cell[k * spatial_dim] = 0;
      counts[index] = 0;
    } else {
      counts[index] = coord_num;
    }
  }
}

template <typename Dtype>
void DetectionLayer<Dtype>::Forward_gpu(const std::vector<Blob<Dtype>*>& bottom,
                                        const std::vector<Blob<Dtype>*>& top) {
  const int channels = bottom[0]->channels();
  // The device copies below take each item's classes and offsets by these
  // sizes, so a map of other channels must not reach them.
  // clang-format off
  CHECK((cls_num_+coord_num_)==channels)
      << "the channels dimensions don't fit";
  // clang-format on
  if (EmptyBatch(bottom)) {
    // No cell: both losses are 0, and a grid of no blocks would be a launch
    // error.
    WriteTops(top, bottom[0]->num(), 0, 0, 0, 0);
    return;
  }
  // The kernels index the probabilities by label, so every label is checked
  // on the host first.
  CheckLabels(*bottom[1]);
  const Extents e = ExtentsOf(bottom);
  const int nthreads = e.num * e.spatial_dim;

  int total_positive = 0;
  int total_negative = 0;
  const int keep_num = SelectNegatives(*bottom[0], *bottom[1], true,
                                       &total_positive, &total_negative);
  const int keep_num2 = static_cast<int>(
      kessra_cpu_asum(keep_mask_.count(), keep_mask_.cpu_data()));
  CHECK_EQ(keep_num, keep_num2);
  ComputeWeights(*bottom[1], keep_num, total_positive);

  SplitPrediction<GpuMath>(*bottom[0]);
  softmax_layer_->Forward(softmax_bottom_vec_, softmax_top_vec_);

  // Scratch in device memory that exists already: the per-cell losses go to
  // bottom 0's diff, which the backward pass overwrites, and the counts to
  // the diffs of prob_ and coord_diff_, which nothing else uses.
  const Dtype* label = bottom[1]->gpu_data();
  Dtype* loss_data = bottom[0]->mutable_gpu_diff();
  Dtype* cls_counts = prob_.mutable_gpu_diff();
  KESSRA_LAUNCH(DetectionSoftmaxForwardGPU<Dtype>, kessra_get_blocks(nthreads),
                kCudaNumThreads, nthreads, prob_.gpu_data(), label,
                keep_mask_.gpu_data(), weights_.gpu_data(), loss_data,
                e.cls_dim, e.label_dim, e.spatial_dim, objectness_,
                has_ignore_label_, ignore_label_, cls_counts);
  CUDA_POST_KERNEL_CHECK;
  Dtype cls_sum = 0;
  kessra_gpu_asum(nthreads, loss_data, &cls_sum);

  Dtype* diff = coord_diff_.mutable_gpu_data();
  Dtype* reg_counts = coord_diff_.mutable_gpu_diff();
  kessra_gpu_set(coord_diff_.count(), Dtype(0), diff);
  KESSRA_LAUNCH(DetectionBoxForwardGPU<Dtype>, kessra_get_blocks(nthreads),
                kCudaNumThreads, nthreads, coord_bottom_.gpu_data(), label,
                diff, e.coord_dim, e.label_dim, e.spatial_dim, downsample_rate_,
                bottom[1]->width(), field_h_, field_w_, field_r_, coord_num_,
                has_ignore_label_, ignore_label_, reg_counts);
  CUDA_POST_KERNEL_CHECK;
  Dtype loc_sum = 0;
  if (bb_smooth_) {
    const int count = coord_diff_.count();
    KESSRA_LAUNCH(DetectionBBSmoothGPU<Dtype>, kessra_get_blocks(count),
                  kCudaNumThreads, count, diff, loss_data);
    CUDA_POST_KERNEL_CHECK;
    kessra_gpu_asum(count, loss_data, &loc_sum);
  } else {
    kessra_gpu_dot(coord_diff_.count(), diff, diff, &loc_sum);
    loc_sum *= Dtype(0.5);
  }
  Dtype cls_count = 0;
  Dtype reg_count = 0;
  kessra_gpu_asum(nthreads, cls_counts, &cls_count);
  kessra_gpu_asum(nthreads, reg_counts, &reg_count);
  WriteTops(top, e.num, cls_sum, cls_count, loc_sum, reg_count);
}

template <typename Dtype>
void DetectionLayer<Dtype>::Backward_gpu(
    const std::vector<Blob<Dtype>*>& top,
    const std::vector<bool>& propagate_down,
    const std::vector<Blob<Dtype>*>& bottom) {
  if (!StartBackward(propagate_down, bottom)) return;
  const Extents e = ExtentsOf(bottom);
  const int nthreads = e.num * e.spatial_dim;
  const Dtype* label = bottom[1]->gpu_data();
  GatherDiffs<GpuMath>(e, bottom[0]);
  Dtype* bottom_diff = bottom[0]->mutable_gpu_diff();

  Dtype* cls_counts = prob_.mutable_gpu_diff();
  KESSRA_LAUNCH(DetectionSoftmaxLossBackwardGPU<Dtype>,
                kessra_get_blocks(nthreads), kCudaNumThreads, nthreads, label,
                keep_mask_.gpu_data(), bottom_diff, e.bottom_dim, e.label_dim,
                e.spatial_dim, cls_num_, objectness_, has_ignore_label_,
                ignore_label_, cls_counts);
  CUDA_POST_KERNEL_CHECK;
  WeighClassDiff<GpuMath>(e, bottom[0]);

  Dtype* reg_counts = coord_diff_.mutable_gpu_diff();
  KESSRA_LAUNCH(DetectionBoxBackwardGPU<Dtype>, kessra_get_blocks(nthreads),
                kCudaNumThreads, nthreads, label, bottom_diff + e.cls_dim,
                e.bottom_dim, e.label_dim, e.spatial_dim, coord_num_,
                has_ignore_label_, ignore_label_, reg_counts);
  CUDA_POST_KERNEL_CHECK;

  Dtype cls_count = 0;
  Dtype reg_count = 0;
  kessra_gpu_asum(nthreads, cls_counts, &cls_count);
  kessra_gpu_asum(nthreads, reg_counts, &reg_count);
  ScaleDiff<GpuMath>(top, e, cls_count, reg_count, bottom[0]);
}

INSTANTIATE_LAYER_GPU_FUNCS(DetectionLayer);

}  // namespace kessra

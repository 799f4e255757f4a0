#include <vector>

#include "kessra/layers/lrn_layer.hpp"
#include "kessra/util/device_alternate.hpp"
#include "kessra/util/math_functions.hpp"

namespace kessra {

// One work item per image position walks all channels with a running window
// sum, so the cost per position grows with the channels, not with
// channels x size.
template <typename Dtype>
__global__ void LRNFillScale(const int nthreads, const Dtype* const in,
                             const int num, const int channels,
                             const int height, const int width, const int size,
                             const Dtype alpha_over_size, const Dtype k,
                             Dtype* const scale) {
  CUDA_KERNEL_LOOP(index, nthreads) {
    const int w = index % width;
    const int h = (index / width) % height;
    const int n = index / width / height;
    const int offset = (n * channels * height + h) * width + w;
    const int step = height * width;
    const Dtype* const in_off = in + offset;
    Dtype* const scale_off = scale + offset;
    int head = 0;
    const int pre_pad = (size - 1) / 2;
    const int post_pad = size - pre_pad - 1;
    Dtype accum_scale = 0;
    while (head < post_pad && head < channels) {
      accum_scale += in_off[head * step] * in_off[head * step];
      ++head;
    }
    while (head < channels) {
      accum_scale += in_off[head * step] * in_off[head * step];
      if (head - size >= 0) {
        accum_scale -=
            in_off[(head - size) * step] * in_off[(head - size) * step];
      }
      scale_off[(head - post_pad) * step] = k + accum_scale * alpha_over_size;
      ++head;
    }
    // With fewer channels than post_pad the first heads here lie before
    // channel 0 and have nothing to store.
    while (head < channels + post_pad) {
      if (head - size >= 0) {
        accum_scale -=
            in_off[(head - size) * step] * in_off[(head - size) * step];
      }
      if (head - post_pad >= 0) {
        scale_off[(head - post_pad) * step] = k + accum_scale * alpha_over_size;
      }
      ++head;
    }
  }
}

template <typename Dtype>
__global__ void LRNComputeOutput(const int nthreads, const Dtype* const in,
                                 const Dtype* const scale,
                                 const Dtype negative_beta, Dtype* const out) {
  CUDA_KERNEL_LOOP(index, nthreads) {
    out[index] = in[index] * pow(scale[index], negative_beta);
  }
}

template <typename Dtype>
__global__ void LRNComputeDiff(
    const int nthreads, const Dtype* const bottom_data,
    const Dtype* const top_data, const Dtype* const scale,
    const Dtype* const top_diff, const int num, const int channels,
    const int height, const int width, const int size,
    const Dtype negative_beta, const Dtype cache_ratio,
    Dtype* const bottom_diff) {
  CUDA_KERNEL_LOOP(index, nthreads) {
    const int w = index % width;
    const int h = (index / width) % height;
    const int n = index / width / height;
    const int offset = (n * channels * height + h) * width + w;
    const int step = height * width;
    const Dtype* const bottom_off = bottom_data + offset;
    const Dtype* const top_off = top_data + offset;
    const Dtype* const scale_off = scale + offset;
    const Dtype* const top_diff_off = top_diff + offset;
    Dtype* const bottom_diff_off = bottom_diff + offset;
    int head = 0;
    const int post_pad = (size + 1) / 2 - 1;
    Dtype accum_ratio = 0;
    while (head < post_pad && head < channels) {
      accum_ratio += top_diff_off[head * step] * top_off[head * step] /
                     scale_off[head * step];
      ++head;
    }
    while (head < channels) {
      accum_ratio += top_diff_off[head * step] * top_off[head * step] /
                     scale_off[head * step];
      if (head - size >= 0) {
        accum_ratio -= top_diff_off[(head - size) * step] *
                       top_off[(head - size) * step] /
                       scale_off[(head - size) * step];
      }
      const int c = (head - post_pad) * step;
      bottom_diff_off[c] = top_diff_off[c] * pow(scale_off[c], negative_beta) -
                           cache_ratio * bottom_off[c] * accum_ratio;
      ++head;
    }
    while (head < channels + post_pad) {
      if (head - size >= 0) {
        accum_ratio -= top_diff_off[(head - size) * step] *
                       top_off[(head - size) * step] /
                       scale_off[(head - size) * step];
      }
      if (head - post_pad >= 0) {
        const int c = (head - post_pad) * step;
        bottom_diff_off[c] =
            top_diff_off[c] * pow(scale_off[c], negative_beta) -
            cache_ratio * bottom_off[c] * accum_ratio;
      }
      ++head;
    }
  }
}

template <typename Dtype>
void LRNLayer<Dtype>::CrossChannelForward_gpu(
    const std::vector<Blob<Dtype>*>& bottom,
    const std::vector<Blob<Dtype>*>& top) {
  // A grid of no blocks is a launch error.
  const int count = bottom[0]->count();
  if (count == 0) return;
  const Dtype* bottom_data = bottom[0]->gpu_data();
  Dtype* top_data = top[0]->mutable_gpu_data();
  Dtype* scale_data = scale_.mutable_gpu_data();
  const int positions = num_ * height_ * width_;
  KESSRA_LAUNCH(LRNFillScale<Dtype>, kessra_get_blocks(positions),
                kCudaNumThreads, positions, bottom_data, num_, channels_,
                height_, width_, span_, alpha_ / size_, k_, scale_data);
  CUDA_POST_KERNEL_CHECK;
  KESSRA_LAUNCH(LRNComputeOutput<Dtype>, kessra_get_blocks(count),
                kCudaNumThreads, count, bottom_data, scale_data, -beta_,
                top_data);
  CUDA_POST_KERNEL_CHECK;
}

template <typename Dtype>
void LRNLayer<Dtype>::CrossChannelBackward_gpu(
    const std::vector<Blob<Dtype>*>& top,
    const std::vector<bool>& propagate_down,
    const std::vector<Blob<Dtype>*>& bottom) {
  if (bottom[0]->count() == 0) return;
  const int positions = num_ * height_ * width_;
  const Dtype cache_ratio = static_cast<Dtype>(2.0 * alpha_ * beta_ / size_);
  KESSRA_LAUNCH(LRNComputeDiff<Dtype>, kessra_get_blocks(positions),
                kCudaNumThreads, positions, bottom[0]->gpu_data(),
                top[0]->gpu_data(), scale_.gpu_data(), top[0]->gpu_diff(), num_,
                channels_, height_, width_, span_, -beta_, cache_ratio,
                bottom[0]->mutable_gpu_diff());
  CUDA_POST_KERNEL_CHECK;
}

// The region dispatch in the host source calls these.
template void LRNLayer<float>::CrossChannelForward_gpu(
    const std::vector<Blob<float>*>& bottom,
    const std::vector<Blob<float>*>& top);
template void LRNLayer<double>::CrossChannelForward_gpu(
    const std::vector<Blob<double>*>& bottom,
    const std::vector<Blob<double>*>& top);
template void LRNLayer<float>::CrossChannelBackward_gpu(
    const std::vector<Blob<float>*>& top,
    const std::vector<bool>& propagate_down,
    const std::vector<Blob<float>*>& bottom);
template void LRNLayer<double>::CrossChannelBackward_gpu(
    const std::vector<Blob<double>*>& top,
    const std::vector<bool>& propagate_down,
    const std::vector<Blob<double>*>& bottom);

}  // namespace kessra

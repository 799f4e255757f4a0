#include <cfloat>
#include <vector>

#include "kessra/layers/pooling_layer.hpp"
#include "kessra/util/device_alternate.hpp"
#include "kessra/util/math_functions.hpp"

namespace kessra {

// Forward kernels run one thread per top element, which stands for column
// pw, row ph of plane p = item * channels + channel. Backward kernels run one
// thread per bottom element and gather from the windows that cover it, so no
// two threads write the same element.

template <typename Dtype>
__global__ void MaxPoolForward(const int nthreads, const Dtype* bottom_data,
                               const int num, const int channels,
                               const int height, const int width,
                               const int pooled_height, const int pooled_width,
                               const int kernel_h, const int kernel_w,
                               const int stride_h, const int stride_w,
                               const int pad_h, const int pad_w,
                               Dtype* top_data, int* mask, Dtype* top_mask) {
  CUDA_KERNEL_LOOP(index, nthreads) {
    const int pw = index % pooled_width;
    const int ph = (index / pooled_width) % pooled_height;
    const int p = index / pooled_width / pooled_height;
    int hstart = ph * stride_h - pad_h;
    int wstart = pw * stride_w - pad_w;
    const int hend = min(hstart + kernel_h, height);
    const int wend = min(wstart + kernel_w, width);
    hstart = max(hstart, 0);
    wstart = max(wstart, 0);
    Dtype maxval = -FLT_MAX;
    int maxidx = -1;
    const Dtype* plane = bottom_data + p * height * width;
    for (int h = hstart; h < hend; ++h) {
      for (int w = wstart; w < wend; ++w) {
        if (plane[h * width + w] > maxval) {
          maxidx = h * width + w;
          maxval = plane[maxidx];
        }
      }
    }
    top_data[index] = maxval;
    if (mask) {
      mask[index] = maxidx;
    } else {
      top_mask[index] = maxidx;
    }
  }
}

// A window that lies wholly outside the input has nothing to average and
// gives 0.
template <typename Dtype>
__global__ void AvePoolForward(const int nthreads, const Dtype* bottom_data,
                               const int num, const int channels,
                               const int height, const int width,
                               const int pooled_height, const int pooled_width,
                               const int kernel_h, const int kernel_w,
                               const int stride_h, const int stride_w,
                               const int pad_h, const int pad_w,
                               Dtype* top_data) {
  CUDA_KERNEL_LOOP(index, nthreads) {
    const int pw = index % pooled_width;
    const int ph = (index / pooled_width) % pooled_height;
    const int p = index / pooled_width / pooled_height;
    int hstart = ph * stride_h - pad_h;
    int wstart = pw * stride_w - pad_w;
    int hend = min(hstart + kernel_h, height + pad_h);
    int wend = min(wstart + kernel_w, width + pad_w);
    const int pool_size = (hend - hstart) * (wend - wstart);
    hstart = max(hstart, 0);
    wstart = max(wstart, 0);
    hend = min(hend, height);
    wend = min(wend, width);
    if (hstart >= hend || wstart >= wend) {
      top_data[index] = 0;
      continue;
    }
    Dtype aveval = 0;
    const Dtype* plane = bottom_data + p * height * width;
    for (int h = hstart; h < hend; ++h) {
      for (int w = wstart; w < wend; ++w) {
        aveval += plane[h * width + w];
      }
    }
    top_data[index] = aveval / static_cast<Dtype>(pool_size);
  }
}

// On entry rand_idx holds one uniform draw per output; on exit the index in
// the whole bottom of the element taken, or -1 for an empty window, which
// then gives 0. A window whose running sum never reaches the threshold (as
// with negative values or a NaN) takes its last element.
template <typename Dtype>
__global__ void StoPoolForwardTrain(const int nthreads,
                                    const Dtype* bottom_data, const int num,
                                    const int channels, const int height,
                                    const int width, const int pooled_height,
                                    const int pooled_width, const int kernel_h,
                                    const int kernel_w, const int stride_h,
                                    const int stride_w, Dtype* rand_idx,
                                    Dtype* top_data) {
  CUDA_KERNEL_LOOP(index, nthreads) {
    const int pw = index % pooled_width;
    const int ph = (index / pooled_width) % pooled_height;
    const int p = index / pooled_width / pooled_height;
    const int hstart = ph * stride_h;
    const int hend = min(hstart + kernel_h, height);
    const int wstart = pw * stride_w;
    const int wend = min(wstart + kernel_w, width);
    if (hstart >= hend || wstart >= wend) {
      rand_idx[index] = -1;
      top_data[index] = 0;
      continue;
    }
    const Dtype* plane = bottom_data + p * height * width;
    Dtype cumsum = 0;
    for (int h = hstart; h < hend; ++h) {
      for (int w = wstart; w < wend; ++w) {
        cumsum += plane[h * width + w];
      }
    }
    const Dtype thres =
        static_cast<Dtype>(static_cast<float>(rand_idx[index] * cumsum));
    int taken = (hend - 1) * width + (wend - 1);
    cumsum = 0;
    for (int h = hstart; h < hend; ++h) {
      for (int w = wstart; w < wend; ++w) {
        cumsum += plane[h * width + w];
        if (cumsum >= thres) {
          taken = h * width + w;
          h = hend;
          break;
        }
      }
    }
    rand_idx[index] = static_cast<Dtype>(p * height * width + taken);
    top_data[index] = plane[taken];
  }
}

// The value-weighted mean of the window: sum of squares over sum.
template <typename Dtype>
__global__ void StoPoolForwardTest(const int nthreads, const Dtype* bottom_data,
                                   const int num, const int channels,
                                   const int height, const int width,
                                   const int pooled_height,
                                   const int pooled_width, const int kernel_h,
                                   const int kernel_w, const int stride_h,
                                   const int stride_w, Dtype* top_data) {
  CUDA_KERNEL_LOOP(index, nthreads) {
    const int pw = index % pooled_width;
    const int ph = (index / pooled_width) % pooled_height;
    const int p = index / pooled_width / pooled_height;
    const int hstart = ph * stride_h;
    const int hend = min(hstart + kernel_h, height);
    const int wstart = pw * stride_w;
    const int wend = min(wstart + kernel_w, width);
    // The smallest normal float keeps an all-zero window from 0 / 0.
    Dtype cumsum = FLT_MIN;
    Dtype cumvalues = 0;
    const Dtype* plane = bottom_data + p * height * width;
    for (int h = hstart; h < hend; ++h) {
      for (int w = wstart; w < wend; ++w) {
        const Dtype value = plane[h * width + w];
        cumsum += value;
        cumvalues = fma(value, value, cumvalues);
      }
    }
    top_data[index] = cumvalues / cumsum;
  }
}

// The windows covering padded row hp are [start, end): those whose unclipped
// rows contain it.
__device__ inline int CoverStart(const int hp, const int kernel,
                                 const int stride) {
  return hp < kernel ? 0 : (hp - kernel) / stride + 1;
}

__device__ inline int CoverEnd(const int hp, const int stride,
                               const int pooled) {
  return min(hp / stride + 1, pooled);
}

template <typename Dtype>
__global__ void MaxPoolBackward(
    const int nthreads, const Dtype* top_diff, const int* mask,
    const Dtype* top_mask, const int num, const int channels, const int height,
    const int width, const int pooled_height, const int pooled_width,
    const int kernel_h, const int kernel_w, const int stride_h,
    const int stride_w, const int pad_h, const int pad_w, Dtype* bottom_diff) {
  CUDA_KERNEL_LOOP(index, nthreads) {
    const int w = index % width;
    const int h = (index / width) % height;
    const int p = index / width / height;
    const int phstart = CoverStart(h + pad_h, kernel_h, stride_h);
    const int phend = CoverEnd(h + pad_h, stride_h, pooled_height);
    const int pwstart = CoverStart(w + pad_w, kernel_w, stride_w);
    const int pwend = CoverEnd(w + pad_w, stride_w, pooled_width);
    const int position = h * width + w;
    const int offset = p * pooled_height * pooled_width;
    const Dtype* plane_diff = top_diff + offset;
    Dtype gradient = 0;
    if (mask) {
      const int* plane_mask = mask + offset;
      for (int ph = phstart; ph < phend; ++ph) {
        for (int pw = pwstart; pw < pwend; ++pw) {
          if (plane_mask[ph * pooled_width + pw] == position) {
            gradient += plane_diff[ph * pooled_width + pw];
          }
        }
      }
    } else {
      const Dtype* plane_mask = top_mask + offset;
      const Dtype target = static_cast<Dtype>(position);
      for (int ph = phstart; ph < phend; ++ph) {
        for (int pw = pwstart; pw < pwend; ++pw) {
          if (plane_mask[ph * pooled_width + pw] == target) {
            gradient += plane_diff[ph * pooled_width + pw];
          }
        }
      }
    }
    bottom_diff[index] = gradient;
  }
}

template <typename Dtype>
__global__ void AvePoolBackward(const int nthreads, const Dtype* top_diff,
                                const int num, const int channels,
                                const int height, const int width,
                                const int pooled_height, const int pooled_width,
                                const int kernel_h, const int kernel_w,
                                const int stride_h, const int stride_w,
                                const int pad_h, const int pad_w,
                                Dtype* bottom_diff) {
  CUDA_KERNEL_LOOP(index, nthreads) {
    const int w = index % width + pad_w;
    const int h = (index / width) % height + pad_h;
    const int p = index / width / height;
    const int phstart = CoverStart(h, kernel_h, stride_h);
    const int phend = CoverEnd(h, stride_h, pooled_height);
    const int pwstart = CoverStart(w, kernel_w, stride_w);
    const int pwend = CoverEnd(w, stride_w, pooled_width);
    const Dtype* plane_diff = top_diff + p * pooled_height * pooled_width;
    // A covering window contains the element, so its size is at least 1.
    Dtype gradient = 0;
    for (int ph = phstart; ph < phend; ++ph) {
      for (int pw = pwstart; pw < pwend; ++pw) {
        const int hstart = ph * stride_h - pad_h;
        const int wstart = pw * stride_w - pad_w;
        const int hend = min(hstart + kernel_h, height + pad_h);
        const int wend = min(wstart + kernel_w, width + pad_w);
        const int pool_size = (hend - hstart) * (wend - wstart);
        gradient +=
            plane_diff[ph * pooled_width + pw] / static_cast<Dtype>(pool_size);
      }
    }
    bottom_diff[index] = gradient;
  }
}

// rand_idx holds indices in the whole bottom, so a window's gradient reaches
// only the element it took.
template <typename Dtype>
__global__ void StoPoolBackward(const int nthreads, const Dtype* rand_idx,
                                const Dtype* top_diff, const int num,
                                const int channels, const int height,
                                const int width, const int pooled_height,
                                const int pooled_width, const int kernel_h,
                                const int kernel_w, const int stride_h,
                                const int stride_w, Dtype* bottom_diff) {
  CUDA_KERNEL_LOOP(index, nthreads) {
    const int w = index % width;
    const int h = (index / width) % height;
    const int p = index / width / height;
    const int phstart = CoverStart(h, kernel_h, stride_h);
    const int phend = CoverEnd(h, stride_h, pooled_height);
    const int pwstart = CoverStart(w, kernel_w, stride_w);
    const int pwend = CoverEnd(w, stride_w, pooled_width);
    const int offset = p * pooled_height * pooled_width;
    const Dtype* plane_diff = top_diff + offset;
    const Dtype* plane_idx = rand_idx + offset;
    Dtype gradient = 0;
    for (int ph = phstart; ph < phend; ++ph) {
      for (int pw = pwstart; pw < pwend; ++pw) {
        if (static_cast<int>(plane_idx[ph * pooled_width + pw]) == index) {
          gradient += plane_diff[ph * pooled_width + pw];
        }
      }
    }
    bottom_diff[index] = gradient;
  }
}

template <typename Dtype>
void PoolingLayer<Dtype>::Forward_gpu(const std::vector<Blob<Dtype>*>& bottom,
                                      const std::vector<Blob<Dtype>*>& top) {
  const PoolingParameter_PoolMethod pool =
      this->layer_param_.pooling_param().pool();
  if (pool != PoolingParameter_PoolMethod_MAX &&
      pool != PoolingParameter_PoolMethod_AVE &&
      pool != PoolingParameter_PoolMethod_STOCHASTIC) {
    LOG(FATAL) << "Unknown pooling method.";
  }
  const int count = top[0]->count();
  // A grid of no blocks is a launch error, and an empty top has no memory.
  if (count == 0) return;
  // An empty plane still has windows over its padding, which read nothing.
  const Dtype* bottom_data =
      bottom[0]->count() > 0 ? bottom[0]->gpu_data() : nullptr;
  Dtype* top_data = top[0]->mutable_gpu_data();
  const int num = bottom[0]->num();
  switch (pool) {
    case PoolingParameter_PoolMethod_MAX: {
      int* mask = nullptr;
      Dtype* top_mask = nullptr;
      if (top.size() > 1) {
        top_mask = top[1]->mutable_gpu_data();
      } else {
        mask = argmax_mask_.mutable_gpu_data();
      }
      KESSRA_LAUNCH(MaxPoolForward<Dtype>, kessra_get_blocks(count),
                    kCudaNumThreads, count, bottom_data, num, channels_,
                    height_, width_, pooled_height_, pooled_width_, kernel_h_,
                    kernel_w_, stride_h_, stride_w_, pad_h_, pad_w_, top_data,
                    mask, top_mask);
      break;
    }
    case PoolingParameter_PoolMethod_AVE:
      KESSRA_LAUNCH(AvePoolForward<Dtype>, kessra_get_blocks(count),
                    kCudaNumThreads, count, bottom_data, num, channels_,
                    height_, width_, pooled_height_, pooled_width_, kernel_h_,
                    kernel_w_, stride_h_, stride_w_, pad_h_, pad_w_, top_data);
      break;
    default:
      if (this->phase_ == TRAIN) {
        Dtype* rand_idx = sampled_index_.mutable_gpu_data();
        kessra_gpu_rng_uniform(count, Dtype(0), Dtype(1), rand_idx);
        KESSRA_LAUNCH(StoPoolForwardTrain<Dtype>, kessra_get_blocks(count),
                      kCudaNumThreads, count, bottom_data, num, channels_,
                      height_, width_, pooled_height_, pooled_width_, kernel_h_,
                      kernel_w_, stride_h_, stride_w_, rand_idx, top_data);
      } else {
        KESSRA_LAUNCH(StoPoolForwardTest<Dtype>, kessra_get_blocks(count),
                      kCudaNumThreads, count, bottom_data, num, channels_,
                      height_, width_, pooled_height_, pooled_width_, kernel_h_,
                      kernel_w_, stride_h_, stride_w_, top_data);
      }
      break;
  }
  CUDA_POST_KERNEL_CHECK;
}

template <typename Dtype>
void PoolingLayer<Dtype>::Backward_gpu(
    const std::vector<Blob<Dtype>*>& top,
    const std::vector<bool>& propagate_down,
    const std::vector<Blob<Dtype>*>& bottom) {
  if (!propagate_down[0]) return;
  const PoolingParameter_PoolMethod pool =
      this->layer_param_.pooling_param().pool();
  if (pool != PoolingParameter_PoolMethod_MAX &&
      pool != PoolingParameter_PoolMethod_AVE &&
      pool != PoolingParameter_PoolMethod_STOCHASTIC) {
    LOG(FATAL) << "Unknown pooling method.";
  }
  const int count = bottom[0]->count();
  if (count == 0) return;
  Dtype* bottom_diff = bottom[0]->mutable_gpu_diff();
  // An empty top (a window larger than the padded input) sends no gradient,
  // and has no memory for the kernels to read.
  if (top[0]->count() == 0) {
    kessra_gpu_set(count, Dtype(0), bottom_diff);
    return;
  }
  const Dtype* top_diff = top[0]->gpu_diff();
  const int num = top[0]->num();
  switch (pool) {
    case PoolingParameter_PoolMethod_MAX: {
      const int* mask = nullptr;
      const Dtype* top_mask = nullptr;
      if (top.size() > 1) {
        top_mask = top[1]->gpu_data();
      } else {
        mask = argmax_mask_.gpu_data();
      }
      KESSRA_LAUNCH(MaxPoolBackward<Dtype>, kessra_get_blocks(count),
                    kCudaNumThreads, count, top_diff, mask, top_mask, num,
                    channels_, height_, width_, pooled_height_, pooled_width_,
                    kernel_h_, kernel_w_, stride_h_, stride_w_, pad_h_, pad_w_,
                    bottom_diff);
      break;
    }
    case PoolingParameter_PoolMethod_AVE:
      KESSRA_LAUNCH(AvePoolBackward<Dtype>, kessra_get_blocks(count),
                    kCudaNumThreads, count, top_diff, num, channels_, height_,
                    width_, pooled_height_, pooled_width_, kernel_h_, kernel_w_,
                    stride_h_, stride_w_, pad_h_, pad_w_, bottom_diff);
      break;
    default:
      KESSRA_LAUNCH(StoPoolBackward<Dtype>, kessra_get_blocks(count),
                    kCudaNumThreads, count, sampled_index_.gpu_data(), top_diff,
                    num, channels_, height_, width_, pooled_height_,
                    pooled_width_, kernel_h_, kernel_w_, stride_h_, stride_w_,
                    bottom_diff);
      break;
  }
  CUDA_POST_KERNEL_CHECK;
}

INSTANTIATE_LAYER_GPU_FUNCS(PoolingLayer);

}  // namespace kessra

#include <vector>

#include "kessra/layers/iou_loss_layer.hpp"
#include "kessra/util/device_alternate.hpp"
#include "kessra/util/math_functions.hpp"

namespace kessra {

// One row per work item: its contribution (0, 1 or 1 - I / U) goes to
// loss[n], and the gradient of a positive overlapping row to its four
// entries of diff.
template <typename Dtype>
__global__ void IOUForwardGPU(const int num, const Dtype* pred,
                              const Dtype* rois, const Dtype* gt, Dtype* diff,
                              const int pd, const int rd, const int gd,
                              Dtype* loss, float m0, float m1, float m2,
                              float m3, float s0, float s1, float s2,
                              float s3) {
  CUDA_KERNEL_LOOP(n, num) {
    const int l = static_cast<int>(gt[n * gd]);
    loss[n] = 0;
    if (l <= 0) continue;
    const Dtype* t = pred + n * pd + 4 * l;
    const Dtype ux = t[0] * s0 + m0, uy = t[1] * s1 + m1;
    const Dtype uw = t[2] * s2 + m2, uh = t[3] * s3 + m3;
    const Dtype* r = rois + n * rd;
    const Dtype w = r[3] - r[1] + 1, h = r[4] - r[2] + 1;
    const Dtype cx = static_cast<Dtype>(r[1] + 0.5 * (w - 1));
    const Dtype cy = static_cast<Dtype>(r[2] + 0.5 * (h - 1));
    const Dtype ew = exp(uw), eh = exp(uh);
    const Dtype pw = w * ew, ph = h * eh;
    const Dtype px1 = ux * w + cx - Dtype(0.5) * (pw - 1);
    const Dtype py1 = uy * h + cy - Dtype(0.5) * (ph - 1);
    const Dtype px2 = px1 + pw - 1, py2 = py1 + ph - 1;
    const Dtype* g = gt + n * gd;
    const Dtype gx1 = g[1], gy1 = g[2], gx2 = g[3], gy2 = g[4];
    const Dtype iw = min(gx2, px2) - max(gx1, px1) + 1;
    const Dtype ih = min(gy2, py2) - max(gy1, py1) + 1;
    if (iw <= 0 || ih <= 0) {
      loss[n] = 1;
      continue;
    }
    const Dtype I = iw * ih;
    const Dtype U = (gx2 - gx1 + 1) * (gy2 - gy1 + 1) + pw * ph - I;
    loss[n] = 1 - I / U;
    const Dtype ax = (px1 <= gx1 && px2 <= gx2) ? 1
                     : (px1 > gx1 && px2 > gx2) ? -1
                                                : 0;
    const Dtype ay = (py1 <= gy1 && py2 <= gy2) ? 1
                     : (py1 > gy1 && py2 > gy2) ? -1
                                                : 0;
    const Dtype bx = (px1 <= gx1 && px2 > gx2)   ? Dtype(0)
                     : (px1 > gx1 && px2 <= gx2) ? Dtype(1)
                                                 : Dtype(0.5);
    const Dtype by = (py1 <= gy1 && py2 > gy2)   ? Dtype(0)
                     : (py1 > gy1 && py2 <= gy2) ? Dtype(1)
                                                 : Dtype(0.5);
    const Dtype U2 = U * U;
    Dtype* d = diff + n * pd + 4 * l;
    d[0] = -(I + U) * ih * ax * w * s0 / U2;
    d[1] = -(I + U) * iw * ay * h * s1 / U2;
    d[2] = -(ih * (I + U) * bx - ph * I) * w * ew / U2 * s2;
    d[3] = -(iw * (I + U) * by - pw * I) * h * eh / U2 * s3;
  }
}

template <typename Dtype>
void IOULossLayer<Dtype>::Forward_gpu(const std::vector<Blob<Dtype>*>& bottom,
                                      const std::vector<Blob<Dtype>*>& top) {
  float m[4], s[4];
  NormalizationSettings(m, s);
  // The labels are checked on the host before the kernel reads through them.
  const int npos = CountPositives(bottom);
  const int num = bottom[0]->num();
  if (num == 0 || bottom[0]->count() == 0) {
    top[0]->mutable_cpu_data()[0] = 0;
    return;
  }
  kessra_gpu_set(bbox_diff_.count(), Dtype(0), bbox_diff_.mutable_gpu_data());
  Dtype* scratch = bottom[0]->mutable_gpu_diff();
  KESSRA_LAUNCH(IOUForwardGPU<Dtype>, kessra_get_blocks(num), kCudaNumThreads,
                num, bottom[0]->gpu_data(), bottom[1]->gpu_data(),
                bottom[2]->gpu_data(), bbox_diff_.mutable_gpu_data(),
                bottom[0]->count() / num, bottom[1]->count() / num,
                bottom[2]->count() / num, scratch, m[0], m[1], m[2], m[3], s[0],
                s[1], s[2], s[3]);
  CUDA_POST_KERNEL_CHECK;
  Dtype sum;
  kessra_gpu_asum(num, scratch, &sum);
  top[0]->mutable_cpu_data()[0] = npos > 0 ? sum / npos : Dtype(0);
}

INSTANTIATE_LAYER_GPU_FORWARD(IOULossLayer);

}  // namespace kessra

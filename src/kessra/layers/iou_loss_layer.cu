#include <vector>

#include "kessra/layers/iou_loss_layer.hpp"
#include "kessra/layers/iou_loss_row.hpp"
#include "kessra/util/device_alternate.hpp"
#include "kessra/util/device_math.hpp"

namespace kessra {

// One row per work item.
template <typename Dtype>
__global__ void IOUForwardGPU(const int num, const Dtype* pred,
                              const Dtype* rois, const Dtype* gt, Dtype* diff,
                              const int pd, const int rd, const int gd,
                              const IOUNormalization norm, Dtype* loss) {
  CUDA_KERNEL_LOOP(n, num) {
    loss[n] = IOURowLoss<IOUDeviceArithmetic<Dtype>>(n, pred, rois, gt, diff,
                                                     pd, rd, gd, norm);
  }
}

template <typename Dtype>
Dtype IOULossLayer<Dtype>::RowLossSum_gpu(
    const std::vector<Blob<Dtype>*>& bottom, const IOUNormalization& norm) {
  const int num = bottom[0]->num();
  const int pd = bottom[0]->count() / num;
  const int rd = bottom[1]->count() / num;
  const int gd = bottom[2]->count() / num;
  const Dtype* pred = bottom[0]->gpu_data();
  const Dtype* rois = bottom[1]->gpu_data();
  const Dtype* gt = bottom[2]->gpu_data();
  Dtype* diff = bbox_diff_.mutable_gpu_data();
  Dtype* row_loss = bottom[0]->mutable_gpu_diff();
  KESSRA_LAUNCH(IOUForwardGPU<Dtype>, kessra_get_blocks(num), kCudaNumThreads,
                num, pred, rois, gt, diff, pd, rd, gd, norm, row_loss);
  CUDA_POST_KERNEL_CHECK;
  return GpuMath::asum(num, static_cast<const Dtype*>(row_loss));
}

#define INSTANTIATE_IOU_GPU_ROUTINES(Dtype)           \
  template Dtype IOULossLayer<Dtype>::RowLossSum_gpu( \
      const std::vector<Blob<Dtype>*>& bottom, const IOUNormalization& norm)
INSTANTIATE_IOU_GPU_ROUTINES(float);
INSTANTIATE_IOU_GPU_ROUTINES(double);
#undef INSTANTIATE_IOU_GPU_ROUTINES

}  // namespace kessra

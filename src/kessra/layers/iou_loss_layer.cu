#include "kessra/layers/iou_loss_row.hpp"
#include "kessra/util/device_alternate.hpp"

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
void iou_row_losses_gpu(const int num, const Dtype* pred, const Dtype* rois,
                        const Dtype* gt, Dtype* diff, const int pd,
                        const int rd, const int gd,
                        const IOUNormalization& norm, Dtype* loss) {
  KESSRA_LAUNCH(IOUForwardGPU<Dtype>, kessra_get_blocks(num), kCudaNumThreads,
                num, pred, rois, gt, diff, pd, rd, gd, norm, loss);
  CUDA_POST_KERNEL_CHECK;
}

template void iou_row_losses_gpu<float>(int, const float*, const float*,
                                        const float*, float*, int, int, int,
                                        const IOUNormalization&, float*);
template void iou_row_losses_gpu<double>(int, const double*, const double*,
                                         const double*, double*, int, int, int,
                                         const IOUNormalization&, double*);

}  // namespace kessra

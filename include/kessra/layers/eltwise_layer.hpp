// Combines two or more bottoms of one shape element by element: their
// product (PROD), a weighted sum (SUM, one coefficient per bottom) or their
// maximum (MAX), which records for every element the bottom that supplied it
// so that the backward pass sends the gradient there alone.
#ifndef KESSRA_LAYERS_ELTWISE_LAYER_HPP_
#define KESSRA_LAYERS_ELTWISE_LAYER_HPP_

#include <vector>

#include "kessra/blob.hpp"
#include "kessra/layer.hpp"
#include "kessra/proto/kessra.pb.h"

namespace kessra {

// The top must be a blob of its own: the sum clears it and the maximum
// overwrites it before every bottom has been read, so a top that shares its
// data with a bottom is refused at every reshape.
template <typename Dtype>
class EltwiseLayer : public Layer<Dtype> {
 public:
  explicit EltwiseLayer(const LayerParameter& param) : Layer<Dtype>(param) {}
  ~EltwiseLayer() override {}
  void LayerSetUp(const std::vector<Blob<Dtype>*>& bottom,
                  const std::vector<Blob<Dtype>*>& top) override;
  void Reshape(const std::vector<Blob<Dtype>*>& bottom,
               const std::vector<Blob<Dtype>*>& top) override;

  const char* type() const override { return "Eltwise"; }
  int MinBottomBlobs() const override { return 2; }
  int ExactNumTopBlobs() const override { return 1; }

 protected:
  // Sum and product give the same results in both modes. The maximum breaks
  // ties differently from the third bottom on: the CPU keeps the earlier
  // bottom, the GPU takes the later one, so the mask (and the gradient's
  // route) may differ while the top values agree.
  KESSRA_LAYER_DEVICE_PASSES(Dtype);
  // The maximum is a loop on the CPU and kernels on the GPU: it writes the
  // top's `count` values and the mask, and routes the top diff to bottom
  // `bottom_index`.
  void MaxForward_cpu(const std::vector<Blob<Dtype>*>& bottom, int count,
                      Dtype* top_data);
  void MaxForward_gpu(const std::vector<Blob<Dtype>*>& bottom, int count,
                      Dtype* top_data);
  void MaxBackward_cpu(int count, const Dtype* top_diff, int bottom_index,
                       Dtype* bottom_diff);
  void MaxBackward_gpu(int count, const Dtype* top_diff, int bottom_index,
                       Dtype* bottom_diff);

  EltwiseParameter_EltwiseOp operation_ = EltwiseParameter_EltwiseOp_SUM;
  std::vector<Dtype> coeff_;
  // For every top element, the bottom that supplied the maximum in the
  // latest forward pass; shaped only under MAX.
  Blob<int> max_bottom_index_;
  // True: a bottom's product gradient multiplies the other bottoms, which
  // stays finite where that bottom is zero. False: it divides the top by the
  // bottom.
  bool stable_prod_grad_ = true;
};

}  // namespace kessra

#endif  // KESSRA_LAYERS_ELTWISE_LAYER_HPP_

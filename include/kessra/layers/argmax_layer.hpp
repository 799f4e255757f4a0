// Ranks the values of its bottom and writes, for every ranking, the
// positions of the top_k largest values and, on request, the values. Without
// an axis each item (the leading axis) is ranked over all of its remaining
// elements as one flat run; with an axis every position of the other axes is
// ranked along that axis.
#ifndef KESSRA_LAYERS_ARGMAX_LAYER_HPP_
#define KESSRA_LAYERS_ARGMAX_LAYER_HPP_

#include <cstdint>
#include <vector>

#include "kessra/blob.hpp"
#include "kessra/layer.hpp"
#include "kessra/proto/kessra.pb.h"

namespace kessra {

// Top layout without an axis: (N, 1, top_k, 1 ...), or (N, 2, top_k, 1 ...)
// with out_max_val, channel 0 the positions and channel 1 the values; with an
// axis: the bottom's shape with that axis top_k long, holding the positions,
// or the values with out_max_val. Equal values rank the larger position
// first. The layer computes on the host in both modes and has no gradient.
template <typename Dtype>
class ArgMaxLayer : public Layer<Dtype> {
 public:
  explicit ArgMaxLayer(const LayerParameter& param) : Layer<Dtype>(param) {}
  ~ArgMaxLayer() override {}
  void LayerSetUp(const std::vector<Blob<Dtype>*>& bottom,
                  const std::vector<Blob<Dtype>*>& top) override;
  // Checks top_k against the bottom's ranked size again at every pass, so a
  // later, smaller bottom is refused instead of read past its end.
  void Reshape(const std::vector<Blob<Dtype>*>& bottom,
               const std::vector<Blob<Dtype>*>& top) override;

  const char* type() const override { return "ArgMax"; }
  int ExactNumBottomBlobs() const override { return 1; }
  int ExactNumTopBlobs() const override { return 1; }

 protected:
  void Forward_cpu(const std::vector<Blob<Dtype>*>& bottom,
                   const std::vector<Blob<Dtype>*>& top) override;
  void Backward_cpu(const std::vector<Blob<Dtype>*>& /*top*/,
                    const std::vector<bool>& /*propagate_down*/,
                    const std::vector<Blob<Dtype>*>& /*bottom*/) override {
    NOT_IMPLEMENTED;
  }

 private:
  // Stops when top_k_ exceeds the size the bottom ranks over.
  void CheckTopK(const std::vector<Blob<Dtype>*>& bottom) const;

  bool out_max_val_ = false;
  uint64_t top_k_ = 1;
  bool has_axis_ = false;
  int axis_ = 0;
};

}  // namespace kessra

#endif  // KESSRA_LAYERS_ARGMAX_LAYER_HPP_

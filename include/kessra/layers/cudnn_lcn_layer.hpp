// Normalization within each channel by cuDNN's divisive normalization (with
// zero means) in the GPU passes.
#ifndef KESSRA_LAYERS_CUDNN_LCN_LAYER_HPP_
#define KESSRA_LAYERS_CUDNN_LCN_LAYER_HPP_

#include <cstdint>
#include <vector>

#include "kessra/blob.hpp"
#include "kessra/layers/cudnn_lrn_layer.hpp"
#include "kessra/proto/kessra.pb.h"
#include "kessra/util/cudnn.hpp"

namespace kessra {

// Settings, shapes and CPU passes (the within-channel chain, in which k
// plays no part) are LRNLayer's; the GPU passes hand k to cuDNN. Handle and
// descriptors come as for CuDNNLRNLayer. cuDNN needs two scratch buffers of
// the bottom's size: the first GPU pass after a larger bottom replaces them,
// so that repeated passes of one size allocate nothing and a CPU-only net
// allocates no device memory.
template <typename Dtype>
class CuDNNLCNLayer : public CuDNNLRNLayer<Dtype> {
 public:
  explicit CuDNNLCNLayer(const LayerParameter& param)
      : CuDNNLRNLayer<Dtype>(param),
        work_bytes_(0),
        needed_bytes_(0),
        work_a_(nullptr),
        work_b_(nullptr) {}
  ~CuDNNLCNLayer() override;
  void Reshape(const std::vector<Blob<Dtype>*>& bottom,
               const std::vector<Blob<Dtype>*>& top) override;

 protected:
  KESSRA_LAYER_GPU_PASSES(Dtype);

  void EnsureWork();

  std::uint64_t work_bytes_;    // the size of each buffer held
  std::uint64_t needed_bytes_;  // the size the bottom of the last reshape needs
  void* work_a_;
  void* work_b_;
};

}  // namespace kessra

#endif  // KESSRA_LAYERS_CUDNN_LCN_LAYER_HPP_

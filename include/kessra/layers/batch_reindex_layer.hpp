// Builds a batch from the items (positions along the first axis) of bottom 0
// in the order, and with the repetitions, that the index blob (bottom 1)
// gives: top item k copies the bottom item that index value k names. The
// backward pass gives each bottom item the sum of the gradients of the top
// items that copied it.
#ifndef KESSRA_LAYERS_BATCH_REINDEX_LAYER_HPP_
#define KESSRA_LAYERS_BATCH_REINDEX_LAYER_HPP_

#include <utility>
#include <vector>

#include "kessra/blob.hpp"
#include "kessra/layer.hpp"
#include "kessra/proto/kessra.pb.h"

namespace kessra {

// The index blob has one axis of K values; a value names an item by
// truncation toward zero, so 2.9 names item 2. It takes no gradient: a net
// gives it propagate_down false, and a forced backward pass leaves it out.
template <typename Dtype>
class BatchReindexLayer : public Layer<Dtype> {
 public:
  explicit BatchReindexLayer(const LayerParameter& param)
      : Layer<Dtype>(param) {}
  ~BatchReindexLayer() override {}
  void Reshape(const std::vector<Blob<Dtype>*>& bottom,
               const std::vector<Blob<Dtype>*>& top) override;

  const char* type() const override { return "BatchReindex"; }
  int ExactNumBottomBlobs() const override { return 2; }
  int ExactNumTopBlobs() const override { return 1; }
  bool AllowForceBackward(const int bottom_index) const override {
    return bottom_index != 1;
  }

 protected:
  // Every pass validates the index values on the host first: the backward
  // pass too, since they may have been written since the forward pass. The
  // GPU backward pass turns the scatter-add into a gather: the host sorts
  // the (item, top position) pairs by item, and each device thread sums the
  // top gradients of its own bottom element, so no two threads write the
  // same element. The passes, one body for both devices, check the inputs
  // and leave the copies to the device's own code.
  KESSRA_LAYER_DEVICE_PASSES(Dtype);

 private:
  // With checked indices and a non-empty top: top item k copies the bottom
  // item index value k names.
  void CopyItems_cpu(const std::vector<Blob<Dtype>*>& bottom,
                     const std::vector<Blob<Dtype>*>& top);
  void CopyItems_gpu(const std::vector<Blob<Dtype>*>& bottom,
                     const std::vector<Blob<Dtype>*>& top);
  // With checked inputs and a non-empty bottom 0: every bottom item's diff
  // becomes the sum of the diffs of the top items that copied it.
  void SumItemDiffs_cpu(const std::vector<Blob<Dtype>*>& top,
                        const std::vector<Blob<Dtype>*>& bottom);
  void SumItemDiffs_gpu(const std::vector<Blob<Dtype>*>& top,
                        const std::vector<Blob<Dtype>*>& bottom);
  // Stops at the first value that is negative (or NaN) or not below
  // initial_num.
  void check_batch_reindex(int initial_num, int K, const Dtype* ridx_data);
  // Before a backward pass: the top still has the shape the index blob and
  // bottom 0 give, and every index value names an item of bottom 0.
  void CheckBackwardInputs(const std::vector<Blob<Dtype>*>& bottom,
                           const std::vector<Blob<Dtype>*>& top);

  // Orders (item, top position) pairs by item alone.
  struct pair_sort_first {
    bool operator()(const std::pair<int, int>& left,
                    const std::pair<int, int>& right) const {
      return left.first < right.first;
    }
  };

  // Device-side integer tables, kept from pass to pass so that a pass
  // allocates only when a batch outgrows them: the item each top item copies
  // (K), and for the GPU backward pass the top positions sorted by item (K)
  // with each item's start (N, -1 for an item no index names) and count (N)
  // in that list. Integers keep every position exact, whatever the element
  // type.
  Blob<int> items_;
  Blob<int> positions_;
  Blob<int> starts_;
  Blob<int> counts_;
  std::vector<std::pair<int, int>> pairs_;
};

}  // namespace kessra

#endif  // KESSRA_LAYERS_BATCH_REINDEX_LAYER_HPP_

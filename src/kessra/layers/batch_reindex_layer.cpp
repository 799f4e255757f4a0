/*
 * Builds a top whose item i is a copy of the bottom 0 item named by entry i of bottom 1, so items
 * can be dropped, repeated or reordered. Both passes check the indexes on the host before
 * addressing memory with them, then hand over to a CPU or GPU routine. Backward runs the mapping
 * the other way and sums the diffs of repeated items.
 */
#include "kessra/layers/batch_reindex_layer.hpp"

#include <cstdint>
#include <vector>

#include "kessra/layer_factory.hpp"
#include "kessra/util/device_math.hpp"
#include "kessra/util/math_functions.hpp"

namespace kessra {

template <typename Dtype>
void BatchReindexLayer<Dtype>::Reshape(const std::vector<Blob<Dtype>*>& bottom,
                                       const std::vector<Blob<Dtype>*>& top) {
  CHECK_EQ(1, bottom[1]->num_axes());
  std::vector<int> shape = bottom[0]->shape();
  // A bottom 0 without axes is refused by the forward pass's read of its
  // first dimension; here it only lends no further dimensions.
  if (shape.empty()) shape.push_back(0);
  // A 5x3x4 bottom 0 with 6 indexes gives a 6x3x4 top.
  shape[0] = bottom[1]->shape(0);
  top[0]->Reshape(shape);
}

// Indexes are stored as Dtype and compared before truncation: with 5 items, 4.9 passes and later
// reads item 4, while -0.5 is refused.
template <typename Dtype>
void BatchReindexLayer<Dtype>::check_batch_reindex(int initial_num, int K,
                                                   const Dtype* ridx_data) {
  for (int i = 0; i < K; ++i) {
    CHECK_GE(ridx_data[i], 0)
        << "Index specified for reindex layer was negative.";
    CHECK_LT(ridx_data[i], initial_num)
        << "Index specified for reindex layer was greater than batch size.";
  }
}

template <typename Dtype>
void BatchReindexLayer<Dtype>::CheckBackwardInputs(
    const std::vector<Blob<Dtype>*>& bottom,
    const std::vector<Blob<Dtype>*>& top) {
  const int num = bottom[0]->shape(0);
  const int K = bottom[1]->count();
  // Widened before the multiplication, because the product of two ints can pass the int range.
  const int64_t expected = static_cast<int64_t>(K) * bottom[0]->count(1);
  CHECK_EQ(top[0]->count(), expected)
      << "BatchReindex backward: the top holds " << top[0]->count()
      << " values but the index blob and bottom 0 give " << expected
      << "; run forward before backward.";
  if (K > 0) check_batch_reindex(num, K, bottom[1]->cpu_data());
}

template <typename Dtype>
template <typename M>
void BatchReindexLayer<Dtype>::ForwardOn(
    const std::vector<Blob<Dtype>*>& bottom,
    const std::vector<Blob<Dtype>*>& top) {
  const int num = bottom[0]->shape(0);
  const int K = bottom[1]->count();
  if (K > 0) check_batch_reindex(num, K, bottom[1]->cpu_data());
  // An empty top has nothing to copy: a grid of no blocks is a launch error.
  if (top[0]->count() == 0) return;
  if constexpr (M::kGpu) {
    CopyItems_gpu(bottom, top);
  } else {
    CopyItems_cpu(bottom, top);
  }
}

template <typename Dtype>
void BatchReindexLayer<Dtype>::CopyItems_cpu(
    const std::vector<Blob<Dtype>*>& bottom,
    const std::vector<Blob<Dtype>*>& top) {
  const int count = top[0]->count();
  const int inner_dim = bottom[0]->count(1);
  const Dtype* in = bottom[0]->cpu_data();
  const Dtype* permut = bottom[1]->cpu_data();
  Dtype* out = top[0]->mutable_cpu_data();
  // With 12 values per item and permut[1] = 4, index 14 is value 2 of top item 1 and reads in[4 *
  // 12 + 2]. inner_dim is not zero here, since ForwardOn returns early on an empty top.
  for (int index = 0; index < count; ++index) {
    const int n = index / inner_dim;
    const int in_n = static_cast<int>(permut[n]);
    out[index] = in[in_n * inner_dim + index % inner_dim];
  }
}

template <typename Dtype>
template <typename M>
void BatchReindexLayer<Dtype>::BackwardOn(
    const std::vector<Blob<Dtype>*>& top,
    const std::vector<bool>& propagate_down,
    const std::vector<Blob<Dtype>*>& bottom) {
  CHECK(!propagate_down[1]) << "Cannot backprop to index.";
  if (!propagate_down[0]) return;
  CheckBackwardInputs(bottom, top);
  if (bottom[0]->count() == 0) return;
  if constexpr (M::kGpu) {
    SumItemDiffs_gpu(top, bottom);
  } else {
    SumItemDiffs_cpu(top, bottom);
  }
}

template <typename Dtype>
void BatchReindexLayer<Dtype>::SumItemDiffs_cpu(
    const std::vector<Blob<Dtype>*>& top,
    const std::vector<Blob<Dtype>*>& bottom) {
  Dtype* bot_diff = bottom[0]->mutable_cpu_diff();
  // Cleared before the early return and the additions, so that items no index names get a zero
  // diff, even when there are no indexes at all.
  kessra_set(bottom[0]->count(), Dtype(0), bot_diff);
  const int count = top[0]->count();
  if (count == 0) return;
  const int inner_dim = bottom[0]->count(1);
  const Dtype* permut = bottom[1]->cpu_data();
  const Dtype* top_diff = top[0]->cpu_diff();
  for (int index = 0; index < count; ++index) {
    const int n = index / inner_dim;
    const int in_n = static_cast<int>(permut[n]);
    // Added rather than assigned: with indexes 2 and 2, bottom item 2 receives the diffs of top
    // items 0 and 1 together.
    bot_diff[in_n * inner_dim + index % inner_dim] += top_diff[index];
  }
}

KESSRA_DEFINE_DEVICE_PASSES(BatchReindexLayer);

INSTANTIATE_CLASS(BatchReindexLayer);
REGISTER_LAYER_CLASS(BatchReindex);

}  // namespace kessra

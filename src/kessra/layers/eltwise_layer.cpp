/*
 * Combines two or more bottoms of equal shape into one top, element by element, as a product, a
 * weighted sum or a maximum, and sends the gradient back to each bottom that wants it. Set-up
 * fixes the operation and the coefficients, and Reshape checks the shapes and refuses shared
 * memory. For the maximum, the forward pass records in max_bottom_index_ which bottom supplied
 * each element, and the backward pass reads it. The product's gradient is rebuilt from the data
 * blobs, so their forward values must still be in place.
 */
#include "kessra/layers/eltwise_layer.hpp"

#include <vector>

#include "kessra/layer_factory.hpp"
#include "kessra/util/device_math.hpp"
#include "kessra/util/math_functions.hpp"

namespace kessra {

template <typename Dtype>
void EltwiseLayer<Dtype>::LayerSetUp(const std::vector<Blob<Dtype>*>& bottom,
                                     const std::vector<Blob<Dtype>*>& top) {
  // The check's text names the comparison of an int with a size.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wsign-compare"
  CHECK(this->layer_param().eltwise_param().coeff_size() == 0 ||
        this->layer_param().eltwise_param().coeff_size() == bottom.size())
      << "Eltwise Layer takes one coefficient per bottom blob.";
#pragma GCC diagnostic pop
  const EltwiseParameter& param = this->layer_param_.eltwise_param();
  CHECK(!(param.operation() != EltwiseParameter_EltwiseOp_SUM &&
          param.coeff_size() > 0))
      << "Eltwise layer only takes coefficients for summation.";
  operation_ = param.operation();
  // Bottoms without a given coefficient count with weight 1. The check on coeff_size() above keeps
  // the loop below inside this vector.
  coeff_.assign(bottom.size(), Dtype(1));
  for (int i = 0; i < param.coeff_size(); ++i) {
    coeff_[i] = static_cast<Dtype>(param.coeff(i));
  }
  stable_prod_grad_ = param.stable_prod_grad();
}

template <typename Dtype>
void EltwiseLayer<Dtype>::Reshape(const std::vector<Blob<Dtype>*>& bottom,
                                  const std::vector<Blob<Dtype>*>& top) {
  for (int i = 1; i < static_cast<int>(bottom.size()); ++i) {
    CHECK(bottom[i]->shape() == bottom[0]->shape());
  }
  top[0]->ReshapeLike(*bottom[0]);
  // Checked after the reshape, which may have given the top memory of its
  // own; blobs of no elements have no memory to share.
  for (int i = 0; i < static_cast<int>(bottom.size()); ++i) {
    // The first test catches the same blob used twice, the second two blobs that share one memory.
    // Sharing would break the passes: the sum clears the top before it reads the bottoms, and the
    // product overwrites the top before it reads bottoms from index 2 on.
    const bool shares =
        top[0] == bottom[i] ||
        (top[0]->count() > 0 && top[0]->data() == bottom[i]->data());
    CHECK(!shares) << this->type()
                   << " Layer does not allow in-place computation.";
  }
  // Just the maximum needs the index blob, so the other operations leave it unshaped.
  if (operation_ == EltwiseParameter_EltwiseOp_MAX) {
    max_bottom_index_.Reshape(bottom[0]->shape());
  }
}

template <typename Dtype>
template <typename M>
void EltwiseLayer<Dtype>::ForwardOn(const std::vector<Blob<Dtype>*>& bottom,
                                    const std::vector<Blob<Dtype>*>& top) {
  const int count = top[0]->count();
  switch (operation_) {
    case EltwiseParameter_EltwiseOp_PROD: {
      // The product routine refuses an empty run; an empty batch has
      // nothing to multiply.
      if (count == 0) return;
      Dtype* top_data = M::mutable_data(*top[0]);
      // The first product reads two bottoms at once, so at least two must exist. The rest are
      // multiplied into the running result: 2, 3 and 4 give 6, then 24.
      M::mul(count, M::data(*bottom[0]), M::data(*bottom[1]), top_data);
      for (int i = 2; i < static_cast<int>(bottom.size()); ++i) {
        M::mul(count, top_data, M::data(*bottom[i]), top_data);
      }
      break;
    }
    case EltwiseParameter_EltwiseOp_SUM: {
      if (count == 0) return;
      Dtype* top_data = M::mutable_data(*top[0]);
      // axpy adds to what is already there, so the top has to start at zero. Values 5 and 3 with
      // coefficients 1 and -1 go 0, 5, 2.
      M::set(count, Dtype(0), top_data);
      for (int i = 0; i < static_cast<int>(bottom.size()); ++i) {
        M::axpy(count, coeff_[i], M::data(*bottom[i]), top_data);
      }
      break;
    }
    case EltwiseParameter_EltwiseOp_MAX: {
      // A grid of no blocks is a launch error.
      if (count == 0) return;
      Dtype* top_data = M::mutable_data(*top[0]);
      if constexpr (M::kGpu) {
        MaxForward_gpu(bottom, count, top_data);
      } else {
        MaxForward_cpu(bottom, count, top_data);
      }
      break;
    }
    default: LOG(FATAL) << "Unknown elementwise operation.";
  }
}

template <typename Dtype>
void EltwiseLayer<Dtype>::MaxForward_cpu(
    const std::vector<Blob<Dtype>*>& bottom, int count, Dtype* top_data) {
  int* mask = max_bottom_index_.mutable_cpu_data();
  const Dtype* bottom_data_a = bottom[0]->cpu_data();
  const Dtype* bottom_data_b = bottom[1]->cpu_data();
  for (int idx = 0; idx < count; ++idx) {
    // On a tie bottom 1 wins, because the test is strict. The comparison is also false when either
    // value is NaN, so bottom 1's value is taken then too.
    if (bottom_data_a[idx] > bottom_data_b[idx]) {
      top_data[idx] = bottom_data_a[idx];
      mask[idx] = 0;
    } else {
      top_data[idx] = bottom_data_b[idx];
      mask[idx] = 1;
    }
  }
  for (int blob_idx = 2; blob_idx < static_cast<int>(bottom.size());
       ++blob_idx) {
    const Dtype* bottom_data = bottom[blob_idx]->cpu_data();
    for (int idx = 0; idx < count; ++idx) {
      // A later bottom must be strictly greater to take over, so ties stay with the earlier
      // winner: 4, 4, 4 records index 1, while 4, 2, 7 records 0 and then 2. A NaN already in the
      // top stays, as nothing compares greater than it.
      if (bottom_data[idx] > top_data[idx]) {
        top_data[idx] = bottom_data[idx];
        mask[idx] = blob_idx;
      }
    }
  }
}

template <typename Dtype>
template <typename M>
void EltwiseLayer<Dtype>::BackwardOn(const std::vector<Blob<Dtype>*>& top,
                                     const std::vector<bool>& propagate_down,
                                     const std::vector<Blob<Dtype>*>& bottom) {
  // Tested before the early return and the loop, so an unknown operation is fatal even for an
  // empty batch or when no bottom wants a gradient.
  if (operation_ != EltwiseParameter_EltwiseOp_PROD &&
      operation_ != EltwiseParameter_EltwiseOp_SUM &&
      operation_ != EltwiseParameter_EltwiseOp_MAX) {
    LOG(FATAL) << "Unknown elementwise operation.";
  }
  const int count = top[0]->count();
  // An empty batch has no gradient to write.
  if (count == 0) return;
  const Dtype* top_data = M::data(*top[0]);
  const Dtype* top_diff = M::diff(*top[0]);
  for (int i = 0; i < static_cast<int>(bottom.size()); ++i) {
    if (!propagate_down[i]) continue;
    const Dtype* bottom_data = M::data(*bottom[i]);
    Dtype* bottom_diff = M::mutable_diff(*bottom[i]);
    switch (operation_) {
      case EltwiseParameter_EltwiseOp_PROD:
        // The derivative for bottom i is the product of the other bottoms. The stable form
        // multiplies them out, at the cost of a pass over the bottoms for each gradient, and so
        // also works where bottom i is zero: inputs 0, 3 and 4 give 12 for the first.
        if (stable_prod_grad_) {
          bool initialized = false;
          for (int j = 0; j < static_cast<int>(bottom.size()); ++j) {
            if (i == j) continue;
            if (!initialized) {
              M::copy(count, M::data(*bottom[j]), bottom_diff);
              initialized = true;
            } else {
              M::mul(count, M::data(*bottom[j]), bottom_diff, bottom_diff);
            }
          }
        } else {
          // The quotient gives the same product with one division, provided that the bottom's
          // elements are not zero: for 2, 3 and 4 the top is 24, and 24 / 2 = 3 * 4.
          M::div(count, top_data, bottom_data, bottom_diff);
        }
        // Both branches leave the product of the other bottoms in bottom_diff; this applies the
        // chain rule in place.
        M::mul(count, bottom_diff, top_diff, bottom_diff);
        break;
      case EltwiseParameter_EltwiseOp_SUM:
        if (coeff_[i] == Dtype(1)) {
          M::copy(count, top_diff, bottom_diff);
        } else {
          M::scale(count, coeff_[i], top_diff, bottom_diff);
        }
        break;
      case EltwiseParameter_EltwiseOp_MAX:
        if constexpr (M::kGpu) {
          MaxBackward_gpu(count, top_diff, i, bottom_diff);
        } else {
          MaxBackward_cpu(count, top_diff, i, bottom_diff);
        }
        break;
      default: LOG(FATAL) << "Unknown elementwise operation.";
    }
  }
}

template <typename Dtype>
void EltwiseLayer<Dtype>::MaxBackward_cpu(int count, const Dtype* top_diff,
                                          int bottom_index,
                                          Dtype* bottom_diff) {
  // These indices date from the last forward pass, so that pass must have run on the same batch.
  const int* mask = max_bottom_index_.cpu_data();
  for (int index = 0; index < count; ++index) {
    Dtype gradient = 0;
    if (mask[index] == bottom_index) gradient += top_diff[index];
    // Elements won by another bottom get an explicit zero, which also replaces whatever the diff
    // held before. Each top gradient thus goes to exactly one bottom.
    bottom_diff[index] = gradient;
  }
}

KESSRA_DEFINE_DEVICE_PASSES(EltwiseLayer);

INSTANTIATE_CLASS(EltwiseLayer);
REGISTER_LAYER_CLASS(Eltwise);

}  // namespace kessra

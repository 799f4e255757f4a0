/*
 * Passes on just those items of each bottom whose entry in the last bottom, the selector, is
 * nonzero. The selection is made in Reshape, because the size of the tops depends on the
 * selector's values; these must therefore be ready before Reshape runs. Both passes then work from
 * selected_items_: the forward pass packs the chosen items together and the backward pass spreads
 * their gradients out again.
 */
#include "kessra/layers/filter_layer.hpp"

#include <vector>

#include "kessra/layer_factory.hpp"
#include "kessra/util/device_math.hpp"
#include "kessra/util/math_functions.hpp"

namespace kessra {

template <typename Dtype>
void FilterLayer<Dtype>::LayerSetUp(const std::vector<Blob<Dtype>*>& bottom,
                                    const std::vector<Blob<Dtype>*>& top) {
  // Top t belongs to bottom t, and the selector, being last, has no top.
  CHECK_EQ(top.size(), bottom.size() - 1);
  selector_index_ = static_cast<int>(bottom.size()) - 1;
  initial_reshape_ = true;
}

template <typename Dtype>
void FilterLayer<Dtype>::Reshape(const std::vector<Blob<Dtype>*>& bottom,
                                 const std::vector<Blob<Dtype>*>& top) {
  const int selector_index = static_cast<int>(bottom.size()) - 1;
  // With these axes at 1 the selector holds exactly one value per item, so the loop over its first
  // axis reads it completely.
  for (int i = 1; i < bottom[selector_index]->num_axes(); ++i) {
    CHECK_EQ(bottom[selector_index]->shape(i), 1)
        << "Selector blob dimensions must be singletons (1), except the first";
  }
  for (int i = 0; i < selector_index; ++i) {
    CHECK_EQ(bottom[selector_index]->shape(0), bottom[i]->shape(0))
        << "Each bottom should have the same 0th dimension as the selector "
           "blob";
  }

  const int num = bottom[selector_index]->shape(0);
  selected_items_.clear();
  if (num > 0) {
    // The selection is made on the host in both modes. NaN compares unequal
    // to zero and so selects; +0 and -0 do not.
    const Dtype* selector = bottom[selector_index]->cpu_data();
    for (int n = 0; n < num; ++n) {
      // Items are visited in order, so the list is ascending and free of duplicates; the backward
      // pass and its shape check rely on that.
      if (selector[n] != Dtype(0)) selected_items_.push_back(n);
    }
  }

  int new_num = static_cast<int>(selected_items_.size());
  // The first reshape after set-up gives the tops the full batch, whatever the selector holds.
  // Later ones use the number selected, which may be 0.
  if (initial_reshape_) {
    new_num = bottom[0]->shape(0);
    initial_reshape_ = false;
  }
  for (int t = 0; t < static_cast<int>(top.size()); ++t) {
    std::vector<int> shape = bottom[t]->shape();
    shape[0] = new_num;
    top[t]->Reshape(shape);
  }
}

// The item copies move whole items with the copy routine, on either device,
// so the passes need no kernel of their own.
template <typename Dtype>
template <typename M>
void FilterLayer<Dtype>::ForwardOn(const std::vector<Blob<Dtype>*>& bottom,
                                   const std::vector<Blob<Dtype>*>& top) {
  const int num_selected = static_cast<int>(selected_items_.size());
  for (int t = 0; t < static_cast<int>(top.size()); ++t) {
    const int dim = bottom[t]->count(1);
    // Nothing selected, or items of no elements: no memory to touch.
    if (num_selected == 0 || dim == 0) continue;
    const Dtype* bottom_data = M::data(*bottom[t]);
    Dtype* top_data = M::mutable_data(*top[t]);
    for (int k = 0; k < num_selected; ++k) {
      // With items 1 and 3 selected, item 1 goes to row 0 of the top and item 3 to row 1.
      M::copy(dim, bottom_data + selected_items_[k] * dim, top_data + k * dim);
    }
  }
}

template <typename Dtype>
void FilterLayer<Dtype>::CheckBackwardShapes(
    const int t, const std::vector<Blob<Dtype>*>& bottom,
    const std::vector<Blob<Dtype>*>& top) const {
  const int num_selected = static_cast<int>(selected_items_.size());
  // The order of the tests matters: the axes are counted before shape(0) is read, and back() is
  // reached only for a list that is not empty. The list is ascending, so its last entry bounds the
  // others. The top may have more rows than were selected, as it does after the first reshape.
  const bool fits =
      top[t]->num_axes() > 0 && top[t]->shape(0) >= num_selected &&
      bottom[t]->num_axes() > 0 && top[t]->count(1) == bottom[t]->count(1) &&
      (num_selected == 0 || selected_items_.back() < bottom[t]->shape(0));
  if (!fits) {
    LOG(FATAL) << "Filter backward: top " << t << " of shape "
               << top[t]->shape_string() << " and bottom " << t << " of shape "
               << bottom[t]->shape_string() << " do not fit the "
               << num_selected
               << " items the last forward pass selected; run forward before "
                  "backward.";
  }
}

template <typename Dtype>
template <typename M>
void FilterLayer<Dtype>::BackwardOn(const std::vector<Blob<Dtype>*>& top,
                                    const std::vector<bool>& propagate_down,
                                    const std::vector<Blob<Dtype>*>& bottom) {
  if (propagate_down[bottom.size() - 1]) {
    LOG(FATAL) << this->type()
               << "Layer cannot backpropagate to filter index inputs";
  }
  const int num_selected = static_cast<int>(selected_items_.size());
  for (int i = 0; i < static_cast<int>(top.size()); ++i) {
    if (!propagate_down[i]) continue;
    CheckBackwardShapes(i, bottom, top);
    const int num = bottom[i]->shape(0);
    const int dim = bottom[i]->count(1);
    if (num == 0 || dim == 0) continue;
    // With nothing selected there is no gradient to read; the null pointer is not used, as j <
    // num_selected then fails for each item.
    const Dtype* top_diff = num_selected > 0 ? M::diff(*top[i]) : nullptr;
    Dtype* bottom_diff = M::mutable_diff(*bottom[i]);
    int j = 0;
    for (int n = 0; n < num; ++n) {
      // One cursor is enough because the list is ascending. With items 1 and 3 of 4 selected,
      // items 0 and 2 are zeroed, item 1 takes row 0 of the top's gradient and item 3 takes row 1.
      if (j < num_selected && n == selected_items_[j]) {
        M::copy(dim, top_diff + j * dim, bottom_diff + n * dim);
        ++j;
      } else {
        // An item left out had no effect on the top, so its gradient is zero; it must be written,
        // or old values would remain in the diff.
        M::set(dim, Dtype(0), bottom_diff + n * dim);
      }
    }
  }
}

KESSRA_DEFINE_DEVICE_PASSES(FilterLayer);

INSTANTIATE_CLASS(FilterLayer);
REGISTER_LAYER_CLASS(Filter);

}  // namespace kessra

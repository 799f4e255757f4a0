// How the classification layers read their label blobs.
#ifndef KESSRA_LAYERS_CLASS_LABEL_HPP_
#define KESSRA_LAYERS_CLASS_LABEL_HPP_

#include "kessra/util/check.hpp"
#include "kessra/util/param_range.hpp"

namespace kessra {

// A label is stored as a value of the element type and names the class of
// its value truncated toward zero (2.7 and -0.5 name classes 2 and 0). A
// value beyond the int range reads as INT_MAX or INT_MIN and a NaN as
// INT_MIN, labels of no class: converting them as they are would be
// undefined.
template <typename Dtype>
inline int ClassIndex(Dtype label_value) {
  return TruncatedInt(label_value);
}

// Stops unless `label` names one of `num_classes` classes. Layers that index
// a blob by the label call it for every label that is not ignored, so that a
// stray label cannot read or write another class's or another position's
// element.
inline void CheckClassLabel(const char* layer_type, int label,
                            int num_classes) {
  CHECK(label >= 0 && label < num_classes)
      << layer_type << " Layer got label " << label
      << ", outside the class range [0, " << num_classes << ").";
}

}  // namespace kessra

#endif  // KESSRA_LAYERS_CLASS_LABEL_HPP_

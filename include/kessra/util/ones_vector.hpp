// The vectors of ones that layers multiply with to sum rows or to broadcast a
// value along them.
#ifndef KESSRA_UTIL_ONES_VECTOR_HPP_
#define KESSRA_UTIL_ONES_VECTOR_HPP_

#include <vector>

#include "kessra/blob.hpp"

namespace kessra {

// Gives *ones the shape `shape`, every element 1. It fills only when the
// shape changes, so a layer calls it in every Reshape: the blob is the
// layer's own and no pass writes into it, so its values stay, and in GPU mode
// the device copy that the first pass uploads serves every later one. A blob
// handed to it holds nothing else.
template <typename Dtype>
void ReshapeOnes(Blob<Dtype>* ones, const std::vector<int>& shape);

}  // namespace kessra

#endif  // KESSRA_UTIL_ONES_VECTOR_HPP_

// The gradient of one pair of a contrastive loss, shared by the host pass and
// the kernel, so that both give a pair the same gradient.
#ifndef KESSRA_LAYERS_CONTRASTIVE_PAIR_HPP_
#define KESSRA_LAYERS_CONTRASTIVE_PAIR_HPP_

#include <math.h>

#include "kessra/util/device_alternate.hpp"

namespace kessra {

// Whether a pair's label marks it similar: its value truncated toward zero
// is not 0. Written on the magnitude, since the conversion of a value out of
// int's range (or NaN) is undefined; those count as similar, the int the
// host's conversion gave them.
template <typename Dtype>
__host__ __device__ inline bool IsSimilarPair(const Dtype label) {
  return !(fabs(label) < Dtype(1));
}

// The gradient of a pair's first member is *factor times the pair's
// difference a - b, with alpha the loss weight over the pairs' number (the
// second member takes -alpha); false where the pair has none, a dissimilar
// pair at or beyond the margin (or at a NaN distance).
template <typename Dtype>
__host__ __device__ inline bool PairGradientFactor(
    const bool similar, const bool legacy_version, const Dtype margin,
    const Dtype alpha, const Dtype sq_dist, Dtype* factor) {
  if (similar) {
    *factor = alpha;
    return true;
  }
  if (legacy_version) {
    *factor = -alpha;
    return margin - sq_dist > Dtype(0);
  }
  const Dtype dist = sqrt(sq_dist);
  const Dtype mdist = margin - dist;
  // The 1e-4 keeps a pair of identical members finite.
  *factor = -alpha * mdist / (dist + Dtype(1e-4));
  return mdist > Dtype(0);
}

}  // namespace kessra

#endif  // KESSRA_LAYERS_CONTRASTIVE_PAIR_HPP_

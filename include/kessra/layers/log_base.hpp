// The natural logarithm of the base setting that the exponential and the
// logarithm layers share.
#ifndef KESSRA_LAYERS_LOG_BASE_HPP_
#define KESSRA_LAYERS_LOG_BASE_HPP_

#include <cmath>

#include "kessra/util/check.hpp"

namespace kessra {

// ln(base), with -1 standing for e. A base that is not positive, or whose
// logarithm is not finite in Dtype, stops the set-up.
template <typename Dtype>
Dtype CheckedLogBase(const Dtype base) {
  using std::isinf;
  using std::isnan;
  if (base != Dtype(-1)) {
    CHECK_GT(base, 0) << "base must be strictly positive.";
  }
  const Dtype log_base =
      (base == Dtype(-1))
          ? Dtype(1)
          : static_cast<Dtype>(std::log(static_cast<double>(base)));
  CHECK(!isnan(log_base)) << "NaN result: log(base) = log(" << base
                          << ") = " << log_base;
  CHECK(!isinf(log_base)) << "Inf result: log(base) = log(" << base
                          << ") = " << log_base;
  return log_base;
}

}  // namespace kessra

#endif  // KESSRA_LAYERS_LOG_BASE_HPP_

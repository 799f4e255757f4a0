// The CBLAS library and the element-wise vector primitives beside it.
//
// The primitives are global templates for float and double. Each checks its
// count and its pointers, then makes one pass in index order, reading the
// inputs at index i only before writing y[i], so y may be one of the inputs.
#ifndef KESSRA_UTIL_MKL_ALTERNATE_HPP_
#define KESSRA_UTIL_MKL_ALTERNATE_HPP_

extern "C" {
#include <cblas.h>
}

#include <cmath>

#include "kessra/util/check.hpp"

template <typename Dtype>
void vAdd(const int n, const Dtype* a, const Dtype* b, Dtype* y) {
  CHECK_GT(n, 0);
  CHECK(a);
  CHECK(b);
  CHECK(y);
  for (int i = 0; i < n; ++i) y[i] = a[i] + b[i];
}

template <typename Dtype>
void vSub(const int n, const Dtype* a, const Dtype* b, Dtype* y) {
  CHECK_GT(n, 0);
  CHECK(a);
  CHECK(b);
  CHECK(y);
  for (int i = 0; i < n; ++i) y[i] = a[i] - b[i];
}

template <typename Dtype>
void vMul(const int n, const Dtype* a, const Dtype* b, Dtype* y) {
  CHECK_GT(n, 0);
  CHECK(a);
  CHECK(b);
  CHECK(y);
  for (int i = 0; i < n; ++i) y[i] = a[i] * b[i];
}

template <typename Dtype>
void vDiv(const int n, const Dtype* a, const Dtype* b, Dtype* y) {
  CHECK_GT(n, 0);
  CHECK(a);
  CHECK(b);
  CHECK(y);
  for (int i = 0; i < n; ++i) y[i] = a[i] / b[i];
}

// pow is evaluated in double precision for both element types; a float
// result is the double result rounded to float.
template <typename Dtype>
void vPowx(const int n, const Dtype* a, const Dtype b, Dtype* y) {
  CHECK_GT(n, 0);
  CHECK(a);
  CHECK(y);
  for (int i = 0; i < n; ++i) {
    y[i] = static_cast<Dtype>(
        std::pow(static_cast<double>(a[i]), static_cast<double>(b)));
  }
}

template <typename Dtype>
void vSqr(const int n, const Dtype* a, Dtype* y) {
  CHECK_GT(n, 0);
  CHECK(a);
  CHECK(y);
  for (int i = 0; i < n; ++i) y[i] = a[i] * a[i];
}

// exp is evaluated in double precision, as pow is.
template <typename Dtype>
void vExp(const int n, const Dtype* a, Dtype* y) {
  CHECK_GT(n, 0);
  CHECK(a);
  CHECK(y);
  for (int i = 0; i < n; ++i) {
    y[i] = static_cast<Dtype>(std::exp(static_cast<double>(a[i])));
  }
}

// The logarithm of the element type itself (logf for float).
template <typename Dtype>
void vLn(const int n, const Dtype* a, Dtype* y) {
  CHECK_GT(n, 0);
  CHECK(a);
  CHECK(y);
  for (int i = 0; i < n; ++i) y[i] = std::log(a[i]);
}

// Clears the sign bit, also of a NaN.
template <typename Dtype>
void vAbs(const int n, const Dtype* a, Dtype* y) {
  CHECK_GT(n, 0);
  CHECK(a);
  CHECK(y);
  for (int i = 0; i < n; ++i) y[i] = std::fabs(a[i]);
}

#endif  // KESSRA_UTIL_MKL_ALTERNATE_HPP_

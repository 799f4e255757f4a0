// The cost of one row of IOULoss and the gradient of its deltas, shared by
// the host pass and the kernel, so that both decode and compare the same
// boxes.
#ifndef KESSRA_LAYERS_IOU_LOSS_ROW_HPP_
#define KESSRA_LAYERS_IOU_LOSS_ROW_HPP_

#include <math.h>

#include "kessra/util/device_alternate.hpp"

namespace kessra {

// The means and deviations of the deltas dx, dy, dw and dh.
struct IOUNormalization {
  float mean[4];
  float std[4];
};

// Where the host pass and the kernel differ in arithmetic. The host pass
// takes the exponentials in double precision, and the smaller or larger of
// two values as std::min and std::max do: the first one when they do not
// compare.
template <typename Dtype>
struct IOUHostArithmetic {
  typedef double Exp;
  __host__ __device__ static Dtype Min(const Dtype a, const Dtype b) {
    return b < a ? b : a;
  }
  __host__ __device__ static Dtype Max(const Dtype a, const Dtype b) {
    return a < b ? b : a;
  }
};

// The kernel takes the exponentials in the element type, and the smaller or
// larger value as fmin and fmax do: the number when the other is NaN.
template <typename Dtype>
struct IOUDeviceArithmetic {
  typedef Dtype Exp;
  __host__ __device__ static Dtype Min(const Dtype a, const Dtype b) {
    return fmin(a, b);
  }
  __host__ __device__ static Dtype Max(const Dtype a, const Dtype b) {
    return fmax(a, b);
  }
};

// Row n's cost: 0 for a label of 0 or below; for a positive label l, whose
// deltas are pred's entries 4l .. 4l + 3 of the row, 1 when the decoded box
// misses the row's ground truth and else 1 - I / U, whose gradient then goes
// to the same four entries of diff. pd, rd and gd are the rows' widths of
// pred, the proposals (item, x1, y1, x2, y2) and the ground truth (label, x1,
// y1, x2, y2). The label has been checked against pd.
template <typename Arithmetic, typename Dtype>
__host__ __device__ inline Dtype IOURowLoss(const int n, const Dtype* pred,
                                            const Dtype* rois, const Dtype* gt,
                                            Dtype* diff, const int pd,
                                            const int rd, const int gd,
                                            const IOUNormalization& norm) {
  typedef typename Arithmetic::Exp Exp;
  const float* m = norm.mean;
  const float* s = norm.std;
  const int l = static_cast<int>(gt[n * gd]);
  if (l <= 0) return 0;
  const Dtype* t = pred + n * pd + 4 * l;
  const Dtype ux = t[0] * s[0] + m[0], uy = t[1] * s[1] + m[1];
  const Dtype uw = t[2] * s[2] + m[2], uh = t[3] * s[3] + m[3];
  const Dtype* r = rois + n * rd;
  const Dtype w = r[3] - r[1] + 1, h = r[4] - r[2] + 1;
  const Dtype cx = static_cast<Dtype>(r[1] + 0.5 * (w - 1));
  const Dtype cy = static_cast<Dtype>(r[2] + 0.5 * (h - 1));
  const Exp ew = exp(static_cast<Exp>(uw));
  const Exp eh = exp(static_cast<Exp>(uh));
  const Dtype pw = static_cast<Dtype>(w * ew),
              ph = static_cast<Dtype>(h * eh);
  const Dtype px1 = ux * w + cx - Dtype(0.5) * (pw - 1);
  const Dtype py1 = uy * h + cy - Dtype(0.5) * (ph - 1);
  const Dtype px2 = px1 + pw - 1, py2 = py1 + ph - 1;
  const Dtype* g = gt + n * gd;
  const Dtype gx1 = g[1], gy1 = g[2], gx2 = g[3], gy2 = g[4];
  const Dtype iw =
      Arithmetic::Min(gx2, px2) - Arithmetic::Max(gx1, px1) + 1;
  const Dtype ih =
      Arithmetic::Min(gy2, py2) - Arithmetic::Max(gy1, py1) + 1;
  if (iw <= 0 || ih <= 0) return 1;
  const Dtype I = iw * ih;
  const Dtype U = (gx2 - gx1 + 1) * (gy2 - gy1 + 1) + pw * ph - I;
  const Dtype ax = (px1 <= gx1 && px2 <= gx2) ? 1
                   : (px1 > gx1 && px2 > gx2) ? -1
                                              : 0;
  const Dtype ay = (py1 <= gy1 && py2 <= gy2) ? 1
                   : (py1 > gy1 && py2 > gy2) ? -1
                                              : 0;
  const Dtype bx = (px1 <= gx1 && px2 > gx2)   ? Dtype(0)
                   : (px1 > gx1 && px2 <= gx2) ? Dtype(1)
                                               : Dtype(0.5);
  const Dtype by = (py1 <= gy1 && py2 > gy2)   ? Dtype(0)
                   : (py1 > gy1 && py2 <= gy2) ? Dtype(1)
                                               : Dtype(0.5);
  const Dtype U2 = U * U;
  Dtype* d = diff + n * pd + 4 * l;
  d[0] = -(I + U) * ih * ax * w * s[0] / U2;
  d[1] = -(I + U) * iw * ay * h * s[1] / U2;
  const Dtype aw = -(ih * (I + U) * bx - ph * I) * w;
  const Dtype ah = -(iw * (I + U) * by - pw * I) * h;
  d[2] = static_cast<Dtype>(aw * ew / U2 * s[2]);
  d[3] = static_cast<Dtype>(ah * eh / U2 * s[3]);
  return 1 - I / U;
}

}  // namespace kessra

#endif  // KESSRA_LAYERS_IOU_LOSS_ROW_HPP_

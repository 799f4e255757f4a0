// LRN descriptors, the cross-channel normalization and the divisive
// normalization of the host build. A window of n starts (n - 1) / 2 before
// its centre and ends n / 2 after it; cells past the edges count as 0.
#include <algorithm>
#include <cmath>
#include <new>
#include <vector>

#include "kessra_cudnn/cudnn.hpp"
#include "tensor.hpp"

namespace kessra_cudnn {
namespace {

// Computes two normalizations and their gradients on the CPU, and manages the descriptor that
// configures them. Both scale x by (k + scale * sum of squares in a window)^-beta; the
// cross-channel form slides the window over channels, the divisive form over the height and width
// of one plane. A public call checks operands, then mode and pointers, then memory, and only then
// casts to float or double and runs a template. The backward templates rebuild the denominators
// from x, so no state passes from a forward call to a backward one. The divisive pair keeps its
// intermediate values in buffers the caller supplies.
struct Settings {
  int before, after;  // the window's reach on either side of its centre
  // Held in double for either element type; the templates divide alpha in double and round the
  // quotient to T once.
  double alpha, beta, k;
};

// An odd window is symmetric and an even one leans forward: n = 5 gives 2 and 2, n = 4 gives 1
// before and 2 after. The values are signed so that a centre minus its reach can fall below 0
// before it is clamped.
Settings SettingsOf(const LRNDescriptor& desc) {
  const int n = static_cast<int>(desc.n);
  return Settings{(n - 1) / 2, n / 2, desc.alpha, desc.beta, desc.k};
}

// Works on one (n, h, w) column at a time and sums each window afresh. With channels 1, 2, 3, n =
// 3, alpha = 3, beta = 1 and k = 1, scale is 1, the window sums are 5, 14 and 13, the denominators
// 6, 15 and 14, and the values 1/6, 2/15 and 3/14.
template <typename T>
void CrossForward(const LRNDescriptor& desc, T alpha,
                  const TensorDescriptor& xd, const T* x, T beta,
                  const TensorDescriptor& yd, T* y) {
  const Settings s = SettingsOf(desc);
  const int channels = xd.dims[1];
  // The divisor is the full window size, even at the first and last channels where part of the
  // window is cut off.
  const T scale = static_cast<T>(s.alpha / desc.n);
  // The column is read whole before any of it is written, so x may be y.
  std::vector<T> column(channels);
  for (int n = 0; n < xd.dims[0]; ++n)
    for (int h = 0; h < xd.dims[2]; ++h)
      for (int w = 0; w < xd.dims[3]; ++w) {
        for (int c = 0; c < channels; ++c) {
          column[c] = x[host::Offset(xd, n, c, h, w)];
        }
        for (int c = 0; c < channels; ++c) {
          T sum = 0;
          // The clamps keep the reads inside the column; a window wider than the tensor simply
          // takes in all channels.
          for (int j = std::max(c - s.before, 0);
               j <= std::min(c + s.after, channels - 1); ++j) {
            sum += column[j] * column[j];
          }
          const T denominator = static_cast<T>(s.k) + scale * sum;
          host::Blend(
              alpha, column[c] * std::pow(denominator, static_cast<T>(-s.beta)),
              beta, &y[host::Offset(yd, n, c, h, w)]);
        }
      }
}

// Applies the chain rule to y = x * d^-beta. An input acts on its own output directly, and through
// d on the output of each window that holds it. With the channels 1, 2, 3 and settings n = 3,
// alpha = 3, beta = 1, k = 1, and dy all 1, the ratios are 1/36, 2/225 and 3/196; the middle
// channel gets 1/15 - 2 * 1 * 1 * 2 * 0.05197, about -0.141.
template <typename T>
void CrossBackward(const LRNDescriptor& desc, T alpha,
                   const TensorDescriptor& dyd, const T* dy,
                   const TensorDescriptor& xd, const T* x, T beta,
                   const TensorDescriptor& dxd, T* dx) {
  const Settings s = SettingsOf(desc);
  const int channels = xd.dims[1];
  const T scale = static_cast<T>(s.alpha / desc.n);
  const T power = static_cast<T>(-s.beta);
  // Per column: the denominators, dy * y / denominator, and the inputs and
  // output gradients, all read before the column's dx is written.
  std::vector<T> denominator(channels), ratio(channels), xs(channels),
      dys(channels);
  for (int n = 0; n < xd.dims[0]; ++n)
    for (int h = 0; h < xd.dims[2]; ++h)
      for (int w = 0; w < xd.dims[3]; ++w) {
        for (int c = 0; c < channels; ++c) {
          xs[c] = x[host::Offset(xd, n, c, h, w)];
          dys[c] = dy[host::Offset(dyd, n, c, h, w)];
        }
        // This pass must finish for the whole column before the next one starts, because channel c
        // then reads ratios of channels after it.
        for (int c = 0; c < channels; ++c) {
          T sum = 0;
          for (int j = std::max(c - s.before, 0);
               j <= std::min(c + s.after, channels - 1); ++j) {
            sum += xs[j] * xs[j];
          }
          denominator[c] = static_cast<T>(s.k) + scale * sum;
          // The extra division lowers the exponent from -beta to -beta - 1, which is what
          // differentiating d^-beta leaves.
          ratio[c] =
              dys[c] * xs[c] * std::pow(denominator[c], power) / denominator[c];
        }
        for (int c = 0; c < channels; ++c) {
          // c lies in the windows centred from c - after to c + before.
          T sum = 0;
          // The reach is swapped against the forward window, which matters for even n. With n = 4,
          // channel 5 lies in the windows centred on 3 to 6: centre 3 covers 2 to 5 and centre 6
          // covers 5 to 8.
          for (int j = std::max(c - s.after, 0);
               j <= std::min(c + s.before, channels - 1); ++j) {
            sum += ratio[j];
          }
          // The first term is the direct path. The second takes its factor 2 * xs[c] from the
          // derivative of the square, and scale and beta from the denominator and the power.
          const T value = dys[c] * std::pow(denominator[c], power) -
                          2 * scale * static_cast<T>(s.beta) * xs[c] * sum;
          host::Blend(alpha, value, beta, &dx[host::Offset(dxd, n, c, h, w)]);
        }
      }
}

// Writes every denominator k + alpha / n^2 * (window sum of x^2) of the
// planes into d, laid out as x.
template <typename T>
void PlaneDenominators(const Settings& s, unsigned n_window,
                       const TensorDescriptor& xd, const T* x, T* d) {
  // Squaring in double keeps the product from wrapping, as an unsigned one could.
  const T scale = static_cast<T>(s.alpha / (double(n_window) * n_window));
  const int height = xd.dims[2], width = xd.dims[3];
  for (int n = 0; n < xd.dims[0]; ++n)
    for (int c = 0; c < xd.dims[1]; ++c)
      for (int h = 0; h < height; ++h)
        for (int w = 0; w < width; ++w) {
          T sum = 0;
          // Both axes are clamped, but scale still divides by the whole square. On a plane of ones
          // with n = 3, alpha = 9 and k = 1, scale is 1: a corner sums 4 cells and gets 5, an
          // inner cell sums 9 and gets 10.
          for (int i = std::max(h - s.before, 0);
               i <= std::min(h + s.after, height - 1); ++i)
            for (int j = std::max(w - s.before, 0);
                 j <= std::min(w + s.after, width - 1); ++j) {
              const T v = x[host::Offset(xd, n, c, i, j)];
              sum += v * v;
            }
          // Indexing d with xd means the buffer needs the same span as x, gaps between strides
          // included. It must not overlap x, since later windows still read cells near this one.
          d[host::Offset(xd, n, c, h, w)] = static_cast<T>(s.k) + scale * sum;
        }
}

// All denominators are in temp before the first y is written, and the second pass reads x at its
// own cell alone, so y may be x if both have the same layout.
template <typename T>
void DivisiveForward(const LRNDescriptor& desc, T alpha,
                     const TensorDescriptor& xd, const T* x, T* temp, T beta,
                     const TensorDescriptor& yd, T* y) {
  const Settings s = SettingsOf(desc);
  PlaneDenominators(s, desc.n, xd, x, temp);
  for (int n = 0; n < xd.dims[0]; ++n)
    for (int c = 0; c < xd.dims[1]; ++c)
      for (int h = 0; h < xd.dims[2]; ++h)
        for (int w = 0; w < xd.dims[3]; ++w) {
          // One offset serves x and temp, which share a layout; y has strides of its own and needs
          // a second one.
          const long at = host::Offset(xd, n, c, h, w);
          host::Blend(alpha,
                      x[at] * std::pow(temp[at], static_cast<T>(-s.beta)), beta,
                      &y[host::Offset(yd, n, c, h, w)]);
        }
}

// Runs three full passes: denominators into temp, per-window factors into temp2, then the gather
// into dx. dy has no descriptor of its own and is indexed as x is. temp and temp2 must be separate
// buffers, as the last pass reads both.
template <typename T>
void DivisiveBackward(const LRNDescriptor& desc, T alpha,
                      const TensorDescriptor& xd, const T* x, const T* dy,
                      T* temp, T* temp2, T beta, const TensorDescriptor& dxd,
                      T* dx) {
  const Settings s = SettingsOf(desc);
  const T power = static_cast<T>(-s.beta);
  const T scale = static_cast<T>(s.alpha / (double(desc.n) * desc.n));
  const int height = xd.dims[2], width = xd.dims[3];
  PlaneDenominators(s, desc.n, xd, x, temp);
  // temp2: dy * x * denominator^(-beta - 1), which every window that holds
  // an element passes back to it.
  for (int n = 0; n < xd.dims[0]; ++n)
    for (int c = 0; c < xd.dims[1]; ++c)
      for (int h = 0; h < height; ++h)
        for (int w = 0; w < width; ++w) {
          const long at = host::Offset(xd, n, c, h, w);
          temp2[at] = dy[at] * x[at] * std::pow(temp[at], power) / temp[at];
        }
  // A separate pass, because a cell needs temp2 from rows and columns that come after it.
  for (int n = 0; n < xd.dims[0]; ++n)
    for (int c = 0; c < xd.dims[1]; ++c)
      for (int h = 0; h < height; ++h)
        for (int w = 0; w < width; ++w) {
          T sum = 0;
          // Here too before and after trade places, now on both axes, to visit the centres whose
          // windows hold this cell. Centres outside the plane have no output, so clamping loses
          // nothing.
          for (int i = std::max(h - s.after, 0);
               i <= std::min(h + s.before, height - 1); ++i)
            for (int j = std::max(w - s.after, 0);
                 j <= std::min(w + s.before, width - 1); ++j) {
              sum += temp2[host::Offset(xd, n, c, i, j)];
            }
          const long at = host::Offset(xd, n, c, h, w);
          const T value = dy[at] * std::pow(temp[at], power) -
                          2 * scale * static_cast<T>(s.beta) * x[at] * sum;
          host::Blend(alpha, value, beta, &dx[host::Offset(dxd, n, c, h, w)]);
        }
}

}  // namespace

cudnnStatus_t cudnnCreateLRNDescriptor(cudnnLRNDescriptor_t* desc) {
  if (desc == nullptr) return CUDNN_STATUS_BAD_PARAM;
  // The normalizations test the descriptor for null but not whether the setter has run; without it
  // they use the values a new LRNDescriptor starts with.
  LRNDescriptor* created = new (std::nothrow) LRNDescriptor();
  if (created == nullptr) return CUDNN_STATUS_ALLOC_FAILED;
  *desc = created;
  return CUDNN_STATUS_SUCCESS;
}

cudnnStatus_t cudnnSetLRNDescriptor(cudnnLRNDescriptor_t desc, unsigned lrn_n,
                                    double lrn_alpha, double lrn_beta,
                                    double lrn_k) {
  // Written so that a NaN fails every test.
  if (desc == nullptr || lrn_n < kLRNMinN || lrn_n > kLRNMaxN ||
      !(lrn_k >= kLRNMinK) || !(lrn_beta >= kLRNMinBeta) ||
      !std::isfinite(lrn_alpha) || !std::isfinite(lrn_beta) ||
      !std::isfinite(lrn_k)) {
    return CUDNN_STATUS_BAD_PARAM;
  }
  // All values are stored together, after the last test. alpha has no lower bound beyond being
  // finite, so 0 passes, and then each denominator is just k.
  desc->n = lrn_n;
  desc->alpha = lrn_alpha;
  desc->beta = lrn_beta;
  desc->k = lrn_k;
  return CUDNN_STATUS_SUCCESS;
}

cudnnStatus_t cudnnDestroyLRNDescriptor(cudnnLRNDescriptor_t desc) {
  delete desc;
  return CUDNN_STATUS_SUCCESS;
}

cudnnStatus_t cudnnLRNCrossChannelForward(
    cudnnHandle_t handle, cudnnLRNDescriptor_t norm_desc,
    cudnnLRNMode_t lrn_mode, const void* alpha,
    const cudnnTensorDescriptor_t x_desc, const void* x, const void* beta,
    const cudnnTensorDescriptor_t y_desc, void* y) {
  // This goes first because the later steps read through the handle and both descriptors.
  const cudnnStatus_t status = host::CheckOperands(handle, {x_desc, y_desc});
  if (status != CUDNN_STATUS_SUCCESS) return status;
  if (norm_desc == nullptr || lrn_mode != CUDNN_LRN_CROSS_CHANNEL_DIM1 ||
      alpha == nullptr || beta == nullptr || x == nullptr || y == nullptr) {
    return CUDNN_STATUS_BAD_PARAM;
  }
  // alpha and beta are dereferenced on the host below, and this call refuses them if they lie in
  // device memory. It also wants the handle's device to be current and both tensors' full spans
  // reachable from it.
  const cudnnStatus_t memory =
      host::CheckMemory(handle, alpha, beta, {{x_desc, x}, {y_desc, y}});
  if (memory != CUDNN_STATUS_SUCCESS) return memory;
  // The type of x decides how alpha and beta are read as well, so the caller's scalars must have
  // the tensors' element type.
  if (x_desc->data_type == CUDNN_DATA_FLOAT) {
    CrossForward(*norm_desc, *static_cast<const float*>(alpha), *x_desc,
                 static_cast<const float*>(x), *static_cast<const float*>(beta),
                 *y_desc, static_cast<float*>(y));
  } else {
    CrossForward(*norm_desc, *static_cast<const double*>(alpha), *x_desc,
                 static_cast<const double*>(x),
                 *static_cast<const double*>(beta), *y_desc,
                 static_cast<double*>(y));
  }
  return CUDNN_STATUS_SUCCESS;
}

cudnnStatus_t cudnnLRNCrossChannelBackward(
    cudnnHandle_t handle, cudnnLRNDescriptor_t norm_desc,
    cudnnLRNMode_t lrn_mode, const void* alpha,
    const cudnnTensorDescriptor_t y_desc, const void* y,
    const cudnnTensorDescriptor_t dy_desc, const void* dy,
    const cudnnTensorDescriptor_t x_desc, const void* x, const void* beta,
    const cudnnTensorDescriptor_t dx_desc, void* dx) {
  const cudnnStatus_t status =
      host::CheckOperands(handle, {y_desc, dy_desc, x_desc, dx_desc});
  if (status != CUDNN_STATUS_SUCCESS) return status;
  // y must be given and pass the checks, yet it is not handed to CrossBackward, which works from x
  // and dy.
  if (norm_desc == nullptr || lrn_mode != CUDNN_LRN_CROSS_CHANNEL_DIM1 ||
      alpha == nullptr || beta == nullptr || y == nullptr || dy == nullptr ||
      x == nullptr || dx == nullptr) {
    return CUDNN_STATUS_BAD_PARAM;
  }
  const cudnnStatus_t memory = host::CheckMemory(
      handle, alpha, beta,
      {{y_desc, y}, {dy_desc, dy}, {x_desc, x}, {dx_desc, dx}});
  if (memory != CUDNN_STATUS_SUCCESS) return memory;
  if (x_desc->data_type == CUDNN_DATA_FLOAT) {
    CrossBackward(
        *norm_desc, *static_cast<const float*>(alpha), *dy_desc,
        static_cast<const float*>(dy), *x_desc, static_cast<const float*>(x),
        *static_cast<const float*>(beta), *dx_desc, static_cast<float*>(dx));
  } else {
    CrossBackward(
        *norm_desc, *static_cast<const double*>(alpha), *dy_desc,
        static_cast<const double*>(dy), *x_desc, static_cast<const double*>(x),
        *static_cast<const double*>(beta), *dx_desc, static_cast<double*>(dx));
  }
  return CUDNN_STATUS_SUCCESS;
}

cudnnStatus_t cudnnDivisiveNormalizationForward(
    cudnnHandle_t handle, cudnnLRNDescriptor_t norm_desc,
    cudnnDivNormMode_t mode, const void* alpha,
    const cudnnTensorDescriptor_t x_desc, const void* x, const void* means,
    void* temp, void* temp2, const void* beta,
    const cudnnTensorDescriptor_t y_desc, void* y) {
  const cudnnStatus_t status = host::CheckOperands(handle, {x_desc, y_desc});
  if (status != CUDNN_STATUS_SUCCESS) return status;
  // temp2 is required although the forward computation writes temp alone.
  if (norm_desc == nullptr || mode != CUDNN_DIVNORM_PRECOMPUTED_MEANS ||
      alpha == nullptr || beta == nullptr || x == nullptr || temp == nullptr ||
      temp2 == nullptr || y == nullptr) {
    return CUDNN_STATUS_BAD_PARAM;
  }
  // Subtracting means is not implemented, so a non-null pointer is turned away rather than
  // ignored.
  if (means != nullptr) return CUDNN_STATUS_NOT_SUPPORTED;
  // Both work buffers are measured with x_desc, the layout they are indexed by.
  const cudnnStatus_t memory = host::CheckMemory(
      handle, alpha, beta,
      {{x_desc, x}, {x_desc, temp}, {x_desc, temp2}, {y_desc, y}});
  if (memory != CUDNN_STATUS_SUCCESS) return memory;
  if (x_desc->data_type == CUDNN_DATA_FLOAT) {
    DivisiveForward(*norm_desc, *static_cast<const float*>(alpha), *x_desc,
                    static_cast<const float*>(x), static_cast<float*>(temp),
                    *static_cast<const float*>(beta), *y_desc,
                    static_cast<float*>(y));
  } else {
    DivisiveForward(*norm_desc, *static_cast<const double*>(alpha), *x_desc,
                    static_cast<const double*>(x), static_cast<double*>(temp),
                    *static_cast<const double*>(beta), *y_desc,
                    static_cast<double*>(y));
  }
  return CUDNN_STATUS_SUCCESS;
}

cudnnStatus_t cudnnDivisiveNormalizationBackward(
    cudnnHandle_t handle, cudnnLRNDescriptor_t norm_desc,
    cudnnDivNormMode_t mode, const void* alpha,
    const cudnnTensorDescriptor_t x_desc, const void* x, const void* means,
    const void* dy, void* temp, void* temp2, const void* beta,
    const cudnnTensorDescriptor_t dx_d_means_desc, void* dx, void* d_means) {
  const cudnnStatus_t status =
      host::CheckOperands(handle, {x_desc, dx_d_means_desc});
  if (status != CUDNN_STATUS_SUCCESS) return status;
  if (norm_desc == nullptr || mode != CUDNN_DIVNORM_PRECOMPUTED_MEANS ||
      alpha == nullptr || beta == nullptr || x == nullptr || dy == nullptr ||
      temp == nullptr || temp2 == nullptr || dx == nullptr) {
    return CUDNN_STATUS_BAD_PARAM;
  }
  // No gradient for the means is computed, so a place to put one is refused along with the means
  // themselves.
  if (means != nullptr || d_means != nullptr) {
    return CUDNN_STATUS_NOT_SUPPORTED;
  }
  // dy is measured with x_desc too; only dx goes by dx_d_means_desc.
  const cudnnStatus_t memory = host::CheckMemory(handle, alpha, beta,
                                                 {{x_desc, x},
                                                  {x_desc, dy},
                                                  {x_desc, temp},
                                                  {x_desc, temp2},
                                                  {dx_d_means_desc, dx}});
  if (memory != CUDNN_STATUS_SUCCESS) return memory;
  if (x_desc->data_type == CUDNN_DATA_FLOAT) {
    DivisiveBackward(*norm_desc, *static_cast<const float*>(alpha), *x_desc,
                     static_cast<const float*>(x),
                     static_cast<const float*>(dy), static_cast<float*>(temp),
                     static_cast<float*>(temp2),
                     *static_cast<const float*>(beta), *dx_d_means_desc,
                     static_cast<float*>(dx));
  } else {
    DivisiveBackward(*norm_desc, *static_cast<const double*>(alpha), *x_desc,
                     static_cast<const double*>(x),
                     static_cast<const double*>(dy), static_cast<double*>(temp),
                     static_cast<double*>(temp2),
                     *static_cast<const double*>(beta), *dx_d_means_desc,
                     static_cast<double*>(dx));
  }
  return CUDNN_STATUS_SUCCESS;
}

}  // namespace kessra_cudnn

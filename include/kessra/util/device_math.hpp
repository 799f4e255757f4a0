// The math toolkit seen through one device. A pass that is a sequence of
// math-library calls is written once, as a template over a face:
//
//   template <typename Dtype>
//   template <typename M>
//   void MyLayer<Dtype>::ForwardOn(const std::vector<Blob<Dtype>*>& bottom,
//                                  const std::vector<Blob<Dtype>*>& top) {
//     M::axpy(count, alpha, M::data(*bottom[0]), M::mutable_data(*top[0]));
//   }
//
// and Forward_cpu calls ForwardOn<CpuMath>, Forward_gpu ForwardOn<GpuMath>.
// CpuMath works on host arrays and the blobs' cpu heads, GpuMath on device
// arrays and the blobs' gpu heads, so a body never mixes the two. Reductions
// return their result on the host on both faces. Which form a pass takes,
// how a body picks a step that differs by device, and how to find a
// routine's users through the faces: see the head of kessra/layer.hpp.
#ifndef KESSRA_UTIL_DEVICE_MATH_HPP_
#define KESSRA_UTIL_DEVICE_MATH_HPP_

#include <utility>

#include "kessra/blob.hpp"
#include "kessra/syncedmem.hpp"
#include "kessra/util/math_functions.hpp"

namespace kessra {

struct CpuMath {
  static constexpr bool kGpu = false;

  template <typename Dtype>
  static const Dtype* data(const Blob<Dtype>& blob) {
    return blob.cpu_data();
  }
  template <typename Dtype>
  static const Dtype* diff(const Blob<Dtype>& blob) {
    return blob.cpu_diff();
  }
  template <typename Dtype>
  static Dtype* mutable_data(Blob<Dtype>& blob) {
    return blob.mutable_cpu_data();
  }
  template <typename Dtype>
  static Dtype* mutable_diff(Blob<Dtype>& blob) {
    return blob.mutable_cpu_diff();
  }
  static const void* data(SyncedMemory& memory) { return memory.cpu_data(); }
  static void* mutable_data(SyncedMemory& memory) {
    return memory.mutable_cpu_data();
  }

  template <typename Dtype>
  static void gemm(const CBLAS_TRANSPOSE trans_a, const CBLAS_TRANSPOSE trans_b,
                   const int m, const int n, const int k, const Dtype alpha,
                   const Dtype* a, const Dtype* b, const Dtype beta, Dtype* c) {
    kessra_cpu_gemm<Dtype>(trans_a, trans_b, m, n, k, alpha, a, b, beta, c);
  }
  template <typename Dtype>
  static void gemv(const CBLAS_TRANSPOSE trans_a, const int m, const int n,
                   const Dtype alpha, const Dtype* a, const Dtype* x,
                   const Dtype beta, Dtype* y) {
    kessra_cpu_gemv<Dtype>(trans_a, m, n, alpha, a, x, beta, y);
  }
  template <typename Dtype>
  static void axpy(const int n, const Dtype alpha, const Dtype* x, Dtype* y) {
    kessra_axpy<Dtype>(n, alpha, x, y);
  }
  template <typename Dtype>
  static void axpby(const int n, const Dtype alpha, const Dtype* x,
                    const Dtype beta, Dtype* y) {
    kessra_cpu_axpby<Dtype>(n, alpha, x, beta, y);
  }
  template <typename Dtype>
  static void copy(const int n, const Dtype* x, Dtype* y) {
    kessra_copy<Dtype>(n, x, y);
  }
  template <typename Dtype>
  static void set(const int n, const Dtype alpha, Dtype* y) {
    kessra_set<Dtype>(n, alpha, y);
  }
  template <typename Dtype>
  static void add_scalar(const int n, const Dtype alpha, Dtype* x) {
    kessra_add_scalar<Dtype>(n, alpha, x);
  }
  template <typename Dtype>
  static void scal(const int n, const Dtype alpha, Dtype* x) {
    kessra_scal<Dtype>(n, alpha, x);
  }
  template <typename Dtype>
  static void scale(const int n, const Dtype alpha, const Dtype* x, Dtype* y) {
    kessra_cpu_scale<Dtype>(n, alpha, x, y);
  }
  template <typename Dtype>
  static void add(const int n, const Dtype* a, const Dtype* b, Dtype* y) {
    kessra_add<Dtype>(n, a, b, y);
  }
  template <typename Dtype>
  static void sub(const int n, const Dtype* a, const Dtype* b, Dtype* y) {
    kessra_sub<Dtype>(n, a, b, y);
  }
  template <typename Dtype>
  static void mul(const int n, const Dtype* a, const Dtype* b, Dtype* y) {
    kessra_mul<Dtype>(n, a, b, y);
  }
  template <typename Dtype>
  static void div(const int n, const Dtype* a, const Dtype* b, Dtype* y) {
    kessra_div<Dtype>(n, a, b, y);
  }
  template <typename Dtype>
  static void abs(const int n, const Dtype* a, Dtype* y) {
    kessra_abs<Dtype>(n, a, y);
  }
  template <typename Dtype>
  static void exp(const int n, const Dtype* a, Dtype* y) {
    kessra_exp<Dtype>(n, a, y);
  }
  template <typename Dtype>
  static void log(const int n, const Dtype* a, Dtype* y) {
    kessra_log<Dtype>(n, a, y);
  }
  template <typename Dtype>
  static void powx(const int n, const Dtype* a, const Dtype b, Dtype* y) {
    kessra_powx<Dtype>(n, a, b, y);
  }
  template <typename Dtype>
  static void sign(const int n, const Dtype* x, Dtype* y) {
    kessra_cpu_sign<Dtype>(n, x, y);
  }
  template <typename Dtype>
  static Dtype dot(const int n, const Dtype* x, const Dtype* y) {
    return kessra_cpu_dot<Dtype>(n, x, y);
  }
  template <typename Dtype>
  static Dtype asum(const int n, const Dtype* x) {
    return kessra_cpu_asum<Dtype>(n, x);
  }
  template <typename Dtype>
  static void rng_uniform(const int n, const Dtype a, const Dtype b, Dtype* r) {
    kessra_rng_uniform<Dtype>(n, a, b, r);
  }
  template <typename Dtype>
  static void rng_gaussian(const int n, const Dtype mu, const Dtype sigma,
                           Dtype* r) {
    kessra_rng_gaussian<Dtype>(n, mu, sigma, r);
  }
};

struct GpuMath {
  static constexpr bool kGpu = true;

  template <typename Dtype>
  static const Dtype* data(const Blob<Dtype>& blob) {
    return blob.gpu_data();
  }
  template <typename Dtype>
  static const Dtype* diff(const Blob<Dtype>& blob) {
    return blob.gpu_diff();
  }
  template <typename Dtype>
  static Dtype* mutable_data(Blob<Dtype>& blob) {
    return blob.mutable_gpu_data();
  }
  template <typename Dtype>
  static Dtype* mutable_diff(Blob<Dtype>& blob) {
    return blob.mutable_gpu_diff();
  }
  static const void* data(SyncedMemory& memory) { return memory.gpu_data(); }
  static void* mutable_data(SyncedMemory& memory) {
    return memory.mutable_gpu_data();
  }

  template <typename Dtype>
  static void gemm(const CBLAS_TRANSPOSE trans_a, const CBLAS_TRANSPOSE trans_b,
                   const int m, const int n, const int k, const Dtype alpha,
                   const Dtype* a, const Dtype* b, const Dtype beta, Dtype* c) {
    kessra_gpu_gemm<Dtype>(trans_a, trans_b, m, n, k, alpha, a, b, beta, c);
  }
  template <typename Dtype>
  static void gemv(const CBLAS_TRANSPOSE trans_a, const int m, const int n,
                   const Dtype alpha, const Dtype* a, const Dtype* x,
                   const Dtype beta, Dtype* y) {
    kessra_gpu_gemv<Dtype>(trans_a, m, n, alpha, a, x, beta, y);
  }
  template <typename Dtype>
  static void axpy(const int n, const Dtype alpha, const Dtype* x, Dtype* y) {
    kessra_gpu_axpy<Dtype>(n, alpha, x, y);
  }
  template <typename Dtype>
  static void axpby(const int n, const Dtype alpha, const Dtype* x,
                    const Dtype beta, Dtype* y) {
    kessra_gpu_axpby<Dtype>(n, alpha, x, beta, y);
  }
  template <typename Dtype>
  static void copy(const int n, const Dtype* x, Dtype* y) {
    kessra_copy<Dtype>(n, x, y);
  }
  template <typename Dtype>
  static void set(const int n, const Dtype alpha, Dtype* y) {
    kessra_gpu_set<Dtype>(n, alpha, y);
  }
  template <typename Dtype>
  static void add_scalar(const int n, const Dtype alpha, Dtype* x) {
    kessra_gpu_add_scalar<Dtype>(n, alpha, x);
  }
  template <typename Dtype>
  static void scal(const int n, const Dtype alpha, Dtype* x) {
    kessra_gpu_scal<Dtype>(n, alpha, x);
  }
  template <typename Dtype>
  static void scale(const int n, const Dtype alpha, const Dtype* x, Dtype* y) {
    kessra_gpu_scale<Dtype>(n, alpha, x, y);
  }
  template <typename Dtype>
  static void add(const int n, const Dtype* a, const Dtype* b, Dtype* y) {
    kessra_gpu_add<Dtype>(n, a, b, y);
  }
  template <typename Dtype>
  static void sub(const int n, const Dtype* a, const Dtype* b, Dtype* y) {
    kessra_gpu_sub<Dtype>(n, a, b, y);
  }
  template <typename Dtype>
  static void mul(const int n, const Dtype* a, const Dtype* b, Dtype* y) {
    kessra_gpu_mul<Dtype>(n, a, b, y);
  }
  template <typename Dtype>
  static void div(const int n, const Dtype* a, const Dtype* b, Dtype* y) {
    kessra_gpu_div<Dtype>(n, a, b, y);
  }
  template <typename Dtype>
  static void abs(const int n, const Dtype* a, Dtype* y) {
    kessra_gpu_abs<Dtype>(n, a, y);
  }
  template <typename Dtype>
  static void exp(const int n, const Dtype* a, Dtype* y) {
    kessra_gpu_exp<Dtype>(n, a, y);
  }
  template <typename Dtype>
  static void log(const int n, const Dtype* a, Dtype* y) {
    kessra_gpu_log<Dtype>(n, a, y);
  }
  template <typename Dtype>
  static void powx(const int n, const Dtype* a, const Dtype b, Dtype* y) {
    kessra_gpu_powx<Dtype>(n, a, b, y);
  }
  template <typename Dtype>
  static void sign(const int n, const Dtype* x, Dtype* y) {
    kessra_gpu_sign<Dtype>(n, x, y);
  }
  template <typename Dtype>
  static Dtype dot(const int n, const Dtype* x, const Dtype* y) {
    Dtype out;
    kessra_gpu_dot<Dtype>(n, x, y, &out);
    return out;
  }
  template <typename Dtype>
  static Dtype asum(const int n, const Dtype* x) {
    Dtype out;
    kessra_gpu_asum<Dtype>(n, x, &out);
    return out;
  }
  template <typename Dtype>
  static void rng_uniform(const int n, const Dtype a, const Dtype b, Dtype* r) {
    kessra_gpu_rng_uniform<Dtype>(n, a, b, r);
  }
  template <typename Dtype>
  static void rng_gaussian(const int n, const Dtype mu, const Dtype sigma,
                           Dtype* r) {
    kessra_gpu_rng_gaussian<Dtype>(n, mu, sigma, r);
  }
};

// The run-time choice of a face by the calling thread's mode: body(CpuMath())
// in CPU mode, body(GpuMath()) in GPU mode, for code that works wherever the
// mode puts the work (the solvers, the net, the layers' dispatch, the
// gateway):
//
//   OnModeMath([&](auto math) {
//     using M = decltype(math);
//     M::scal(count, alpha, M::mutable_diff(*blob));
//   });
//
// Any other mode runs other_mode(mode), which stops with the caller's own
// message; without it the stop is "Unknown kessra mode: " and the mode's
// number. The body is inlined at the call: the dispatch costs one test of
// the mode, with nothing allocated.
template <typename Body, typename OtherMode>
void OnModeMath(Body&& body, OtherMode&& other_mode) {
  const Kessra::Brew mode = Kessra::mode();
  switch (mode) {
    case Kessra::CPU: body(CpuMath()); return;
    case Kessra::GPU: body(GpuMath()); return;
  }
  other_mode(mode);
}

template <typename Body>
void OnModeMath(Body&& body) {
  OnModeMath(std::forward<Body>(body), [](Kessra::Brew mode) {
    LOG(FATAL) << "Unknown kessra mode: " << mode;
  });
}

// The stop of the layers' passes and of Blob::CopyFrom in a mode other than
// CPU and GPU, for OnModeMath's second argument.
inline void StopAtUnknownMode(Kessra::Brew /*mode*/) {
  LOG(FATAL) << "Unknown kessra mode.";
}

}  // namespace kessra

#endif  // KESSRA_UTIL_DEVICE_MATH_HPP_

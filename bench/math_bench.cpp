// kessra_cpu_gemm beside the CBLAS call it wraps, at shapes of convolution
// and inner-product layers: the wrapper should add nothing measurable.
#include <benchmark/benchmark.h>

extern "C" {
#include <cblas.h>
}

#include <vector>

#include "kessra/util/math_functions.hpp"

namespace {

// (M, N, K): a convolution as im2col and GEMM (output channels, output
// pixels, kernel volume), and inner products (outputs, batch, inputs).
void NetworkShapes(benchmark::internal::Benchmark* b) {
  b->Args({96, 3025, 363});   // 11x11x3 kernels over a 55x55 output
  b->Args({256, 729, 2400});  // 5x5x96 kernels over a 27x27 output
  b->Args({384, 169, 2304});  // 3x3x256 kernels over a 13x13 output
  b->Args({64, 1024, 576});   // 3x3x64 kernels over a 32x32 output
  b->Args({1000, 64, 4096});  // a classifier over a batch of 64
  b->Args({128, 128, 128});
}

struct Operands {
  explicit Operands(const benchmark::State& state)
      : M(static_cast<int>(state.range(0))),
        N(static_cast<int>(state.range(1))),
        K(static_cast<int>(state.range(2))),
        A(static_cast<size_t>(M) * K),
        B(static_cast<size_t>(K) * N),
        C(static_cast<size_t>(M) * N) {
    for (size_t i = 0; i < A.size(); ++i)
      A[i] = static_cast<float>(i % 13) / 13;
    for (size_t i = 0; i < B.size(); ++i) B[i] = static_cast<float>(i % 7) / 7;
  }
  int M, N, K;
  std::vector<float> A, B, C;
};

void SetCounters(benchmark::State& state, const Operands& op) {
  state.counters["GFLOP/s"] = benchmark::Counter(
      2.0 * op.M * op.N * op.K * static_cast<double>(state.iterations()) / 1e9,
      benchmark::Counter::kIsRate);
}

void BM_KessraCpuGemm(benchmark::State& state) {
  Operands op(state);
  for (auto _ : state) {
    kessra::kessra_cpu_gemm<float>(CblasNoTrans, CblasNoTrans, op.M, op.N, op.K,
                                   1.f, op.A.data(), op.B.data(), 0.f,
                                   op.C.data());
    benchmark::DoNotOptimize(op.C.data());
    benchmark::ClobberMemory();
  }
  SetCounters(state, op);
}

void BM_CblasSgemm(benchmark::State& state) {
  Operands op(state);
  for (auto _ : state) {
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, op.M, op.N, op.K,
                1.f, op.A.data(), op.K, op.B.data(), op.N, 0.f, op.C.data(),
                op.N);
    benchmark::DoNotOptimize(op.C.data());
    benchmark::ClobberMemory();
  }
  SetCounters(state, op);
}

// The transposed-weights form of an inner product's forward pass.
void BM_KessraCpuGemmTransB(benchmark::State& state) {
  Operands op(state);
  for (auto _ : state) {
    kessra::kessra_cpu_gemm<float>(CblasNoTrans, CblasTrans, op.M, op.N, op.K,
                                   1.f, op.A.data(), op.B.data(), 0.f,
                                   op.C.data());
    benchmark::DoNotOptimize(op.C.data());
    benchmark::ClobberMemory();
  }
  SetCounters(state, op);
}

void BM_CblasSgemmTransB(benchmark::State& state) {
  Operands op(state);
  for (auto _ : state) {
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, op.M, op.N, op.K, 1.f,
                op.A.data(), op.K, op.B.data(), op.K, 0.f, op.C.data(), op.N);
    benchmark::DoNotOptimize(op.C.data());
    benchmark::ClobberMemory();
  }
  SetCounters(state, op);
}

BENCHMARK(BM_KessraCpuGemm)
    ->Apply(NetworkShapes)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CblasSgemm)->Apply(NetworkShapes)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_KessraCpuGemmTransB)
    ->Apply(NetworkShapes)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CblasSgemmTransB)
    ->Apply(NetworkShapes)
    ->Unit(benchmark::kMicrosecond);

}  // namespace

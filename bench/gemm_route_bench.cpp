// The single-precision products of the two reference networks (one image of
// the convolutions, the inner products over a batch) on each library the
// product rule can route to, alternated in every iteration so that a shared
// machine's load moves all of them alike. The counters give each route's
// GFLOP/s per calling thread; `rule` names the route kessra_cpu_gemm takes (0
// OpenBLAS, 1 libxsmm, 2 oneDNN). The rule in src/kessra/util/gemm_route.cpp is
// read from these figures; the context line names the libraries and their
// instruction sets.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>

#include "alternate.hpp"
#include "kessra/util/cpu_workers.hpp"
#include "kessra/util/gemm_route.hpp"

namespace {

const bool kContext =
    (benchmark::AddCustomContext("gemm_libraries", kessra::GemmLibraries()),
     true);

// (transpose A, transpose B, M, N, K, beta) as the layers call them.
void ReferenceShapes(benchmark::internal::Benchmark* b) {
  b->ArgNames({"tA", "tB", "M", "N", "K", "beta"});
  // Convolutions, per image: forward, weight gradient, data gradient.
  b->Args({0, 0, 20, 576, 25, 1});
  b->Args({0, 1, 20, 25, 576, 1});
  b->Args({0, 0, 50, 64, 500, 1});
  b->Args({0, 1, 50, 500, 64, 1});
  b->Args({1, 0, 500, 64, 50, 0});
  // The convolution net's inner products over a batch of 64.
  b->Args({0, 1, 64, 500, 800, 0});
  b->Args({0, 0, 64, 800, 500, 0});
  b->Args({1, 0, 500, 800, 64, 1});
  b->Args({0, 1, 64, 10, 500, 0});
  b->Args({0, 0, 64, 500, 10, 0});
  b->Args({1, 0, 10, 500, 64, 1});
  // The perceptron's over a batch of 100.
  b->Args({0, 1, 100, 512, 784, 0});
  b->Args({1, 0, 512, 784, 100, 1});
  b->Args({0, 1, 100, 256, 512, 0});
  b->Args({0, 0, 100, 512, 256, 0});
  b->Args({1, 0, 256, 512, 100, 1});
  b->Args({0, 0, 100, 256, 10, 0});
}

struct AlignedFree {
  void operator()(float* p) const { std::free(p); }
};
using Buffer = std::unique_ptr<float[], AlignedFree>;

Buffer Filled(std::size_t n, int period) {
  const std::size_t bytes = (n * sizeof(float) + 63) / 64 * 64;
  Buffer buffer(static_cast<float*>(std::aligned_alloc(64, bytes)));
  for (std::size_t i = 0; i < n; ++i) {
    buffer[i] = static_cast<float>(i % period) / static_cast<float>(period);
  }
  return buffer;
}

void BM_GemmRoutes(benchmark::State& state) {
  const CBLAS_TRANSPOSE ta = state.range(0) ? CblasTrans : CblasNoTrans;
  const CBLAS_TRANSPOSE tb = state.range(1) ? CblasTrans : CblasNoTrans;
  const int M = static_cast<int>(state.range(2));
  const int N = static_cast<int>(state.range(3));
  const int K = static_cast<int>(state.range(4));
  const float beta = static_cast<float>(state.range(5));
  const std::size_t m = M, n = N, k = K;
  const Buffer A = Filled(m * k, 13), B = Filled(k * n, 7),
               C = Filled(m * n, 5);
  const int lda = ta == CblasNoTrans ? K : M;
  const int ldb = tb == CblasNoTrans ? N : K;
  constexpr kessra::GemmRoute kRoutes[] = {kessra::GemmRoute::kOpenBlas,
                                           kessra::GemmRoute::kLibxsmm,
                                           kessra::GemmRoute::kOneDnn};
  const char* const kNames[] = {"openblas", "libxsmm", "onednn"};
  double seconds[3] = {0, 0, 0};
  // As in kessra_cpu_gemm, each call runs on its calling thread alone.
  kessra::ScopedSingleThreadedBlas single_threaded_blas;
  for (auto _ : state) {
    for (int r = 0; r < 3; ++r) {
      seconds[r] += kessra_bench::TimeWarm([&] {
        kessra::RoutedGemm(kRoutes[r], ta, tb, M, N, K, 1.0f, A.get(), lda,
                           B.get(), ldb, beta, C.get(), N);
        benchmark::ClobberMemory();
      });
    }
  }
  const double flop = 2.0 * M * N * K * (kessra_bench::kRuns - 1) *
                      static_cast<double>(state.iterations());
  for (int r = 0; r < 3; ++r) {
    state.counters[std::string(kNames[r]) + "_GFLOP/s"] =
        benchmark::Counter(seconds[r] > 0 ? flop / seconds[r] / 1e9 : 0,
                           benchmark::Counter::kAvgThreads);
  }
  state.counters["rule"] = benchmark::Counter(
      static_cast<double>(kessra::ChooseGemmRoute(ta, tb, M, N, K, 1.0f, beta)),
      benchmark::Counter::kAvgThreads);
}

// One thread as in a single-threaded run, and several calling at once as the
// workers of a pass do.
BENCHMARK(BM_GemmRoutes)
    ->Apply(ReferenceShapes)
    ->Threads(1)
    ->Threads(4)
    ->Unit(benchmark::kMicrosecond);

}  // namespace

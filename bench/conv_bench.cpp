// The convolution layer's CPU passes over the first two convolutions of a
// small digit-recognition network at batch 64 (1x28x28 -> 20 maps 5x5, then
// 20x12x12 -> 50 maps 5x5), on one thread and on every core, beside the bare
// GEMMs of the same shapes. On one thread the GEMMs should take most of a
// pass; on every core the items of the batch run on the CPU workers.
//
// Arguments: the convolution (0 or 1) and the thread count (0: every core).
// The layer's workers follow OMP_NUM_THREADS; the bare GEMMs use OpenBLAS's
// threads. The bare GEMMs read and write per-item memory where the pass does
// (each item's top, or its top gradient), so they differ from the pass only
// by what the pass adds to its products: the unfold, the bias, the fold.
//
// On a shared machine two benchmarks run at different moments can see
// different loads, so the figures that compare two runs are also measured
// with the two alternated in every iteration: BM_ConvGemmShare (the
// products' share of a one-thread pass) and BM_ConvSpeedup (the pass on
// every core against one).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "alternate.hpp"
#include "kessra/blob.hpp"
#include "kessra/filler.hpp"
#include "kessra/layers/conv_layer.hpp"
#include "kessra/util/math_functions.hpp"

namespace {

using kessra::Blob;
using kessra::Kessra;
using kessra_bench::kRuns;
using kessra_bench::TimeWarm;

constexpr int kBatch = 64;

struct Shape {
  int channels, size, outputs, kernel;
  int out() const { return size - kernel + 1; }
  int kernel_volume() const { return channels * kernel * kernel; }
};

const Shape kShapes[] = {{1, 28, 20, 5}, {20, 12, 50, 5}};

int Threads(const benchmark::State& state) {
  return state.range(1) == 0
             ? static_cast<int>(std::thread::hardware_concurrency())
             : static_cast<int>(state.range(1));
}

void Fill(Blob<float>* blob) {
  kessra::FillerParameter gaussian;
  gaussian.set_type("gaussian");
  std::unique_ptr<kessra::Filler<float>> filler(
      kessra::GetFiller<float>(gaussian));
  filler->Fill(blob);
}

// A set-up layer on a Gaussian batch, run on the benchmark's thread count.
struct Fixture {
  // threads: the count to run on (0: every core), by default the
  // benchmark's.
  explicit Fixture(const benchmark::State& state, int threads = -1)
      : shape(kShapes[state.range(0)]),
        bottom(
            std::vector<int>{kBatch, shape.channels, shape.size, shape.size}),
        layer(Param(shape)) {
    Kessra::set_mode(Kessra::CPU);
    if (threads < 0) threads = Threads(state);
    if (threads == 0) {
      threads = static_cast<int>(std::thread::hardware_concurrency());
    }
    setenv("OMP_NUM_THREADS", std::to_string(threads).c_str(), 1);
    openblas_set_num_threads(threads);
    Fill(&bottom);
    bottom_vec.push_back(&bottom);
    top_vec.push_back(&top);
    layer.SetUp(bottom_vec, top_vec);
    layer.Forward(bottom_vec, top_vec);
    Fill(&top);
    kessra::kessra_copy(top.count(), top.cpu_data(), top.mutable_cpu_diff());
  }
  static kessra::LayerParameter Param(const Shape& shape) {
    kessra::LayerParameter param;
    kessra::ConvolutionParameter* conv = param.mutable_convolution_param();
    conv->set_num_output(shape.outputs);
    conv->add_kernel_size(shape.kernel);
    conv->mutable_weight_filler()->set_type("gaussian");
    conv->mutable_bias_filler()->set_type("gaussian");
    return param;
  }
  Shape shape;
  Blob<float> bottom, top;
  std::vector<Blob<float>*> bottom_vec, top_vec;
  kessra::ConvolutionLayer<float> layer;
};

void Label(benchmark::State& state) {
  state.SetLabel("conv" + std::to_string(state.range(0) + 1) + ", " +
                 std::to_string(Threads(state)) + " threads");
  state.SetItemsProcessed(state.iterations() * kBatch);
}

void BM_ConvForward(benchmark::State& state) {
  Fixture f(state);
  for (auto _ : state) {
    f.layer.Forward(f.bottom_vec, f.top_vec);
    benchmark::ClobberMemory();
  }
  Label(state);
}

void BM_ConvBackward(benchmark::State& state) {
  Fixture f(state);
  const std::vector<bool> propagate_down{true};
  for (auto _ : state) {
    f.layer.Backward(f.top_vec, propagate_down, f.bottom_vec);
    benchmark::ClobberMemory();
  }
  Label(state);
}

// The products of one pass alone, item after item with BLAS on the calling
// thread's current count: forward one per item into the item's top,
// backward the weight product and the bottom product per item from the
// item's top gradient. `tops` holds a batch of tops (or top gradients).
struct Products {
  explicit Products(const Shape& s)
      : shape(s),
        positions(s.out() * s.out()),
        weights(s.outputs * s.kernel_volume(), 0.5f),
        weight_diff(weights.size()),
        columns(s.kernel_volume() * positions, 0.25f),
        tops(static_cast<size_t>(kBatch) * s.outputs * positions, 1.f) {}

  void Forward() {
    for (int n = 0; n < kBatch; ++n) {
      kessra::kessra_cpu_gemm<float>(
          CblasNoTrans, CblasNoTrans, shape.outputs, positions,
          shape.kernel_volume(), 1.f, weights.data(), columns.data(), 0.f,
          tops.data() + static_cast<size_t>(n) * shape.outputs * positions);
    }
  }
  void Backward() {
    for (int n = 0; n < kBatch; ++n) {
      const float* top_diff =
          tops.data() + static_cast<size_t>(n) * shape.outputs * positions;
      kessra::kessra_cpu_gemm<float>(
          CblasNoTrans, CblasTrans, shape.outputs, shape.kernel_volume(),
          positions, 1.f, top_diff, columns.data(), 1.f, weight_diff.data());
      kessra::kessra_cpu_gemm<float>(
          CblasTrans, CblasNoTrans, shape.kernel_volume(), positions,
          shape.outputs, 1.f, weights.data(), top_diff, 0.f, columns.data());
    }
  }

  Shape shape;
  int positions;
  std::vector<float> weights, weight_diff, columns, tops;
};

void BM_GemmForward(benchmark::State& state) {
  Products products(kShapes[state.range(0)]);
  openblas_set_num_threads(Threads(state));
  for (auto _ : state) {
    products.Forward();
    benchmark::ClobberMemory();
  }
  Label(state);
}

void BM_GemmBackward(benchmark::State& state) {
  Products products(kShapes[state.range(0)]);
  openblas_set_num_threads(Threads(state));
  for (auto _ : state) {
    products.Backward();
    benchmark::ClobberMemory();
  }
  Label(state);
}

// Runs the fixture's pass: forward (direction 0) or backward.
void Pass(Fixture* f, int direction) {
  if (direction == 0) {
    f->layer.Forward(f->bottom_vec, f->top_vec);
  } else {
    static const std::vector<bool> propagate_down{true};
    f->layer.Backward(f->top_vec, propagate_down, f->bottom_vec);
  }
  benchmark::ClobberMemory();
}

void ShareLabel(benchmark::State& state, const char* what) {
  state.SetLabel("conv" + std::to_string(state.range(0) + 1) +
                 (state.range(1) == 0 ? " forward, " : " backward, ") + what);
  state.SetItemsProcessed(state.iterations() * kBatch);
}

// One thread: the pass, then the bare products of the same pass, in every
// iteration; the time is the pass's, gemm_share the products' time over it.
void BM_ConvGemmShare(benchmark::State& state) {
  Fixture f(state, 1);
  Products products(f.shape);
  const int direction = static_cast<int>(state.range(1));
  double pass = 0, gemm = 0;
  for (auto _ : state) {
    const double seconds = TimeWarm([&] { Pass(&f, direction); });
    pass += seconds;
    state.SetIterationTime(seconds / (kRuns - 1));
    gemm += TimeWarm([&] {
      if (direction == 0) {
        products.Forward();
      } else {
        products.Backward();
      }
      benchmark::ClobberMemory();
    });
  }
  state.counters["gemm_share"] = gemm / pass;
  ShareLabel(state, "1 thread");
}

// The pass on one thread, then on every core, in every iteration; the time
// is the all-core pass's, speedup the one-thread time over it.
void BM_ConvSpeedup(benchmark::State& state) {
  Fixture f(state, 0);
  const std::string all = std::to_string(std::thread::hardware_concurrency());
  const int direction = static_cast<int>(state.range(1));
  double one = 0, every = 0;
  for (auto _ : state) {
    setenv("OMP_NUM_THREADS", "1", 1);
    openblas_set_num_threads(1);
    one += TimeWarm([&] { Pass(&f, direction); });
    setenv("OMP_NUM_THREADS", all.c_str(), 1);
    const double seconds = TimeWarm([&] { Pass(&f, direction); });
    every += seconds;
    state.SetIterationTime(seconds / (kRuns - 1));
  }
  state.counters["speedup"] = one / every;
  ShareLabel(state, (all + " threads against 1").c_str());
}

void Directions(benchmark::internal::Benchmark* b) {
  b->ArgNames({"conv", "backward"});
  for (int conv : {0, 1}) {
    for (int direction : {0, 1}) b->Args({conv, direction});
  }
  b->UseManualTime()->Unit(benchmark::kMicrosecond);
}

void Arguments(benchmark::internal::Benchmark* b) {
  b->ArgNames({"conv", "threads"});
  for (int conv : {0, 1}) {
    for (int threads : {1, 2, 4, 8, 0}) b->Args({conv, threads});
  }
  b->UseRealTime()->Unit(benchmark::kMicrosecond);
}

BENCHMARK(BM_ConvForward)->Apply(Arguments);
BENCHMARK(BM_GemmForward)->Apply(Arguments);
BENCHMARK(BM_ConvBackward)->Apply(Arguments);
BENCHMARK(BM_GemmBackward)->Apply(Arguments);
BENCHMARK(BM_ConvGemmShare)->Apply(Directions);
BENCHMARK(BM_ConvSpeedup)->Apply(Directions);

}  // namespace

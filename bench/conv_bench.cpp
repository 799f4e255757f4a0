// The convolution layer's CPU passes over the first two convolutions of a
// small digit-recognition network at batch 64 (1x28x28 -> 20 maps 5x5, then
// 20x12x12 -> 50 maps 5x5), on one thread and on every core, beside the bare
// GEMMs of the same shapes. On one thread the GEMMs should take most of a
// pass; on every core the items of the batch run on the CPU workers.
//
// Arguments: the convolution (0 or 1) and the thread count (0: every core).
// The layer's workers follow OMP_NUM_THREADS; the bare GEMMs use OpenBLAS's
// threads.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "kessra/blob.hpp"
#include "kessra/filler.hpp"
#include "kessra/layers/conv_layer.hpp"
#include "kessra/util/math_functions.hpp"

namespace {

using kessra::Blob;
using kessra::Kessra;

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
  explicit Fixture(const benchmark::State& state)
      : shape(kShapes[state.range(0)]),
        bottom(std::vector<int>{kBatch, shape.channels, shape.size,
                                shape.size}),
        layer(Param(shape)) {
    Kessra::set_mode(Kessra::CPU);
    setenv("OMP_NUM_THREADS", std::to_string(Threads(state)).c_str(), 1);
    openblas_set_num_threads(Threads(state));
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

// The products of one pass alone, item after item with BLAS on the
// benchmark's thread count: forward one per item, backward the weight and
// the bottom product per item.
void BM_GemmForward(benchmark::State& state) {
  const Shape s = kShapes[state.range(0)];
  openblas_set_num_threads(Threads(state));
  const int positions = s.out() * s.out();
  std::vector<float> weights(s.outputs * s.kernel_volume(), 0.5f);
  std::vector<float> columns(s.kernel_volume() * positions, 0.25f);
  std::vector<float> out(s.outputs * positions);
  for (auto _ : state) {
    for (int n = 0; n < kBatch; ++n) {
      kessra::kessra_cpu_gemm<float>(CblasNoTrans, CblasNoTrans, s.outputs,
                                     positions, s.kernel_volume(), 1.f,
                                     weights.data(), columns.data(), 0.f,
                                     out.data());
    }
    benchmark::ClobberMemory();
  }
  Label(state);
}

void BM_GemmBackward(benchmark::State& state) {
  const Shape s = kShapes[state.range(0)];
  openblas_set_num_threads(Threads(state));
  const int positions = s.out() * s.out();
  std::vector<float> weights(s.outputs * s.kernel_volume(), 0.5f);
  std::vector<float> weight_diff(weights.size());
  std::vector<float> columns(s.kernel_volume() * positions, 0.25f);
  std::vector<float> top_diff(s.outputs * positions, 1.f);
  for (auto _ : state) {
    for (int n = 0; n < kBatch; ++n) {
      kessra::kessra_cpu_gemm<float>(CblasNoTrans, CblasTrans, s.outputs,
                                     s.kernel_volume(), positions, 1.f,
                                     top_diff.data(), columns.data(), 1.f,
                                     weight_diff.data());
      kessra::kessra_cpu_gemm<float>(CblasTrans, CblasNoTrans,
                                     s.kernel_volume(), positions, s.outputs,
                                     1.f, weights.data(), top_diff.data(), 0.f,
                                     columns.data());
    }
    benchmark::ClobberMemory();
  }
  Label(state);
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

}  // namespace

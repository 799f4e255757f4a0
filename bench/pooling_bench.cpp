// MAX pooling on the host, 2 x 2 windows at stride 2 over 20 maps of 24 x 24,
// batch 64, with the positions kept in the layer's own mask. Both passes
// stream their data once: forward reads the bottom and writes the top and the
// mask (a quarter of the bottom each), backward reads the top's gradient and
// the mask and writes the bottom's gradient. A copy of the bottom's bytes is
// the memory-speed mark. bytes/s counts every byte read or written.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "kessra/blob.hpp"
#include "kessra/layers/pooling_layer.hpp"

namespace {

using kessra::Blob;

constexpr int kBatch = 64;
constexpr int kChannels = 20;
constexpr int kSize = 24;
constexpr int kBottomCount = kBatch * kChannels * kSize * kSize;
constexpr int kTopCount = kBottomCount / 4;

// A set-up layer on a batch of distinct values, run forward once so that the
// mask is in place for the backward pass.
template <typename Dtype>
struct Fixture {
  Fixture() : bottom(kBatch, kChannels, kSize, kSize), layer(Param()) {
    Dtype* data = bottom.mutable_cpu_data();
    for (int i = 0; i < kBottomCount; ++i) {
      data[i] = static_cast<Dtype>((i % 1009) * 7 % 1013);
    }
    bottom_vec.push_back(&bottom);
    top_vec.push_back(&top);
    layer.SetUp(bottom_vec, top_vec);
    layer.Forward(bottom_vec, top_vec);
    Dtype* top_diff = top.mutable_cpu_diff();
    for (int i = 0; i < kTopCount; ++i) top_diff[i] = Dtype(1);
    bottom.mutable_cpu_diff();
  }

  static kessra::LayerParameter Param() {
    kessra::LayerParameter param;
    param.mutable_pooling_param()->set_kernel_size(2);
    param.mutable_pooling_param()->set_stride(2);
    return param;
  }

  Blob<Dtype> bottom;
  Blob<Dtype> top;
  std::vector<Blob<Dtype>*> bottom_vec, top_vec;
  kessra::PoolingLayer<Dtype> layer;
};

template <typename Dtype>
void BM_MaxPoolingForwardCpu(benchmark::State& state) {
  Fixture<Dtype> f;
  for (auto _ : state) {
    f.layer.Forward(f.bottom_vec, f.top_vec);
    benchmark::DoNotOptimize(f.top.cpu_data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() *
                          (kBottomCount * sizeof(Dtype) +
                           kTopCount * (sizeof(Dtype) + sizeof(int))));
}
BENCHMARK_TEMPLATE(BM_MaxPoolingForwardCpu, float);
BENCHMARK_TEMPLATE(BM_MaxPoolingForwardCpu, double);

template <typename Dtype>
void BM_MaxPoolingBackwardCpu(benchmark::State& state) {
  Fixture<Dtype> f;
  const std::vector<bool> propagate_down(1, true);
  for (auto _ : state) {
    f.layer.Backward(f.top_vec, propagate_down, f.bottom_vec);
    benchmark::DoNotOptimize(f.bottom.cpu_diff());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() *
                          (kBottomCount * sizeof(Dtype) +
                           kTopCount * (sizeof(Dtype) + sizeof(int))));
}
BENCHMARK_TEMPLATE(BM_MaxPoolingBackwardCpu, float);
BENCHMARK_TEMPLATE(BM_MaxPoolingBackwardCpu, double);

// Memory speed: the bottom's bytes copied once (read and written).
template <typename Dtype>
void BM_CopyBottomBytes(benchmark::State& state) {
  std::vector<Dtype> source(kBottomCount, Dtype(1));
  std::vector<Dtype> target(kBottomCount);
  for (auto _ : state) {
    std::memcpy(target.data(), source.data(), kBottomCount * sizeof(Dtype));
    benchmark::DoNotOptimize(target.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * 2 * kBottomCount *
                          sizeof(Dtype));
}
BENCHMARK_TEMPLATE(BM_CopyBottomBytes, float);
BENCHMARK_TEMPLATE(BM_CopyBottomBytes, double);

}  // namespace

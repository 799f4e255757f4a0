// Pooling on the host over 20 maps of 24 x 24, batch 64: MAX with the
// positions kept in the layer's own mask, and AVE, for 2 x 2 windows at
// stride 2 and 3 x 3 windows at stride 2 with and without a pad of 1. Both
// passes stream their data once: forward reads the bottom and writes the top
// (and for MAX the mask), backward reads the top's gradient (and the mask)
// and writes the bottom's gradient. A copy of the bottom's bytes is the
// memory-speed mark. bytes/s counts every byte read or written. The passes
// split large batches across the CPU workers; OMP_NUM_THREADS=1 measures one
// core.
//
// BM_MaxPoolingAgainstMemory alternates the float MAX 2 x 2 pass in every
// iteration with two marks of memory speed, on one thread and on every core
// (the marks then split across the workers as the pass is), so that a shared
// machine's load moves all three alike. The copy of the bottom's bytes gives
// time_vs_copy, the copy's time over the pass's, and rate_vs_copy, the
// pass's bytes per second over the copy's. The stream gives time_vs_stream,
// its time over the pass's: a bare loop that reads and writes exactly the
// pass's bytes, front to back, with the least work that touches them all
// (forward, each output the largest of four bottom values), so it takes the
// time of the pass's own traffic; a pass at memory speed gives 1.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "alternate.hpp"
#include "kessra/blob.hpp"
#include "kessra/layers/pooling_layer.hpp"
#include "kessra/util/cpu_workers.hpp"

namespace {

using kessra::Blob;
using kessra_bench::kRuns;
using kessra_bench::TimeWarm;

constexpr int kBatch = 64;
constexpr int kChannels = 20;
constexpr int kSize = 24;
constexpr int kBottomCount = kBatch * kChannels * kSize * kSize;

// The arguments of every pooling benchmark: window, pad, and 1 for AVE.
void Windows(benchmark::internal::Benchmark* b) {
  b->ArgNames({"kernel", "pad", "ave"});
  for (int ave : {0, 1}) {
    b->Args({2, 0, ave});
    b->Args({3, 0, ave});
    b->Args({3, 1, ave});
  }
}

// A set-up layer on a batch of distinct values, run forward once so that the
// mask is in place for the backward pass.
template <typename Dtype>
struct Fixture {
  explicit Fixture(const benchmark::State& state)
      : Fixture(static_cast<int>(state.range(0)),
                static_cast<int>(state.range(1)), state.range(2) != 0) {}
  Fixture(int kernel, int pad, bool ave_pool)
      : bottom(kBatch, kChannels, kSize, kSize),
        ave(ave_pool),
        layer(Param(kernel, pad, ave)) {
    Dtype* data = bottom.mutable_cpu_data();
    for (int i = 0; i < kBottomCount; ++i) {
      data[i] = static_cast<Dtype>((i % 1009) * 7 % 1013);
    }
    bottom_vec.push_back(&bottom);
    top_vec.push_back(&top);
    layer.SetUp(bottom_vec, top_vec);
    layer.Forward(bottom_vec, top_vec);
    Dtype* top_diff = top.mutable_cpu_diff();
    for (int i = 0; i < top.count(); ++i) top_diff[i] = Dtype(1);
    bottom.mutable_cpu_diff();
  }

  static kessra::LayerParameter Param(int kernel, int pad, bool ave) {
    kessra::LayerParameter param;
    kessra::PoolingParameter* pool = param.mutable_pooling_param();
    pool->set_kernel_size(kernel);
    pool->set_stride(2);
    pool->set_pad(pad);
    if (ave) pool->set_pool(kessra::PoolingParameter_PoolMethod_AVE);
    return param;
  }

  // The bytes one pass reads and writes.
  int64_t Bytes() const {
    return static_cast<int64_t>(kBottomCount) * sizeof(Dtype) +
           static_cast<int64_t>(top.count()) *
               (sizeof(Dtype) + (ave ? 0 : sizeof(int)));
  }

  Blob<Dtype> bottom;
  Blob<Dtype> top;
  bool ave;
  std::vector<Blob<Dtype>*> bottom_vec, top_vec;
  kessra::PoolingLayer<Dtype> layer;
};

template <typename Dtype>
void BM_PoolingForwardCpu(benchmark::State& state) {
  Fixture<Dtype> f(state);
  for (auto _ : state) {
    f.layer.Forward(f.bottom_vec, f.top_vec);
    benchmark::DoNotOptimize(f.top.cpu_data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * f.Bytes());
}
BENCHMARK_TEMPLATE(BM_PoolingForwardCpu, float)->Apply(Windows);
BENCHMARK_TEMPLATE(BM_PoolingForwardCpu, double)->Apply(Windows);

template <typename Dtype>
void BM_PoolingBackwardCpu(benchmark::State& state) {
  Fixture<Dtype> f(state);
  const std::vector<bool> propagate_down(1, true);
  for (auto _ : state) {
    f.layer.Backward(f.top_vec, propagate_down, f.bottom_vec);
    benchmark::DoNotOptimize(f.bottom.cpu_diff());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * f.Bytes());
}
BENCHMARK_TEMPLATE(BM_PoolingBackwardCpu, float)->Apply(Windows);
BENCHMARK_TEMPLATE(BM_PoolingBackwardCpu, double)->Apply(Windows);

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

// The forward pass's traffic: the bottom read and, for each of the outputs
// [begin, end) (a multiple of 8 apart), the top and the mask written; output
// o + j takes the largest of bottom values 4o + j + 8k, k < 4, and its mask
// entry that value's bits.
__attribute__((target_clones("avx2", "default"))) void StreamForward(
    const float* bottom, float* top, int* mask, int begin, int end) {
  for (int o = begin; o < end; o += 8) {
    const float* in = bottom + 4 * o;
    for (int j = 0; j < 8; ++j) {
      const float value = std::max(std::max(in[j], in[8 + j]),
                                   std::max(in[16 + j], in[24 + j]));
      top[o + j] = value;
      std::memcpy(&mask[o + j], &value, sizeof(float));
    }
  }
}

// The backward pass's traffic: the top's gradient and the mask read and the
// bottom's gradient written, four values for each of the outputs
// [begin, end): eight outputs' gradients, their mask entries' bits, and the
// two again.
__attribute__((target_clones("avx2", "default"))) void StreamBackward(
    const float* top_diff, const int* mask, float* bottom_diff, int begin,
    int end) {
  // Eight floats moved as one vector where the processor has them.
  typedef float Eight __attribute__((vector_size(32), aligned(4), may_alias));
  for (int o = begin; o < end; o += 8) {
    const Eight diff = *reinterpret_cast<const Eight*>(top_diff + o);
    const Eight bits = *reinterpret_cast<const Eight*>(mask + o);
    Eight* out = reinterpret_cast<Eight*>(bottom_diff + 4 * o);
    out[0] = diff;
    out[1] = bits;
    out[2] = diff;
    out[3] = bits;
  }
}

// Arguments: backward (0 or 1) and threads (1, or 0 for every core).
void BM_MaxPoolingAgainstMemory(benchmark::State& state) {
  const bool backward = state.range(0) != 0;
  const std::string threads =
      state.range(1) == 0 ? std::to_string(std::thread::hardware_concurrency())
                          : std::to_string(state.range(1));
  setenv("OMP_NUM_THREADS", threads.c_str(), 1);
  Fixture<float> f(2, 0, false);
  std::vector<float> source(kBottomCount, 1.f), target(kBottomCount);
  // The stream's own buffers, as large as the pass's and holding values, so
  // that every read comes from memory of its own.
  const int outputs = f.top.count();
  std::vector<float> stream_bottom(kBottomCount), stream_top(outputs);
  std::vector<int> stream_mask(outputs);
  for (int i = 0; i < kBottomCount; ++i) {
    stream_bottom[i] = static_cast<float>((i % 1009) * 7 % 1013);
  }
  for (int i = 0; i < outputs; ++i) {
    stream_top[i] = 1.f;
    stream_mask[i] = i;
  }
  // The planes split across the workers as the pass splits them.
  const int planes = kBatch * kChannels;
  const int pooled_plane = outputs / planes;
  const int workers = std::min(kessra::CpuWorkerCount(), planes);
  auto stream = [&](int begin, int end) {
    if (backward) {
      StreamBackward(stream_top.data(), stream_mask.data(),
                     stream_bottom.data(), begin * pooled_plane,
                     end * pooled_plane);
    } else {
      StreamForward(stream_bottom.data(), stream_top.data(), stream_mask.data(),
                    begin * pooled_plane, end * pooled_plane);
    }
  };
  const std::vector<bool> propagate_down(1, true);
  double pass = 0, copy = 0, streamed = 0;
  for (auto _ : state) {
    const double seconds = TimeWarm([&] {
      if (backward) {
        f.layer.Backward(f.top_vec, propagate_down, f.bottom_vec);
      } else {
        f.layer.Forward(f.bottom_vec, f.top_vec);
      }
      benchmark::ClobberMemory();
    });
    pass += seconds;
    state.SetIterationTime(seconds / (kRuns - 1));
    copy += TimeWarm([&] {
      kessra::SplitElementwise(kBottomCount, [&](int begin, int end) {
        std::memcpy(target.data() + begin, source.data() + begin,
                    sizeof(float) * (end - begin));
      });
      benchmark::ClobberMemory();
    });
    streamed += TimeWarm([&] {
      kessra::SplitAcrossWorkers(workers, planes, stream);
      benchmark::ClobberMemory();
    });
  }
  const double copy_bytes = 2.0 * kBottomCount * sizeof(float);
  state.counters["time_vs_copy"] = copy / pass;
  state.counters["rate_vs_copy"] = (f.Bytes() / pass) / (copy_bytes / copy);
  state.counters["time_vs_stream"] = streamed / pass;
  state.SetLabel(std::string(backward ? "backward, " : "forward, ") + threads +
                 " threads");
  state.SetBytesProcessed(state.iterations() * f.Bytes());
  unsetenv("OMP_NUM_THREADS");
}
BENCHMARK(BM_MaxPoolingAgainstMemory)
    ->ArgNames({"backward", "threads"})
    ->Args({0, 1})
    ->Args({1, 1})
    ->Args({0, 0})
    ->Args({1, 0})
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace

// im2col and col2im on the host over a typical convolution: 64 channels of
// 56 x 56, kernel 3 x 3, pad 1, stride 1. The column buffer is nine times the
// image; a copy of that many bytes is the memory-speed mark the unfold is
// measured against (bytes/s counts the column buffer written).
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "kessra/util/im2col.hpp"

namespace {

constexpr int kChannels = 64;
constexpr int kSize = 56;
constexpr int kKernel = 3;
constexpr int kPad = 1;
constexpr int kStride = 1;
constexpr int kOutput = (kSize + 2 * kPad - kKernel) / kStride + 1;
constexpr int kImageCount = kChannels * kSize * kSize;
constexpr int kColumnCount = kChannels * kKernel * kKernel * kOutput * kOutput;

template <typename Dtype>
void BM_Im2colCpu(benchmark::State& state) {
  std::vector<Dtype> image(kImageCount, Dtype(1));
  std::vector<Dtype> col(kColumnCount);
  for (auto _ : state) {
    kessra::im2col_cpu(image.data(), kChannels, kSize, kSize, kKernel, kKernel,
                       kPad, kPad, kStride, kStride, col.data());
    benchmark::DoNotOptimize(col.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * kColumnCount * sizeof(Dtype));
}
BENCHMARK_TEMPLATE(BM_Im2colCpu, float);
BENCHMARK_TEMPLATE(BM_Im2colCpu, double);

template <typename Dtype>
void BM_Col2imCpu(benchmark::State& state) {
  std::vector<Dtype> col(kColumnCount, Dtype(1));
  std::vector<Dtype> image(kImageCount);
  for (auto _ : state) {
    kessra::col2im_cpu(col.data(), kChannels, kSize, kSize, kKernel, kKernel,
                       kPad, kPad, kStride, kStride, image.data());
    benchmark::DoNotOptimize(image.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * kColumnCount * sizeof(Dtype));
}
BENCHMARK_TEMPLATE(BM_Col2imCpu, float);

// One item of the small digit network's convolutions, where the rows are
// short: 1 x 28 x 28 (rows of 24) and 20 x 12 x 12 (rows of 8), kernel 5, no
// padding. The argument picks the convolution.
struct SmallShape {
  int channels, size;
};
const SmallShape kSmallShapes[] = {{1, 28}, {20, 12}};
constexpr int kSmallKernel = 5;

void BM_Im2colCpuSmall(benchmark::State& state) {
  const SmallShape s = kSmallShapes[state.range(0)];
  const int out = s.size - kSmallKernel + 1;
  const int column_count = s.channels * kSmallKernel * kSmallKernel * out * out;
  std::vector<float> image(s.channels * s.size * s.size, 1.0f);
  std::vector<float> col(column_count);
  for (auto _ : state) {
    kessra::im2col_cpu(image.data(), s.channels, s.size, s.size, kSmallKernel,
                       kSmallKernel, 0, 0, 1, 1, col.data());
    benchmark::DoNotOptimize(col.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * column_count * sizeof(float));
}
BENCHMARK(BM_Im2colCpuSmall)->Arg(0)->Arg(1);

void BM_Col2imCpuSmall(benchmark::State& state) {
  const SmallShape s = kSmallShapes[state.range(0)];
  const int out = s.size - kSmallKernel + 1;
  const int column_count = s.channels * kSmallKernel * kSmallKernel * out * out;
  std::vector<float> col(column_count, 1.0f);
  std::vector<float> image(s.channels * s.size * s.size);
  for (auto _ : state) {
    kessra::col2im_cpu(col.data(), s.channels, s.size, s.size, kSmallKernel,
                       kSmallKernel, 0, 0, 1, 1, image.data());
    benchmark::DoNotOptimize(image.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * column_count * sizeof(float));
}
BENCHMARK(BM_Col2imCpuSmall)->Arg(0)->Arg(1);

// The same unfold through the N-D form, which the convolution layers use when
// they are not two-dimensional.
void BM_Im2colNdCpu2D(benchmark::State& state) {
  std::vector<float> image(kImageCount, 1.0f);
  std::vector<float> col(kColumnCount);
  const int im_shape[3] = {kChannels, kSize, kSize};
  const int col_shape[3] = {kChannels * kKernel * kKernel, kOutput, kOutput};
  const int kernel[2] = {kKernel, kKernel};
  const int pad[2] = {kPad, kPad};
  const int stride[2] = {kStride, kStride};
  for (auto _ : state) {
    kessra::im2col_nd_cpu(image.data(), 2, im_shape, col_shape, kernel, pad,
                          stride, col.data());
    benchmark::DoNotOptimize(col.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * kColumnCount * sizeof(float));
}
BENCHMARK(BM_Im2colNdCpu2D);

// Memory speed: writing the column buffer's bytes from a source of the same
// size.
void BM_CopyColumnBytes(benchmark::State& state) {
  std::vector<float> source(kColumnCount, 1.0f);
  std::vector<float> col(kColumnCount);
  for (auto _ : state) {
    std::memcpy(col.data(), source.data(), kColumnCount * sizeof(float));
    benchmark::DoNotOptimize(col.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * kColumnCount * sizeof(float));
}
BENCHMARK(BM_CopyColumnBytes);

}  // namespace

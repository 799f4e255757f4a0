// One 3x256x256 datum cropped to 227, mean-subtracted, scaled and (argument
// 1) mirrored, beside a plain copy of the bytes that pass: the transform
// should run at memory speed.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "kessra/blob.hpp"
#include "kessra/data_transformer.hpp"
#include "kessra/proto/kessra.pb.h"
#include "kessra/util/io.hpp"

namespace {

constexpr int kChannels = 3;
constexpr int kSize = 256;
constexpr int kCrop = 227;

kessra::Datum MakeDatum() {
  kessra::Datum datum;
  datum.set_channels(kChannels);
  datum.set_height(kSize);
  datum.set_width(kSize);
  std::string data(kChannels * kSize * kSize, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
  datum.set_data(data);
  return datum;
}

// The bytes read and written per item: the window's samples and their float
// results, with the mean's window as a second stream read.
int64_t BytesPerItem() {
  const int64_t window = int64_t{kChannels} * kCrop * kCrop;
  return window * (1 + 2 * static_cast<int64_t>(sizeof(float)));
}

void BM_TransformDatumCropMeanMirror(benchmark::State& state) {
  const std::string mean_file = "/tmp/kessra_bench_mean.binaryproto";
  {
    kessra::BlobProto mean;
    for (int d : {1, kChannels, kSize, kSize}) mean.mutable_shape()->add_dim(d);
    for (int i = 0; i < kChannels * kSize * kSize; ++i) mean.add_data(i % 97);
    kessra::WriteProtoToBinaryFile(mean, mean_file);
  }
  kessra::TransformationParameter param;
  param.set_crop_size(kCrop);
  param.set_mirror(state.range(0) != 0);
  param.set_mean_file(mean_file);
  param.set_scale(0.5f);
  kessra::DataTransformer<float> transformer(param, kessra::TRAIN);
  transformer.InitRand();
  const kessra::Datum datum = MakeDatum();
  kessra::Blob<float> blob(1, kChannels, kCrop, kCrop);
  for (auto _ : state) {
    transformer.Transform(datum, &blob);
    benchmark::DoNotOptimize(blob.cpu_data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * BytesPerItem());
  std::remove(mean_file.c_str());
}
BENCHMARK(BM_TransformDatumCropMeanMirror)->Arg(0)->Arg(1);

// The same traffic as one memcpy.
void BM_MemcpySameBytes(benchmark::State& state) {
  const size_t bytes = static_cast<size_t>(BytesPerItem());
  std::vector<char> from(bytes / 2, 1), to(bytes / 2);
  for (auto _ : state) {
    std::memcpy(to.data(), from.data(), to.size());
    benchmark::DoNotOptimize(to.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes));
}
BENCHMARK(BM_MemcpySameBytes);

}  // namespace

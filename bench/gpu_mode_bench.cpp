// GPU mode on the host device layer: a large element-wise kernel, and a
// forward and backward pass of the two-convolution network at batch 64, with
// the plain convolution and with the cuDNN one. Without a GPU these run the
// kernels and the cuDNN calls on the host, so they show how far GPU mode
// (what the tests exercise) trails CPU mode, which the network is also
// timed in.
//
// Arguments of the network: the convolution engine (0 plain, 1 cuDNN) and
// the mode (0 CPU, 1 GPU).
#include <benchmark/benchmark.h>
#include <glog/logging.h>
#include <google/protobuf/text_format.h>

#include <memory>
#include <string>
#include <vector>

#include "kessra/blob.hpp"
#include "kessra/common.hpp"
#include "kessra/filler.hpp"
#include "kessra/net.hpp"
#include "kessra/util/math_functions.hpp"

namespace {

using kessra::Blob;
using kessra::Kessra;

void Fill(Blob<float>* blob) {
  kessra::FillerParameter uniform;
  uniform.set_type("uniform");
  uniform.set_min(-1);
  uniform.set_max(1);
  std::unique_ptr<kessra::Filler<float>> filler(
      kessra::GetFiller<float>(uniform));
  filler->Fill(blob);
}

// y = a * b over 4M elements: one launch of 8,192 blocks of 512 threads.
void BM_GpuElementwiseMul(benchmark::State& state) {
  Kessra::set_mode(Kessra::GPU);
  const int n = 1 << 22;
  Blob<float> a(std::vector<int>{n}), b(std::vector<int>{n}),
      y(std::vector<int>{n});
  Fill(&a);
  Fill(&b);
  for (auto _ : state) {
    kessra::kessra_gpu_mul(n, a.gpu_data(), b.gpu_data(), y.mutable_gpu_data());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(n));
}
BENCHMARK(BM_GpuElementwiseMul)->Unit(benchmark::kMicrosecond);

std::string Convolution(const std::string& name, const std::string& bottom,
                        int outputs, const std::string& engine) {
  return "layer { name: '" + name + "' type: 'Convolution' bottom: '" + bottom +
         "' top: '" + name +
         "' convolution_param { num_output: " + std::to_string(outputs) +
         " kernel_size: 5 engine: " + engine +
         " weight_filler { type: 'xavier' } } } ";
}

std::string MaxPool(const std::string& name, const std::string& bottom) {
  return "layer { name: '" + name + "' type: 'Pooling' bottom: '" + bottom +
         "' top: '" + name +
         "' pooling_param { pool: MAX kernel_size: 2 stride: 2 } } ";
}

std::string InnerProduct(const std::string& name, const std::string& bottom,
                         int outputs) {
  return "layer { name: '" + name + "' type: 'InnerProduct' bottom: '" +
         bottom + "' top: '" + name +
         "' inner_product_param { num_output: " + std::to_string(outputs) +
         " weight_filler { type: 'xavier' } } } ";
}

// 1x28x28 -> Convolution 20 5x5 -> MAX pool -> Convolution 50 5x5 -> MAX
// pool -> InnerProduct 500 -> ReLU -> InnerProduct 10 -> SoftmaxWithLoss.
std::string ConvNet(const std::string& engine) {
  return "input: 'data' input_shape { dim: 64 dim: 1 dim: 28 dim: 28 } "
         "input: 'label' input_shape { dim: 64 } " +
         Convolution("conv1", "data", 20, engine) + MaxPool("pool1", "conv1") +
         Convolution("conv2", "pool1", 50, engine) + MaxPool("pool2", "conv2") +
         InnerProduct("ip1", "pool2", 500) +
         "layer { name: 'relu' type: 'ReLU' bottom: 'ip1' top: 'ip1' } " +
         InnerProduct("ip2", "ip1", 10) +
         "layer { name: 'loss' type: 'SoftmaxWithLoss' bottom: 'ip2' "
         "bottom: 'label' top: 'loss' } ";
}

void BM_ConvNetForwardBackward(benchmark::State& state) {
  FLAGS_minloglevel = google::GLOG_WARNING;  // no net set-up log per run
  Kessra::set_mode(state.range(1) == 0 ? Kessra::CPU : Kessra::GPU);
  kessra::NetParameter param;
  CHECK(google::protobuf::TextFormat::ParseFromString(
      ConvNet(state.range(0) == 0 ? "KESSRA" : "CUDNN"), &param));
  param.mutable_state()->set_phase(kessra::TRAIN);
  kessra::Net<float> net(param);
  Fill(net.input_blobs()[0]);
  float* label = net.input_blobs()[1]->mutable_cpu_data();
  for (int i = 0; i < 64; ++i) label[i] = static_cast<float>(i % 10);
  net.ForwardPrefilled();  // warms the buffers and the workspace
  for (auto _ : state) {
    net.ClearParamDiffs();
    float loss = 0;
    net.ForwardPrefilled(&loss);
    net.Backward();
    benchmark::DoNotOptimize(loss);
  }
  state.SetItemsProcessed(state.iterations() * 64);
}
BENCHMARK(BM_ConvNetForwardBackward)
    ->ArgNames({"cudnn", "gpu"})
    ->Args({0, 0})
    ->Args({0, 1})
    ->Args({1, 1})
    ->Unit(benchmark::kMillisecond);

}  // namespace

// The inner-product layer's passes at batch 64, 784 inputs and 500 outputs,
// beside the bare GEMM and GEMV calls they consist of: the layer should add
// little to them.
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "kessra/blob.hpp"
#include "kessra/filler.hpp"
#include "kessra/layers/inner_product_layer.hpp"
#include "kessra/util/math_functions.hpp"

namespace {

using kessra::Blob;
using kessra::Kessra;

constexpr int kBatch = 64;
constexpr int kInputs = 784;
constexpr int kOutputs = 500;

// A set-up layer on a Gaussian batch, in the mode of the benchmark's
// argument (0 CPU, 1 GPU).
struct Fixture {
  explicit Fixture(const benchmark::State& state)
      : bottom(std::vector<int>{kBatch, kInputs}), layer(Param()) {
    // The mode is set before the fills, the set-up and the first pass, so that all of them run in
    // the mode being measured.
    Kessra::set_mode(state.range(0) == 0 ? Kessra::CPU : Kessra::GPU);
    kessra::FillerParameter gaussian;
    gaussian.set_type("gaussian");
    std::unique_ptr<kessra::Filler<float>> filler(
        kessra::GetFiller<float>(gaussian));
    filler->Fill(&bottom);
    bottom_vec.push_back(&bottom);
    top_vec.push_back(&top);
    layer.SetUp(bottom_vec, top_vec);
    // One untimed pass comes before the timed ones. Afterwards Gaussian values replace its result
    // in top and are copied into top's gradient, which gives Backward a non-trivial input.
    layer.Forward(bottom_vec, top_vec);
    filler->Fill(&top);
    kessra::kessra_copy(top.count(), top.cpu_data(), top.mutable_cpu_diff());
  }
  // The mode outlives the fixture, so it goes back to CPU for whichever benchmark runs next.
  ~Fixture() { Kessra::set_mode(Kessra::CPU); }

  static kessra::LayerParameter Param() {
    kessra::LayerParameter param;
    kessra::InnerProductParameter* ip = param.mutable_inner_product_param();
    ip->set_num_output(kOutputs);
    ip->mutable_weight_filler()->set_type("gaussian");
    ip->mutable_bias_filler()->set_type("gaussian");
    return param;
  }

  // bottom_vec and top_vec hold the addresses of these two blobs, so a fixture must stay where it
  // was built: the vectors of a copy would still point into the original.
  Blob<float> bottom;
  Blob<float> top;
  std::vector<Blob<float>*> bottom_vec, top_vec;
  kessra::InnerProductLayer<float> layer;
};

void BM_InnerProductForward(benchmark::State& state) {
  Fixture f(state);
  for (auto _ : state) {
    f.layer.Forward(f.bottom_vec, f.top_vec);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_InnerProductForward)->Arg(0)->Arg(1)->ArgName("gpu");

void BM_InnerProductBackward(benchmark::State& state) {
  Fixture f(state);
  for (auto _ : state) {
    // The single true asks for the gradient of the one bottom as well, which matches the third
    // product of the bare backward benchmark.
    f.layer.Backward(f.top_vec, {true}, f.bottom_vec);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_InnerProductBackward)->Arg(0)->Arg(1)->ArgName("gpu");

// The host routines the two passes call, on operands of the same sizes.
struct Operands {
  // Constant fills make the results easy to check by hand. The vector of ones has one entry per
  // batch item: it spreads the bias over the rows in the forward products and sums over the batch
  // in the backward ones. In the backward benchmark, top stands for the top gradient.
  std::vector<float> bottom = std::vector<float>(kBatch * kInputs, 0.5f);
  std::vector<float> weight = std::vector<float>(kOutputs * kInputs, 0.25f);
  std::vector<float> top = std::vector<float>(kBatch * kOutputs, 0.125f);
  std::vector<float> ones = std::vector<float>(kBatch, 1.f);
  std::vector<float> bias = std::vector<float>(kOutputs, 1.f);
};

void BM_GemmOfTheForwardPass(benchmark::State& state) {
  Operands o;
  for (auto _ : state) {
    // Multiplies 64x784 by the transpose of the 500x784 weights into a 64x500 top. Beta 0
    // overwrites the last iteration's result, so each element becomes 784 * 0.5 * 0.25 = 98.
    kessra::kessra_cpu_gemm<float>(CblasNoTrans, CblasTrans, kBatch, kOutputs,
                                   kInputs, 1.f, o.bottom.data(),
                                   o.weight.data(), 0.f, o.top.data());
    // The bias as an outer product, 64x1 ones by 1x500 bias, adds bias[j] to column j of every
    // row. Beta must be 1 here to keep the product above: 98 becomes 99.
    kessra::kessra_cpu_gemm<float>(CblasNoTrans, CblasNoTrans, kBatch, kOutputs,
                                   1, 1.f, o.ones.data(), o.bias.data(), 1.f,
                                   o.top.data());
    benchmark::DoNotOptimize(o.top.data());
  }
}
BENCHMARK(BM_GemmOfTheForwardPass);

void BM_GemmOfTheBackwardPass(benchmark::State& state) {
  Operands o;
  std::vector<float> weight_diff(o.weight.size(), 0.f);
  std::vector<float> bias_diff(o.bias.size(), 0.f);
  std::vector<float> bottom_diff(o.bottom.size(), 0.f);
  for (auto _ : state) {
    // The weight gradient, 500x64 by 64x784. Beta 1 accumulates, which is why weight_diff starts
    // at zero; the first iteration adds 64 * 0.125 * 0.5 = 4 to each element.
    kessra::kessra_cpu_gemm<float>(CblasTrans, CblasNoTrans, kOutputs, kInputs,
                                   kBatch, 1.f, o.top.data(), o.bottom.data(),
                                   1.f, weight_diff.data());
    // The transposed top times the ones sums each output's column over the batch, adding 64 *
    // 0.125 = 8 to each bias gradient.
    kessra::kessra_cpu_gemv<float>(CblasTrans, kBatch, kOutputs, 1.f,
                                   o.top.data(), o.ones.data(), 1.f,
                                   bias_diff.data());
    // The bottom gradient, 64x500 by 500x784, is overwritten on every iteration because beta is 0:
    // 500 * 0.125 * 0.25 = 15.625 per element.
    kessra::kessra_cpu_gemm<float>(CblasNoTrans, CblasNoTrans, kBatch, kInputs,
                                   kOutputs, 1.f, o.top.data(), o.weight.data(),
                                   0.f, bottom_diff.data());
    benchmark::DoNotOptimize(bottom_diff.data());
  }
}
BENCHMARK(BM_GemmOfTheBackwardPass);

}  // namespace

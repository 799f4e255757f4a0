// One parameter update of each solver type on a net of one inner-product
// layer (784 x 500 weights and 500 biases), beside a bare copy of the
// gradients that every iteration also makes, so that the passes each rule
// adds over plain SGD show.
#include <benchmark/benchmark.h>

#include <google/protobuf/text_format.h>

#include <memory>
#include <string>
#include <vector>

#include "kessra/blob.hpp"
#include "kessra/filler.hpp"
#include "kessra/sgd_solvers.hpp"
#include "kessra/solver_factory.hpp"
#include "kessra/util/math_functions.hpp"

namespace {

using kessra::Blob;
using kessra::Kessra;

const char* const kTypes[] = {"SGD",      "Nesterov", "AdaGrad",
                              "AdaDelta", "RMSProp",  "Adam"};
const char* const kSettings[] = {"momentum: 0.9",
                                 "momentum: 0.9",
                                 "",
                                 "momentum: 0.95 delta: 1e-6",
                                 "rms_decay: 0.98",
                                 "momentum: 0.9 momentum2: 0.999"};

// Opens the update of a solver of any registered type: a derived class may
// name the protected virtual, and the call through the member pointer
// dispatches to the solver's own type.
class Updater : public kessra::SGDSolver<float> {
 public:
  static void Apply(kessra::SGDSolver<float>* solver) {
    void (kessra::SGDSolver<float>::*update)() = &Updater::ApplyUpdate;
    (solver->*update)();
  }
};

// Solver type range(0) in the mode of range(1) (0 CPU, 1 GPU), with Gaussian
// gradients kept aside; each iteration puts them back before the update.
struct Fixture {
  explicit Fixture(const benchmark::State& state) {
    Kessra::set_mode(state.range(1) == 0 ? Kessra::CPU : Kessra::GPU);
    const int type = static_cast<int>(state.range(0));
    kessra::SolverParameter param;
    const std::string text =
        std::string("type: '") + kTypes[type] + "' " + kSettings[type] +
        " base_lr: 0.01 lr_policy: 'fixed' weight_decay: 0.0005 "
        "net_param { input: 'data' input_shape { dim: 1 dim: 784 } "
        "layer { name: 'ip' type: 'InnerProduct' bottom: 'data' top: 'ip' "
        "inner_product_param { num_output: 500 "
        "weight_filler { type: 'gaussian' } } } }";
    CHECK(google::protobuf::TextFormat::ParseFromString(text, &param));
    solver.reset(kessra::SolverRegistry<float>::CreateSolver(param));
    sgd = dynamic_cast<kessra::SGDSolver<float>*>(solver.get());
    CHECK(sgd);
    kessra::FillerParameter gaussian;
    gaussian.set_type("gaussian");
    std::unique_ptr<kessra::Filler<float>> filler(
        kessra::GetFiller<float>(gaussian));
    for (Blob<float>* p : solver->net()->learnable_params()) {
      gradients.emplace_back(new Blob<float>(p->shape()));
      filler->Fill(gradients.back().get());
    }
  }
  ~Fixture() { Kessra::set_mode(Kessra::CPU); }

  void RestoreGradients() {
    const std::vector<Blob<float>*>& params = solver->net()->learnable_params();
    for (size_t i = 0; i < params.size(); ++i) {
      if (Kessra::mode() == Kessra::CPU) {
        kessra::kessra_copy(params[i]->count(), gradients[i]->cpu_data(),
                            params[i]->mutable_cpu_diff());
      } else {
        kessra::kessra_copy(params[i]->count(), gradients[i]->gpu_data(),
                            params[i]->mutable_gpu_diff());
      }
    }
  }

  std::unique_ptr<kessra::Solver<float>> solver;
  kessra::SGDSolver<float>* sgd = nullptr;
  std::vector<std::unique_ptr<Blob<float>>> gradients;
};

void BM_RestoreGradientsOnly(benchmark::State& state) {
  Fixture f(state);
  for (auto _ : state) {
    f.RestoreGradients();
  }
}
BENCHMARK(BM_RestoreGradientsOnly)
    ->Args({0, 0})
    ->Args({0, 1})
    ->ArgNames({"type", "gpu"});

void BM_SolverUpdate(benchmark::State& state) {
  Fixture f(state);
  state.SetLabel(kTypes[state.range(0)]);
  for (auto _ : state) {
    f.RestoreGradients();
    Updater::Apply(f.sgd);
  }
}
BENCHMARK(BM_SolverUpdate)
    ->ArgsProduct({{0, 1, 2, 3, 4, 5}, {0, 1}})
    ->ArgNames({"type", "gpu"});

}  // namespace

// A solver description as text, read and built as a user's solver file is.
// It names no files: its nets are inline and its snapshots go to scratch.
#include <memory>
#include <string>

#include "fuzz_support.hpp"
#include "kessra/solver.hpp"
#include "kessra/solver_factory.hpp"
#include "kessra/util/upgrade_proto.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kessra;
  const std::string file = fuzz::WriteInput(data, size, ".prototxt");
  fuzz::RunAsSession([&file] {
    SolverParameter param;
    ReadSolverParamsFromTextFileOrDie(file, &param);
    param.clear_net();
    param.clear_train_net();
    param.clear_test_net();
    param.set_snapshot_prefix(file + "_snapshot");
    if (!fuzz::ModestDescription(param.net_param()) ||
        !fuzz::ModestDescription(param.train_net_param())) {
      return;
    }
    for (const NetParameter& test_net : param.test_net_param()) {
      if (!fuzz::ModestDescription(test_net)) return;
    }
    Kessra::set_mode(Kessra::CPU);
    std::unique_ptr<Solver<float>> solver(
        SolverRegistry<float>::CreateSolver(param));
  });
  return 0;
}

/*
 * Writes the fuzzer's bytes to a file, builds a CPU solver whose snapshot format follows that
 * file's suffix, and restores the solver from the file.
 */
#include <memory>
#include <string>

#include "kessra/solver.hpp"
#include "kessra/solver_factory.hpp"
#include "weights_fuzz.hpp"

namespace kessra {
namespace fuzz {

int FuzzSolverState(const uint8_t* data, size_t size,
                    const std::string& suffix) {
  const std::string file = WriteInput(data, size, suffix);
  RunAsSession([&file] {
    Kessra::set_mode(Kessra::CPU);
    // The size test comes first, since the subtraction would wrap around for a name shorter than
    // three characters.
    const bool hdf5 =
        file.size() >= 3 && file.compare(file.size() - 3, 3, ".h5") == 0;
    const auto format = hdf5 ? SolverParameter_SnapshotFormat_HDF5
                             : SolverParameter_SnapshotFormat_BINARYPROTO;
    std::unique_ptr<Solver<float>> solver(SolverRegistry<float>::CreateSolver(
        SmallSolver(format, file + "_snapshot")));
    solver->Restore(file.c_str());
  });
  return 0;
}

}  // namespace fuzz
}  // namespace kessra

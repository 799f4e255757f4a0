/*
 * Hands the fuzzer's bytes to FuzzSolverState as a `.solverstate` file, which selects BINARYPROTO.
 */
#include "weights_fuzz.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return kessra::fuzz::FuzzSolverState(data, size, ".solverstate");
}

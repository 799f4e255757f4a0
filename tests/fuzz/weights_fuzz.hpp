// Stored weights read into the small net, in the format `suffix` selects.
#ifndef KESSRA_TESTS_FUZZ_WEIGHTS_FUZZ_HPP_
#define KESSRA_TESTS_FUZZ_WEIGHTS_FUZZ_HPP_

#include <string>

#include "fuzz_support.hpp"
#include "kessra/net.hpp"

namespace kessra {
namespace fuzz {

inline int FuzzWeights(const uint8_t* data, size_t size,
                       const std::string& suffix) {
  const std::string file = WriteInput(data, size, suffix);
  RunAsSession([&file] {
    Kessra::set_mode(Kessra::CPU);
    Net<float> net(SmallNet());
    net.CopyTrainedLayersFrom(file);
  });
  return 0;
}

// A solver state restored into the small net's solver.
int FuzzSolverState(const uint8_t* data, size_t size,
                    const std::string& suffix);

}  // namespace fuzz
}  // namespace kessra

#endif  // KESSRA_TESTS_FUZZ_WEIGHTS_FUZZ_HPP_

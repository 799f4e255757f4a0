// What every fuzz target shares: the bytes of one input as a file, the
// session's throwing checks around the call under test, and the small net
// and solver whose stored files the targets read back.
#ifndef KESSRA_TESTS_FUZZ_FUZZ_SUPPORT_HPP_
#define KESSRA_TESTS_FUZZ_FUZZ_SUPPORT_HPP_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "kessra/proto/kessra.pb.h"

namespace kessra {
namespace fuzz {

// Writes the input to a file named with `suffix` in this process's scratch
// folder and returns its name; the folder goes when the process ends.
std::string WriteInput(const uint8_t* data, size_t size,
                       const std::string& suffix);

// This process's scratch folder, where a target keeps the files its inputs
// name.
const std::string& ScratchFolder();

// Runs `call` as the MATLAB gateway runs a command: a failed check raises an
// error that the caller reports, and the process goes on. Anything else that
// escapes is a fault and ends the process. With KESSRA_FUZZ_VERBOSE set the
// error's message is printed.
void RunAsSession(const std::function<void()>& call);

// A two-layer perceptron on constant data, small enough to build per input.
NetParameter SmallNet();

// An SGD solver description over SmallNet that snapshots in `format` under
// `prefix`.
SolverParameter SmallSolver(SolverParameter_SnapshotFormat format,
                            const std::string& prefix);

// Refuses descriptions that ask for more memory than a fuzz run may hold: a
// description may legitimately ask for gigabytes, and that is no fault.
bool ModestDescription(const google::protobuf::Message& message);

// The same for a layer run over bottoms of up to 1024 values, with a tighter
// bound: a weight is the product of some settings and a bottom's count.
// Values no size can take (negative, or above INT_MAX in an unsigned field)
// are not counted: the layer must refuse them itself, and a layer that
// allocates or overflows on one is a finding.
bool ModestLayerSettings(const google::protobuf::Message& message);

}  // namespace fuzz
}  // namespace kessra

#endif  // KESSRA_TESTS_FUZZ_FUZZ_SUPPORT_HPP_

// The registries live in the library, so every module that registers or
// creates solvers sees the same map.
#include "kessra/solver_factory.hpp"

namespace kessra {

INSTANTIATE_REGISTRY(SolverKind);

}  // namespace kessra

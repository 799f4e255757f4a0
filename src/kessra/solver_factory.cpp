#include "kessra/solver_factory.hpp"

#include <string>

namespace kessra {

// The registries live in the library, so every module that registers or
// creates solvers sees the same map.
template <typename Dtype>
typename SolverRegistry<Dtype>::CreatorRegistry&
SolverRegistry<Dtype>::Registry() {
  static CreatorRegistry* g_registry_ = new CreatorRegistry();
  return *g_registry_;
}

template <typename Dtype>
void SolverRegistry<Dtype>::AddCreator(const string& type, Creator creator) {
  CreatorRegistry& registry = Registry();
  CHECK_EQ(registry.count(type), 0)
      << "Solver type " << type << " already registered.";
  registry[type] = creator;
}

template <typename Dtype>
Solver<Dtype>* SolverRegistry<Dtype>::CreateSolver(
    const SolverParameter& param) {
  const string& type = param.type();
  CreatorRegistry& registry = Registry();
  CHECK_EQ(registry.count(type), 1)
      << "Unknown solver type: " << type
      << " (known types: " << SolverTypeListString() << ")";
  return registry[type](param);
}

template <typename Dtype>
string SolverRegistry<Dtype>::SolverTypeListString() {
  string list;
  bool first = true;
  for (const auto& entry : Registry()) {
    if (!first) list += ", ";
    list += entry.first;
    first = false;
  }
  return list;
}

template class SolverRegistry<float>;
template class SolverRegistry<double>;

}  // namespace kessra

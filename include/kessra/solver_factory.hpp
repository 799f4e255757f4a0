// The solver registry: solver type names mapped to creator functions.
//
// Every solver source registers its type while the module loads, first for
// float, then for double:
//
//   REGISTER_SOLVER_CLASS(My);  // defines Creator_MySolver for MySolver<Dtype>
//
// or, with a creator template of its own,
//
//   REGISTER_SOLVER_CREATOR(My, Creator_MySolver);
//
// A solver description then names its type in `type`, and CreateSolver builds
// a solver of that type, owned by the caller.
#ifndef KESSRA_SOLVER_FACTORY_HPP_
#define KESSRA_SOLVER_FACTORY_HPP_

#include <string>

#include "kessra/common.hpp"
#include "kessra/proto/kessra.pb.h"
#include "kessra/registry.hpp"

namespace kessra {

template <typename Dtype>
class Solver;

// Solvers as a kind of registered product; the caller owns what is created.
template <typename Dtype>
struct SolverKind {
  typedef SolverParameter Param;
  typedef Solver<Dtype>* Product;
  template <typename T>
  static Product Make(const Param& param) {
    return new T(param);
  }
  static void WillCreate(const Param& /*param*/) {}
  static constexpr const char* kDuplicate = "Solver type ";
  static constexpr const char* kUnknown = "Unknown solver type: ";
};

extern template class TypeRegistry<SolverKind<float>>;
extern template class TypeRegistry<SolverKind<double>>;

template <typename Dtype>
class SolverRegistry : public TypeRegistry<SolverKind<Dtype>> {
 public:
  // A new solver of the type that `param` names; the caller owns it.
  static Solver<Dtype>* CreateSolver(const SolverParameter& param) {
    return SolverRegistry::Create(param);
  }

  // The registered names joined by ", ", in map order.
  static string SolverTypeListString() {
    return SolverRegistry::TypeListString();
  }
};

}  // namespace kessra

// Registers a creator template for float, then for double, at load time.
#define REGISTER_SOLVER_CREATOR(type, creator) \
  KESSRA_REGISTER_CREATOR(SolverKind, type, creator)

// Defines Creator_<type>Solver and registers it under the type name.
#define REGISTER_SOLVER_CLASS(type) \
  KESSRA_REGISTER_CLASS(SolverKind, Solver, type)

#endif  // KESSRA_SOLVER_FACTORY_HPP_

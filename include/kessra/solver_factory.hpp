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

#include <map>
#include <string>

#include "kessra/common.hpp"
#include "kessra/proto/kessra.pb.h"

namespace kessra {

template <typename Dtype>
class Solver;

template <typename Dtype>
class SolverRegistry {
 public:
  typedef Solver<Dtype>* (*Creator)(const SolverParameter&);
  // Ordered by byte-wise comparison of the names.
  typedef std::map<string, Creator> CreatorRegistry;

  // Created on first use and never freed, so registrations from static
  // initializers of any source work whatever their order.
  static CreatorRegistry& Registry();

  static void AddCreator(const string& type, Creator creator);

  // A new solver of the type that `param` names; the caller owns it.
  static Solver<Dtype>* CreateSolver(const SolverParameter& param);

  // The registered names joined by ", ", in map order.
  static string SolverTypeListString();

 private:
  SolverRegistry() = delete;
};

// Registers a creator template for float, then for double, at load time.
#define REGISTER_SOLVER_CREATOR(type, creator)                            \
  static const bool g_solver_creator_registered_##type = [] {           \
    ::kessra::SolverRegistry<float>::AddCreator(#type, creator<float>);   \
    ::kessra::SolverRegistry<double>::AddCreator(#type, creator<double>); \
    return true;                                                          \
  }()

// Defines Creator_<type>Solver and registers it under the type name.
#define REGISTER_SOLVER_CLASS(type)                                       \
  template <typename Dtype>                                               \
  ::kessra::Solver<Dtype>* Creator_##type##Solver(                        \
      const ::kessra::SolverParameter& param) {                           \
    return new type##Solver<Dtype>(param);                                \
  }                                                                       \
  REGISTER_SOLVER_CREATOR(type, Creator_##type##Solver)

}  // namespace kessra

#endif  // KESSRA_SOLVER_FACTORY_HPP_

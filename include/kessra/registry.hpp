// The one registry of type names: what layers and solvers are created by.
//
// A kind of product describes itself once, for one element type:
//
//   template <typename Dtype>
//   struct LayerKind {
//     typedef LayerParameter Param;             // what a creator takes
//     typedef shared_ptr<Layer<Dtype>> Product;  // what it returns
//     template <typename T>                     // what a registered class
//     static Product Make(const Param& param);  // creator does
//     static void WillCreate(const Param& param);  // runs before each creation
//     static constexpr const char* kDuplicate = "Layer type ";
//     static constexpr const char* kUnknown = "Unknown layer type: ";
//   };
//
// TypeRegistry<Kind<float>> and TypeRegistry<Kind<double>> are then that
// kind's two registries. Each kind's header declares them extern and its
// source instantiates them with INSTANTIATE_REGISTRY(Kind), so that every
// module sees the library's one map; the kind's REGISTER_..._CLASS and
// REGISTER_..._CREATOR macros are KESSRA_REGISTER_CLASS and
// KESSRA_REGISTER_CREATOR with the kind filled in.
#ifndef KESSRA_REGISTRY_HPP_
#define KESSRA_REGISTRY_HPP_

#include <map>
#include <string>

#include "kessra/common.hpp"

namespace kessra {

// The float and the double registry of a kind are separate maps; both hold
// the same names once loading is done. They are written only while the
// module loads and only read afterwards, so they need no lock.
template <typename Kind>
class TypeRegistry {
 public:
  typedef typename Kind::Param Param;
  typedef typename Kind::Product Product;
  typedef Product (*Creator)(const Param&);
  // Ordered by byte value, the order the type list shows.
  typedef std::map<string, Creator> CreatorRegistry;

  // Created empty on first use and never destroyed, so registrations from
  // any initializer, in any order, find it.
  static CreatorRegistry& Registry();

  // A second creator for a name stops with the kind's duplicate text
  // ("Layer type <type> already registered."), leaving the registry as it
  // was.
  static void AddCreator(const string& type, Creator creator);

  // A new product of the type named by param.type(), created from param. An
  // unregistered type stops with the kind's unknown-type text and the list
  // of known types.
  static Product Create(const Param& param);

  // The registered names in map order, joined by ", ".
  static string TypeListString();

 private:
  TypeRegistry() = delete;
};

// Defined out of the class, so that a kind's extern declaration keeps every
// module but the library from making a registry of its own.
template <typename Kind>
typename TypeRegistry<Kind>::CreatorRegistry& TypeRegistry<Kind>::Registry() {
  // An object, not a pointer that is never freed: a module that holds the
  // library (the MEX module) can be unloaded, and its map must go with it.
  static CreatorRegistry registry;
  return registry;
}

template <typename Kind>
void TypeRegistry<Kind>::AddCreator(const string& type, Creator creator) {
  CreatorRegistry& registry = Registry();
  CHECK_EQ(registry.count(type), 0)
      << Kind::kDuplicate << type << " already registered.";
  registry[type] = creator;
}

template <typename Kind>
typename TypeRegistry<Kind>::Product TypeRegistry<Kind>::Create(
    const Param& param) {
  Kind::WillCreate(param);
  const string& type = param.type();
  CreatorRegistry& registry = Registry();
  CHECK_EQ(registry.count(type), 1)
      << Kind::kUnknown << type << " (known types: " << TypeListString() << ")";
  return registry.find(type)->second(param);
}

template <typename Kind>
string TypeRegistry<Kind>::TypeListString() {
  string list;
  bool first = true;
  for (const auto& entry : Registry()) {
    if (!first) list += ", ";
    list += entry.first;
    first = false;
  }
  return list;
}

// Registers a type with both registries of a kind, float first; the result
// lets a namespace-scope initializer run it at load.
template <template <typename> class Kind>
bool AddCreators(const string& type,
                 typename TypeRegistry<Kind<float>>::Creator f,
                 typename TypeRegistry<Kind<double>>::Creator d) {
  TypeRegistry<Kind<float>>::AddCreator(type, f);
  TypeRegistry<Kind<double>>::AddCreator(type, d);
  return true;
}

}  // namespace kessra

// Registers the creator template `creator` under the name `type`.
#define KESSRA_REGISTER_CREATOR(kind, type, creator)                     \
  [[maybe_unused]] static const bool kessra_registered_##type##_##kind = \
      ::kessra::AddCreators<::kessra::kind>(#type, creator<float>,       \
                                            creator<double>)

// Defines Creator_<type><suffix>, which makes a <type><suffix><Dtype>, and
// registers it under the name `type`.
#define KESSRA_REGISTER_CLASS(kind, suffix, type)                            \
  template <typename Dtype>                                                  \
  typename ::kessra::kind<Dtype>::Product Creator_##type##suffix(            \
      const typename ::kessra::kind<Dtype>::Param& param) {                  \
    return ::kessra::kind<Dtype>::template Make<type##suffix<Dtype>>(param); \
  }                                                                          \
  KESSRA_REGISTER_CREATOR(kind, type, Creator_##type##suffix)

#endif  // KESSRA_REGISTRY_HPP_

// The registry that creates layers from their type names.
//
// Every layer source registers its type while the module loads, for float and
// for double, with one of the two macros at its end:
//
//   REGISTER_LAYER_CLASS(InnerProduct);        // InnerProductLayer<Dtype>
//   REGISTER_LAYER_CREATOR(ReLU, GetReLULayer);  // a creator template
//
// REGISTER_LAYER_CLASS(T) defines the creator Creator_TLayer, which constructs
// TLayer<Dtype>. A creator only constructs the layer; its set-up is the
// caller's.
#ifndef KESSRA_LAYER_FACTORY_HPP_
#define KESSRA_LAYER_FACTORY_HPP_

#include <map>
#include <memory>
#include <string>

#include "kessra/common.hpp"
#include "kessra/layer.hpp"
#include "kessra/proto/kessra.pb.h"

namespace kessra {

// The float and the double registry are separate maps; both hold the same
// names once loading is done. They are written only while the module loads
// and only read afterwards, so they need no lock.
template <typename Dtype>
class LayerRegistry {
 public:
  typedef shared_ptr<Layer<Dtype>> (*Creator)(const LayerParameter&);
  // Ordered by byte value, the order LayerTypeListString shows.
  typedef std::map<string, Creator> CreatorRegistry;

  // Created empty on first use and never destroyed, so registrations from
  // any initializer, in any order, find it.
  static CreatorRegistry& Registry();

  // A second creator for a name stops with "Layer type <type> already
  // registered.", leaving the registry as it was.
  static void AddCreator(const string& type, Creator creator);

  // A new layer of the type named by param.type(), constructed with param.
  // An unregistered type stops with "Unknown layer type: " and the list of
  // known types.
  static shared_ptr<Layer<Dtype>> CreateLayer(const LayerParameter& param);

  // The registered names in map order, joined by ", ".
  static string LayerTypeListString();

 private:
  LayerRegistry() {}
};

// Registers a type with both registries, float first; the result lets a
// namespace-scope initializer run it at load.
bool AddLayerCreators(const string& type, LayerRegistry<float>::Creator f,
                      LayerRegistry<double>::Creator d);

}  // namespace kessra

#define REGISTER_LAYER_CREATOR(type, creator)                          \
  [[maybe_unused]] static const bool kessra_layer_creators_##type =    \
      ::kessra::AddLayerCreators(#type, creator<float>, creator<double>)

#define REGISTER_LAYER_CLASS(type)                                       \
  template <typename Dtype>                                              \
  ::std::shared_ptr<::kessra::Layer<Dtype>> Creator_##type##Layer(       \
      const ::kessra::LayerParameter& param) {                           \
    return ::std::shared_ptr<::kessra::Layer<Dtype>>(                    \
        new type##Layer<Dtype>(param));                                  \
  }                                                                      \
  REGISTER_LAYER_CREATOR(type, Creator_##type##Layer)

#endif  // KESSRA_LAYER_FACTORY_HPP_

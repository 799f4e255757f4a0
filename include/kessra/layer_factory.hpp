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
// caller's. Test-only types register the same way.
#ifndef KESSRA_LAYER_FACTORY_HPP_
#define KESSRA_LAYER_FACTORY_HPP_

#include <memory>
#include <string>

#include "kessra/common.hpp"
#include "kessra/layer.hpp"
#include "kessra/proto/kessra.pb.h"
#include "kessra/registry.hpp"

namespace kessra {

// Layers as a kind of registered product.
template <typename Dtype>
struct LayerKind {
  typedef LayerParameter Param;
  typedef shared_ptr<Layer<Dtype>> Product;
  template <typename T>
  static Product Make(const Param& param) {
    return Product(new T(param));
  }
  static void WillCreate(const Param& param) {
    if (Kessra::root_solver()) {
      LOG(INFO) << "Creating layer " << param.name();
    }
  }
  static constexpr const char* kDuplicate = "Layer type ";
  static constexpr const char* kUnknown = "Unknown layer type: ";
};

extern template class TypeRegistry<LayerKind<float>>;
extern template class TypeRegistry<LayerKind<double>>;

template <typename Dtype>
class LayerRegistry : public TypeRegistry<LayerKind<Dtype>> {
 public:
  // A new layer of the type named by param.type(), constructed with param.
  // An unregistered type stops with "Unknown layer type: " and the list of
  // known types.
  static shared_ptr<Layer<Dtype>> CreateLayer(const LayerParameter& param) {
    return LayerRegistry::Create(param);
  }

  // The registered names in map order, joined by ", ".
  static string LayerTypeListString() {
    return LayerRegistry::TypeListString();
  }
};

// Registers a type with both registries, float first; the result lets a
// namespace-scope initializer run it at load.
bool AddLayerCreators(const string& type, LayerRegistry<float>::Creator f,
                      LayerRegistry<double>::Creator d);

}  // namespace kessra

#define REGISTER_LAYER_CREATOR(type, creator) \
  KESSRA_REGISTER_CREATOR(LayerKind, type, creator)

#define REGISTER_LAYER_CLASS(type) KESSRA_REGISTER_CLASS(LayerKind, Layer, type)

#endif  // KESSRA_LAYER_FACTORY_HPP_

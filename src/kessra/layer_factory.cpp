#include "kessra/layer_factory.hpp"

#include <string>

namespace kessra {

template <typename Dtype>
typename LayerRegistry<Dtype>::CreatorRegistry&
LayerRegistry<Dtype>::Registry() {
  static CreatorRegistry* const registry = new CreatorRegistry();
  return *registry;
}

template <typename Dtype>
void LayerRegistry<Dtype>::AddCreator(const string& type, Creator creator) {
  CreatorRegistry& registry = Registry();
  CHECK_EQ(registry.count(type), 0)
      << "Layer type " << type << " already registered.";
  registry[type] = creator;
}

template <typename Dtype>
shared_ptr<Layer<Dtype>> LayerRegistry<Dtype>::CreateLayer(
    const LayerParameter& param) {
  if (Kessra::root_solver()) {
    LOG(INFO) << "Creating layer " << param.name();
  }
  const string& type = param.type();
  CreatorRegistry& registry = Registry();
  CHECK_EQ(registry.count(type), 1)
      << "Unknown layer type: " << type
      << " (known types: " << LayerTypeListString() << ")";
  return registry.find(type)->second(param);
}

template <typename Dtype>
string LayerRegistry<Dtype>::LayerTypeListString() {
  string list;
  bool first = true;
  for (const auto& entry : Registry()) {
    if (!first) list += ", ";
    list += entry.first;
    first = false;
  }
  return list;
}

bool AddLayerCreators(const string& type, LayerRegistry<float>::Creator f,
                      LayerRegistry<double>::Creator d) {
  LayerRegistry<float>::AddCreator(type, f);
  LayerRegistry<double>::AddCreator(type, d);
  return true;
}

template class LayerRegistry<float>;
template class LayerRegistry<double>;

}  // namespace kessra

/*
 * Passes a layer type's float and double creators to the shared AddCreators under LayerKind, and
 * instantiates that registry.
 */
#include "kessra/layer_factory.hpp"

#include <string>

namespace kessra {

bool AddLayerCreators(const string& type, LayerRegistry<float>::Creator f,
                      LayerRegistry<double>::Creator d) {
  return AddCreators<LayerKind>(type, f, d);
}

INSTANTIATE_REGISTRY(LayerKind);

}  // namespace kessra

#include "kessra/util/insert_splits.hpp"

#include <algorithm>
#include <map>
#include <sstream>
#include <string>
#include <utility>

#include "kessra/common.hpp"

namespace kessra {

namespace {

// A producer is (layer index, top index); a net input is (-1, its position).
typedef std::pair<int, int> Producer;

// A weight of NaN is a weight too: only an exact zero means "no loss".
inline bool IsLossWeight(float weight) { return !(weight == 0); }

}  // namespace

void InsertSplits(const NetParameter& param, NetParameter* param_split) {
  param_split->CopyFrom(param);
  param_split->clear_layer();
  std::map<string, Producer> last_producer;
  std::map<Producer, Producer> bottom_source;  // (layer, bottom) -> producer
  std::map<Producer, int> use_count;
  std::map<Producer, float> top_loss_weight;
  std::map<Producer, int> next_split;
  std::map<int, string> layer_name;
  layer_name[-1] = "input";
  for (int i = 0; i < param.input_size(); ++i) {
    last_producer[param.input(i)] = Producer(-1, i);
  }
  for (int i = 0; i < param.layer_size(); ++i) {
    const LayerParameter& layer = param.layer(i);
    layer_name[i] = layer.name();
    for (int j = 0; j < layer.bottom_size(); ++j) {
      const string& blob_name = layer.bottom(j);
      const auto found = last_producer.find(blob_name);
      if (found == last_producer.end()) {
        LOG(FATAL) << "Unknown bottom blob '" << blob_name << "' (layer '"
                   << layer.name() << "', bottom index " << j << ")";
      }
      bottom_source[Producer(i, j)] = found->second;
      ++use_count[found->second];
    }
    for (int j = 0; j < layer.top_size(); ++j) {
      last_producer[layer.top(j)] = Producer(i, j);
    }
    const int num_weighted =
        std::min(layer.loss_weight_size(), layer.top_size());
    // A weight belongs to its own top, also when a later top of the layer
    // reuses the name: the rewrite below clears entry j of this list only.
    for (int j = 0; j < num_weighted; ++j) {
      const Producer producer(i, j);
      const float weight = layer.loss_weight(j);
      top_loss_weight[producer] = weight;
      if (IsLossWeight(weight)) ++use_count[producer];
    }
  }
  for (int i = 0; i < param.input_size(); ++i) {
    const int count = use_count[Producer(-1, i)];
    if (count > 1) {
      ConfigureSplitLayer(layer_name[-1], param.input(i), i, count, 0,
                          param_split->add_layer());
    }
  }
  for (int i = 0; i < param.layer_size(); ++i) {
    LayerParameter* layer = param_split->add_layer();
    layer->CopyFrom(param.layer(i));
    for (int j = 0; j < layer->bottom_size(); ++j) {
      const Producer& source = bottom_source[Producer(i, j)];
      if (use_count[source] > 1) {
        layer->set_bottom(
            j, SplitBlobName(layer_name[source.first], layer->bottom(j),
                             source.second, next_split[source]++));
      }
    }
    for (int j = 0; j < layer->top_size(); ++j) {
      const Producer top(i, j);
      const int count = use_count[top];
      if (count <= 1) continue;
      const auto weight_entry = top_loss_weight.find(top);
      const float weight =
          weight_entry == top_loss_weight.end() ? 0 : weight_entry->second;
      ConfigureSplitLayer(layer_name[i], layer->top(j), j, count, weight,
                          param_split->add_layer());
      if (IsLossWeight(weight)) {
        // The split's top 0 carries this top's loss now; the weights of the
        // layer's other tops stay. The entry stays too, as 0: an emptied
        // list would read as "unspecified", and a loss layer would then
        // give its top the default weight once more.
        layer->set_loss_weight(j, 0);
        ++next_split[top];
      }
    }
  }
}

void ConfigureSplitLayer(const string& layer_name, const string& blob_name,
                         const int blob_idx, const int split_count,
                         const float loss_weight,
                         LayerParameter* split_layer_param) {
  split_layer_param->Clear();
  split_layer_param->add_bottom(blob_name);
  split_layer_param->set_name(SplitLayerName(layer_name, blob_name, blob_idx));
  split_layer_param->set_type("Split");
  for (int k = 0; k < split_count; ++k) {
    split_layer_param->add_top(
        SplitBlobName(layer_name, blob_name, blob_idx, k));
    if (IsLossWeight(loss_weight)) {
      split_layer_param->add_loss_weight(k == 0 ? loss_weight : 0);
    }
  }
}

string SplitLayerName(const string& layer_name, const string& blob_name,
                      const int blob_idx) {
  ostringstream split_layer_name;
  split_layer_name << blob_name << "_" << layer_name << "_" << blob_idx
                   << "_split";
  return split_layer_name.str();
}

string SplitBlobName(const string& layer_name, const string& blob_name,
                     const int blob_idx, const int split_idx) {
  ostringstream split_blob_name;
  split_blob_name << blob_name << "_" << layer_name << "_" << blob_idx
                  << "_split_" << split_idx;
  return split_blob_name.str();
}

}  // namespace kessra

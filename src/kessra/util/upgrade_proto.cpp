/*
 * Turns net and solver descriptions written in older layouts into the current one, in memory,
 * right after they are parsed. A net passes through up to three steps: nested V0 layers become V1
 * entries, transformation fields of V1 data layers move to transform_param, and the V1 `layers`
 * list becomes the `layer` list. The order matters, because the first two steps work on `layers`,
 * which the last one empties. Settings that cannot be converted are logged and turn the result
 * false while the rest goes on; unknown types and broken padding links are fatal. A solver needs
 * one step, from an enum to a type name.
 */
#include "kessra/util/upgrade_proto.hpp"

#include <map>
#include <string>
#include <vector>

#include "kessra/util/check.hpp"
#include "kessra/util/files.hpp"
#include "kessra/util/io.hpp"

namespace kessra {

// ---- Net descriptions ------------------------------------------------------

bool NetNeedsUpgrade(const NetParameter& net_param) {
  // A V0 entry sits inside `layers`, so a net that passes the first test passes the second too.
  // Older transformation fields need no test of their own here: they also live in `layers`
  // entries.
  return NetNeedsV0ToV1Upgrade(net_param) || NetNeedsV1ToV2Upgrade(net_param);
}

bool NetNeedsV0ToV1Upgrade(const NetParameter& net_param) {
  for (int i = 0; i < net_param.layers_size(); ++i) {
    if (net_param.layers(i).has_layer()) return true;
  }
  return false;
}

// Also true for a V0 net, and still true after UpgradeV0Net, which writes its result to `layers`;
// that is what lets UpgradeNetAsNeeded chain the two steps.
bool NetNeedsV1ToV2Upgrade(const NetParameter& net_param) {
  return net_param.layers_size() > 0;
}

// Converts the V0 layers to V1 form and returns false when at least one setting had no place or
// did not convert. net_param is still filled in that case, with one output entry for each entry
// left after padding is folded away.
bool UpgradeV0Net(const NetParameter& v0_net_param_padding_layers,
                  NetParameter* net_param) {
  // Padding layers go first: they have no place in the V1 layout.
  NetParameter v0_net_param;
  // Folding before conversion also keeps UpgradeV0LayerType from meeting "padding", a name its
  // table lacks and treats as fatal.
  UpgradeV0PaddingLayers(v0_net_param_padding_layers, &v0_net_param);
  bool is_fully_compatible = true;
  // Starts from an empty message, so only the net-level fields copied below come through, whereas
  // UpgradeV1Net copies the whole net and then rebuilds its layers.
  net_param->Clear();
  if (v0_net_param.has_name()) net_param->set_name(v0_net_param.name());
  for (int i = 0; i < v0_net_param.layers_size(); ++i) {
    if (!UpgradeV0LayerParameter(v0_net_param.layers(i),
                                 net_param->add_layers())) {
      is_fully_compatible = false;
    }
  }
  for (int i = 0; i < v0_net_param.input_size(); ++i) {
    net_param->add_input(v0_net_param.input(i));
  }
  for (int i = 0; i < v0_net_param.input_dim_size(); ++i) {
    net_param->add_input_dim(v0_net_param.input_dim(i));
  }
  if (v0_net_param.has_force_backward()) {
    net_param->set_force_backward(v0_net_param.force_backward());
  }
  return is_fully_compatible;
}

// Removes padding entries and gives their pad to the conv or pool layer that reads them, which
// then reads the padding layer's own input. For example, with net input data, entry 0 (padding,
// pad 2, data to p) and entry 1 (conv, p to c) become a single conv entry with pad 2, bottom data
// and top c. A blob must be a net input or be produced by an earlier entry before it is read; an
// unknown bottom is fatal.
void UpgradeV0PaddingLayers(const NetParameter& param,
                            NetParameter* param_upgraded_pad) {
  param_upgraded_pad->CopyFrom(param);
  param_upgraded_pad->clear_layers();
  // For each blob, the index of the last entry that produced it; net inputs
  // map to -1.
  std::map<std::string, int> blob_name_to_last_top_idx;
  for (int i = 0; i < param.input_size(); ++i) {
    blob_name_to_last_top_idx[param.input(i)] = -1;
  }
  for (int i = 0; i < param.layers_size(); ++i) {
    const V1LayerParameter& layer_connection = param.layers(i);
    const V0LayerParameter& layer_param = layer_connection.layer();
    // Padding entries are left out here but still walked below, so their bottoms are checked and
    // their tops recorded for the layers that read them.
    if (layer_param.type() != "padding") {
      param_upgraded_pad->add_layers()->CopyFrom(layer_connection);
    }
    for (int j = 0; j < layer_connection.bottom_size(); ++j) {
      const std::string& blob_name = layer_connection.bottom(j);
      const auto found = blob_name_to_last_top_idx.find(blob_name);
      if (found == blob_name_to_last_top_idx.end()) {
        LOG(FATAL) << "Unknown blob input " << blob_name << " to layer " << i;
      }
      const int top_idx = found->second;
      if (top_idx == -1) continue;
      // The index counts entries of param, not of the output, which is shorter once a padding
      // entry has been dropped.
      const V1LayerParameter& source_layer = param.layers(top_idx);
      if (source_layer.layer().type() == "padding") {
        // This also rules out a padding layer fed by another one, since its type is neither conv
        // nor pool.
        CHECK(layer_param.type() == "conv" || layer_param.type() == "pool")
            << "Padding layer input to non-convolutional / non-pooling layer "
               "type "
            << layer_param.type();
        CHECK_EQ(layer_connection.bottom_size(), 1)
            << "Conv Layer takes a single blob as input.";
        // With one bottom and one top on the padding layer, bypassing it is a plain change of one
        // bottom name; there is no second blob to place.
        CHECK_EQ(source_layer.bottom_size(), 1)
            << "Padding Layer takes a single blob as input.";
        CHECK_EQ(source_layer.top_size(), 1)
            << "Padding Layer produces a single blob as output.";
        // The last output entry is the copy of the current layer: the type check above proves that
        // it is not padding, so it was added in this pass.
        V1LayerParameter* upgraded = param_upgraded_pad->mutable_layers(
            param_upgraded_pad->layers_size() - 1);
        upgraded->mutable_layer()->set_pad(source_layer.layer().pad());
        upgraded->set_bottom(j, source_layer.bottom(0));
      }
    }
    // Recorded after the bottoms are resolved, so a layer that writes its own input in place still
    // finds the earlier producer. A name produced again overwrites the index, and later readers
    // see the latest producer.
    for (int j = 0; j < layer_connection.top_size(); ++j) {
      blob_name_to_last_top_idx[layer_connection.top(j)] = i;
    }
  }
}

namespace {

// One V0 setting and where it goes in the V1 layout for each kind of layer
// that takes it; a kind not listed has no place for it. A move returns false
// when the value itself does not convert.
struct V0FieldMove {
  typedef bool (*Present)(const V0LayerParameter&);
  typedef bool (*Move)(const V0LayerParameter&, V1LayerParameter*);
  struct Target {
    const char* type;  // the V0 type name; null for every kind
    Move move;
  };
  const char* name;  // as the refusal names the setting
  Present present;
  // Searched in order and the first match wins, so a target with a null type must come last; one
  // after it would never be reached.
  std::vector<Target> targets;
};

// The argument is the accessor name in V0LayerParameter, which can differ from the name in the
// messages: "shuffle" is tested with has_shuffle_images().
#define KESSRA_V0_HAS(field) \
  [](const V0LayerParameter& v0) { return v0.has_##field(); }
// Builds a target whose move runs one statement that reads v0 and writes v1, and then reports
// success; a conversion that can fail needs a function of its own, like MoveV0PoolMethod. The
// statement must not hold a comma outside parentheses, or the preprocessor takes it for a further
// argument.
#define KESSRA_V0_TO(type, statement)                            \
  V0FieldMove::Target {                                          \
    type, [](const V0LayerParameter& v0, V1LayerParameter* v1) { \
      statement;                                                 \
      return true;                                               \
    }                                                            \
  }

// Translates case by case, because the V0 and V1 pool methods are separate enum types. An unlisted
// value writes nothing to v1 and returns false, so UpgradeV0LayerParameter marks the layer as not
// fully converted.
bool MoveV0PoolMethod(const V0LayerParameter& v0, V1LayerParameter* v1) {
  const V0LayerParameter_PoolMethod pool = v0.pool();
  switch (pool) {
    case V0LayerParameter_PoolMethod_MAX:
      v1->mutable_pooling_param()->set_pool(PoolingParameter_PoolMethod_MAX);
      return true;
    case V0LayerParameter_PoolMethod_AVE:
      v1->mutable_pooling_param()->set_pool(PoolingParameter_PoolMethod_AVE);
      return true;
    case V0LayerParameter_PoolMethod_STOCHASTIC:
      v1->mutable_pooling_param()->set_pool(
          PoolingParameter_PoolMethod_STOCHASTIC);
      return true;
    default: LOG(ERROR) << "Unknown pool method " << pool; return false;
  }
}

// In the order the settings are converted, which is the order of their
// messages. new_num and new_channels have no place in the V1 layout.
const std::vector<V0FieldMove>& V0FieldMoves() {
  // Built once, on first use, and never deleted, so the table stays valid for code that runs
  // during program exit. The setter differs by target: V1 convolution takes pad, kernel size and
  // stride as repeated fields, hence add_, while pooling takes single values, hence set_. In the
  // "scale" row window_data stands before the null type, so a window layer's scale goes to
  // window_data_param and that of any other kind to transform_param.
  static const std::vector<V0FieldMove>* const kMoves = new std::vector<
      V0FieldMove>{
      {"num_output",
       KESSRA_V0_HAS(num_output),
       {KESSRA_V0_TO("conv", v1->mutable_convolution_param()->set_num_output(
                                 v0.num_output())),
        KESSRA_V0_TO("innerproduct", v1->mutable_inner_product_param()
                                         ->set_num_output(v0.num_output()))}},
      {"biasterm",
       KESSRA_V0_HAS(biasterm),
       {KESSRA_V0_TO("conv", v1->mutable_convolution_param()->set_bias_term(
                                 v0.biasterm())),
        KESSRA_V0_TO(
            "innerproduct",
            v1->mutable_inner_product_param()->set_bias_term(v0.biasterm()))}},
      {"weight_filler",
       KESSRA_V0_HAS(weight_filler),
       {KESSRA_V0_TO(
            "conv",
            v1->mutable_convolution_param()->mutable_weight_filler()->CopyFrom(
                v0.weight_filler())),
        KESSRA_V0_TO("innerproduct", v1->mutable_inner_product_param()
                                         ->mutable_weight_filler()
                                         ->CopyFrom(v0.weight_filler()))}},
      {"bias_filler",
       KESSRA_V0_HAS(bias_filler),
       {KESSRA_V0_TO(
            "conv",
            v1->mutable_convolution_param()->mutable_bias_filler()->CopyFrom(
                v0.bias_filler())),
        KESSRA_V0_TO(
            "innerproduct",
            v1->mutable_inner_product_param()->mutable_bias_filler()->CopyFrom(
                v0.bias_filler()))}},
      {"pad",
       KESSRA_V0_HAS(pad),
       {KESSRA_V0_TO("conv",
                     v1->mutable_convolution_param()->add_pad(v0.pad())),
        KESSRA_V0_TO("pool", v1->mutable_pooling_param()->set_pad(v0.pad()))}},
      {"kernelsize",
       KESSRA_V0_HAS(kernelsize),
       {KESSRA_V0_TO("conv", v1->mutable_convolution_param()->add_kernel_size(
                                 v0.kernelsize())),
        KESSRA_V0_TO("pool", v1->mutable_pooling_param()->set_kernel_size(
                                 v0.kernelsize()))}},
      {"group",
       KESSRA_V0_HAS(group),
       {KESSRA_V0_TO("conv",
                     v1->mutable_convolution_param()->set_group(v0.group()))}},
      {"stride",
       KESSRA_V0_HAS(stride),
       {KESSRA_V0_TO("conv",
                     v1->mutable_convolution_param()->add_stride(v0.stride())),
        KESSRA_V0_TO("pool",
                     v1->mutable_pooling_param()->set_stride(v0.stride()))}},
      {"pool", KESSRA_V0_HAS(pool), {{"pool", MoveV0PoolMethod}}},
      {"dropout_ratio",
       KESSRA_V0_HAS(dropout_ratio),
       {KESSRA_V0_TO("dropout", v1->mutable_dropout_param()->set_dropout_ratio(
                                    v0.dropout_ratio()))}},
      {"local_size",
       KESSRA_V0_HAS(local_size),
       {KESSRA_V0_TO(
           "lrn", v1->mutable_lrn_param()->set_local_size(v0.local_size()))}},
      {"alpha",
       KESSRA_V0_HAS(alpha),
       {KESSRA_V0_TO("lrn", v1->mutable_lrn_param()->set_alpha(v0.alpha()))}},
      {"beta",
       KESSRA_V0_HAS(beta),
       {KESSRA_V0_TO("lrn", v1->mutable_lrn_param()->set_beta(v0.beta()))}},
      {"k",
       KESSRA_V0_HAS(k),
       {KESSRA_V0_TO("lrn", v1->mutable_lrn_param()->set_k(v0.k()))}},
      {"source",
       KESSRA_V0_HAS(source),
       {KESSRA_V0_TO("data", v1->mutable_data_param()->set_source(v0.source())),
        KESSRA_V0_TO("hdf5_data",
                     v1->mutable_hdf5_data_param()->set_source(v0.source())),
        KESSRA_V0_TO("images",
                     v1->mutable_image_data_param()->set_source(v0.source())),
        KESSRA_V0_TO("window_data",
                     v1->mutable_window_data_param()->set_source(v0.source())),
        KESSRA_V0_TO(
            "infogain_loss",
            v1->mutable_infogain_loss_param()->set_source(v0.source()))}},
      // The transformation settings belong to every kind of layer.
      // The window layer scales by its own setting, never by that of
      // transform_param.
      {"scale",
       KESSRA_V0_HAS(scale),
       {KESSRA_V0_TO("window_data",
                     v1->mutable_window_data_param()->set_scale(v0.scale())),
        KESSRA_V0_TO(nullptr,
                     v1->mutable_transform_param()->set_scale(v0.scale()))}},
      {"meanfile",
       KESSRA_V0_HAS(meanfile),
       {KESSRA_V0_TO(nullptr, v1->mutable_transform_param()->set_mean_file(
                                  v0.meanfile()))}},
      {"batchsize",
       KESSRA_V0_HAS(batchsize),
       {KESSRA_V0_TO("data",
                     v1->mutable_data_param()->set_batch_size(v0.batchsize())),
        KESSRA_V0_TO("hdf5_data", v1->mutable_hdf5_data_param()->set_batch_size(
                                      v0.batchsize())),
        KESSRA_V0_TO("images", v1->mutable_image_data_param()->set_batch_size(
                                   v0.batchsize())),
        KESSRA_V0_TO(
            "window_data",
            v1->mutable_window_data_param()->set_batch_size(v0.batchsize()))}},
      {"cropsize",
       KESSRA_V0_HAS(cropsize),
       {KESSRA_V0_TO(nullptr, v1->mutable_transform_param()->set_crop_size(
                                  v0.cropsize()))}},
      {"mirror",
       KESSRA_V0_HAS(mirror),
       {KESSRA_V0_TO(nullptr,
                     v1->mutable_transform_param()->set_mirror(v0.mirror()))}},
      {"rand_skip",
       KESSRA_V0_HAS(rand_skip),
       {KESSRA_V0_TO("data",
                     v1->mutable_data_param()->set_rand_skip(v0.rand_skip())),
        KESSRA_V0_TO("images", v1->mutable_image_data_param()->set_rand_skip(
                                   v0.rand_skip()))}},
      {"shuffle",
       KESSRA_V0_HAS(shuffle_images),
       {KESSRA_V0_TO("images", v1->mutable_image_data_param()->set_shuffle(
                                   v0.shuffle_images()))}},
      {"new_height",
       KESSRA_V0_HAS(new_height),
       {KESSRA_V0_TO("images", v1->mutable_image_data_param()->set_new_height(
                                   v0.new_height()))}},
      {"new_width",
       KESSRA_V0_HAS(new_width),
       {KESSRA_V0_TO("images", v1->mutable_image_data_param()->set_new_width(
                                   v0.new_width()))}},
      {"concat_dim",
       KESSRA_V0_HAS(concat_dim),
       {KESSRA_V0_TO("concat", v1->mutable_concat_param()->set_concat_dim(
                                   v0.concat_dim()))}},
      {"det_fg_threshold",
       KESSRA_V0_HAS(det_fg_threshold),
       {KESSRA_V0_TO("window_data",
                     v1->mutable_window_data_param()->set_fg_threshold(
                         v0.det_fg_threshold()))}},
      {"det_bg_threshold",
       KESSRA_V0_HAS(det_bg_threshold),
       {KESSRA_V0_TO("window_data",
                     v1->mutable_window_data_param()->set_bg_threshold(
                         v0.det_bg_threshold()))}},
      {"det_fg_fraction",
       KESSRA_V0_HAS(det_fg_fraction),
       {KESSRA_V0_TO("window_data",
                     v1->mutable_window_data_param()->set_fg_fraction(
                         v0.det_fg_fraction()))}},
      {"det_context_pad",
       KESSRA_V0_HAS(det_context_pad),
       {KESSRA_V0_TO("window_data",
                     v1->mutable_window_data_param()->set_context_pad(
                         v0.det_context_pad()))}},
      {"det_crop_mode",
       KESSRA_V0_HAS(det_crop_mode),
       {KESSRA_V0_TO("window_data", v1->mutable_window_data_param()
                                        ->set_crop_mode(v0.det_crop_mode()))}},
      {"hdf5_output_param",
       KESSRA_V0_HAS(hdf5_output_param),
       {KESSRA_V0_TO("hdf5_output", v1->mutable_hdf5_output_param()->CopyFrom(
                                        v0.hdf5_output_param()))}},
  };
  return *kMoves;
}

#undef KESSRA_V0_HAS
#undef KESSRA_V0_TO

}  // namespace

// Fills layer_param from one V0 entry: connections from the outer entry, then name, type and
// per-blob lists from the nested layer, then the settings through the table. Returns false if at
// least one setting was left out, though whatever did convert is kept. A type name unknown to
// UpgradeV0LayerType is fatal.
bool UpgradeV0LayerParameter(const V1LayerParameter& v0_layer_connection,
                             V1LayerParameter* layer_param) {
  bool is_fully_compatible = true;
  layer_param->Clear();
  for (int i = 0; i < v0_layer_connection.bottom_size(); ++i) {
    layer_param->add_bottom(v0_layer_connection.bottom(i));
  }
  for (int i = 0; i < v0_layer_connection.top_size(); ++i) {
    layer_param->add_top(v0_layer_connection.top(i));
  }
  if (!v0_layer_connection.has_layer()) return is_fully_compatible;

  const V0LayerParameter& v0_layer_param = v0_layer_connection.layer();
  const std::string& type = v0_layer_param.type();
  if (v0_layer_param.has_name()) layer_param->set_name(v0_layer_param.name());
  if (v0_layer_param.has_type())
    layer_param->set_type(UpgradeV0LayerType(type));
  // The per-blob lists keep their order, since UpgradeV1LayerParameter later pairs entry i of
  // blobs_lr with entry i of weight_decay.
  for (int i = 0; i < v0_layer_param.blobs_size(); ++i) {
    layer_param->add_blobs()->CopyFrom(v0_layer_param.blobs(i));
  }
  for (int i = 0; i < v0_layer_param.blobs_lr_size(); ++i) {
    layer_param->add_blobs_lr(v0_layer_param.blobs_lr(i));
  }
  for (int i = 0; i < v0_layer_param.weight_decay_size(); ++i) {
    layer_param->add_weight_decay(v0_layer_param.weight_decay(i));
  }

  // A setting that the layer's kind has no place for is left out; the rest of
  // the layer still converts.
  for (const V0FieldMove& field : V0FieldMoves()) {
    // Presence, not value, decides: a setting written with its default value is still moved, or
    // refused if the layer's kind has no place for it.
    if (!field.present(v0_layer_param)) continue;
    const V0FieldMove::Target* target = nullptr;
    for (const V0FieldMove::Target& candidate : field.targets) {
      // The null test must stand first, since comparing a std::string with a null pointer is
      // undefined. For example, a "conv" layer with mirror set matches the null target and fills
      // transform_param, while one with local_size set matches nothing and is reported.
      if (candidate.type == nullptr || type == candidate.type) {
        target = &candidate;
        break;
      }
    }
    if (target == nullptr) {
      LOG(ERROR) << "Unknown parameter " << field.name << " for layer type "
                 << type;
      is_fully_compatible = false;
    } else if (!target->move(v0_layer_param, layer_param)) {
      is_fully_compatible = false;
    }
  }
  return is_fully_compatible;
}

// Exact, case-sensitive lookup of the V0 type name. The spellings follow no rule that could
// replace the table: "images" becomes IMAGE_DATA and "conv" becomes CONVOLUTION.
V1LayerParameter_LayerType UpgradeV0LayerType(const std::string& type) {
  static const std::map<std::string, V1LayerParameter_LayerType> kTypes = {
      {"accuracy", V1LayerParameter_LayerType_ACCURACY},
      {"bnll", V1LayerParameter_LayerType_BNLL},
      {"concat", V1LayerParameter_LayerType_CONCAT},
      {"conv", V1LayerParameter_LayerType_CONVOLUTION},
      {"data", V1LayerParameter_LayerType_DATA},
      {"dropout", V1LayerParameter_LayerType_DROPOUT},
      {"euclidean_loss", V1LayerParameter_LayerType_EUCLIDEAN_LOSS},
      {"flatten", V1LayerParameter_LayerType_FLATTEN},
      {"hdf5_data", V1LayerParameter_LayerType_HDF5_DATA},
      {"hdf5_output", V1LayerParameter_LayerType_HDF5_OUTPUT},
      {"im2col", V1LayerParameter_LayerType_IM2COL},
      {"images", V1LayerParameter_LayerType_IMAGE_DATA},
      {"infogain_loss", V1LayerParameter_LayerType_INFOGAIN_LOSS},
      {"innerproduct", V1LayerParameter_LayerType_INNER_PRODUCT},
      {"lrn", V1LayerParameter_LayerType_LRN},
      {"multinomial_logistic_loss",
       V1LayerParameter_LayerType_MULTINOMIAL_LOGISTIC_LOSS},
      {"pool", V1LayerParameter_LayerType_POOLING},
      {"relu", V1LayerParameter_LayerType_RELU},
      {"sigmoid", V1LayerParameter_LayerType_SIGMOID},
      {"softmax", V1LayerParameter_LayerType_SOFTMAX},
      {"softmax_loss", V1LayerParameter_LayerType_SOFTMAX_LOSS},
      {"split", V1LayerParameter_LayerType_SPLIT},
      {"tanh", V1LayerParameter_LayerType_TANH},
      {"window_data", V1LayerParameter_LayerType_WINDOW_DATA},
  };
  const auto found = kTypes.find(type);
  if (found == kTypes.end()) {
    LOG(FATAL) << "Unknown layer name: " << type;
    return V1LayerParameter_LayerType_NONE;
  }
  return found->second;
}

namespace {

// The three V1 data parameter messages share the older transformation fields.
// The window layer reads its scale where it stands, so that one stays
// (moves_scale false).
template <typename DataParameterT>
bool HasOlderTransformation(const DataParameterT& data_param,
                            bool moves_scale = true) {
  // Must agree with what MoveTransformation moves for the same moves_scale; if it counted a field
  // that is not moved, the net would still test as needing the upgrade afterwards.
  return (moves_scale && data_param.has_scale()) ||
         data_param.has_mean_file() || data_param.has_crop_size() ||
         data_param.has_mirror();
}

// Moves each field that is set and clears it at its source, so a second run finds nothing and
// NetNeedsDataUpgrade turns false. A moved value overwrites one already in transform_param, while
// an unset field leaves transform_param as it was: with crop_size 227 in data_param and mirror in
// transform_param, both end up in transform_param.
template <typename DataParameterT>
void MoveTransformation(DataParameterT* data_param,
                        TransformationParameter* transform_param,
                        bool moves_scale = true) {
  if (moves_scale && data_param->has_scale()) {
    transform_param->set_scale(data_param->scale());
    data_param->clear_scale();
  }
  if (data_param->has_mean_file()) {
    transform_param->set_mean_file(data_param->mean_file());
    data_param->clear_mean_file();
  }
  if (data_param->has_crop_size()) {
    transform_param->set_crop_size(data_param->crop_size());
    data_param->clear_crop_size();
  }
  if (data_param->has_mirror()) {
    transform_param->set_mirror(data_param->mirror());
    data_param->clear_mirror();
  }
}

}  // namespace

// Stops at the first data layer that holds a field to be moved. Reading data_param() on a layer
// that has none gives the default message, in which no field is set, so no has_data_param() test
// is needed.
bool NetNeedsDataUpgrade(const NetParameter& net_param) {
  for (int i = 0; i < net_param.layers_size(); ++i) {
    const V1LayerParameter& layer = net_param.layers(i);
    switch (layer.type()) {
      case V1LayerParameter_LayerType_DATA:
        if (HasOlderTransformation(layer.data_param())) return true;
        break;
      case V1LayerParameter_LayerType_IMAGE_DATA:
        if (HasOlderTransformation(layer.image_data_param())) return true;
        break;
      case V1LayerParameter_LayerType_WINDOW_DATA:
        if (HasOlderTransformation(layer.window_data_param(), false)) {
          return true;
        }
        break;
      default: break;
    }
  }
  return false;
}

// Walks `layers`, so it must run before UpgradeV1Net empties that list; the filled transform_param
// is then carried over with the layer. The mutable_ calls create both messages on a data layer
// that lacks them, even when there is nothing to move.
void UpgradeNetDataTransformation(NetParameter* net_param) {
  for (int i = 0; i < net_param->layers_size(); ++i) {
    V1LayerParameter* layer = net_param->mutable_layers(i);
    switch (layer->type()) {
      case V1LayerParameter_LayerType_DATA:
        MoveTransformation(layer->mutable_data_param(),
                           layer->mutable_transform_param());
        break;
      case V1LayerParameter_LayerType_IMAGE_DATA:
        MoveTransformation(layer->mutable_image_data_param(),
                           layer->mutable_transform_param());
        break;
      case V1LayerParameter_LayerType_WINDOW_DATA:
        // The false must match the one in NetNeedsDataUpgrade, so that scale is neither counted
        // nor moved for a window layer.
        MoveTransformation(layer->mutable_window_data_param(),
                           layer->mutable_transform_param(), false);
        break;
      default: break;
    }
  }
}

// Brings param to the current layout in place and returns false if some setting was lost on the
// way. Each test looks at the state left by the step before: a V0 net with two conv layers goes
// from two nested V0 entries to two V1 entries in `layers`, then to two entries in `layer`, with
// `layers` empty. A net already in the current layout fails all three tests and is left untouched.
bool UpgradeNetAsNeeded(const std::string& param_file, NetParameter* param) {
  bool success = true;
  if (NetNeedsV0ToV1Upgrade(*param)) {
    LOG(INFO) << "Attempting to upgrade input file specified using deprecated "
                 "V0LayerParameter: "
              << param_file;
    const NetParameter original_param(*param);
    if (!UpgradeV0Net(original_param, param)) {
      success = false;
      LOG(ERROR) << "Warning: had one or more problems upgrading "
                    "V0NetParameter to NetParameter (see above); continuing "
                    "anyway.";
    } else {
      LOG(INFO) << "Successfully upgraded file specified using deprecated "
                   "V0LayerParameter";
    }
    LOG(WARNING) << "Note that future Kessra releases will not support "
                    "V0NetParameter; use the net upgrade tool for text "
                    "descriptions and the one for binary "
                    "weights upgrade this and any other net protos to the new "
                    "format.";
  }
  // A net that came through the V0 step has nothing to do here, because the V0 table writes these
  // settings straight to transform_param. This step reports no failure, so success is not touched.
  if (NetNeedsDataUpgrade(*param)) {
    LOG(INFO) << "Attempting to upgrade input file specified using deprecated "
                 "transformation parameters: "
              << param_file;
    UpgradeNetDataTransformation(param);
    LOG(INFO) << "Successfully upgraded file specified using deprecated data "
                 "transformation parameters.";
    LOG(WARNING) << "Note that future Kessra releases will only support "
                    "transform_param messages for transformation fields.";
  }
  if (NetNeedsV1ToV2Upgrade(*param)) {
    LOG(INFO) << "Attempting to upgrade input file specified using deprecated "
                 "V1LayerParameter: "
              << param_file;
    // The copy is required: UpgradeV1Net copies its input into its output and then empties
    // `layers` there, which would empty the input if both were the same message.
    const NetParameter original_param(*param);
    if (!UpgradeV1Net(original_param, param)) {
      success = false;
      LOG(ERROR) << "Warning: had one or more problems upgrading "
                    "V1LayerParameter (see above); continuing anyway.";
    } else {
      LOG(INFO) << "Successfully upgraded file specified using deprecated "
                   "V1LayerParameter";
    }
  }
  return success;
}

// A failed read is fatal, while an incomplete upgrade is not: its result is not looked at, the
// lost settings are in the log, and param holds the net as far as it could be converted.
void ReadNetParamsFromTextFileOrDie(const std::string& param_file,
                                    NetParameter* param) {
  CHECK(ReadProtoFromTextFile(param_file, param))
      << "Failed to parse NetParameter file: " << param_file;
  UpgradeNetAsNeeded(param_file, param);
}

void ReadNetParamsFromBinaryFileOrDie(const std::string& param_file,
                                      NetParameter* param) {
  // An empty file parses as a net without layers, which copies no weights.
  CHECK(!IsEmptyRegularFile(param_file))
      << "Failed to parse NetParameter file: " << param_file
      << ": the file is empty";
  CHECK(ReadProtoFromBinaryFile(param_file, param))
      << "Failed to parse NetParameter file: " << param_file;
  // Weights files take the same upgrade path as text, and the blobs stored in each layer are
  // copied along by the layer conversions.
  UpgradeNetAsNeeded(param_file, param);
}

// Takes over the whole net and then rebuilds its layers, so other net-level fields need no mention
// here. The two arguments must be different messages. Returns false when a layer reported a
// problem or when `layer` entries were already there, yet fills `layer` with one entry per V1
// entry in both cases.
bool UpgradeV1Net(const NetParameter& v1_net_param, NetParameter* net_param) {
  bool is_fully_compatible = true;
  if (v1_net_param.layer_size() > 0) {
    LOG(ERROR) << "Input NetParameter to be upgraded already specifies 'layer' "
               << "fields; these will be ignored for the upgrade.";
    is_fully_compatible = false;
  }
  net_param->CopyFrom(v1_net_param);
  // Both lists are emptied: `layers` because the result must no longer test as V1, `layer` because
  // the copy may have brought over entries that would otherwise stand before the converted ones.
  net_param->clear_layers();
  net_param->clear_layer();
  for (int i = 0; i < v1_net_param.layers_size(); ++i) {
    if (!UpgradeV1LayerParameter(v1_net_param.layers(i),
                                 net_param->add_layer())) {
      LOG(ERROR) << "Upgrade of input layer " << i << " failed.";
      is_fully_compatible = false;
    }
  }
  return is_fully_compatible;
}

// Converts one V1 entry. The parallel per-blob lists (param, blob_share_mode, blobs_lr,
// weight_decay) merge into one ParamSpec per index, and settings messages are copied whole. The
// result is false just for a leftover V0 `layer`; an unknown type or share mode is fatal.
bool UpgradeV1LayerParameter(const V1LayerParameter& v1_layer_param,
                             LayerParameter* layer_param) {
  layer_param->Clear();
  bool is_fully_compatible = true;
  for (int i = 0; i < v1_layer_param.bottom_size(); ++i) {
    layer_param->add_bottom(v1_layer_param.bottom(i));
  }
  for (int i = 0; i < v1_layer_param.top_size(); ++i) {
    layer_param->add_top(v1_layer_param.top(i));
  }
  if (v1_layer_param.has_name()) layer_param->set_name(v1_layer_param.name());
  for (int i = 0; i < v1_layer_param.include_size(); ++i) {
    layer_param->add_include()->CopyFrom(v1_layer_param.include(i));
  }
  for (int i = 0; i < v1_layer_param.exclude_size(); ++i) {
    layer_param->add_exclude()->CopyFrom(v1_layer_param.exclude(i));
  }
  if (v1_layer_param.has_type()) {
    layer_param->set_type(UpgradeV1LayerType(v1_layer_param.type()));
  }
  for (int i = 0; i < v1_layer_param.blobs_size(); ++i) {
    layer_param->add_blobs()->CopyFrom(v1_layer_param.blobs(i));
  }
  // Entry i of each per-blob list describes the i-th parameter; a ParamSpec
  // that only one list reaches keeps the defaults of the other fields.
  auto param_spec = [layer_param](int i) {
    while (layer_param->param_size() <= i) layer_param->add_param();
    return layer_param->mutable_param(i);
  };
  // The lists may differ in length. With one name, blobs_lr {1, 2} and the other lists empty, this
  // loop creates spec 0, and the blobs_lr loop sets lr_mult in spec 0 and adds spec 1, which has
  // no name and no decay_mult.
  for (int i = 0; i < v1_layer_param.param_size(); ++i) {
    param_spec(i)->set_name(v1_layer_param.param(i));
  }
  for (int i = 0; i < v1_layer_param.blob_share_mode_size(); ++i) {
    const V1LayerParameter_DimCheckMode mode =
        v1_layer_param.blob_share_mode(i);
    // The two enums are separate types, so the modes are mapped by name and not cast.
    switch (mode) {
      case V1LayerParameter_DimCheckMode_STRICT:
        param_spec(i)->set_share_mode(ParamSpec_DimCheckMode_STRICT);
        break;
      case V1LayerParameter_DimCheckMode_PERMISSIVE:
        param_spec(i)->set_share_mode(ParamSpec_DimCheckMode_PERMISSIVE);
        break;
      default: LOG(FATAL) << "Unknown blob_share_mode: " << mode; break;
    }
  }
  for (int i = 0; i < v1_layer_param.blobs_lr_size(); ++i) {
    param_spec(i)->set_lr_mult(v1_layer_param.blobs_lr(i));
  }
  for (int i = 0; i < v1_layer_param.weight_decay_size(); ++i) {
    param_spec(i)->set_decay_mult(v1_layer_param.weight_decay(i));
  }
  for (int i = 0; i < v1_layer_param.loss_weight_size(); ++i) {
    layer_param->add_loss_weight(v1_layer_param.loss_weight(i));
  }
// Relies on both layouts using the same field name and message type. The presence test matters
// because mutable_ alone would create the message, and a setting nobody wrote would then count as
// present.
#define KESSRA_COPY_V1_SETTINGS(field)                                \
  if (v1_layer_param.has_##field()) {                                 \
    layer_param->mutable_##field()->CopyFrom(v1_layer_param.field()); \
  }
  // Each settings message needs a line here; one without a line is dropped with no report.
  // transform_param, near the end, carries what UpgradeNetDataTransformation moved.
  KESSRA_COPY_V1_SETTINGS(accuracy_param)
  KESSRA_COPY_V1_SETTINGS(argmax_param)
  KESSRA_COPY_V1_SETTINGS(concat_param)
  KESSRA_COPY_V1_SETTINGS(contrastive_loss_param)
  KESSRA_COPY_V1_SETTINGS(convolution_param)
  KESSRA_COPY_V1_SETTINGS(data_param)
  KESSRA_COPY_V1_SETTINGS(dropout_param)
  KESSRA_COPY_V1_SETTINGS(dummy_data_param)
  KESSRA_COPY_V1_SETTINGS(eltwise_param)
  KESSRA_COPY_V1_SETTINGS(exp_param)
  KESSRA_COPY_V1_SETTINGS(hdf5_data_param)
  KESSRA_COPY_V1_SETTINGS(hdf5_output_param)
  KESSRA_COPY_V1_SETTINGS(hinge_loss_param)
  KESSRA_COPY_V1_SETTINGS(image_data_param)
  KESSRA_COPY_V1_SETTINGS(infogain_loss_param)
  KESSRA_COPY_V1_SETTINGS(inner_product_param)
  KESSRA_COPY_V1_SETTINGS(lrn_param)
  KESSRA_COPY_V1_SETTINGS(memory_data_param)
  KESSRA_COPY_V1_SETTINGS(mvn_param)
  KESSRA_COPY_V1_SETTINGS(pooling_param)
  KESSRA_COPY_V1_SETTINGS(power_param)
  KESSRA_COPY_V1_SETTINGS(relu_param)
  KESSRA_COPY_V1_SETTINGS(sigmoid_param)
  KESSRA_COPY_V1_SETTINGS(softmax_param)
  KESSRA_COPY_V1_SETTINGS(slice_param)
  KESSRA_COPY_V1_SETTINGS(tanh_param)
  KESSRA_COPY_V1_SETTINGS(threshold_param)
  KESSRA_COPY_V1_SETTINGS(window_data_param)
  KESSRA_COPY_V1_SETTINGS(transform_param)
  KESSRA_COPY_V1_SETTINGS(loss_param)
#undef KESSRA_COPY_V1_SETTINGS
  if (v1_layer_param.has_layer()) {
    // Reached when an entry did not go through the V0 step first. The nested layer is dropped, but
    // the rest of the entry has been converted above.
    LOG(ERROR) << "Input NetParameter has V0 layer -- ignoring.";
    is_fully_compatible = false;
  }
  return is_fully_compatible;
}

// Maps the enum to the type string of the new layer, returned as a string literal that the caller
// must not free. The strings cannot be built from the enum names: SOFTMAX_LOSS gives
// "SoftmaxWithLoss" and TANH gives "TanH".
const char* UpgradeV1LayerType(const V1LayerParameter_LayerType type) {
  switch (type) {
    case V1LayerParameter_LayerType_NONE: return "";
    case V1LayerParameter_LayerType_ABSVAL: return "AbsVal";
    case V1LayerParameter_LayerType_ACCURACY: return "Accuracy";
    case V1LayerParameter_LayerType_ARGMAX: return "ArgMax";
    case V1LayerParameter_LayerType_BNLL: return "BNLL";
    case V1LayerParameter_LayerType_CONCAT: return "Concat";
    case V1LayerParameter_LayerType_CONTRASTIVE_LOSS: return "ContrastiveLoss";
    case V1LayerParameter_LayerType_CONVOLUTION: return "Convolution";
    case V1LayerParameter_LayerType_DECONVOLUTION: return "Deconvolution";
    case V1LayerParameter_LayerType_DATA: return "Data";
    case V1LayerParameter_LayerType_DROPOUT: return "Dropout";
    case V1LayerParameter_LayerType_DUMMY_DATA: return "DummyData";
    case V1LayerParameter_LayerType_EUCLIDEAN_LOSS: return "EuclideanLoss";
    case V1LayerParameter_LayerType_ELTWISE: return "Eltwise";
    case V1LayerParameter_LayerType_EXP: return "Exp";
    case V1LayerParameter_LayerType_FLATTEN: return "Flatten";
    case V1LayerParameter_LayerType_HDF5_DATA: return "HDF5Data";
    case V1LayerParameter_LayerType_HDF5_OUTPUT: return "HDF5Output";
    case V1LayerParameter_LayerType_HINGE_LOSS: return "HingeLoss";
    case V1LayerParameter_LayerType_IM2COL: return "Im2col";
    case V1LayerParameter_LayerType_IMAGE_DATA: return "ImageData";
    case V1LayerParameter_LayerType_INFOGAIN_LOSS: return "InfogainLoss";
    case V1LayerParameter_LayerType_INNER_PRODUCT: return "InnerProduct";
    case V1LayerParameter_LayerType_LRN: return "LRN";
    case V1LayerParameter_LayerType_MEMORY_DATA: return "MemoryData";
    case V1LayerParameter_LayerType_MULTINOMIAL_LOGISTIC_LOSS:
      return "MultinomialLogisticLoss";
    case V1LayerParameter_LayerType_MVN: return "MVN";
    case V1LayerParameter_LayerType_POOLING: return "Pooling";
    case V1LayerParameter_LayerType_POWER: return "Power";
    case V1LayerParameter_LayerType_RELU: return "ReLU";
    case V1LayerParameter_LayerType_SIGMOID: return "Sigmoid";
    case V1LayerParameter_LayerType_SIGMOID_CROSS_ENTROPY_LOSS:
      return "SigmoidCrossEntropyLoss";
    case V1LayerParameter_LayerType_SILENCE: return "Silence";
    case V1LayerParameter_LayerType_SOFTMAX: return "Softmax";
    case V1LayerParameter_LayerType_SOFTMAX_LOSS: return "SoftmaxWithLoss";
    case V1LayerParameter_LayerType_SPLIT: return "Split";
    case V1LayerParameter_LayerType_SLICE: return "Slice";
    case V1LayerParameter_LayerType_TANH: return "TanH";
    case V1LayerParameter_LayerType_WINDOW_DATA: return "WindowData";
    case V1LayerParameter_LayerType_THRESHOLD: return "Threshold";
    default:
      LOG(FATAL) << "Unknown V1LayerParameter layer type: " << type;
      return "";
  }
}

// ---- Solver descriptions ---------------------------------------------------

bool SolverNeedsTypeUpgrade(const SolverParameter& solver_param) {
  return solver_param.has_solver_type();
}

// Replaces the enum field by the string field and returns true. False means that there was nothing
// to replace; a conflict between the two fields or an unknown enum value is fatal.
bool UpgradeSolverType(SolverParameter* solver_param) {
  // Presence decides, not the values: both fields set is refused even when
  // they name the same solver.
  CHECK(!solver_param->has_solver_type() || !solver_param->has_type())
      << "Failed to upgrade solver: old solver_type field (enum) and new type "
      << "field (string) cannot be both specified in solver proto text.";
  // UpgradeSolverAsNeeded does not reach this branch, as it returns early without solver_type; it
  // answers direct calls on a solver that is already current.
  if (!solver_param->has_solver_type()) {
    LOG(ERROR) << "Warning: solver type already up to date. ";
    return false;
  }
  std::string type;
  switch (solver_param->solver_type()) {
    case SolverParameter_SolverType_SGD: type = "SGD"; break;
    case SolverParameter_SolverType_NESTEROV: type = "Nesterov"; break;
    case SolverParameter_SolverType_ADAGRAD: type = "AdaGrad"; break;
    case SolverParameter_SolverType_RMSPROP: type = "RMSProp"; break;
    case SolverParameter_SolverType_ADADELTA: type = "AdaDelta"; break;
    case SolverParameter_SolverType_ADAM: type = "Adam"; break;
    default:
      LOG(FATAL) << "Unknown SolverParameter solver_type: "
                 << solver_param->solver_type();
  }
  solver_param->set_type(type);
  // Without this the next call would find both fields present and fail the CHECK at the top.
  // NESTEROV, for example, leaves type "Nesterov" and no solver_type.
  solver_param->clear_solver_type();
  return true;
}

// Returns true on both paths: the presence test rules out the false return of UpgradeSolverType,
// and its other failures are fatal.
bool UpgradeSolverAsNeeded(const std::string& param_file,
                           SolverParameter* param) {
  if (!SolverNeedsTypeUpgrade(*param)) return true;
  LOG(INFO) << "Attempting to upgrade input file specified using deprecated "
               "'solver_type' field (enum)': "
            << param_file;
  UpgradeSolverType(param);
  LOG(INFO) << "Successfully upgraded file specified using deprecated "
               "'solver_type' field (enum) to 'type' field (string).";
  LOG(WARNING) << "Note that future Kessra releases will only support 'type' "
                  "field (string) for a solver's type.";
  return true;
}

void ReadSolverParamsFromTextFileOrDie(const std::string& param_file,
                                       SolverParameter* param) {
  CHECK(ReadProtoFromTextFile(param_file, param))
      << "Failed to parse SolverParameter file: " << param_file;
  // After this call solver_type is no longer set, so code that uses param can rely on the string
  // field alone.
  UpgradeSolverAsNeeded(param_file, param);
}

}  // namespace kessra

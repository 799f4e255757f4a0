/*
 * Builds a net from its description and runs, checks, shares, loads and saves it. Init filters the
 * layers by state, then creates, connects and sets up each in order, and afterwards decides which
 * layers run backward. Layers exchange data through blobs_, while the per-layer vectors of
 * pointers and ids say which blobs each one reads and writes. Forward passes and reshapes record
 * the shapes every layer saw, and a backward pass compares them before it runs. Parameters sharing
 * a name use the memory of the first, their owner, which alone is updated and stored as HDF5 data.
 */
#include "kessra/net.hpp"

#include <hdf5.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "kessra/layer_factory.hpp"
#include "kessra/util/device_math.hpp"
#include "kessra/util/files.hpp"
#include "kessra/util/hdf5.hpp"
#include "kessra/util/insert_splits.hpp"
#include "kessra/util/io.hpp"
#include "kessra/util/math_functions.hpp"
#include "kessra/util/upgrade_proto.hpp"

namespace kessra {

namespace {

// The one text of a stored parameter that does not fit its blob, for both
// weight file forms.
string CopyShapeMismatchMessage(int param_id, const string& layer_name,
                                const string& source_shape,
                                const string& target_shape) {
  ostringstream message;
  message << "Cannot copy param " << param_id << " weights from layer '"
          << layer_name << "'; shape mismatch.  Source param shape is "
          << source_shape << "; target param shape is " << target_shape << ". "
          << "To learn this layer's parameters from scratch rather than "
          << "copying from a saved net, rename the layer.";
  return message.str();
}

// Names the datasets of an HDF5 weight file by position, so blob 0 of a layer is "0". The writer
// and the reader both go through here and have to agree. It also serves as the display name of an
// unnamed parameter.
string DecimalName(int index) {
  ostringstream name;
  name << index;
  return name.str();
}

// A recorded shape in the form of Blob::shape_string.
string ShapeText(const vector<int>& shape) {
  ostringstream text;
  // A shape of 2 and 3 gives "2 3 (6)", and one without axes gives "(1)". The result stands beside
  // a real shape_string in the message of CheckLayerShapes, so the two forms must match.
  int64_t count = 1;
  for (const int dim : shape) {
    text << dim << " ";
    count *= dim;
  }
  text << "(" << count << ")";
  return text.str();
}

}  // namespace

// TEST is only a starting value: Init replaces it with the phase in the state of param.
template <typename Dtype>
Net<Dtype>::Net(const NetParameter& param, const Net* root_net)
    : phase_(TEST), memory_used_(0), debug_info_(false), root_net_(root_net) {
  Init(param);
}

// The phase argument wins over one written in the file. It must be in the state before Init, which
// both takes phase_ from there and filters the layers by it.
template <typename Dtype>
Net<Dtype>::Net(const string& param_file, Phase phase, const Net* root_net)
    : phase_(phase), memory_used_(0), debug_info_(false), root_net_(root_net) {
  NetParameter param;
  ReadNetParamsFromTextFileOrDie(param_file, &param);
  // A state from the file keeps its level and stages.
  param.mutable_state()->set_phase(phase);
  Init(param);
}

// Expects to run once, from a constructor, since the vectors are appended to. Every layer is
// finished before the next begins, because its tops must have their shapes when a later layer is
// set up on them. What needs the whole net, such as the backward plan, the outputs and the weight
// sharing, follows the loop.
template <typename Dtype>
void Net<Dtype>::Init(const NetParameter& in_param) {
  CHECK(Kessra::root_solver() || root_net_)
      << "root_net_ needs to be set for all non-root solvers";
  phase_ = in_param.state().phase();
  NetParameter filtered_param;
  FilterForState(in_param, &filtered_param);
  NetParameter param;
  // Has to come before any layer is connected: AppendBottom removes a blob from the available ones
  // when it is read, so a blob with two readers must have been split by then.
  InsertSplits(filtered_param, &param);
  name_ = param.name();
  std::set<string> available_blobs;
  map<string, int> blob_name_to_idx;
  AppendInputs(param, &available_blobs, &blob_name_to_idx);

  const int num_layers = param.layer_size();
  // Sized ahead because AppendTop, AppendBottom and AppendParam push into the entry of their layer
  // without creating it.
  bottom_vecs_.resize(num_layers);
  top_vecs_.resize(num_layers);
  bottom_id_vecs_.resize(num_layers);
  param_id_vecs_.resize(num_layers);
  top_id_vecs_.resize(num_layers);
  bottom_need_backward_.resize(num_layers);
  for (int layer_id = 0; layer_id < num_layers; ++layer_id) {
    // The root solver may have no root_net_, so the && must test for it first. The same layer_id
    // is used in both nets, which therefore need the same layers in the same order.
    const bool share_from_root =
        !Kessra::root_solver() &&
        root_net_->layers_[layer_id]->ShareInParallel();
    CreateLayer(&param, layer_id, share_from_root);
    // True when some bottom blob already needs a gradient. A layer whose inputs need none can
    // still need backward for its own parameters, which is added after set-up, when its parameter
    // blobs exist.
    bool need_backward =
        ConnectLayer(param, layer_id, &available_blobs, &blob_name_to_idx);
    SetUpLayer(layer_id, share_from_root);
    CollectLossWeights(layer_id);
    // The |= is deliberate: with a short-circuiting || a layer whose bottoms need a gradient would
    // never have its parameters registered.
    need_backward |= CollectLayerParams(param, layer_id);
    layer_need_backward_.push_back(need_backward);
    if (need_backward) {
      for (int top_id = 0;
           top_id < static_cast<int>(top_id_vecs_[layer_id].size()); ++top_id) {
        // Later layers see this mark when AppendBottom and ConnectLayer ask about their bottoms,
        // and so the need for a gradient spreads forward from the first layer that learns.
        blob_need_backward_[top_id_vecs_[layer_id][top_id]] = true;
      }
    }
  }

  PlanBackward();
  // Comes after PlanBackward because it overrules the layers and bottoms that the plan turned off.
  if (param.force_backward()) ForceBackward();
  CollectOutputs(available_blobs, &blob_name_to_idx);
  IndexNames();
  // Waits until every parameter is registered and set up, as it replaces the memory of sharing
  // blobs with their owner's.
  ShareWeights();
  layer_pass_shapes_.resize(layers_.size());
  // Records the shapes left by set-up, so that backward is not refused for want of a record before
  // the first forward pass. Done in layer order, since a layer that reshapes in place also
  // corrects the records before its own.
  for (int i = 0; i < num_layers; ++i) RecordLayerShapes(i);
  passes_finished_ = true;
  debug_info_ = param.debug_info();
  LOG_IF(INFO, Kessra::root_solver()) << "Network initialization done.";
}

template <typename Dtype>
void Net<Dtype>::FilterForState(const NetParameter& in_param,
                                NetParameter* filtered_param) {
  FilterNet(in_param, filtered_param);
  LOG_IF(INFO, Kessra::root_solver())
      << "Initializing net from parameters: " << std::endl
      << filtered_param->DebugString();
}

// Accepts either of two forms: four input_dim numbers per input, so that 2 inputs need 8 of them,
// or one input_shape per input. A net without inputs passes with both lists empty.
template <typename Dtype>
void Net<Dtype>::AppendInputs(const NetParameter& param,
                              std::set<string>* available_blobs,
                              map<string, int>* blob_name_to_idx) {
  CHECK(param.input_dim_size() == 0 || param.input_shape_size() == 0)
      << "Must specify either input_shape OR deprecated input_dim, not both.";
  if (param.input_dim_size() > 0) {
    CHECK_EQ(param.input_size() * 4, param.input_dim_size())
        << "Incorrect input blob dimension specifications.";
  } else {
    CHECK_EQ(param.input_size(), param.input_shape_size())
        << "Exactly one input_shape must be specified per input.";
  }
  // The inputs themselves are not counted: only the tops of layers are added, in
  // CollectLossWeights.
  memory_used_ = 0;
  for (int input_id = 0; input_id < param.input_size(); ++input_id) {
    // The layer id -1 tells AppendTop that this blob is a net input and that its name and shape
    // come from the net's own fields.
    AppendTop(param, -1, input_id, available_blobs, blob_name_to_idx);
  }
}

// Writes the net's phase into a layer that names none, which changes param itself, before the
// layer is built from it. The propagate_down list must be absent or have one entry per bottom,
// because AppendBottom indexes it by bottom.
template <typename Dtype>
void Net<Dtype>::CreateLayer(NetParameter* param, const int layer_id,
                             const bool share_from_root) {
  if (!param->layer(layer_id).has_phase()) {
    param->mutable_layer(layer_id)->set_phase(phase_);
  }
  const LayerParameter& layer_param = param->layer(layer_id);
  if (layer_param.propagate_down_size() > 0) {
    CHECK_EQ(layer_param.propagate_down_size(), layer_param.bottom_size())
        << "propagate_down param must be specified "
        << "either 0 or bottom_size times ";
  }
  if (share_from_root) {
    LOG(INFO) << "Sharing layer " << layer_param.name() << " from root net";
    // Both nets now hold the same layer object, and with it the same parameter blobs. SetUpLayer
    // must therefore not set it up again.
    layers_.push_back(root_net_->layers_[layer_id]);
    layers_[layer_id]->SetShared(true);
  } else {
    layers_.push_back(LayerRegistry<Dtype>::CreateLayer(layer_param));
  }
  layer_names_.push_back(layer_param.name());
  LOG_IF(INFO, Kessra::root_solver())
      << "Creating Layer " << layer_param.name();
}

// Bottoms go first: reading a blob takes its name off the available ones, and an in-place top then
// puts it back. In the other order an in-place blob would end up unavailable to the next layer.
template <typename Dtype>
bool Net<Dtype>::ConnectLayer(const NetParameter& param, const int layer_id,
                              std::set<string>* available_blobs,
                              map<string, int>* blob_name_to_idx) {
  const LayerParameter& layer_param = param.layer(layer_id);
  bool need_backward = false;
  for (int bottom_id = 0; bottom_id < layer_param.bottom_size(); ++bottom_id) {
    const int blob_id = AppendBottom(param, layer_id, bottom_id,
                                     available_blobs, blob_name_to_idx);
    // Asks about the blob and not about this bottom's own flag, so propagate_down = false stops
    // the gradient at the bottom but does not by itself spare the layer its backward pass.
    need_backward |= blob_need_backward_[blob_id];
  }
  const int num_top = layer_param.top_size();
  for (int top_id = 0; top_id < num_top; ++top_id) {
    AppendTop(param, layer_id, top_id, available_blobs, blob_name_to_idx);
  }
  Layer<Dtype>* layer = layers_[layer_id].get();
  if (layer->AutoTopBlobs()) {
    // Covers a layer that states its number of tops either way. With one top declared and two
    // needed, the loop adds one automatic blob; with enough declared it adds none.
    const int needed_num_top =
        std::max(layer->MinTopBlobs(), layer->ExactNumTopBlobs());
    for (int top_id = num_top; top_id < needed_num_top; ++top_id) {
      // Neither named nor available: never an output, never a bottom.
      AppendTop(param, layer_id, top_id, nullptr, nullptr);
    }
  }
  return need_backward;
}

template <typename Dtype>
void Net<Dtype>::SetUpLayer(const int layer_id, const bool share_from_root) {
  if (share_from_root) {
    // The root net set the layer up; this net's tops only take its shapes.
    const vector<Blob<Dtype>*>& base_top = root_net_->top_vecs_[layer_id];
    const vector<Blob<Dtype>*>& this_top = top_vecs_[layer_id];
    for (int top_id = 0; top_id < static_cast<int>(base_top.size()); ++top_id) {
      // Only the shape is copied, so the two nets keep separate tops although they run the same
      // layer.
      this_top[top_id]->ReshapeLike(*base_top[top_id]);
      LOG(INFO) << "Created top blob " << top_id
                << " (shape: " << this_top[top_id]->shape_string()
                << ") for shared layer " << layer_names_[layer_id];
    }
  } else {
    layers_[layer_id]->SetUp(bottom_vecs_[layer_id], top_vecs_[layer_id]);
  }
  LOG_IF(INFO, Kessra::root_solver())
      << "Setting up " << layer_names_[layer_id];
}

// Runs after set-up, when the tops have their sizes. An in-place top has the blob id of an earlier
// layer's top, so the later layer's loss weight replaces the earlier one, and the blob's count
// enters memory_used_ again.
template <typename Dtype>
void Net<Dtype>::CollectLossWeights(const int layer_id) {
  const bool log = Kessra::root_solver();
  const Layer<Dtype>* layer = layers_[layer_id].get();
  for (int top_id = 0; top_id < static_cast<int>(top_vecs_[layer_id].size());
       ++top_id) {
    const int blob_id = top_id_vecs_[layer_id][top_id];
    // Ids of net inputs precede those of the layers' tops and are passed over here; the resize
    // gives them a weight of 0.
    if (static_cast<int>(blob_loss_weights_.size()) <= blob_id) {
      blob_loss_weights_.resize(blob_id + 1, Dtype(0));
    }
    blob_loss_weights_[blob_id] = layer->loss(top_id);
    LOG_IF(INFO, log) << "Top shape: "
                      << top_vecs_[layer_id][top_id]->shape_string();
    if (layer->loss(top_id)) {
      LOG_IF(INFO, log) << "    with loss weight " << layer->loss(top_id);
    }
    memory_used_ += top_vecs_[layer_id][top_id]->count();
  }
  // memory_used_ counts elements; it becomes bytes only here, by the size of Dtype.
  LOG_IF(INFO, log) << "Memory required for data: "
                    << memory_used_ * sizeof(Dtype);
}

// A layer may describe fewer parameters than it has, and the rest take the default ParamSpec;
// describing more is refused. Returns true when at least one parameter has an lr_mult other than
// 0, which makes the layer need backward even if its bottoms do not.
template <typename Dtype>
bool Net<Dtype>::CollectLayerParams(const NetParameter& param,
                                    const int layer_id) {
  const LayerParameter& layer_param = param.layer(layer_id);
  Layer<Dtype>* layer = layers_[layer_id].get();
  const int param_size = layer_param.param_size();
  const int num_param_blobs = static_cast<int>(layer->blobs().size());
  CHECK_LE(param_size, num_param_blobs)
      << "Too many params specified for layer " << layer_param.name();
  bool need_backward = false;
  const ParamSpec default_param_spec;
  for (int param_id = 0; param_id < num_param_blobs; ++param_id) {
    const ParamSpec* param_spec = (param_id < param_size)
                                      ? &layer_param.param(param_id)
                                      : &default_param_spec;
    const bool param_need_backward = param_spec->lr_mult() != 0;
    need_backward |= param_need_backward;
    // An lr_mult of 0 tells the layer that it need not compute this parameter's gradient. The
    // parameter is registered all the same by the loop below.
    layer->set_param_propagate_down(param_id, param_need_backward);
  }
  for (int param_id = 0; param_id < num_param_blobs; ++param_id) {
    AppendParam(param, layer_id, param_id);
  }
  return need_backward;
}

// Walking back from the losses: a layer needs backward only when one of its
// tops leads to a loss and some top still wants a gradient.
template <typename Dtype>
void Net<Dtype>::PlanBackward() {
  const bool log = Kessra::root_solver();
  const int num_layers = static_cast<int>(layers_.size());
  // Both sets hold the names of blobs already met on the way back. The first has those that lead
  // to a loss; the second those whose reader wants no gradient, so that their producer has none to
  // pass on.
  std::set<string> blobs_under_loss;
  std::set<string> blobs_skip_backp;
  for (int layer_id = num_layers - 1; layer_id >= 0; --layer_id) {
    bool layer_contributes_loss = false;
    // Starts true, and a single top outside the skip set clears it. A blob that no layer reads is
    // never in that set, so a loss layer's own output keeps its backward pass.
    bool layer_skip_propagate_down = true;
    for (int top_id = 0; top_id < static_cast<int>(top_vecs_[layer_id].size());
         ++top_id) {
      const string& blob_name = blob_names_[top_id_vecs_[layer_id][top_id]];
      if (layers_[layer_id]->loss(top_id) ||
          blobs_under_loss.find(blob_name) != blobs_under_loss.end()) {
        layer_contributes_loss = true;
      }
      if (blobs_skip_backp.find(blob_name) == blobs_skip_backp.end()) {
        layer_skip_propagate_down = false;
      }
      // Both answers are settled and cannot change back, so the remaining tops need no look.
      if (layer_contributes_loss && !layer_skip_propagate_down) break;
    }
    // Happens for instance when the only top is read with propagate_down = false: no gradient
    // arrives, so neither this layer nor its bottoms take part.
    if (layer_need_backward_[layer_id] && layer_skip_propagate_down) {
      layer_need_backward_[layer_id] = false;
      for (size_t bottom_id = 0; bottom_id < bottom_vecs_[layer_id].size();
           ++bottom_id) {
        bottom_need_backward_[layer_id][bottom_id] = false;
      }
    }
    // A layer that leads to no loss is turned off even if it has parameters to learn.
    if (!layer_contributes_loss) layer_need_backward_[layer_id] = false;
    if (layer_need_backward_[layer_id]) {
      LOG_IF(INFO, log) << layer_names_[layer_id]
                        << " needs backward computation.";
    } else {
      LOG_IF(INFO, log) << layer_names_[layer_id]
                        << " does not need backward computation.";
    }
    // Done for layers that were turned off as well, since this carries the decision to the layers
    // before them. If a blob is read only by a layer without loss, its name enters the skip set,
    // and its producer, finding no other top that wants a gradient, is turned off in turn.
    for (size_t bottom_id = 0; bottom_id < bottom_vecs_[layer_id].size();
         ++bottom_id) {
      const string& blob_name =
          blob_names_[bottom_id_vecs_[layer_id][bottom_id]];
      if (layer_contributes_loss) {
        blobs_under_loss.insert(blob_name);
      } else {
        bottom_need_backward_[layer_id][bottom_id] = false;
      }
      if (!bottom_need_backward_[layer_id][bottom_id]) {
        blobs_skip_backp.insert(blob_name);
      }
    }
  }
}

// Turns every layer on, including those without a path to a loss, and makes every parameter
// compute its gradient, even one with an lr_mult of 0. A bottom is turned on only if its layer
// allows that; one that was already on stays on.
template <typename Dtype>
void Net<Dtype>::ForceBackward() {
  for (size_t layer_id = 0; layer_id < layers_.size(); ++layer_id) {
    layer_need_backward_[layer_id] = true;
    for (size_t bottom_id = 0;
         bottom_id < bottom_need_backward_[layer_id].size(); ++bottom_id) {
      bottom_need_backward_[layer_id][bottom_id] =
          bottom_need_backward_[layer_id][bottom_id] ||
          layers_[layer_id]->AllowForceBackward(static_cast<int>(bottom_id));
      const int blob_id = bottom_id_vecs_[layer_id][bottom_id];
      // Only ever raises the blob's flag, as another layer may read or write the same blob in
      // place and have set it already.
      blob_need_backward_[blob_id] = blob_need_backward_[blob_id] ||
                                     bottom_need_backward_[layer_id][bottom_id];
    }
    for (size_t param_id = 0; param_id < layers_[layer_id]->blobs().size();
         ++param_id) {
      layers_[layer_id]->set_param_propagate_down(static_cast<int>(param_id),
                                                  true);
    }
  }
}

// What is produced and never consumed afterwards, in name order.
template <typename Dtype>
void Net<Dtype>::CollectOutputs(const std::set<string>& available_blobs,
                                map<string, int>* blob_name_to_idx) {
  for (const string& blob_name : available_blobs) {
    LOG_IF(INFO, Kessra::root_solver())
        << "This network produces output " << blob_name;
    // The lookup inserts nothing: a name becomes available only through AppendTop, which has given
    // it an id by then.
    const int blob_id = (*blob_name_to_idx)[blob_name];
    net_output_blobs_.push_back(blobs_[blob_id].get());
    net_output_blob_indices_.push_back(blob_id);
  }
}

// Later entries overwrite earlier ones of the same name. The automatic tops all carry the name
// "(automatic)", so the index leads to the last of them.
template <typename Dtype>
void Net<Dtype>::IndexNames() {
  for (size_t blob_id = 0; blob_id < blob_names_.size(); ++blob_id) {
    blob_names_index_[blob_names_[blob_id]] = static_cast<int>(blob_id);
  }
  for (size_t layer_id = 0; layer_id < layer_names_.size(); ++layer_id) {
    layer_names_index_[layer_names_[layer_id]] = static_cast<int>(layer_id);
  }
}

// Copies the whole description and then empties its layers, so the name, the inputs and the state
// carry over. The result is built aside and swapped in at the end, which lets both arguments be
// the same message.
template <typename Dtype>
void Net<Dtype>::FilterNet(const NetParameter& param,
                           NetParameter* param_filtered) {
  const NetState net_state(param.state());
  NetParameter filtered(param);
  filtered.clear_layer();
  for (int i = 0; i < param.layer_size(); ++i) {
    const LayerParameter& layer_param = param.layer(i);
    const string& layer_name = layer_param.name();
    CHECK(layer_param.include_size() == 0 || layer_param.exclude_size() == 0)
        << "Specify either include rules or exclude rules; not both.";
    // Without include rules a layer stays unless an exclude rule matches;
    // with them it goes unless an include rule matches.
    bool layer_included = (layer_param.include_size() == 0);
    // Only one of the two loops can do anything, because a layer has just one kind of rule, and
    // each stops at the first match. A layer with include rules for TRAIN and for stage "a" is
    // kept if either matches; the conditions inside one rule must hold together.
    for (int j = 0; layer_included && j < layer_param.exclude_size(); ++j) {
      if (StateMeetsRule(net_state, layer_param.exclude(j), layer_name)) {
        layer_included = false;
      }
    }
    for (int j = 0; !layer_included && j < layer_param.include_size(); ++j) {
      if (StateMeetsRule(net_state, layer_param.include(j), layer_name)) {
        layer_included = true;
      }
    }
    if (layer_included) filtered.add_layer()->CopyFrom(layer_param);
  }
  param_filtered->Swap(&filtered);
}

// True when the state satisfies every condition that the rule sets. A condition left out does not
// count, so an empty rule matches any state. Each failure logs its reason before returning, which
// explains in the log why a layer was left out or kept.
template <typename Dtype>
bool Net<Dtype>::StateMeetsRule(const NetState& state, const NetStateRule& rule,
                                const string& layer_name) {
  const bool log = Kessra::root_solver();
  if (rule.has_phase() && rule.phase() != state.phase()) {
    LOG_IF(INFO, log) << "The NetState phase (" << state.phase()
                      << ") differed from the phase (" << rule.phase()
                      << ") specified by a rule in layer " << layer_name;
    return false;
  }
  // The bounds are inclusive: min_level 1 and max_level 3 accept the levels 1, 2 and 3.
  if (rule.has_min_level() && state.level() < rule.min_level()) {
    LOG_IF(INFO, log) << "The NetState level (" << state.level()
                      << ") is below the min_level (" << rule.min_level()
                      << ") specified by a rule in layer " << layer_name;
    return false;
  }
  if (rule.has_max_level() && state.level() > rule.max_level()) {
    LOG_IF(INFO, log) << "The NetState level (" << state.level()
                      << ") is above the max_level (" << rule.max_level()
                      << ") specified by a rule in layer " << layer_name;
    return false;
  }
  // Every stage of the rule must be among the state's stages; the state may have more of them.
  for (int i = 0; i < rule.stage_size(); ++i) {
    bool has_stage = false;
    for (int j = 0; !has_stage && j < state.stage_size(); ++j) {
      if (rule.stage(i) == state.stage(j)) has_stage = true;
    }
    if (!has_stage) {
      LOG_IF(INFO, log) << "The NetState did not contain stage '"
                        << rule.stage(i) << "' specified by a rule in layer "
                        << layer_name;
      return false;
    }
  }
  // The reverse test: one stage in common with not_stage is enough to fail the rule.
  for (int i = 0; i < rule.not_stage_size(); ++i) {
    bool has_stage = false;
    for (int j = 0; !has_stage && j < state.stage_size(); ++j) {
      if (rule.not_stage(i) == state.stage(j)) has_stage = true;
    }
    if (has_stage) {
      LOG_IF(INFO, log) << "The NetState contained a not_stage '"
                        << rule.not_stage(i)
                        << "' specified by a rule in layer " << layer_name;
      return false;
    }
  }
  return true;
}

// Adds a top to a layer, or an input to the net when layer_id is -1. The name decides between
// three cases: the bottom at the same position makes the layer run in place on the existing blob,
// a name already known is an error, and a new name gets a new blob. Null maps mean an automatic
// top, which skips the first two cases and is never registered by name.
template <typename Dtype>
void Net<Dtype>::AppendTop(const NetParameter& param, const int layer_id,
                           const int top_id, std::set<string>* available_blobs,
                           map<string, int>* blob_name_to_idx) {
  const LayerParameter* layer_param =
      (layer_id >= 0) ? &param.layer(layer_id) : nullptr;
  const string blob_name =
      layer_param ? (layer_param->top_size() > top_id ? layer_param->top(top_id)
                                                      : string("(automatic)"))
                  : param.input(top_id);
  const bool log = Kessra::root_solver();
  // Only the bottom at the same index counts as in-place. With bottoms a and b and the single top
  // b, top 0 is compared with a, so b falls through to the next case and is refused as produced
  // twice.
  if (blob_name_to_idx && layer_param && layer_param->bottom_size() > top_id &&
      blob_name == layer_param->bottom(top_id)) {
    LOG_IF(INFO, log) << layer_param->name() << " -> " << blob_name
                      << " (in-place)";
    const int blob_id = (*blob_name_to_idx)[blob_name];
    // The existing blob and id are used again, so an in-place chain has one entry in blobs_ and
    // blob_names_ however many layers write it.
    top_vecs_[layer_id].push_back(blobs_[blob_id].get());
    top_id_vecs_[layer_id].push_back(blob_id);
  } else if (blob_name_to_idx &&
             blob_name_to_idx->find(blob_name) != blob_name_to_idx->end()) {
    LOG(FATAL) << "Top blob '" << blob_name
               << "' produced by multiple sources.";
  } else {
    if (layer_param) {
      LOG_IF(INFO, log) << layer_param->name() << " -> " << blob_name;
    } else {
      LOG_IF(INFO, log) << "Input " << top_id << " -> " << blob_name;
    }
    shared_ptr<Blob<Dtype>> blob_pointer(new Blob<Dtype>());
    // The id is the position in blobs_, so blobs_, blob_names_ and blob_need_backward_ must grow
    // together, as the next lines do.
    const int blob_id = static_cast<int>(blobs_.size());
    blobs_.push_back(blob_pointer);
    blob_names_.push_back(blob_name);
    blob_need_backward_.push_back(false);
    if (blob_name_to_idx) (*blob_name_to_idx)[blob_name] = blob_id;
    if (layer_id == -1) {
      // Input 1 takes the input_dim entries 4 to 7; AppendInputs has checked that there are four
      // for each input.
      if (param.input_dim_size() > 0) {
        blob_pointer->Reshape(
            param.input_dim(top_id * 4), param.input_dim(top_id * 4 + 1),
            param.input_dim(top_id * 4 + 2), param.input_dim(top_id * 4 + 3));
      } else {
        blob_pointer->Reshape(param.input_shape(top_id));
      }
      net_input_blob_indices_.push_back(blob_id);
      net_input_blobs_.push_back(blob_pointer.get());
    } else {
      top_id_vecs_[layer_id].push_back(blob_id);
      top_vecs_[layer_id].push_back(blob_pointer.get());
    }
  }
  // For an in-place top this restores the name that AppendBottom has just removed, so that the
  // next layer can read the blob.
  if (available_blobs) available_blobs->insert(blob_name);
}

// Connects a bottom to the blob of that name and returns the blob's id. The name must have come
// from an input or an earlier layer, which is why the order of layers in the description matters,
// and it must not have been read since.
template <typename Dtype>
int Net<Dtype>::AppendBottom(const NetParameter& param, const int layer_id,
                             const int bottom_id,
                             std::set<string>* available_blobs,
                             map<string, int>* blob_name_to_idx) {
  const LayerParameter& layer_param = param.layer(layer_id);
  const string& blob_name = layer_param.bottom(bottom_id);
  if (available_blobs->find(blob_name) == available_blobs->end()) {
    LOG(FATAL) << "Unknown bottom blob '" << blob_name << "' (layer '"
               << layer_param.name() << "', bottom index " << bottom_id << ")";
  }
  const int blob_id = (*blob_name_to_idx)[blob_name];
  LOG_IF(INFO, Kessra::root_solver())
      << layer_names_[layer_id] << " <- " << blob_name;
  bottom_vecs_[layer_id].push_back(blobs_[blob_id].get());
  bottom_id_vecs_[layer_id].push_back(blob_id);
  // What is still in the set after the last layer becomes a net output, so a blob that is read has
  // to leave it.
  available_blobs->erase(blob_name);
  const bool propagate_down = layer_param.propagate_down_size() > 0
                                  ? layer_param.propagate_down(bottom_id)
                                  : true;
  // A gradient goes down only if the blob needs one and the layer's propagate_down does not forbid
  // it. The flag can allow less than the blob asks for, never more.
  const bool need_backward = blob_need_backward_[blob_id] && propagate_down;
  bottom_need_backward_[layer_id].push_back(need_backward);
  return blob_id;
}

// Registers one parameter blob of a layer. params_ gets every one, learnable_params_ only the
// owners. If layer 0 has w and an unnamed blob and layer 1 has w again, params_ holds 3 entries,
// learnable_params_ 2, param_owners_ is -1, -1, 0, and learnable_param_ids_ is 0, 1, 0. The memory
// itself is joined later, by ShareWeights.
template <typename Dtype>
void Net<Dtype>::AppendParam(const NetParameter& /*param*/, const int layer_id,
                             const int param_id) {
  const LayerParameter& layer_param = layers_[layer_id]->layer_param();
  const int param_size = layer_param.param_size();
  const string param_name =
      (param_size > param_id) ? layer_param.param(param_id).name() : "";
  param_display_names_.push_back(param_name.empty() ? DecimalName(param_id)
                                                    : param_name);
  const int net_param_id = static_cast<int>(params_.size());
  params_.push_back(layers_[layer_id]->blobs()[param_id]);
  param_id_vecs_[layer_id].push_back(net_param_id);
  param_layer_indices_.push_back(make_pair(layer_id, param_id));
  const ParamSpec default_param_spec;
  const ParamSpec* param_spec = (param_size > param_id)
                                    ? &layer_param.param(param_id)
                                    : &default_param_spec;
  // An unnamed parameter is never shared, even with another unnamed one: the empty name is not
  // entered in the index.
  if (!param_size || param_name.empty() ||
      param_names_index_.find(param_name) == param_names_index_.end()) {
    // The first blob of a name owns its values.
    param_owners_.push_back(-1);
    if (!param_name.empty()) param_names_index_[param_name] = net_param_id;
    const int learnable_param_id = static_cast<int>(learnable_params_.size());
    learnable_params_.push_back(params_[net_param_id].get());
    learnable_param_ids_.push_back(learnable_param_id);
    has_params_lr_.push_back(param_spec->has_lr_mult());
    has_params_decay_.push_back(param_spec->has_decay_mult());
    params_lr_.push_back(param_spec->lr_mult());
    params_weight_decay_.push_back(param_spec->decay_mult());
    return;
  }
  const int owner_net_param_id = param_names_index_[param_name];
  param_owners_.push_back(owner_net_param_id);
  // Leads from the owner's id in params_ back to its layer and its position there, which the
  // messages and the comparison of the two blobs need.
  const pair<int, int>& owner_index = param_layer_indices_[owner_net_param_id];
  const int owner_layer_id = owner_index.first;
  const int owner_param_id = owner_index.second;
  LOG_IF(INFO, Kessra::root_solver())
      << "Sharing parameters '" << param_name << "' owned by "
      << "layer '" << layer_names_[owner_layer_id] << "', param "
      << "index " << owner_param_id;
  Blob<Dtype>* this_blob = layers_[layer_id]->blobs()[param_id].get();
  Blob<Dtype>* owner_blob =
      layers_[owner_layer_id]->blobs()[owner_param_id].get();
  // Permissive sharing compares only the element counts, so a 2 x 3 blob may share with a 6 x 1
  // one. Otherwise the shapes must be equal, axis by axis.
  if (param_size > param_id && layer_param.param(param_id).share_mode() ==
                                   ParamSpec_DimCheckMode_PERMISSIVE) {
    CHECK_EQ(this_blob->count(), owner_blob->count())
        << "Cannot share param '" << param_name << "' owned by layer '"
        << layer_names_[owner_layer_id] << "' with layer '"
        << layer_names_[layer_id] << "'; count mismatch.  Owner layer param "
        << "shape is " << owner_blob->shape_string() << "; sharing layer "
        << "shape is " << this_blob->shape_string();
  } else {
    CHECK(this_blob->shape() == owner_blob->shape())
        << "Cannot share param '" << param_name << "' owned by layer '"
        << layer_names_[owner_layer_id] << "' with layer '"
        << layer_names_[layer_id] << "'; shape mismatch.  Owner layer param "
        << "shape is " << owner_blob->shape_string() << "; sharing layer "
        << "expects shape " << this_blob->shape_string();
  }
  // The sharer points to its owner's learnable entry and adds none, so each group of shared
  // weights has one learning rate and one decay.
  const int learnable_param_id = learnable_param_ids_[owner_net_param_id];
  learnable_param_ids_.push_back(learnable_param_id);
  // The first blob in the group to state a multiplier sets it for all, and later ones must repeat
  // it or leave it out. If the owner states none and the second blob says 2, the group uses 2, and
  // a third that says 1 is refused.
  if (param_spec->has_lr_mult()) {
    if (has_params_lr_[learnable_param_id]) {
      CHECK_EQ(param_spec->lr_mult(), params_lr_[learnable_param_id])
          << "Shared param '" << param_name << "' has mismatched lr_mult.";
    } else {
      has_params_lr_[learnable_param_id] = true;
      params_lr_[learnable_param_id] = param_spec->lr_mult();
    }
  }
  // Decay follows the same rule but is tracked apart, so one blob may state the rate and another
  // the decay.
  if (param_spec->has_decay_mult()) {
    if (has_params_decay_[learnable_param_id]) {
      CHECK_EQ(param_spec->decay_mult(),
               params_weight_decay_[learnable_param_id])
          << "Shared param '" << param_name << "' has mismatched decay_mult.";
    } else {
      has_params_decay_[learnable_param_id] = true;
      params_weight_decay_[learnable_param_id] = param_spec->decay_mult();
    }
  }
}

// Points the values and gradients of each sharing blob at its owner's memory. From then on Update,
// ClearParamDiffs and weight loading reach every sharer by touching the owner alone.
template <typename Dtype>
void Net<Dtype>::ShareWeights() {
  for (size_t i = 0; i < params_.size(); ++i) {
    if (param_owners_[i] < 0) continue;
    params_[i]->ShareData(*params_[param_owners_[i]]);
    params_[i]->ShareDiff(*params_[param_owners_[i]]);
  }
}

// ---- Running ------------------------------------------------------------

template <typename Dtype>
Dtype Net<Dtype>::ForwardFromTo(int start, int end) {
  CHECK_GE(start, 0);
  CHECK_LT(end, layers_.size());
  if (debug_info_) {
    for (size_t i = 0; i < net_input_blobs_.size(); ++i) {
      InputDebugInfo(static_cast<int>(i));
    }
  }
  // Stays false if a layer leaves the loop early, for example by throwing. CheckLayerShapes then
  // refuses backward, as some records would be older than the blobs.
  passes_finished_ = false;
  Dtype loss = 0;
  for (int i = start; i <= end; ++i) {
    const Dtype layer_loss = layers_[i]->Forward(bottom_vecs_[i], top_vecs_[i]);
    // Recorded after the layer has run, so that the record holds the shapes its pass ended with.
    RecordLayerShapes(i);
    if (debug_info_) ForwardDebugInfo(i);
    // Sums what each layer returns over the range only, so a partial pass gives a partial loss.
    loss += layer_loss;
  }
  passes_finished_ = true;
  return loss;
}

template <typename Dtype>
Dtype Net<Dtype>::ForwardFrom(int start) {
  return ForwardFromTo(start, static_cast<int>(layers_.size()) - 1);
}

template <typename Dtype>
Dtype Net<Dtype>::ForwardTo(int end) {
  return ForwardFromTo(0, end);
}

// Runs the whole net on whatever the input blobs hold at the time. The loss is optional. The
// result refers to the net's own list of outputs, so a later pass changes the values behind it.
template <typename Dtype>
const vector<Blob<Dtype>*>& Net<Dtype>::ForwardPrefilled(Dtype* loss) {
  const Dtype total = ForwardFromTo(0, static_cast<int>(layers_.size()) - 1);
  if (loss != nullptr) *loss = total;
  return net_output_blobs_;
}

// Fewer blobs than inputs are accepted: the first inputs are overwritten in order and the others
// keep what they hold.
template <typename Dtype>
const vector<Blob<Dtype>*>& Net<Dtype>::Forward(
    const vector<Blob<Dtype>*>& bottom, Dtype* loss) {
  // There is no input to take a blob beyond the last one.
  CHECK_LE(bottom.size(), net_input_blobs_.size())
      << "Forward was given more blobs than the net has inputs.";
  for (size_t i = 0; i < bottom.size(); ++i) {
    net_input_blobs_[i]->CopyFrom(*bottom[i]);
  }
  return ForwardPrefilled(loss);
}

// Takes and returns serialized blobs. Unlike the form above it wants exactly one blob per input; a
// net without inputs does not look at the string at all.
template <typename Dtype>
string Net<Dtype>::Forward(const string& input_blob_protos, Dtype* loss) {
  BlobProtoVector blob_proto_vec;
  if (!net_input_blobs_.empty()) {
    CHECK(blob_proto_vec.ParseFromString(input_blob_protos))
        << "Failed to parse the serialized input blobs.";
    CHECK_EQ(blob_proto_vec.blobs_size(), net_input_blobs_.size())
        << "Incorrect input size.";
    for (int i = 0; i < blob_proto_vec.blobs_size(); ++i) {
      net_input_blobs_[i]->FromProto(blob_proto_vec.blobs(i));
    }
  }
  ForwardPrefilled(loss);
  // The same message carries the outputs back, so the inputs must be removed or they would stand
  // in front of them.
  blob_proto_vec.Clear();
  for (size_t i = 0; i < net_output_blobs_.size(); ++i) {
    net_output_blobs_[i]->ToProto(blob_proto_vec.add_blobs());
  }
  string output;
  blob_proto_vec.SerializeToString(&output);
  return output;
}

// Runs from the higher index start down to end, both included, over the blobs that the last
// forward pass filled. Layers that need no backward are passed over in both loops, so a changed
// shape there does not stop the pass.
template <typename Dtype>
void Net<Dtype>::BackwardFromTo(int start, int end) {
  CHECK_GE(end, 0);
  CHECK_LT(start, layers_.size());
  // Every layer of the range is checked before any runs, so a refused pass
  // leaves every gradient as it was.
  for (int i = start; i >= end; --i) {
    if (layer_need_backward_[i]) CheckLayerShapes(i);
  }
  for (int i = start; i >= end; --i) {
    if (!layer_need_backward_[i]) continue;
    // The per-bottom flags go to the layer, which can skip the gradient of a bottom that nobody
    // wants.
    layers_[i]->Backward(top_vecs_[i], bottom_need_backward_[i],
                         bottom_vecs_[i]);
    if (debug_info_) BackwardDebugInfo(i);
  }
}

template <typename Dtype>
void Net<Dtype>::BackwardFrom(int start) {
  BackwardFromTo(start, 0);
}

template <typename Dtype>
void Net<Dtype>::BackwardTo(int end) {
  BackwardFromTo(static_cast<int>(layers_.size()) - 1, end);
}

template <typename Dtype>
void Net<Dtype>::Backward() {
  BackwardFromTo(static_cast<int>(layers_.size()) - 1, 0);
  if (debug_info_) {
    Dtype asum_data = 0, asum_diff = 0, sumsq_data = 0, sumsq_diff = 0;
    // Goes over the learnable parameters and not over params_, so that weights shared by several
    // layers count once.
    for (size_t i = 0; i < learnable_params_.size(); ++i) {
      asum_data += learnable_params_[i]->asum_data();
      asum_diff += learnable_params_[i]->asum_diff();
      sumsq_data += learnable_params_[i]->sumsq_data();
      sumsq_diff += learnable_params_[i]->sumsq_diff();
    }
    // The norm of the whole net is the root of the summed squares, not the sum of the blobs'
    // norms: two blobs with norms 3 and 4 give 5.
    const Dtype l2norm_data = std::sqrt(sumsq_data);
    const Dtype l2norm_diff = std::sqrt(sumsq_diff);
    LOG(ERROR) << "    [Backward] All net params (data, diff): "
               << "L1 norm = (" << asum_data << ", " << asum_diff << "); "
               << "L2 norm = (" << l2norm_data << ", " << l2norm_diff << ")";
  }
}

// Passes new input shapes through the net without computing any values. Layer order matters, since
// the tops one layer reshapes are the bottoms of later ones. It renews the records as a forward
// pass does, and so lifts the refusal of CheckLayerShapes.
template <typename Dtype>
void Net<Dtype>::Reshape() {
  passes_finished_ = false;
  for (size_t i = 0; i < layers_.size(); ++i) {
    layers_[i]->CheckedReshape(bottom_vecs_[i], top_vecs_[i]);
    RecordLayerShapes(static_cast<int>(i));
  }
  passes_finished_ = true;
}

// Stores the shapes in the order bottoms, tops, parameters. CheckLayerShapes finds a blob by its
// position in this list, so the two must keep the same order.
template <typename Dtype>
void Net<Dtype>::RecordLayerShapes(const int layer_id) {
  vector<vector<int>>& recorded = layer_pass_shapes_[layer_id];
  recorded.resize(bottom_vecs_[layer_id].size() + top_vecs_[layer_id].size() +
                  param_id_vecs_[layer_id].size());
  size_t k = 0;
  for (const Blob<Dtype>* blob : bottom_vecs_[layer_id]) {
    recorded[k++] = blob->shape();
  }
  for (const Blob<Dtype>* blob : top_vecs_[layer_id]) {
    recorded[k++] = blob->shape();
  }
  for (const int net_param_id : param_id_vecs_[layer_id]) {
    recorded[k++] = params_[net_param_id]->shape();
  }
  // Run in place, Flatten and Reshape give the blob that earlier layers wrote
  // and read another shape over the same elements, which those layers' own
  // sizes still index: their records follow the blob, so that only a reshape
  // from outside the passes refuses their backward.
  if (!layers_[layer_id]->reshapes_in_place()) return;
  // If layer 1 writes a blob as 2 x 3 x 4 and layer 2 flattens it in place to 2 x 12, layer 1's
  // record of its top becomes 2 x 12 here. Left at 2 x 3 x 4, it would make the next backward pass
  // stop on a change that the net itself made.
  for (const Blob<Dtype>* blob : top_vecs_[layer_id]) {
    const vector<Blob<Dtype>*>& bottoms = bottom_vecs_[layer_id];
    if (std::find(bottoms.begin(), bottoms.end(), blob) == bottoms.end()) {
      continue;
    }
    // Only layers before this one are corrected, as later ones record the new shape when they run.
    // Parameters are left out: e walks the bottoms and then the tops, the first part of the order
    // used above.
    for (int j = 0; j < layer_id; ++j) {
      vector<vector<int>>& earlier = layer_pass_shapes_[j];
      size_t e = 0;
      for (const vector<Blob<Dtype>*>* blobs :
           {&bottom_vecs_[j], &top_vecs_[j]}) {
        for (const Blob<Dtype>* b : *blobs) {
          // Compares the blob itself, not its shape or name. The size test skips a layer that has
          // no record yet.
          if (b == blob && e < earlier.size()) earlier[e] = blob->shape();
          ++e;
        }
      }
    }
  }
}

// A layer's backward pass reads what its forward pass sized: a blob that
// grew since then would be read past the end of the tops, masks and
// statistics that pass left. The record is the layer's own, so a forward
// pass over part of the net does not vouch for the layers it skipped.
template <typename Dtype>
void Net<Dtype>::CheckLayerShapes(const int layer_id) const {
  // Checked first, because after an unfinished pass part of the records are new and part are old,
  // and comparing them would prove nothing.
  if (!passes_finished_) {
    LOG(FATAL) << "The last forward pass or reshape of net '" << name_
               << "' did not finish; run forward (or reshape) before backward.";
  }
  const vector<vector<int>>& recorded = layer_pass_shapes_[layer_id];
  const size_t num_bottoms = bottom_vecs_[layer_id].size();
  const size_t num_blobs = num_bottoms + top_vecs_[layer_id].size();
  for (size_t k = 0; k < recorded.size(); ++k) {
    // Turns the position back into a blob. With 1 bottom and 2 tops, k = 0 is the bottom, 1 and 2
    // are the tops, and from 3 on come the parameters.
    const Blob<Dtype>* blob =
        k < num_bottoms ? bottom_vecs_[layer_id][k]
        : k < num_blobs
            ? top_vecs_[layer_id][k - num_bottoms]
            : params_[param_id_vecs_[layer_id][k - num_blobs]].get();
    if (blob->shape() == recorded[k]) continue;
    ostringstream what;
    if (k < num_blobs) {
      const int blob_id = k < num_bottoms
                              ? bottom_id_vecs_[layer_id][k]
                              : top_id_vecs_[layer_id][k - num_bottoms];
      what << "Blob '" << blob_names_[blob_id] << "'";
    } else {
      what << "Parameter "
           << param_display_names_[param_id_vecs_[layer_id][k - num_blobs]]
           << " of layer '" << layer_names_[layer_id] << "'";
    }
    LOG(FATAL) << what.str() << " changed shape from " << ShapeText(recorded[k])
               << " to " << blob->shape_string()
               << " since the last forward pass; run forward (or reshape) "
                  "before backward.";
  }
}

// Updates each owner once. The sharers use the same memory, so going over params_ instead would
// apply the step to shared weights several times.
template <typename Dtype>
void Net<Dtype>::Update() {
  for (size_t i = 0; i < learnable_params_.size(); ++i) {
    learnable_params_[i]->Update();
  }
}

// Zeroes the gradients where the current mode computes them, through the math type that OnModeMath
// hands to the lambda. Only learnable parameters are visited, which covers the sharers through
// their common memory.
template <typename Dtype>
void Net<Dtype>::ClearParamDiffs() {
  // A mode other than CPU and GPU clears nothing: the forward pass that
  // follows stops on it.
  OnModeMath(
      [this](auto math) {
        using M = decltype(math);
        for (Blob<Dtype>* blob : learnable_params_) {
          M::set(blob->count(), Dtype(0), M::mutable_diff(*blob));
        }
      },
      [](Kessra::Brew /*mode*/) {});
}

template <typename Dtype>
bool Net<Dtype>::has_blob(const string& blob_name) const {
  return blob_names_index_.find(blob_name) != blob_names_index_.end();
}

// An unknown name gives a warning and a null pointer, not a stop, so the caller has to test the
// result or ask has_blob first.
template <typename Dtype>
const shared_ptr<Blob<Dtype>> Net<Dtype>::blob_by_name(
    const string& blob_name) const {
  if (!has_blob(blob_name)) {
    LOG(WARNING) << "Unknown blob name " << blob_name;
    return shared_ptr<Blob<Dtype>>();
  }
  return blobs_[blob_names_index_.find(blob_name)->second];
}

template <typename Dtype>
bool Net<Dtype>::has_layer(const string& layer_name) const {
  return layer_names_index_.find(layer_name) != layer_names_index_.end();
}

// Handles an unknown name as blob_by_name does, with a warning and a null pointer.
template <typename Dtype>
const shared_ptr<Layer<Dtype>> Net<Dtype>::layer_by_name(
    const string& layer_name) const {
  if (!has_layer(layer_name)) {
    LOG(WARNING) << "Unknown layer name " << layer_name;
    return shared_ptr<Layer<Dtype>>();
  }
  return layers_[layer_names_index_.find(layer_name)->second];
}

// ---- Debug lines ------------------------------------------------------------

template <typename Dtype>
void Net<Dtype>::InputDebugInfo(const int input_id) {
  const Blob<Dtype>& blob = *net_input_blobs_[input_id];
  const string& blob_name = blob_names_[net_input_blob_indices_[input_id]];
  // The mean of the absolute values, so opposite signs do not cancel: 1 and -3 give 2.
  const Dtype data_abs_val_mean = blob.asum_data() / blob.count();
  LOG_IF(INFO, Kessra::root_solver())
      << "    [Forward] "
      << "Input " << blob_name << " data: " << data_abs_val_mean;
}

template <typename Dtype>
void Net<Dtype>::ForwardDebugInfo(const int layer_id) {
  const bool log = Kessra::root_solver();
  for (size_t top_id = 0; top_id < top_vecs_[layer_id].size(); ++top_id) {
    const Blob<Dtype>& blob = *top_vecs_[layer_id][top_id];
    const string& blob_name = blob_names_[top_id_vecs_[layer_id][top_id]];
    const Dtype data_abs_val_mean = blob.asum_data() / blob.count();
    LOG_IF(INFO, log) << "    [Forward] "
                      << "Layer " << layer_names_[layer_id] << ", top blob "
                      << blob_name << " data: " << data_abs_val_mean;
  }
  for (size_t param_id = 0; param_id < layers_[layer_id]->blobs().size();
       ++param_id) {
    const Blob<Dtype>& blob = *layers_[layer_id]->blobs()[param_id];
    // Maps the position within the layer to the net-wide id under which the display name is kept.
    const int net_param_id = param_id_vecs_[layer_id][param_id];
    const string& blob_name = param_display_names_[net_param_id];
    const Dtype data_abs_val_mean = blob.asum_data() / blob.count();
    LOG_IF(INFO, log) << "    [Forward] "
                      << "Layer " << layer_names_[layer_id] << ", param blob "
                      << blob_name << " data: " << data_abs_val_mean;
  }
}

template <typename Dtype>
void Net<Dtype>::BackwardDebugInfo(const int layer_id) {
  const bool log = Kessra::root_solver();
  const vector<Blob<Dtype>*>& bottom_vec = bottom_vecs_[layer_id];
  for (size_t bottom_id = 0; bottom_id < bottom_vec.size(); ++bottom_id) {
    // Nothing was asked of the layer for such a bottom, so its diff would say nothing about this
    // pass.
    if (!bottom_need_backward_[layer_id][bottom_id]) continue;
    const Blob<Dtype>& blob = *bottom_vec[bottom_id];
    const string& blob_name = blob_names_[bottom_id_vecs_[layer_id][bottom_id]];
    const Dtype diff_abs_val_mean = blob.asum_diff() / blob.count();
    LOG_IF(INFO, log) << "    [Backward] "
                      << "Layer " << layer_names_[layer_id] << ", bottom blob "
                      << blob_name << " diff: " << diff_abs_val_mean;
  }
  for (size_t param_id = 0; param_id < layers_[layer_id]->blobs().size();
       ++param_id) {
    // Likewise for a parameter whose gradient the layer was told not to compute.
    if (!layers_[layer_id]->param_propagate_down(static_cast<int>(param_id))) {
      continue;
    }
    const Blob<Dtype>& blob = *layers_[layer_id]->blobs()[param_id];
    const Dtype diff_abs_val_mean = blob.asum_diff() / blob.count();
    LOG_IF(INFO, log) << "    [Backward] "
                      << "Layer " << layer_names_[layer_id] << ", param blob "
                      << param_id << " diff: " << diff_abs_val_mean;
  }
}

// Takes an index into params_, which counts over the whole net, unlike the position within a layer
// used by the other debug lines. A sharing parameter logs only its diff and names its owner, under
// which the values are logged.
template <typename Dtype>
void Net<Dtype>::UpdateDebugInfo(const int param_id) {
  const Blob<Dtype>& blob = *params_[param_id];
  const int param_owner = param_owners_[param_id];
  const string& layer_name = layer_names_[param_layer_indices_[param_id].first];
  const string& param_display_name = param_display_names_[param_id];
  const Dtype diff_abs_val_mean = blob.asum_diff() / blob.count();
  if (param_owner < 0) {
    const Dtype data_abs_val_mean = blob.asum_data() / blob.count();
    LOG_IF(INFO, Kessra::root_solver())
        << "    [Update] Layer " << layer_name << ", param "
        << param_display_name << " data: " << data_abs_val_mean
        << "; diff: " << diff_abs_val_mean;
  } else {
    const string& owner_layer_name =
        layer_names_[param_layer_indices_[param_owner].first];
    LOG_IF(INFO, Kessra::root_solver())
        << "    [Update] Layer " << layer_name << ", param blob "
        << param_display_name << " (owned by layer " << owner_layer_name << ", "
        << "param " << param_display_names_[param_owner] << ")"
        << " diff: " << diff_abs_val_mean;
  }
}

// ---- Weights ----------------------------------------------------------------

template <typename Dtype>
void Net<Dtype>::ShareTrainedLayersWith(const Net* other) {
  const int num_source_layers = static_cast<int>(other->layers().size());
  for (int i = 0; i < num_source_layers; ++i) {
    Layer<Dtype>* source_layer = other->layers()[i].get();
    const string& source_layer_name = other->layer_names()[i];
    // Layers are matched by name and not by position, so the two nets may differ elsewhere. Layers
    // of this net that the other lacks keep their own values.
    const auto target =
        std::find(layer_names_.begin(), layer_names_.end(), source_layer_name);
    if (target == layer_names_.end()) {
      LOG(INFO) << "Ignoring source layer " << source_layer_name;
      continue;
    }
    const int target_layer_id = static_cast<int>(target - layer_names_.begin());
    vector<shared_ptr<Blob<Dtype>>>& target_blobs =
        layers_[target_layer_id]->blobs();
    CHECK_EQ(target_blobs.size(), source_layer->blobs().size())
        << "Incompatible number of blobs for layer " << source_layer_name;
    for (size_t j = 0; j < target_blobs.size(); ++j) {
      Blob<Dtype>* source_blob = source_layer->blobs()[j].get();
      if (target_blobs[j]->shape() != source_blob->shape()) {
        LOG(FATAL) << "Check failed: target_blobs[j]->shape() == "
                      "source_blob->shape() "
                   << "Cannot share param " << j << " weights from layer '"
                   << source_layer_name
                   << "'; shape mismatch.  Source param shape is "
                   << source_blob->shape_string() << "; target param shape is "
                   << target_blobs[j]->shape_string();
      }
      // Shares the values but not the gradients: a change of weights in either net shows in both,
      // while each keeps its own diffs. The shapes were found equal just before, since the blob
      // goes on using its own.
      target_blobs[j]->ShareData(*source_blob);
    }
  }
}

// Every matched layer's blobs are checked before any is written, so a file
// refused at a later layer leaves the earlier ones as they were.
template <typename Dtype>
void Net<Dtype>::CopyTrainedLayersFrom(const NetParameter& param) {
  // Keeps pointers into param, which therefore has to stay unchanged until the second loop is
  // done. If two source layers have the same name both are listed, and the later one's values
  // remain.
  vector<std::pair<const LayerParameter*, int>> matched;
  for (int i = 0; i < param.layer_size(); ++i) {
    const LayerParameter& source_layer = param.layer(i);
    const string& source_layer_name = source_layer.name();
    const auto target =
        std::find(layer_names_.begin(), layer_names_.end(), source_layer_name);
    if (target == layer_names_.end()) {
      LOG(INFO) << "Ignoring source layer " << source_layer_name;
      continue;
    }
    const int target_layer_id = static_cast<int>(target - layer_names_.begin());
    vector<shared_ptr<Blob<Dtype>>>& target_blobs =
        layers_[target_layer_id]->blobs();
    CHECK_EQ(target_blobs.size(), source_layer.blobs_size())
        << "Incompatible number of blobs for layer " << source_layer_name;
    for (size_t j = 0; j < target_blobs.size(); ++j) {
      const BlobProto& record = source_layer.blobs(static_cast<int>(j));
      if (!target_blobs[j]->ShapeEquals(record)) {
        // Shaped for the message only: a reshape allocates nothing.
        Blob<Dtype> source_blob;
        // A stored blob gives its shape either as the four separate fields or as a shape message;
        // one of the four being set is enough to choose the first form.
        if (record.has_num() || record.has_channels() || record.has_height() ||
            record.has_width()) {
          source_blob.Reshape(record.num(), record.channels(), record.height(),
                              record.width());
        } else {
          source_blob.Reshape(record.shape());
        }
        LOG(FATAL) << CopyShapeMismatchMessage(
            static_cast<int>(j), source_layer_name, source_blob.shape_string(),
            target_blobs[j]->shape_string());
      }
      target_blobs[j]->CheckProto(record, false);
    }
    matched.emplace_back(&source_layer, target_layer_id);
  }
  for (const auto& match : matched) {
    vector<shared_ptr<Blob<Dtype>>>& target_blobs =
        layers_[match.second]->blobs();
    for (size_t j = 0; j < target_blobs.size(); ++j) {
      target_blobs[j]->FromProto(match.first->blobs(static_cast<int>(j)),
                                 false);
    }
  }
}

// The ending of the name alone selects the reader: ".h5" goes to HDF5 and everything else is read
// as a binary proto.
template <typename Dtype>
void Net<Dtype>::CopyTrainedLayersFrom(const string trained_filename) {
  if (EndsWith(trained_filename, ".h5")) {
    CopyTrainedLayersFromHDF5(trained_filename);
  } else {
    CopyTrainedLayersFromBinaryProto(trained_filename);
  }
}

template <typename Dtype>
void Net<Dtype>::CopyTrainedLayersFromBinaryProto(
    const string trained_filename) {
  NetParameter param;
  ReadNetParamsFromBinaryFileOrDie(trained_filename, &param);
  CopyTrainedLayersFrom(param);
}

// Each dataset's dims are compared with its blob's before the dataset is read,
// and every dataset is read aside before any blob is written: a refusal at a
// later layer, or a read that fails, leaves the net as it was.
template <typename Dtype>
void Net<Dtype>::CopyTrainedLayersFromHDF5(const string trained_filename) {
  // The library would wait forever on a FIFO.
  CheckRegularFileIfPresent(trained_filename);
  hdf5_check_root_heap(trained_filename);
  const hid_t file_hid =
      H5Fopen(trained_filename.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT);
  CHECK_GE(file_hid, 0) << "Couldn't open " << trained_filename;
  // Made right after its CHECK, so it holds a valid id. The closers are destroyed in reverse
  // order, which closes each group before the file it belongs to.
  const Hdf5Closer file_closer(file_hid, H5Fclose);
  const hid_t data_hid = H5Gopen2(file_hid, "data", H5P_DEFAULT);
  CHECK_GE(data_hid, 0) << "Error reading weights from " << trained_filename;
  const Hdf5Closer data_closer(data_hid, H5Gclose);
  // (target blob, the values read for it)
  vector<std::pair<Blob<Dtype>*, shared_ptr<Blob<Dtype>>>> staged;
  const int num_layers = hdf5_get_num_links(data_hid);
  for (int i = 0; i < num_layers; ++i) {
    const string source_layer_name = hdf5_get_name_by_idx(data_hid, i);
    const auto target = layer_names_index_.find(source_layer_name);
    if (target == layer_names_index_.end()) {
      LOG(INFO) << "Ignoring source layer " << source_layer_name;
      continue;
    }
    const int target_layer_id = target->second;
    vector<shared_ptr<Blob<Dtype>>>& target_blobs =
        layers_[target_layer_id]->blobs();
    const hid_t layer_hid =
        H5Gopen2(data_hid, source_layer_name.c_str(), H5P_DEFAULT);
    CHECK_GE(layer_hid, 0) << "Error reading weights from " << trained_filename;
    const Hdf5Closer layer_closer(layer_hid, H5Gclose);
    const int num_source_params = hdf5_get_num_links(layer_hid);
    // The file may hold fewer datasets than the layer has blobs, as shared values are stored only
    // under their owner. More than that cannot be matched; a missing one is judged in the loop
    // below.
    CHECK_LE(num_source_params, target_blobs.size())
        << "Incompatible number of blobs for layer " << source_layer_name;
    for (size_t j = 0; j < target_blobs.size(); ++j) {
      const string dataset_name = DecimalName(static_cast<int>(j));
      const int target_net_param_id = param_id_vecs_[target_layer_id][j];
      if (!H5Lexists(layer_hid, dataset_name.c_str(), H5P_DEFAULT)) {
        // A sharing parameter is stored under its owner's layer only.
        if (param_owners_[target_net_param_id] != -1) continue;
        LOG(FATAL) << "Incompatible number of blobs for layer "
                   << source_layer_name;
      }
      // Read aside: the layer keeps computing with the sizes of its set-up,
      // so a stored shape that differs must not reshape the blob.
      Blob<Dtype>* target_blob = target_blobs[j].get();
      shared_ptr<Blob<Dtype>> source_blob(new Blob<Dtype>());
      hdf5_load_nd_dataset<Dtype>(
          layer_hid, dataset_name.c_str(), 0, kMaxBlobAxes, source_blob.get(),
          [&](const Blob<Dtype>& stored) {
            // Called with the stored shape before the values are read, so a mismatch costs no
            // reading.
            if (stored.shape() != target_blob->shape()) {
              LOG(FATAL) << CopyShapeMismatchMessage(
                  static_cast<int>(j), source_layer_name, stored.shape_string(),
                  target_blob->shape_string());
            }
          });
      // Holds the target pointer and the values until all layers have been read. A sharing
      // parameter that was skipped gets its values through its owner's memory.
      staged.emplace_back(target_blob, source_blob);
    }
  }
  for (const auto& values : staged) {
    const Blob<Dtype>& source_blob = *values.second;
    if (source_blob.count() > 0) {
      // The values go into the blob's existing memory, whose shape was compared above, so sharing
      // and the shapes recorded for backward stay as they are.
      std::copy(source_blob.cpu_data(),
                source_blob.cpu_data() + source_blob.count(),
                values.first->mutable_cpu_data());
    }
  }
}

// Replaces whatever param held. Of the net inputs only the names are written, not their shapes.
template <typename Dtype>
void Net<Dtype>::ToProto(NetParameter* param, bool write_diff) const {
  param->Clear();
  param->set_name(name_);
  for (size_t i = 0; i < net_input_blob_indices_.size(); ++i) {
    param->add_input(blob_names_[net_input_blob_indices_[i]]);
  }
  for (size_t i = 0; i < layers_.size(); ++i) {
    layers_[i]->ToProto(param->add_layer(), write_diff);
  }
}

// The file replaces an older one of its name whole (hdf5_save_file); a net
// whose layers repeat a name is refused before anything is written, for the
// file keeps one group per layer name.
template <typename Dtype>
void Net<Dtype>::ToHDF5(const string& filename, bool write_diff) const {
  // Reading back finds a layer by its group name alone, so two layers with one name could not be
  // told apart in the file.
  hdf5_check_layer_names(layer_names_);
  hdf5_save_file(filename, "weights", [&](const hid_t file_hid) {
    const hid_t data_hid =
        H5Gcreate2(file_hid, "data", H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT);
    CHECK_GE(data_hid, 0) << "Error saving weights to " << filename << ": "
                          << hdf5_failure_reason();
    const Hdf5Closer data_closer(data_hid, H5Gclose);
    // Stays -1 without write_diff, and every later use of it as a parent group is under the same
    // condition.
    hid_t diff_hid = -1;
    if (write_diff) {
      diff_hid =
          H5Gcreate2(file_hid, "diff", H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT);
      CHECK_GE(diff_hid, 0) << "Error saving weights to " << filename << ": "
                            << hdf5_failure_reason();
    }
    const Hdf5Closer diff_closer(diff_hid, H5Gclose);
    for (size_t layer_id = 0; layer_id < layers_.size(); ++layer_id) {
      const string& layer_name = layers_[layer_id]->layer_param().name();
      // A group is made even for a layer without parameters or one whose parameters are all
      // shared. The reader accepts such an empty group, since it tolerates missing datasets of
      // sharers.
      const hid_t layer_data_hid = H5Gcreate2(
          data_hid, layer_name.c_str(), H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT);
      CHECK_GE(layer_data_hid, 0) << "Error saving weights to " << filename
                                  << ": " << hdf5_failure_reason();
      const Hdf5Closer layer_data_closer(layer_data_hid, H5Gclose);
      hid_t layer_diff_hid = -1;
      if (write_diff) {
        layer_diff_hid = H5Gcreate2(diff_hid, layer_name.c_str(), H5P_DEFAULT,
                                    H5P_DEFAULT, H5P_DEFAULT);
        CHECK_GE(layer_diff_hid, 0) << "Error saving weights to " << filename
                                    << ": " << hdf5_failure_reason();
      }
      const Hdf5Closer layer_diff_closer(layer_diff_hid, H5Gclose);
      const int num_params =
          static_cast<int>(layers_[layer_id]->blobs().size());
      for (int param_id = 0; param_id < num_params; ++param_id) {
        const string dataset_name = DecimalName(param_id);
        const int net_param_id = param_id_vecs_[layer_id][param_id];
        // Shared values are stored once, under their owner.
        if (param_owners_[net_param_id] == -1) {
          hdf5_save_nd_dataset<Dtype>(layer_data_hid, dataset_name,
                                      *params_[net_param_id]);
        }
        // Gradients are written for sharing parameters too, unlike the values, so the diff group
        // can hold the same numbers several times. CopyTrainedLayersFromHDF5 opens only the data
        // group and does not depend on this.
        if (write_diff) {
          hdf5_save_nd_dataset<Dtype>(layer_diff_hid, dataset_name,
                                      *params_[net_param_id], true);
        }
      }
    }
  });
}

INSTANTIATE_CLASS(Net);

}  // namespace kessra

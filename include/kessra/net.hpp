// The layer graph built from a net description: its layers, their blobs and
// connections, its learnable parameters, and the passes that run it.
#ifndef KESSRA_NET_HPP_
#define KESSRA_NET_HPP_

#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "kessra/blob.hpp"
#include "kessra/common.hpp"
#include "kessra/layer.hpp"
#include "kessra/proto/kessra.pb.h"

namespace kessra {

// Construction filters the description by the net state, inserts split
// layers for blobs with several uses, creates the declared inputs and then,
// layer by layer, creates, connects and sets up each layer and registers its
// parameters; it ends with the backward plan, the outputs and the parameter
// sharing. Every failure stops with a check. After construction the graph
// never changes; blob shapes follow the inputs at each pass.
//
// Ids: a blob id indexes blobs(), a layer id layers(), a net parameter id
// params() (every parameter blob), a learnable parameter id
// learnable_params() (the owners of their values only).
//
// The net owns its blobs and co-owns its layers. A net built with a root net
// (the nets of further parallel solvers) takes over the root net's layers
// that share in parallel; the root net must outlive it.
template <typename Dtype>
class Net {
 public:
  // Builds the `layer` list of `param` as given: no layout upgrade here.
  explicit Net(const NetParameter& param, const Net* root_net = nullptr);
  // Reads and upgrades a text description file and builds it for `phase`.
  Net(const string& param_file, Phase phase, const Net* root_net = nullptr);
  virtual ~Net() {}

  void Init(const NetParameter& param);

  // ---- Running -----------------------------------------------------------

  // Runs what the input blobs hold through every layer; stores the summed
  // weighted loss through `loss` when given.
  const vector<Blob<Dtype>*>& ForwardPrefilled(Dtype* loss = nullptr);

  // Layers start to end, both inclusive; returns their summed loss.
  Dtype ForwardFromTo(int start, int end);
  Dtype ForwardFrom(int start);
  Dtype ForwardTo(int end);

  // Copies the given blobs into the first inputs (same shapes; at most one
  // per input), then ForwardPrefilled.
  const vector<Blob<Dtype>*>& Forward(const vector<Blob<Dtype>*>& bottom,
                                      Dtype* loss = nullptr);
  // The inputs and the outputs as serialized BlobProtoVectors; the inputs
  // take the records' shapes. A net without inputs ignores the string.
  string Forward(const string& input_blob_protos, Dtype* loss = nullptr);

  // Layers start down to end, both inclusive, where they need backward. A
  // backward pass reads what the forward pass before it sized: it is refused
  // when a blob a running layer touches (bottom, top or parameter) has
  // changed shape since the last forward pass, reshape or set-up, and after
  // a forward pass or reshape that did not finish.
  void BackwardFromTo(int start, int end);
  void BackwardFrom(int start);
  void BackwardTo(int end);
  void Backward();

  Dtype ForwardBackward(const vector<Blob<Dtype>*>& bottom) {
    Dtype loss;
    Forward(bottom, &loss);
    Backward();
    return loss;
  }

  // Reshapes every layer to the current input shapes.
  void Reshape();

  // Applies every learnable parameter's diff to its data.
  void Update();
  // Zeroes every learnable parameter's diff, on the side of the thread's
  // mode.
  void ClearParamDiffs();

  // ---- Weights -------------------------------------------------------------

  // Makes each layer of the same name use other's parameter data (not its
  // diffs); the shapes must be equal.
  void ShareTrainedLayersWith(const Net* other);
  // Copies the blobs of every source layer whose name this net has; shapes
  // must be equal.
  void CopyTrainedLayersFrom(const NetParameter& param);
  // HDF5 for a name ending in ".h5", else a binary NetParameter.
  void CopyTrainedLayersFrom(const string trained_filename);
  void CopyTrainedLayersFromBinaryProto(const string trained_filename);
  void CopyTrainedLayersFromHDF5(const string trained_filename);
  // The name, the inputs and every layer with its parameter blobs.
  void ToProto(NetParameter* param, bool write_diff = false) const;
  // Group "data" with one subgroup per layer holding the owned parameters as
  // datasets "0", "1", ...; with write_diff, group "diff" with every
  // parameter's gradient.
  void ToHDF5(const string& filename, bool write_diff = false) const;

  // ---- Accessors
  // -------------------------------------------------------------

  const string& name() const { return name_; }
  const vector<string>& layer_names() const { return layer_names_; }
  const vector<string>& blob_names() const { return blob_names_; }
  const vector<shared_ptr<Blob<Dtype>>>& blobs() const { return blobs_; }
  const vector<shared_ptr<Layer<Dtype>>>& layers() const { return layers_; }
  Phase phase() const { return phase_; }
  const vector<vector<Blob<Dtype>*>>& bottom_vecs() const {
    return bottom_vecs_;
  }
  const vector<vector<Blob<Dtype>*>>& top_vecs() const { return top_vecs_; }
  const vector<vector<bool>>& bottom_need_backward() const {
    return bottom_need_backward_;
  }
  const vector<Dtype>& blob_loss_weights() const { return blob_loss_weights_; }
  const vector<bool>& layer_need_backward() const {
    return layer_need_backward_;
  }
  const vector<shared_ptr<Blob<Dtype>>>& params() const { return params_; }
  const vector<Blob<Dtype>*>& learnable_params() const {
    return learnable_params_;
  }
  const vector<float>& params_lr() const { return params_lr_; }
  const vector<bool>& has_params_lr() const { return has_params_lr_; }
  const vector<float>& params_weight_decay() const {
    return params_weight_decay_;
  }
  const vector<bool>& has_params_decay() const { return has_params_decay_; }
  const map<string, int>& param_names_index() const {
    return param_names_index_;
  }
  const vector<int>& param_owners() const { return param_owners_; }
  int num_inputs() const { return static_cast<int>(net_input_blobs_.size()); }
  int num_outputs() const { return static_cast<int>(net_output_blobs_.size()); }
  const vector<Blob<Dtype>*>& input_blobs() const { return net_input_blobs_; }
  const vector<Blob<Dtype>*>& output_blobs() const { return net_output_blobs_; }
  const vector<int>& input_blob_indices() const {
    return net_input_blob_indices_;
  }
  const vector<int>& output_blob_indices() const {
    return net_output_blob_indices_;
  }
  void set_debug_info(const bool value) { debug_info_ = value; }

  // By name; for a name used twice, the newest blob and the last layer. An
  // unknown name gives a null pointer and a warning.
  bool has_blob(const string& blob_name) const;
  const shared_ptr<Blob<Dtype>> blob_by_name(const string& blob_name) const;
  bool has_layer(const string& layer_name) const;
  const shared_ptr<Layer<Dtype>> layer_by_name(const string& layer_name) const;

  // ---- Debug report
  // ----------------------------------------------------------

  // Mean absolute values, as INFO lines of the root solver's thread: of an
  // input's data; of a layer's tops and parameters after its forward pass;
  // of the gradients a layer computed in its backward pass; of a parameter's
  // data and gradient at update time. The passes write the first three when
  // debug_info is set; the last is for callers that report their updates.
  void InputDebugInfo(const int input_id);
  void ForwardDebugInfo(const int layer_id);
  void BackwardDebugInfo(const int layer_id);
  void UpdateDebugInfo(const int param_id);

  // ---- Description helpers
  // ---------------------------------------------------

  // Copies `param` with only the layers whose include and exclude rules admit
  // its state.
  static void FilterNet(const NetParameter& param,
                        NetParameter* param_filtered);
  // Whether `state` meets `rule`; logs the first condition that fails.
  static bool StateMeetsRule(const NetState& state, const NetStateRule& rule,
                             const string& layer_name);

 protected:
  // Creates the blob of one top (layer_id -1: a net input), or reuses the
  // bottom's blob for an in-place top.
  void AppendTop(const NetParameter& param, const int layer_id,
                 const int top_id, std::set<string>* available_blobs,
                 map<string, int>* blob_name_to_idx);
  // Connects one bottom to the newest available blob of its name.
  int AppendBottom(const NetParameter& param, const int layer_id,
                   const int bottom_id, std::set<string>* available_blobs,
                   map<string, int>* blob_name_to_idx);
  // Registers parameter blob `param_id` of a layer as owner or sharer.
  void AppendParam(const NetParameter& param, const int layer_id,
                   const int param_id);

  // Points every sharing parameter's data and diff at its owner's.
  void ShareWeights();

  string name_;
  Phase phase_;
  vector<shared_ptr<Layer<Dtype>>> layers_;
  vector<string> layer_names_;
  map<string, int> layer_names_index_;
  vector<bool> layer_need_backward_;
  vector<shared_ptr<Blob<Dtype>>> blobs_;
  vector<string> blob_names_;
  map<string, int> blob_names_index_;
  vector<bool> blob_need_backward_;
  vector<vector<Blob<Dtype>*>> bottom_vecs_;
  vector<vector<int>> bottom_id_vecs_;
  vector<vector<bool>> bottom_need_backward_;
  vector<vector<Blob<Dtype>*>> top_vecs_;
  vector<vector<int>> top_id_vecs_;
  vector<Dtype> blob_loss_weights_;
  vector<vector<int>> param_id_vecs_;
  vector<int> param_owners_;
  vector<string> param_display_names_;
  vector<pair<int, int>> param_layer_indices_;
  map<string, int> param_names_index_;
  vector<int> net_input_blob_indices_;
  vector<int> net_output_blob_indices_;
  vector<Blob<Dtype>*> net_input_blobs_;
  vector<Blob<Dtype>*> net_output_blobs_;
  vector<shared_ptr<Blob<Dtype>>> params_;
  vector<Blob<Dtype>*> learnable_params_;
  vector<int> learnable_param_ids_;
  vector<float> params_lr_;
  vector<bool> has_params_lr_;
  vector<float> params_weight_decay_;
  vector<bool> has_params_decay_;
  size_t memory_used_;
  bool debug_info_;
  const Net* const root_net_;

 private:
  // The steps of Init, in their order. A layer's steps run in turn for each
  // layer before the next is created.
  // Filters the description by the net state and logs what remains.
  void FilterForState(const NetParameter& in_param,
                      NetParameter* filtered_param);
  // Checks the input declarations and creates the input blobs.
  void AppendInputs(const NetParameter& param,
                    std::set<string>* available_blobs,
                    map<string, int>* blob_name_to_idx);
  // Creates the layer, or takes the root net's when it shares in parallel;
  // a layer without a phase gets the net's.
  void CreateLayer(NetParameter* param, const int layer_id,
                   const bool share_from_root);
  // Connects bottoms and tops, adding the automatic tops the type asks
  // for; whether any bottom needs backward.
  bool ConnectLayer(const NetParameter& param, const int layer_id,
                    std::set<string>* available_blobs,
                    map<string, int>* blob_name_to_idx);
  // Sets the layer up, or for a shared layer takes the root net's top
  // shapes.
  void SetUpLayer(const int layer_id, const bool share_from_root);
  // Records the loss weights of the layer's tops and their memory.
  void CollectLossWeights(const int layer_id);
  // Registers the layer's parameter blobs; whether any of them learns.
  bool CollectLayerParams(const NetParameter& param, const int layer_id);
  // Clears the backward needs of layers that reach no loss.
  void PlanBackward();
  // force_backward: every layer and every bottom that allows it.
  void ForceBackward();
  void CollectOutputs(const std::set<string>& available_blobs,
                      map<string, int>* blob_name_to_idx);
  void IndexNames();

  // The shapes each layer was last sized for, by layer id: its bottoms, its
  // tops and its parameters, in that order, taken when its forward pass or
  // reshape ends and at the end of set-up. Copied into the same vectors each
  // time, so a pass allocates nothing once the shapes have been seen.
  void RecordLayerShapes(const int layer_id);
  // Stops unless the last forward pass or reshape finished and every blob
  // that layer_id's backward pass touches still has its recorded shape.
  void CheckLayerShapes(const int layer_id) const;
  vector<vector<vector<int>>> layer_pass_shapes_;
  // False from the start of a forward pass or reshape until it finishes.
  bool passes_finished_ = false;

  DISABLE_COPY_AND_ASSIGN(Net);
};

}  // namespace kessra

#endif  // KESSRA_NET_HPP_

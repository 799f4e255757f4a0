// The base of every layer type: its description, its learnable blobs, its
// loss weights, and the protocol by which a net drives it.
#ifndef KESSRA_LAYER_HPP_
#define KESSRA_LAYER_HPP_

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kessra/blob.hpp"
#include "kessra/common.hpp"
#include "kessra/proto/kessra.pb.h"

// How a pass reaches its device. Layer::Forward and Layer::Backward run the
// _cpu or the _gpu pass by the calling thread's mode; a type writes its
// passes in the first of these forms that fits:
//
// - A pass made of math-toolkit calls is written once, as ForwardOn<M> and
//   BackwardOn<M> over the faces CpuMath and GpuMath of
//   kessra/util/device_math.hpp, declared and defined by the macro pair
//   below (KESSRA_LAYER_DEVICE_PASSES, KESSRA_DEFINE_DEVICE_PASSES). A
//   direction with nothing to do has an empty body.
// - An element-wise type (a NeuronLayer) writes its element rule in the
//   frame of kessra/layers/neuron_passes.hpp: a host loop in the .cpp
//   (NeuronForwardEach of neuron_elementwise.hpp), a kernel launch in the
//   .cu.
// - A type whose GPU passes are kernels through and through declares
//   KESSRA_LAYER_PASSES and writes Forward_gpu and Backward_gpu in its .cu;
//   a type with no GPU code declares KESSRA_LAYER_CPU_PASSES. Steps that its
//   two passes share are templates over the face.
//
// Inside a body over a face, a step that differs by device is a pair of
// members, Step_cpu on host memory and Step_gpu on device memory (in the
// .cu when it launches kernels), and the body chooses one this way only,
// not by overloads on the face nor with device code inline:
//
//   if constexpr (M::kGpu) {
//     GatherRows_gpu(bottom_data, top_data);
//   } else {
//     GatherRows_cpu(bottom_data, top_data);
//   }
//
// A step that only the device has (waiting for a stream) is the same test
// without the else. Beyond that, M::kGpu only tunes a toolkit call or an
// arithmetic type for one device, inside an expression.
//
// Outside the passes, code whose math runs wherever the mode puts the work
// takes its face from OnModeMath (device_math.hpp) rather than switching on
// Kessra::mode() itself, and Blob's arithmetic, which follows where the
// newest copy of a memory lies, takes it from OnLatestCopy (blob.cpp).
//
// Every body over a face calls the toolkit as M::name, so a routine's users
// are found through the face: a search for `M::gemm` (and the like) lists
// the bodies that run a matrix product on either device, beside the direct
// callers of kessra_cpu_gemm and kessra_gpu_gemm in the _cpu and _gpu
// members.

// The pass overrides of a layer type, declared the same way in every layer
// header, in its protected section; `Dtype` is the class's element type:
//
//   KESSRA_LAYER_PASSES(Dtype);      // Forward/Backward, _cpu and _gpu
//   KESSRA_LAYER_CPU_PASSES(Dtype);  // host code only: the GPU passes are
//                                    // Layer's, which run the CPU ones
//   KESSRA_LAYER_GPU_PASSES(Dtype);  // a variant that replaces only the
//                                    // GPU passes of the class it derives from
#define KESSRA_LAYER_CPU_PASSES(Dtype)                                         \
  void Forward_cpu(const ::std::vector<::kessra::Blob<Dtype>*>& bottom,        \
                   const ::std::vector<::kessra::Blob<Dtype>*>& top) override; \
  void Backward_cpu(const ::std::vector<::kessra::Blob<Dtype>*>& top,          \
                    const ::std::vector<bool>& propagate_down,                 \
                    const ::std::vector<::kessra::Blob<Dtype>*>& bottom)       \
      override

#define KESSRA_LAYER_GPU_PASSES(Dtype)                                         \
  void Forward_gpu(const ::std::vector<::kessra::Blob<Dtype>*>& bottom,        \
                   const ::std::vector<::kessra::Blob<Dtype>*>& top) override; \
  void Backward_gpu(const ::std::vector<::kessra::Blob<Dtype>*>& top,          \
                    const ::std::vector<bool>& propagate_down,                 \
                    const ::std::vector<::kessra::Blob<Dtype>*>& bottom)       \
      override

#define KESSRA_LAYER_PASSES(Dtype) \
  KESSRA_LAYER_CPU_PASSES(Dtype);  \
  KESSRA_LAYER_GPU_PASSES(Dtype)

// A type whose every pass is one body for both devices, a template over the
// faces of kessra/util/device_math.hpp, declares the passes and the bodies
//
//   KESSRA_LAYER_DEVICE_PASSES(Dtype);    // in the header, as above
//   KESSRA_DEFINE_DEVICE_PASSES(MyLayer);  // in the source, before
//                                          // INSTANTIATE_CLASS(MyLayer)
//
// and defines ForwardOn<M> and BackwardOn<M>; the second macro defines
// Forward_cpu and Backward_cpu on CpuMath, Forward_gpu and Backward_gpu on
// GpuMath.
#define KESSRA_LAYER_DEVICE_PASSES(Dtype)                             \
  KESSRA_LAYER_PASSES(Dtype);                                         \
  template <typename M>                                               \
  void ForwardOn(const ::std::vector<::kessra::Blob<Dtype>*>& bottom, \
                 const ::std::vector<::kessra::Blob<Dtype>*>& top);   \
  template <typename M>                                               \
  void BackwardOn(const ::std::vector<::kessra::Blob<Dtype>*>& top,   \
                  const ::std::vector<bool>& propagate_down,          \
                  const ::std::vector<::kessra::Blob<Dtype>*>& bottom)

#define KESSRA_DEFINE_DEVICE_PASSES(classname)                  \
  template <typename Dtype>                                     \
  void classname<Dtype>::Forward_cpu(                           \
      const ::std::vector<::kessra::Blob<Dtype>*>& bottom,      \
      const ::std::vector<::kessra::Blob<Dtype>*>& top) {       \
    ForwardOn<::kessra::CpuMath>(bottom, top);                  \
  }                                                             \
  template <typename Dtype>                                     \
  void classname<Dtype>::Forward_gpu(                           \
      const ::std::vector<::kessra::Blob<Dtype>*>& bottom,      \
      const ::std::vector<::kessra::Blob<Dtype>*>& top) {       \
    ForwardOn<::kessra::GpuMath>(bottom, top);                  \
  }                                                             \
  template <typename Dtype>                                     \
  void classname<Dtype>::Backward_cpu(                          \
      const ::std::vector<::kessra::Blob<Dtype>*>& top,         \
      const ::std::vector<bool>& propagate_down,                \
      const ::std::vector<::kessra::Blob<Dtype>*>& bottom) {    \
    BackwardOn<::kessra::CpuMath>(top, propagate_down, bottom); \
  }                                                             \
  template <typename Dtype>                                     \
  void classname<Dtype>::Backward_gpu(                          \
      const ::std::vector<::kessra::Blob<Dtype>*>& top,         \
      const ::std::vector<bool>& propagate_down,                \
      const ::std::vector<::kessra::Blob<Dtype>*>& bottom) {    \
    BackwardOn<::kessra::GpuMath>(top, propagate_down, bottom); \
  }

namespace kessra {

// A net calls SetUp once, then Forward and Backward any number of times.
// Layer types override the virtual operations below and never SetUp, Forward
// or Backward, so every type gets the same blob-count checks, loss weighting
// and mode dispatch.
//
// Bottom and top blobs belong to the net; a layer only receives them. A top
// whose loss weight is not zero is a loss top: set-up fills its diff with the
// weight, which seeds the backward pass and weights the loss in Forward.
template <typename Dtype>
class Layer {
 public:
  // Takes the stored blobs of `param`, when it has any, with their shapes.
  explicit Layer(const LayerParameter& param);
  virtual ~Layer();

  // Blob-count check, the type's own set-up, a first Reshape, loss weights.
  void SetUp(const std::vector<Blob<Dtype>*>& bottom,
             const std::vector<Blob<Dtype>*>& top);

  // The type's one-time set-up from layer_param_ and the bottom shapes.
  virtual void LayerSetUp(const std::vector<Blob<Dtype>*>& /*bottom*/,
                          const std::vector<Blob<Dtype>*>& /*top*/) {}

  // Whether the nets of parallel solvers may run this very object.
  virtual bool ShareInParallel() const { return false; }

  // Shapes the tops and internal buffers from the bottoms; runs at set-up and
  // before every forward computation.
  virtual void Reshape(const std::vector<Blob<Dtype>*>& bottom,
                       const std::vector<Blob<Dtype>*>& top) = 0;

  // Whether the type, given a top that is one of its bottoms (a net does so
  // when a top names a bottom), computes what it computes into a top of its
  // own: the same tops and, with the top's gradient and the bottom's
  // gradient one memory, the same gradients. SetUp and Forward refuse an
  // in-place top of a type that does not, before anything is reshaped; the
  // default refuses.
  virtual bool AllowsInPlace(const std::vector<Blob<Dtype>*>& /*bottom*/,
                             const std::vector<Blob<Dtype>*>& /*top*/) const {
    return false;
  }

  // Reshape, refused when it changes the shape of a top that is one of the
  // bottoms: run in place, such a layer would read its bottom by the new
  // shape (unless it only gives the blob a new shape, as Flatten and Reshape
  // do). SetUp, Forward and a net's Reshape call this.
  void CheckedReshape(const std::vector<Blob<Dtype>*>& bottom,
                      const std::vector<Blob<Dtype>*>& top);

  // Reshape, the computation of the thread's mode, and the weighted loss of
  // the loss tops, which it returns. A shared layer runs it under its lock.
  Dtype Forward(const std::vector<Blob<Dtype>*>& bottom,
                const std::vector<Blob<Dtype>*>& top);

  // The gradient computation of the thread's mode; no reshape, no lock.
  void Backward(const std::vector<Blob<Dtype>*>& top,
                const std::vector<bool>& propagate_down,
                const std::vector<Blob<Dtype>*>& bottom);

  std::vector<shared_ptr<Blob<Dtype>>>& blobs() { return blobs_; }
  const LayerParameter& layer_param() const { return layer_param_; }

  // The current description with the learnable blobs as records.
  virtual void ToProto(LayerParameter* param, bool write_diff = false);

  // The loss weight of a top; 0 for one that has none.
  Dtype loss(const int top_index) const {
    return (static_cast<int>(loss_.size()) > top_index) ? loss_[top_index]
                                                        : Dtype(0);
  }
  void set_loss(const int top_index, const Dtype value) {
    if (static_cast<int>(loss_.size()) <= top_index) {
      loss_.resize(top_index + 1, Dtype(0));
    }
    loss_[top_index] = value;
  }

  // The registered type name.
  virtual const char* type() const { return ""; }

  // Blob-count rules; a negative count (or false) states no rule.
  virtual int ExactNumBottomBlobs() const { return -1; }
  virtual int MinBottomBlobs() const { return -1; }
  virtual int MaxBottomBlobs() const { return -1; }
  virtual int ExactNumTopBlobs() const { return -1; }
  virtual int MinTopBlobs() const { return -1; }
  virtual int MaxTopBlobs() const { return -1; }
  virtual bool EqualNumBottomTopBlobs() const { return false; }

  // True makes the net add tops named "(automatic)" up to the required count.
  virtual bool AutoTopBlobs() const { return false; }

  // Whether a forced backward pass may compute this bottom's gradient.
  virtual bool AllowForceBackward(const int /*bottom_index*/) const {
    return true;
  }

  // Whether the gradient of learnable blob `param_id` is computed; false for
  // an index past the list.
  bool param_propagate_down(const int param_id) const {
    return (static_cast<int>(param_propagate_down_.size()) > param_id)
               ? param_propagate_down_[param_id]
               : false;
  }
  void set_param_propagate_down(const int param_id, const bool value) {
    if (static_cast<int>(param_propagate_down_.size()) <= param_id) {
      param_propagate_down_.resize(param_id + 1, true);
    }
    param_propagate_down_[param_id] = value;
  }

  // Marks the layer as run by several nets; only a type that shares in
  // parallel may be marked.
  void SetShared(bool is_shared);
  bool IsShared() const { return is_shared_; }

  // True for a type that, run in place, gives its one blob another shape
  // over the same elements (Flatten, Reshape).
  bool reshapes_in_place() const { return reshapes_in_place_; }

 protected:
  // Stops with "Incorrect <what> shape: expected shape ...; instead, shape
  // was ..." unless the stored blob has the shape the passes index it by.
  static void CheckStoredShape(const Blob<Dtype>& stored,
                               const std::vector<int>& expected,
                               const char* what);

  // The learnable weight and, with `with_bias`, bias of a layer whose caller
  // has checked that any stored blobs are as many. Stored blobs (from a
  // description or a file) are kept and must have exactly these shapes,
  // since the passes index them by the shapes; otherwise new blobs of these
  // shapes are filled, the weight first. Every blob takes a gradient.
  void SetUpWeightAndBias(const std::vector<int>& weight_shape,
                          const FillerParameter& weight_filler, bool with_bias,
                          const std::vector<int>& bias_shape,
                          const FillerParameter& bias_filler);

  virtual void Forward_cpu(const std::vector<Blob<Dtype>*>& bottom,
                           const std::vector<Blob<Dtype>*>& top) = 0;
  // A type without GPU code computes on the host.
  virtual void Forward_gpu(const std::vector<Blob<Dtype>*>& bottom,
                           const std::vector<Blob<Dtype>*>& top) {
    Forward_cpu(bottom, top);
  }
  // For every bottom whose flag is set, its diff from the tops' diffs; also
  // the learnable blobs' gradients whose param_propagate_down is set.
  virtual void Backward_cpu(const std::vector<Blob<Dtype>*>& top,
                            const std::vector<bool>& propagate_down,
                            const std::vector<Blob<Dtype>*>& bottom) = 0;
  virtual void Backward_gpu(const std::vector<Blob<Dtype>*>& top,
                            const std::vector<bool>& propagate_down,
                            const std::vector<Blob<Dtype>*>& bottom) {
    Backward_cpu(top, propagate_down, bottom);
  }

  virtual void CheckBlobCounts(const std::vector<Blob<Dtype>*>& bottom,
                               const std::vector<Blob<Dtype>*>& top);

  // Stops with "<type> Layer does not allow in-place computation." when a
  // top is one of the bottoms and the type does not allow it.
  void CheckInPlace(const std::vector<Blob<Dtype>*>& bottom,
                    const std::vector<Blob<Dtype>*>& top) const;

  // Stores the description's loss weights and seeds the loss tops' diffs.
  void SetLossWeights(const std::vector<Blob<Dtype>*>& top);

  // Set by the types whose passes only share the bottom's buffers under
  // another shape: run in place, they reshape the one blob and read nothing
  // by its old shape. They allow in place too.
  bool reshapes_in_place_ = false;

  LayerParameter layer_param_;
  Phase phase_;
  std::vector<shared_ptr<Blob<Dtype>>> blobs_;
  std::vector<bool> param_propagate_down_;
  std::vector<Dtype> loss_;

 private:
  // Reshape for a type that reshapes in place; see the source.
  void ReshapeInPlaceAgain(const std::vector<Blob<Dtype>*>& bottom,
                           const std::vector<Blob<Dtype>*>& top);

  // Take and release forward_mutex_, each only for a shared layer.
  void Lock();
  void Unlock();
  void InitMutex();

  bool is_shared_;
  shared_ptr<std::mutex> forward_mutex_;
  // The shapes of the in-place tops before a reshape, kept between calls so
  // that a forward pass allocates nothing for them; for a type that
  // reshapes in place, its input's shape and the shape it gave the blob.
  std::vector<std::vector<int>> in_place_shapes_;

  DISABLE_COPY_AND_ASSIGN(Layer);
};

}  // namespace kessra

#endif  // KESSRA_LAYER_HPP_

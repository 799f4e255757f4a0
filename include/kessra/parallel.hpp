// Synchronous training of one net on several GPUs: one solver per device,
// arranged in a reduction tree, all starting every iteration from the same
// weights and adding their gradients into one update.
#ifndef KESSRA_PARALLEL_HPP_
#define KESSRA_PARALLEL_HPP_

#include <cstddef>
#include <vector>

#include "kessra/common.hpp"
#include "kessra/internal_thread.hpp"
#include "kessra/proto/kessra.pb.h"
#include "kessra/solver.hpp"
#include "kessra/util/blocking_queue.hpp"

namespace kessra {

// The size and place of one contiguous buffer for all learnable parameters
// of a solver's net, values and gradients apart, so that each edge of the
// tree moves one block per direction per iteration.
template <typename Dtype>
class Params {
 public:
  explicit Params(shared_ptr<Solver<Dtype> > root_solver);
  virtual ~Params() {}

  inline size_t size() const { return size_; }
  inline Dtype* data() const { return data_; }
  inline Dtype* diff() const { return diff_; }

 protected:
  // The element count of the learnable parameters, in their order; 1 when
  // the net has none, so that every node still has buffers to exchange.
  const size_t size_;
  Dtype* data_;
  Dtype* diff_;

  DISABLE_COPY_AND_ASSIGN(Params);
};

// Both buffers in the memory of one GPU: the values filled from the root
// solver's net, the gradients zero.
template <typename Dtype>
class GPUParams : public Params<Dtype> {
 public:
  // Needs GPU mode on the calling thread: the values travel through the
  // device runtime only there.
  GPUParams(shared_ptr<Solver<Dtype> > root_solver, int device);
  ~GPUParams() override;

  // Makes the learnable parameters of the solver's training net use the
  // buffers: blob i uses the elements after the counts of the blobs before
  // it. The blobs do not own that memory.
  void configure(Solver<Dtype>* solver) const;

 protected:
  using Params<Dtype>::size_;
  using Params<Dtype>::data_;
  using Params<Dtype>::diff_;
};

// An edge of the reduction tree; parent -1 marks the root.
class DevicePair {
 public:
  DevicePair(int parent, int device) : parent_(parent), device_(device) {}
  inline int parent() const { return parent_; }
  inline int device() const { return device_; }

  // Appends to the empty `pairs` the tree over `devices`, root pair first:
  // devices on one board are paired first, then devices with peer access,
  // then the rest, halving the open devices in every sweep so that the depth
  // is about log2 of their number. devices[0] is the root.
  static void compute(const vector<int> devices, vector<DevicePair>* pairs);

 protected:
  int parent_;
  int device_;
};

// The solver of every non-root node: it computes gradients on its own share
// of the data and leaves the update, testing and snapshots to the root.
template <typename Dtype>
class WorkerSolver : public Solver<Dtype> {
 public:
  explicit WorkerSolver(const SolverParameter& param,
                        const Solver<Dtype>* root_solver)
      : Solver<Dtype>(param, root_solver) {}

 protected:
  void ApplyUpdate() override {}
  void SnapshotSolverState(const string& /*model_filename*/) override {
    LOG(FATAL) << "Should not be called on worker solver.";
  }
  void RestoreSolverStateFromHDF5(const string& /*state_file*/) override {
    LOG(FATAL) << "Should not be called on worker solver.";
  }
  void RestoreSolverStateFromBinaryProto(
      const string& /*state_file*/) override {
    LOG(FATAL) << "Should not be called on worker solver.";
  }
};

// A node of the reduction tree. The caller makes the root node from the
// root solver, whose description's device_id is the first device of the
// list, on a thread in GPU mode with that device current, and calls run;
// every other node lives only inside run, on a thread of its own.
//
// The root applies the sum of all devices' gradients scaled by
// 1 / Kessra::solver_count(). The driver never sets that count: a caller who
// wants the mean gradient sets it to the number of devices before making
// the root solver (the data readers deal records to that many solvers too),
// and the worker threads take it over; left at 1, the root applies the sum.
//
// After run the root solver's net keeps its parameters in the root node's
// buffers; destroying the root node copies them into memory the blobs own
// and unregisters the node from the solver, so the solver stays usable.
template <typename Dtype>
class P2PSync : public GPUParams<Dtype>,
                public Solver<Dtype>::Callback,
                public InternalThread {
 public:
  // Makes a node on param.device_id; the root node when parent is null.
  explicit P2PSync(shared_ptr<Solver<Dtype> > root_solver,
                   P2PSync<Dtype>* parent, const SolverParameter& param);
  ~P2PSync() override;

  inline const shared_ptr<Solver<Dtype> >& solver() const { return solver_; }

  // On the root node: builds the tree over `devices` (devices[0] the root's
  // device, no device twice), trains to max_iter and takes the tree down;
  // a list that does not start with the root solver's device is refused.
  // However training ends (a failed check of the root or, in throwing mode,
  // of a worker, which the root raises), every worker is stopped before the
  // nodes go, and the root solver stays usable. A worker's failure closes
  // the root node's queue for good: another run needs a new root node.
  void run(const vector<int>& devices);

 protected:
  void on_start() override;
  void on_gradients_ready() override;
  void InternalThreadEntry() override;
  void InternalThreadFailed(const string& failure) override;

  P2PSync<Dtype>* parent_;
  vector<P2PSync<Dtype>*> children_;
  // The parent puts itself here when the weights have arrived, each child
  // when its gradients have arrived; the two never mix, since a child sends
  // only after it has received this iteration's weights.
  BlockingQueue<P2PSync<Dtype>*> queue_;
  const int initial_iter_;
  // In the parent's device memory: where this node sends its gradients.
  Dtype* parent_grads_;
  shared_ptr<Solver<Dtype> > solver_;

  using Params<Dtype>::size_;
  using Params<Dtype>::data_;
  using Params<Dtype>::diff_;

 private:
  // The parent's device, kept because a child may be destroyed after its
  // parent; -1 for the root.
  const int parent_device_;

  // Gives the root net's parameters memory of their own before the buffers
  // go.
  void ReleaseRootBuffers();
};

}  // namespace kessra

#endif  // KESSRA_PARALLEL_HPP_

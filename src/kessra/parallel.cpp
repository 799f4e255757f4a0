#include "kessra/parallel.hpp"

#include <cstddef>
#include <sstream>
#include <vector>

#include "kessra/blob.hpp"
#include "kessra/net.hpp"
#include "kessra/util/math_functions.hpp"

namespace kessra {

namespace {

enum Op {
  copy_to_buffer,
  use_cpu_data,
  use_gpu_data,
  use_cpu_diff,
  use_gpu_diff
};

// Walks the blobs with a running position in `buffer`; see Op.
template <typename Dtype>
void apply_buffers(const vector<Blob<Dtype>*>& blobs, Dtype* buffer,
                   std::ptrdiff_t total_size, Op op) {
  Dtype* ptr = buffer;
  for (size_t i = 0; i < blobs.size(); ++i) {
    const int size = blobs[i]->count();
    switch (op) {
      case copy_to_buffer: {
        kessra_copy(
            size, static_cast<const Dtype*>(blobs[i]->data()->cpu_data()), ptr);
        break;
      }
      case use_cpu_data: blobs[i]->data()->set_cpu_data(ptr); break;
      case use_gpu_data: blobs[i]->data()->set_gpu_data(ptr); break;
      case use_cpu_diff: blobs[i]->diff()->set_cpu_data(ptr); break;
      case use_gpu_diff: blobs[i]->diff()->set_gpu_data(ptr); break;
    }
    ptr += size;
  }
  // A net without learnable parameters still has buffers of one element.
  CHECK_EQ(total_size, (ptr == buffer ? 1 : ptr - buffer));
}

template <typename Dtype>
size_t total_size(const vector<Blob<Dtype>*>& params) {
  size_t size = 0;
  for (size_t i = 0; i < params.size(); ++i) {
    size += params[i]->count();
  }
  return size ? size : 1;
}

// The number of sweeps that halve n open devices down to one.
int Sweeps(size_t n) {
  int sweeps = 0;
  while ((static_cast<size_t>(1) << sweeps) < n) ++sweeps;
  return sweeps;
}

// Restores the current device when it goes, however the scope ends.
class DeviceRestorer {
 public:
  DeviceRestorer() { CUDA_CHECK(cudaGetDevice(&device_)); }
  ~DeviceRestorer() {
    if (cudaSetDevice(device_) != cudaSuccess) {
      static_cast<void>(cudaGetLastError());
    }
  }

 private:
  int device_ = 0;
  DISABLE_COPY_AND_ASSIGN(DeviceRestorer);
};

}  // namespace

template <typename Dtype>
Params<Dtype>::Params(shared_ptr<Solver<Dtype> > root_solver)
    : size_(total_size<Dtype>(root_solver->net()->learnable_params())),
      data_(),
      diff_() {}

template <typename Dtype>
GPUParams<Dtype>::GPUParams(shared_ptr<Solver<Dtype> > root_solver, int device)
    : Params<Dtype>(root_solver) {
  // Outside GPU mode the copies below would be plain host copies into
  // device memory.
  CHECK_EQ(Kessra::mode(), Kessra::GPU)
      << "Synchronous training on several GPUs runs only in GPU mode; set the "
         "mode to GPU before making the root synchronizer.";
  DeviceRestorer restore_device;
  CUDA_CHECK(cudaSetDevice(device));

  CUDA_CHECK(cudaMalloc(&data_, size_ * sizeof(Dtype)));
  apply_buffers(root_solver->net()->learnable_params(), data_,
                static_cast<std::ptrdiff_t>(size_), copy_to_buffer);

  CUDA_CHECK(cudaMalloc(&diff_, size_ * sizeof(Dtype)));
  kessra_gpu_set(static_cast<int>(size_), Dtype(0), diff_);
}

template <typename Dtype>
GPUParams<Dtype>::~GPUParams() {
  ScopedLoggingChecks logging;
  CUDA_CHECK(cudaFree(data_));
  CUDA_CHECK(cudaFree(diff_));
}

template <typename Dtype>
void GPUParams<Dtype>::configure(Solver<Dtype>* solver) const {
  const vector<Blob<Dtype>*>& net = solver->net()->learnable_params();
  apply_buffers(net, data_, static_cast<std::ptrdiff_t>(size_), use_gpu_data);
  apply_buffers(net, diff_, static_cast<std::ptrdiff_t>(size_), use_gpu_diff);
}

void DevicePair::compute(const vector<int> devices, vector<DevicePair>* pairs) {
  vector<int> remaining(devices);

  // Devices on the same multi-GPU board.
  for (int d = 0, sweeps = Sweeps(remaining.size()); d < sweeps; ++d) {
    for (size_t i = 0; i < remaining.size(); ++i) {
      for (size_t j = i + 1; j < remaining.size(); ++j) {
        cudaDeviceProp a, b;
        CUDA_CHECK(cudaGetDeviceProperties(&a, remaining[i]));
        CUDA_CHECK(cudaGetDeviceProperties(&b, remaining[j]));
        if (a.isMultiGpuBoard && b.isMultiGpuBoard &&
            a.multiGpuBoardGroupID == b.multiGpuBoardGroupID) {
          pairs->push_back(DevicePair(remaining[i], remaining[j]));
          remaining.erase(remaining.begin() + static_cast<std::ptrdiff_t>(j));
          break;
        }
      }
    }
  }

  // Devices that can reach each other's memory.
  for (int d = 0, sweeps = Sweeps(remaining.size()); d < sweeps; ++d) {
    for (size_t i = 0; i < remaining.size(); ++i) {
      for (size_t j = i + 1; j < remaining.size(); ++j) {
        int access = 0;
        CUDA_CHECK(
            cudaDeviceCanAccessPeer(&access, remaining[i], remaining[j]));
        if (access) {
          pairs->push_back(DevicePair(remaining[i], remaining[j]));
          remaining.erase(remaining.begin() + static_cast<std::ptrdiff_t>(j));
          break;
        }
      }
    }
  }

  // The rest, neighbours in the list.
  for (int d = 0, sweeps = Sweeps(remaining.size()); d < sweeps; ++d) {
    for (size_t i = 0; i + 1 < remaining.size(); ++i) {
      pairs->push_back(DevicePair(remaining[i], remaining[i + 1]));
      remaining.erase(remaining.begin() + static_cast<std::ptrdiff_t>(i + 1));
    }
  }

  // The first position is never removed, so what remains is devices[0].
  CHECK(remaining.size() == 1);
  pairs->insert(pairs->begin(), DevicePair(-1, remaining[0]));

  CHECK(pairs->size() == devices.size());
  for (size_t i = 0; i < pairs->size(); ++i) {
    CHECK((*pairs)[i].parent() != (*pairs)[i].device());
    for (size_t j = i + 1; j < pairs->size(); ++j) {
      CHECK((*pairs)[i].device() != (*pairs)[j].device());
    }
  }
}

template <typename Dtype>
P2PSync<Dtype>::P2PSync(shared_ptr<Solver<Dtype> > root_solver,
                        P2PSync<Dtype>* parent, const SolverParameter& param)
    : GPUParams<Dtype>(root_solver, param.device_id()),
      parent_(parent),
      children_(),
      queue_(),
      initial_iter_(root_solver->iter()),
      parent_grads_(),
      solver_(),
      parent_device_(parent ? parent->solver_->param().device_id() : -1) {
  DeviceRestorer restore_device;
  const int self = param.device_id();
  CUDA_CHECK(cudaSetDevice(self));

  if (!parent) {
    solver_ = root_solver;
  } else {
    // The worker's net is built as a non-root net, sharing what the root
    // net allows to share.
    struct RootFlag {
      RootFlag() { Kessra::set_root_solver(false); }
      ~RootFlag() { Kessra::set_root_solver(true); }
    } worker_flag;
    solver_.reset(new WorkerSolver<Dtype>(param, root_solver.get()));
  }
  this->configure(solver_.get());
  solver_->add_callback(this);

  if (parent) {
    const int peer = parent_device_;
    int access = 0;
    CUDA_CHECK(cudaDeviceCanAccessPeer(&access, self, peer));
    if (access) {
      CUDA_CHECK(cudaDeviceEnablePeerAccess(peer, 0));
    } else {
      LOG(INFO) << "GPU " << self << " does not have p2p access to GPU "
                << peer;
    }
    // The gradients go straight into a buffer on the parent's device.
    CUDA_CHECK(cudaSetDevice(peer));
    CUDA_CHECK(cudaMalloc(&parent_grads_, size_ * sizeof(Dtype)));
    CUDA_CHECK(cudaSetDevice(self));
  }
}

template <typename Dtype>
P2PSync<Dtype>::~P2PSync() {
  ScopedLoggingChecks logging;
  // The worker runs this node's solver on its buffers.
  StopInternalThread();
  {
    DeviceRestorer restore_device;
    const int self = solver_->param().device_id();
    CUDA_CHECK(cudaSetDevice(self));
    if (parent_) {
      CUDA_CHECK(cudaFree(parent_grads_));
      const int peer = parent_device_;
      int access = 0;
      CUDA_CHECK(cudaDeviceCanAccessPeer(&access, self, peer));
      if (access) {
        CUDA_CHECK(cudaDeviceDisablePeerAccess(peer));
      }
    } else {
      ReleaseRootBuffers();
    }
  }
  solver_.reset();
}

// The root solver outlives its node: its net's parameters get memory of
// their own holding the current values and gradients, every blob that
// shares them (shared parameters, test nets sharing trained layers) follows,
// and the solver stops calling the node.
template <typename Dtype>
void P2PSync<Dtype>::ReleaseRootBuffers() {
  solver_->remove_callback(this);
  vector<Blob<Dtype>*> holders;
  for (const shared_ptr<Blob<Dtype> >& blob : solver_->net()->params()) {
    holders.push_back(blob.get());
  }
  for (const shared_ptr<Net<Dtype> >& test_net : solver_->test_nets()) {
    for (const shared_ptr<Blob<Dtype> >& blob : test_net->params()) {
      holders.push_back(blob.get());
    }
  }
  for (Blob<Dtype>* param : solver_->net()->learnable_params()) {
    const int count = param->count();
    // An empty blob holds no element that could be read through its stale
    // pointer.
    if (count == 0) continue;
    const shared_ptr<SyncedMemory> old_data = param->data();
    const shared_ptr<SyncedMemory> old_diff = param->diff();
    Blob<Dtype> own(param->shape());
    const size_t bytes = static_cast<size_t>(count) * sizeof(Dtype);
    CUDA_CHECK(cudaMemcpy(own.mutable_gpu_data(), old_data->gpu_data(), bytes,
                          cudaMemcpyDeviceToDevice));
    CUDA_CHECK(cudaMemcpy(own.mutable_gpu_diff(), old_diff->gpu_data(), bytes,
                          cudaMemcpyDeviceToDevice));
    for (Blob<Dtype>* holder : holders) {
      if (holder->count() != count) continue;
      if (holder->data() == old_data) holder->ShareData(own);
      if (holder->diff() == old_diff) holder->ShareDiff(own);
    }
  }
}

template <typename Dtype>
void P2PSync<Dtype>::InternalThreadEntry() {
  const SolverParameter& param = solver_->param();
  Kessra::SetDevice(param.device_id());
  CHECK(Kessra::root_solver());
  Kessra::set_root_solver(false);
  // Every device draws differently.
  if (param.random_seed() >= 0) {
    Kessra::set_random_seed(
        static_cast<unsigned int>(param.random_seed() + param.device_id()));
  }
  solver_->Step(param.max_iter() - initial_iter_);
}

// The parent waits for this node's gradients and the children for its
// weights: both are told instead, and fail in turn, up to the root.
template <typename Dtype>
void P2PSync<Dtype>::InternalThreadFailed(const string& failure) {
  if (parent_) parent_->queue_.close(failure);
  for (P2PSync<Dtype>* child : children_) child->queue_.close(failure);
}

template <typename Dtype>
void P2PSync<Dtype>::on_start() {
  if (parent_) {
    P2PSync<Dtype>* parent = queue_.pop();
    CHECK(parent == parent_);
  }
  // The default stream of this thread's device, waited for before the child
  // is told, so that it may use its buffer at once.
  const cudaStream_t stream = nullptr;
  for (int i = static_cast<int>(children_.size()) - 1; i >= 0; --i) {
    Dtype* src = data_;
    Dtype* dst = children_[i]->data_;
    CUDA_CHECK(cudaMemcpyAsync(dst, src, size_ * sizeof(Dtype),
                               cudaMemcpyDeviceToDevice, stream));
    CUDA_CHECK(cudaStreamSynchronize(stream));
    children_[i]->queue_.push(this);
  }
}

template <typename Dtype>
void P2PSync<Dtype>::on_gradients_ready() {
  const int count = static_cast<int>(size_);
  // The children come in the order in which they finish.
  for (size_t i = 0; i < children_.size(); ++i) {
    P2PSync<Dtype>* child = queue_.pop();
    kessra_gpu_add(count, child->parent_grads_, diff_, diff_);
  }
  if (!parent_) {
    const Dtype scale =
        static_cast<Dtype>(1.0 / static_cast<double>(Kessra::solver_count()));
    kessra_gpu_scal(count, scale, diff_);
  } else {
    const cudaStream_t stream = nullptr;
    CUDA_CHECK(cudaMemcpyAsync(parent_grads_, diff_, size_ * sizeof(Dtype),
                               cudaMemcpyDeviceToDevice, stream));
    CUDA_CHECK(cudaStreamSynchronize(stream));
    parent_->queue_.push(this);
  }
}

template <typename Dtype>
void P2PSync<Dtype>::run(const vector<int>& devices) {
  CHECK(!devices.empty())
      << "Synchronous training needs a list of devices, the root solver's "
         "device first";
  const int root_device = solver_->param().device_id();
  CHECK_EQ(devices[0], root_device)
      << "The first device of the list is not the root solver's device_id";
  vector<DevicePair> pairs;
  DevicePair::compute(devices, &pairs);
  ostringstream s;
  for (size_t i = 0; i < pairs.size(); ++i) {
    s << (i ? ", " : "") << pairs[i].parent() << ":" << pairs[i].device();
  }
  LOG(INFO) << "GPUs pairs " << s.str();

  SolverParameter param(solver_->param());
  // Slot 0 stands for this node.
  vector<shared_ptr<P2PSync<Dtype> > > syncs(devices.size());

  // However run ends, every worker is stopped before any node goes: a
  // running worker reaches its parent and its children.
  struct TakeDown {
    P2PSync<Dtype>* root;
    vector<shared_ptr<P2PSync<Dtype> > >* syncs;
    ~TakeDown() {
      ScopedLoggingChecks logging;
      for (const shared_ptr<P2PSync<Dtype> >& sync : *syncs) {
        if (sync) sync->StopInternalThread();
      }
      // No parent may reach the nodes once they go.
      for (const shared_ptr<P2PSync<Dtype> >& sync : *syncs) {
        if (sync) sync->children_.clear();
      }
      root->children_.clear();
      syncs->clear();
    }
  } take_down{this, &syncs};

  // A pair whose parent node does not exist yet waits for a later sweep.
  for (size_t attempts = 0; attempts < pairs.size(); ++attempts) {
    for (size_t i = 1; i < pairs.size(); ++i) {
      if (syncs[i]) continue;
      P2PSync<Dtype>* parent = nullptr;
      for (size_t j = 0; j < syncs.size(); ++j) {
        P2PSync<Dtype>* sync = j == 0 ? this : syncs[j].get();
        if (sync && sync->solver()->param().device_id() == pairs[i].parent()) {
          parent = sync;
        }
      }
      if (parent) {
        param.set_device_id(pairs[i].device());
        syncs[i].reset(new P2PSync<Dtype>(solver_, parent, param));
        parent->children_.push_back(syncs[i].get());
      }
    }
  }

  LOG(INFO) << "Starting Optimization";

  for (size_t i = 1; i < syncs.size(); ++i) {
    syncs[i]->StartInternalThread();
  }

  solver_->Solve();

  for (size_t i = 1; i < syncs.size(); ++i) {
    syncs[i]->StopInternalThread();
  }
  // A worker may fail after its last gradients reached the root.
  for (size_t i = 1; i < syncs.size(); ++i) {
    syncs[i]->RaiseThreadFailure();
  }
}

INSTANTIATE_CLASS(Params);
INSTANTIATE_CLASS(GPUParams);
INSTANTIATE_CLASS(P2PSync);

}  // namespace kessra

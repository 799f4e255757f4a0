/*
 * Drives the life of a network layer and leaves the arithmetic to virtual methods such as
 * LayerSetUp, Reshape and Forward_cpu. SetUp comes first: it creates the mutex that a shared layer
 * locks in Forward, and stores the loss weights in the diffs of the top blobs. Forward repeats the
 * in-place check and the reshape at every pass, so inputs may change shape between passes, then
 * runs the CPU or GPU version and sums the weighted losses. Backward does no reshaping and relies
 * on the shapes the last Forward left.
 */
#include "kessra/layer.hpp"

#include <memory>
#include <mutex>
#include <vector>

#include "kessra/filler.hpp"
#include "kessra/util/device_math.hpp"
#include "kessra/util/math_functions.hpp"

namespace kessra {

template <typename Dtype>
Layer<Dtype>::Layer(const LayerParameter& param)
    : layer_param_(param), phase_(param.phase()), is_shared_(false) {
  // Blobs carried by the parameter become the layer's weights here. SetUpWeightAndBias later finds
  // blobs_ filled and then skips its fillers.
  if (layer_param_.blobs_size() > 0) {
    blobs_.resize(layer_param_.blobs_size());
    for (int i = 0; i < layer_param_.blobs_size(); ++i) {
      blobs_[i].reset(new Blob<Dtype>());
      blobs_[i]->FromProto(layer_param_.blobs(i));
    }
  }
}

template <typename Dtype>
Layer<Dtype>::~Layer() {}

// The order matters. Blob counts are verified before LayerSetUp and Reshape can index into the
// vectors, and the loss weights come last because the element count of a top blob is settled only
// by the reshape.
template <typename Dtype>
void Layer<Dtype>::SetUp(const std::vector<Blob<Dtype>*>& bottom,
                         const std::vector<Blob<Dtype>*>& top) {
  InitMutex();
  CheckBlobCounts(bottom, top);
  CheckInPlace(bottom, top);
  LayerSetUp(bottom, top);
  CheckedReshape(bottom, top);
  SetLossWeights(top);
}

template <typename Dtype>
void Layer<Dtype>::CheckInPlace(const std::vector<Blob<Dtype>*>& bottom,
                                const std::vector<Blob<Dtype>*>& top) const {
  for (const Blob<Dtype>* blob : top) {
    for (const Blob<Dtype>* b : bottom) {
      // Sharing is a matter of the same blob object, not of equal shapes. The first match decides
      // for the whole call, since the permission asked for covers all of bottom and top.
      if (b != blob) continue;
      if (reshapes_in_place_ || AllowsInPlace(bottom, top)) return;
      LOG(FATAL) << type() << " Layer does not allow in-place computation.";
    }
  }
}

// Flatten and Reshape run in place give their one blob a new shape, which
// the next pass would take for a new input and reshape once more (a run of
// axes merged twice). A blob that still has the shape the last pass gave it
// is that pass's input: it takes the input's shape back first. A producer
// that reshapes the blob at every pass gives it the input's shape anyway.
template <typename Dtype>
void Layer<Dtype>::ReshapeInPlaceAgain(const std::vector<Blob<Dtype>*>& bottom,
                                       const std::vector<Blob<Dtype>*>& top) {
  // Only the first top and first bottom are compared; other pairs play no part in the shape
  // restoring.
  Blob<Dtype>* blob =
      !top.empty() && !bottom.empty() && top[0] == bottom[0] ? top[0] : nullptr;
  if (blob == nullptr) {
    in_place_shapes_.clear();
    Reshape(bottom, top);
    return;
  }
  // Slot 0 holds the input shape and slot 1 the shape Reshape produced from it. Merging axes 1 and
  // 2 turns 2 x 3 x 4 x 5 into 2 x 12 x 5; without going back to slot 0, the next pass would merge
  // again into 2 x 60.
  in_place_shapes_.resize(2);
  if (!in_place_shapes_[1].empty() && blob->shape() == in_place_shapes_[1]) {
    blob->Reshape(in_place_shapes_[0]);
  }
  in_place_shapes_[0] = blob->shape();
  // Emptied before the call so that, if Reshape throws, the next pass finds no stale output shape
  // to match against.
  in_place_shapes_[1].clear();
  Reshape(bottom, top);
  in_place_shapes_[1] = blob->shape();
}

template <typename Dtype>
void Layer<Dtype>::CheckedReshape(const std::vector<Blob<Dtype>*>& bottom,
                                  const std::vector<Blob<Dtype>*>& top) {
  if (reshapes_in_place_) {
    ReshapeInPlaceAgain(bottom, top);
    return;
  }
  auto in_place = [&bottom](const Blob<Dtype>* blob) {
    for (const Blob<Dtype>* b : bottom) {
      if (b == blob) return true;
    }
    return false;
  };
  // Counts the slots used in this pass. The vector is kept between passes and only grows, so its
  // size may exceed this count.
  size_t shapes = 0;
  for (const Blob<Dtype>* blob : top) {
    if (!in_place(blob)) continue;
    if (in_place_shapes_.size() <= shapes) in_place_shapes_.emplace_back();
    in_place_shapes_[shapes++] = blob->shape();
  }
  Reshape(bottom, top);
  shapes = 0;
  // Visits the same tops in the same order as the loop above, which is what makes slot numbers
  // line up with blobs.
  for (Blob<Dtype>* blob : top) {
    if (!in_place(blob)) continue;
    const std::vector<int>& before = in_place_shapes_[shapes++];
    if (blob->shape() == before) continue;
    // The blob takes its shape back before the refusal, so that a refused
    // pass leaves it as the caller had it (its values too, unless the new
    // shape outgrew its storage).
    blob->Reshape(before);
    LOG(FATAL) << type() << " Layer does not allow in-place computation.";
  }
}

namespace {

// Releases a shared layer's forward lock however Forward leaves, so that a
// check that throws does not leave the layer locked.
template <typename Unlock>
class ScopeExit {
 public:
  explicit ScopeExit(Unlock unlock) : unlock_(unlock) {}
  ~ScopeExit() { unlock_(); }
  // A copy would run the unlock a second time when it is destroyed.
  ScopeExit(const ScopeExit&) = delete;
  ScopeExit& operator=(const ScopeExit&) = delete;

 private:
  Unlock unlock_;
};

}  // namespace

template <typename Dtype>
Dtype Layer<Dtype>::Forward(const std::vector<Blob<Dtype>*>& bottom,
                            const std::vector<Blob<Dtype>*>& top) {
  // The lock is taken before the reshape, because in_place_shapes_ and whatever Reshape changes
  // belong to the layer and are common to all threads sharing it. It is held until the loss is
  // summed.
  Lock();
  auto unlock = [this] { Unlock(); };
  ScopeExit<decltype(unlock)> unlock_at_exit(unlock);
  Dtype loss = 0;
  CheckInPlace(bottom, top);
  CheckedReshape(bottom, top);
  OnModeMath(
      [&](auto math) {
        using M = decltype(math);
        // Chosen at compile time for each math type, so each instantiation of the lambda contains
        // just one of the two calls.
        if constexpr (M::kGpu) {
          Forward_gpu(bottom, top);
        } else {
          Forward_cpu(bottom, top);
        }
        for (int top_id = 0; top_id < static_cast<int>(top.size()); ++top_id) {
          if (!this->loss(top_id)) continue;
          const int count = top[top_id]->count();
          // SetLossWeights filled the diff with the loss weight, so the dot product is the
          // weighted sum of the outputs. Weight 0.5 with data 2 and 4 gives 1 + 2 = 3.
          loss += M::dot(count, M::data(*top[top_id]), M::diff(*top[top_id]));
        }
      },
      StopAtUnknownMode);
  return loss;
}

// Takes no lock, unlike Forward, so a shared layer gets no mutual exclusion here.
template <typename Dtype>
void Layer<Dtype>::Backward(const std::vector<Blob<Dtype>*>& top,
                            const std::vector<bool>& propagate_down,
                            const std::vector<Blob<Dtype>*>& bottom) {
  OnModeMath(
      [&](auto math) {
        using M = decltype(math);
        if constexpr (M::kGpu) {
          Backward_gpu(top, propagate_down, bottom);
        } else {
          Backward_cpu(top, propagate_down, bottom);
        }
      },
      StopAtUnknownMode);
}

template <typename Dtype>
void Layer<Dtype>::ToProto(LayerParameter* param, bool write_diff) {
  param->Clear();
  param->CopyFrom(layer_param_);
  // layer_param_ may still carry the blobs the layer was built from. They are dropped so that the
  // message holds the current weights once, not the old ones followed by the new.
  param->clear_blobs();
  for (size_t i = 0; i < blobs_.size(); ++i) {
    blobs_[i]->ToProto(param->add_blobs(), write_diff);
  }
}

template <typename Dtype>
void Layer<Dtype>::CheckStoredShape(const Blob<Dtype>& stored,
                                    const std::vector<int>& expected,
                                    const char* what) {
  if (stored.shape() == expected) return;
  // Built only on a mismatch, to print the expected shape in the same format as the stored one.
  const Blob<Dtype> expected_blob(expected);
  LOG(FATAL) << "Incorrect " << what << " shape: expected shape "
             << expected_blob.shape_string() << "; instead, shape was "
             << stored.shape_string();
}

template <typename Dtype>
void Layer<Dtype>::SetUpWeightAndBias(const std::vector<int>& weight_shape,
                                      const FillerParameter& weight_filler,
                                      const bool with_bias,
                                      const std::vector<int>& bias_shape,
                                      const FillerParameter& bias_filler) {
  // Weights that already exist, for instance from the constructor, keep their values; only their
  // shapes are compared with what the layer expects.
  if (!blobs_.empty()) {
    CheckStoredShape(*blobs_[0], weight_shape, "weight");
    if (with_bias) CheckStoredShape(*blobs_[1], bias_shape, "bias");
    LOG(INFO) << "Skipping parameter initialization";
  } else {
    blobs_.resize(with_bias ? 2 : 1);
    blobs_[0].reset(new Blob<Dtype>(weight_shape));
    // GetFiller hands over ownership, and the temporary unique_ptr deletes the filler once Fill is
    // done.
    std::unique_ptr<Filler<Dtype>>(GetFiller<Dtype>(weight_filler))
        ->Fill(blobs_[0].get());
    if (with_bias) {
      blobs_[1].reset(new Blob<Dtype>(bias_shape));
      std::unique_ptr<Filler<Dtype>>(GetFiller<Dtype>(bias_filler))
          ->Fill(blobs_[1].get());
    }
  }
  // The resize adds true only for missing entries, so a flag set earlier keeps its value.
  param_propagate_down_.resize(blobs_.size(), true);
}

template <typename Dtype>
void Layer<Dtype>::CheckBlobCounts(const std::vector<Blob<Dtype>*>& bottom,
                                   const std::vector<Blob<Dtype>*>& top) {
  // A negative number means the layer sets no such limit. The exact, minimum and maximum limits
  // are tested independently, so a layer may combine them.
  if (ExactNumBottomBlobs() >= 0) {
    CHECK_EQ(ExactNumBottomBlobs(), bottom.size())
        << type() << " Layer takes " << ExactNumBottomBlobs()
        << " bottom blob(s) as input.";
  }
  if (MinBottomBlobs() >= 0) {
    CHECK_LE(MinBottomBlobs(), bottom.size())
        << type() << " Layer takes at least " << MinBottomBlobs()
        << " bottom blob(s) as input.";
  }
  if (MaxBottomBlobs() >= 0) {
    CHECK_GE(MaxBottomBlobs(), bottom.size())
        << type() << " Layer takes at most " << MaxBottomBlobs()
        << " bottom blob(s) as input.";
  }
  if (ExactNumTopBlobs() >= 0) {
    CHECK_EQ(ExactNumTopBlobs(), top.size())
        << type() << " Layer produces " << ExactNumTopBlobs()
        << " top blob(s) as output.";
  }
  if (MinTopBlobs() >= 0) {
    CHECK_LE(MinTopBlobs(), top.size())
        << type() << " Layer produces at least " << MinTopBlobs()
        << " top blob(s) as output.";
  }
  if (MaxTopBlobs() >= 0) {
    CHECK_GE(MaxTopBlobs(), top.size())
        << type() << " Layer produces at most " << MaxTopBlobs()
        << " top blob(s) as output.";
  }
  if (EqualNumBottomTopBlobs()) {
    CHECK_EQ(bottom.size(), top.size())
        << type() << " Layer produces one top blob as output for each "
        << "bottom blob input.";
  }
}

template <typename Dtype>
void Layer<Dtype>::SetLossWeights(const std::vector<Blob<Dtype>*>& top) {
  const int num_loss_weights = layer_param_.loss_weight_size();
  if (num_loss_weights == 0) return;
  CHECK_EQ(top.size(), num_loss_weights)
      << "loss_weight must be unspecified or specified once per top blob.";
  for (int top_id = 0; top_id < static_cast<int>(top.size()); ++top_id) {
    const Dtype loss_weight = layer_param_.loss_weight(top_id);
    // A top with weight 0 keeps its diff untouched and is not registered as a loss.
    if (loss_weight == Dtype(0)) continue;
    set_loss(top_id, loss_weight);
    const int count = top[top_id]->count();
    // Every element gets the weight, which serves twice: Forward multiplies it with the data, and
    // it is also the gradient of that weighted sum with respect to each element, ready for
    // Backward. Later code must not overwrite this diff between passes.
    kessra_set(count, loss_weight, top[top_id]->mutable_cpu_diff());
  }
}

template <typename Dtype>
void Layer<Dtype>::SetShared(bool is_shared) {
  // Turning sharing off is accepted for any layer; turning it on needs a layer that allows it.
  CHECK(ShareInParallel() || !is_shared)
      << type() << "Layer does not support sharing.";
  is_shared_ = is_shared;
}

template <typename Dtype>
void Layer<Dtype>::InitMutex() {
  // Replaces any earlier mutex, so SetUp must not run while another thread is inside Forward on
  // this layer.
  forward_mutex_.reset(new std::mutex());
}

template <typename Dtype>
void Layer<Dtype>::Lock() {
  // The shared flag is read here and again in Unlock. Changing it during a pass would leave the
  // mutex locked, or unlock one that was never taken.
  if (IsShared()) forward_mutex_->lock();
}

template <typename Dtype>
void Layer<Dtype>::Unlock() {
  if (IsShared()) forward_mutex_->unlock();
}

INSTANTIATE_CLASS(Layer);

}  // namespace kessra

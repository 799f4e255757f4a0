// Initial values for blobs, as a FillerParameter describes them.
#ifndef KESSRA_FILLER_HPP_
#define KESSRA_FILLER_HPP_

#include "kessra/blob.hpp"
#include "kessra/common.hpp"
#include "kessra/proto/kessra.pb.h"
#include "kessra/syncedmem.hpp"

namespace kessra {

// Fills every element of a blob's data on the host, from the calling thread's
// random generator; the diff and the shape are left alone. A filler keeps a
// copy of its parameter and may fill any number of blobs.
template <typename Dtype>
class Filler {
 public:
  explicit Filler(const FillerParameter& param) : filler_param_(param) {}
  virtual ~Filler() {}
  virtual void Fill(Blob<Dtype>* blob) = 0;

 protected:
  FillerParameter filler_param_;
};

// Every element `value`.
template <typename Dtype>
class ConstantFiller : public Filler<Dtype> {
 public:
  explicit ConstantFiller(const FillerParameter& param)
      : Filler<Dtype>(param) {}
  void Fill(Blob<Dtype>* blob) override;
};

// Normal with `mean` and `std`. With `sparse` >= 0 each element survives with
// probability sparse / shape(0) and is zero otherwise, so that each output
// keeps about `sparse` inputs.
template <typename Dtype>
class GaussianFiller : public Filler<Dtype> {
 public:
  explicit GaussianFiller(const FillerParameter& param)
      : Filler<Dtype>(param) {}
  void Fill(Blob<Dtype>* blob) override;

 protected:
  // One int (0 or 1) per element of the last sparse fill.
  shared_ptr<SyncedMemory> sparse_mask_;
};

// Positive values whose sum over each item (the elements after the first
// axis) is 1.
template <typename Dtype>
class PositiveUnitballFiller : public Filler<Dtype> {
 public:
  explicit PositiveUnitballFiller(const FillerParameter& param)
      : Filler<Dtype>(param) {}
  void Fill(Blob<Dtype>* blob) override;
};

// Uniform on [`min`, `max`].
template <typename Dtype>
class UniformFiller : public Filler<Dtype> {
 public:
  explicit UniformFiller(const FillerParameter& param) : Filler<Dtype>(param) {}
  void Fill(Blob<Dtype>* blob) override;
};

// Uniform on [-sqrt(3 / n), sqrt(3 / n)], n the fan-in (count / num), the
// fan-out (count / channels) or their mean, as `variance_norm` says; this
// keeps the variance of a layer's activations through the layer.
template <typename Dtype>
class XavierFiller : public Filler<Dtype> {
 public:
  explicit XavierFiller(const FillerParameter& param) : Filler<Dtype>(param) {}
  void Fill(Blob<Dtype>* blob) override;
};

// Normal with mean 0 and standard deviation sqrt(2 / n), n as for xavier: the
// variance that suits rectified linear units.
template <typename Dtype>
class MSRAFiller : public Filler<Dtype> {
 public:
  explicit MSRAFiller(const FillerParameter& param) : Filler<Dtype>(param) {}
  void Fill(Blob<Dtype>* blob) override;
};

// The weights of bilinear up-sampling, the same in every (num, channel) plane
// of a 4-axis blob with square planes: a deconvolution with kernel 2f - f % 2
// and stride f initialised this way interpolates by the factor f.
template <typename Dtype>
class BilinearFiller : public Filler<Dtype> {
 public:
  explicit BilinearFiller(const FillerParameter& param)
      : Filler<Dtype>(param) {}
  void Fill(Blob<Dtype>* blob) override;
};

// A new filler of the class `param.type()` names exactly: "constant",
// "gaussian", "positive_unitball", "uniform", "xavier", "msra" or
// "bilinear". The caller owns it.
template <typename Dtype>
Filler<Dtype>* GetFiller(const FillerParameter& param);

}  // namespace kessra

#endif  // KESSRA_FILLER_HPP_

/*
 * Gives a blob its starting values: a constant, random draws or a fixed bilinear pattern.
 * GetFiller maps the type string of a FillerParameter to a filler object, whose Fill then writes
 * the blob's CPU data in place from the settings in filler_param_. The blob must have its final
 * shape before Fill, since counts and fans are taken from it. The gaussian filler can also thin
 * its values out at random; the others insist on a sparse setting of -1.
 */
#include "kessra/filler.hpp"

#include <cmath>
#include <string>

#include "kessra/util/math_functions.hpp"

namespace kessra {

namespace {

// n of xavier and msra: the fan-in, the fan-out or their mean. A blob of
// outputs x inputs (x kernel) has fan-in count / num and fan-out count /
// channels.
template <typename Dtype>
Dtype FanNorm(const Blob<Dtype>& blob, FillerParameter::VarianceNorm norm) {
  // A 20 x 50 x 5 x 5 blob has count 25000, so fan_in is 25000 / 20 = 1250, fan_out is 25000 / 50
  // = 500 and their mean is 875. Both callers refuse an empty blob first, which keeps zero out of
  // these divisions.
  const int fan_in = blob.count() / blob.num();
  const int fan_out = blob.count() / blob.channels();
  if (norm == FillerParameter::FAN_OUT) {
    return static_cast<Dtype>(fan_out);
  }
  if (norm == FillerParameter::AVERAGE) {
    return static_cast<Dtype>(fan_in + fan_out) * Dtype(0.5);
  }
  return static_cast<Dtype>(fan_in);
}

}  // namespace

template <typename Dtype>
void ConstantFiller<Dtype>::Fill(Blob<Dtype>* blob) {
  Dtype* data = blob->mutable_cpu_data();
  const int count = blob->count();
  const Dtype value = this->filler_param_.value();
  CHECK(count);
  for (int i = 0; i < count; ++i) {
    data[i] = value;
  }
  CHECK_EQ(this->filler_param_.sparse(), -1)
      << "Sparsity not supported by this Filler.";
}

template <typename Dtype>
void UniformFiller<Dtype>::Fill(Blob<Dtype>* blob) {
  CHECK(blob->count());
  kessra_rng_uniform<Dtype>(blob->count(), Dtype(this->filler_param_.min()),
                            Dtype(this->filler_param_.max()),
                            blob->mutable_cpu_data());
  CHECK_EQ(this->filler_param_.sparse(), -1)
      << "Sparsity not supported by this Filler.";
}

template <typename Dtype>
void GaussianFiller<Dtype>::Fill(Blob<Dtype>* blob) {
  Dtype* data = blob->mutable_cpu_data();
  CHECK(blob->count());
  kessra_rng_gaussian<Dtype>(blob->count(), Dtype(this->filler_param_.mean()),
                             Dtype(this->filler_param_.std()), data);
  const int sparse = this->filler_param_.sparse();
  CHECK_GE(sparse, -1);
  // A sparse of -1 keeps the dense draw. A sparse of 0 does go on, with probability 0, and clears
  // the whole blob.
  if (sparse < 0) return;
  CHECK_GE(blob->num_axes(), 1);
  const int num_outputs = blob->shape(0);
  // With sparse 10 and 200 outputs each value survives with probability 0.05, so a column of 200
  // keeps 10 non-zero values on average, not exactly. A sparse above shape(0) would push this past
  // 1.
  const Dtype non_zero_probability = Dtype(sparse) / Dtype(num_outputs);
  sparse_mask_.reset(new SyncedMemory(blob->count() * sizeof(int)));
  int* mask = static_cast<int*>(sparse_mask_->mutable_cpu_data());
  kessra_rng_bernoulli(blob->count(), non_zero_probability, mask);
  for (int i = 0; i < blob->count(); ++i) {
    // The mask holds 0 or 1 per element, so the product either drops the gaussian value or leaves
    // it as drawn.
    data[i] *= static_cast<Dtype>(mask[i]);
  }
}

template <typename Dtype>
void PositiveUnitballFiller<Dtype>::Fill(Blob<Dtype>* blob) {
  Dtype* data = blob->mutable_cpu_data();
  kessra_rng_uniform<Dtype>(blob->count(), 0, 1, data);
  const int num = blob->num();
  // A blob with no items has no unit ball to fill: refused by the check
  // below instead of dividing by zero.
  const int dim = num > 0 ? blob->count() / num : 0;
  CHECK(dim);
  for (int i = 0; i < num; ++i) {
    // The sum has to be complete before the first division, hence two passes over the item. Draws
    // of 0.2, 0.4, 0.6 and 0.8 sum to 2 and become 0.1, 0.2, 0.3 and 0.4, which add up to 1.
    Dtype sum = 0;
    for (int j = 0; j < dim; ++j) {
      sum += data[i * dim + j];
    }
    for (int j = 0; j < dim; ++j) {
      data[i * dim + j] /= sum;
    }
  }
  CHECK_EQ(this->filler_param_.sparse(), -1)
      << "Sparsity not supported by this Filler.";
}

template <typename Dtype>
void XavierFiller<Dtype>::Fill(Blob<Dtype>* blob) {
  CHECK(blob->count());
  const Dtype n = FanNorm(*blob, this->filler_param_.variance_norm());
  // A uniform draw on [-s, s] has variance s * s / 3, so this scale gives a variance of 1 / n. For
  // n = 300 the range is -0.1 to 0.1.
  const Dtype scale = std::sqrt(Dtype(3) / n);
  kessra_rng_uniform<Dtype>(blob->count(), -scale, scale,
                            blob->mutable_cpu_data());
  CHECK_EQ(this->filler_param_.sparse(), -1)
      << "Sparsity not supported by this Filler.";
}

template <typename Dtype>
void MSRAFiller<Dtype>::Fill(Blob<Dtype>* blob) {
  CHECK(blob->count());
  const Dtype n = FanNorm(*blob, this->filler_param_.variance_norm());
  // The variance is 2 / n, twice that of the xavier filler; n = 200 gives a deviation of 0.1.
  const Dtype std = std::sqrt(Dtype(2) / n);
  kessra_rng_gaussian<Dtype>(blob->count(), Dtype(0), std,
                             blob->mutable_cpu_data());
  CHECK_EQ(this->filler_param_.sparse(), -1)
      << "Sparsity not supported by this Filler.";
}

// Each factor is 1 - |x / f - c| with the quotient in single precision and
// the rest in double, so float and double blobs get the same weights.
template <typename Dtype>
void BilinearFiller<Dtype>::Fill(Blob<Dtype>* blob) {
  CHECK_EQ(blob->num_axes(), 4) << "Blob must be 4 dim.";
  CHECK_EQ(blob->width(), blob->height()) << "Filter must be square";
  Dtype* data = blob->mutable_cpu_data();
  const int width = blob->width();
  const int height = blob->height();
  // For width 4, f is 2 and c is 3 / 4 = 0.75, so the factors for x = 0 to 3 are 0.25, 0.75, 0.75
  // and 0.25.
  const int f = static_cast<int>(std::ceil(width * 0.5));
  const float c = static_cast<float>((2 * f - 1 - (f % 2)) / (2.0 * f));
  const float f_single = static_cast<float>(f);
  for (int i = 0; i < blob->count(); ++i) {
    // The row index wraps at height, so each height x width plane gets the same pattern. In a 4 x
    // 4 filter, i = 22 is x = 2 and y = 5 % 4 = 1, with weight 0.75 * 0.75 = 0.5625.
    const float x = static_cast<float>(i % width);
    const float y = static_cast<float>((i / width) % height);
    const double x_factor = 1.0 - std::fabs(x / f_single - c);
    const double y_factor = 1.0 - std::fabs(y / f_single - c);
    data[i] = static_cast<Dtype>(x_factor * y_factor);
  }
  CHECK_EQ(this->filler_param_.sparse(), -1)
      << "Sparsity not supported by this Filler.";
}

// The caller owns the returned filler and has to delete it. The type must match one of the names
// exactly, including case.
template <typename Dtype>
Filler<Dtype>* GetFiller(const FillerParameter& param) {
  const std::string& type = param.type();
  if (type == "constant") {
    return new ConstantFiller<Dtype>(param);
  } else if (type == "gaussian") {
    return new GaussianFiller<Dtype>(param);
  } else if (type == "positive_unitball") {
    return new PositiveUnitballFiller<Dtype>(param);
  } else if (type == "uniform") {
    return new UniformFiller<Dtype>(param);
  } else if (type == "xavier") {
    return new XavierFiller<Dtype>(param);
  } else if (type == "msra") {
    return new MSRAFiller<Dtype>(param);
  } else if (type == "bilinear") {
    return new BilinearFiller<Dtype>(param);
  } else {
    CHECK(false) << "Unknown filler name: " << param.type();
  }
  return nullptr;
}

// The template body lives in this source file, so other files link against these two
// instantiations.
template Filler<float>* GetFiller<float>(const FillerParameter& param);
template Filler<double>* GetFiller<double>(const FillerParameter& param);

INSTANTIATE_CLASS(ConstantFiller);
INSTANTIATE_CLASS(GaussianFiller);
INSTANTIATE_CLASS(PositiveUnitballFiller);
INSTANTIATE_CLASS(UniformFiller);
INSTANTIATE_CLASS(XavierFiller);
INSTANTIATE_CLASS(MSRAFiller);
INSTANTIATE_CLASS(BilinearFiller);

}  // namespace kessra

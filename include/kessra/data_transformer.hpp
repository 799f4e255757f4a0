// Turns input records (datums, OpenCV images, blobs) into blob data: crops,
// mirrors, subtracts a mean and scales.
#ifndef KESSRA_DATA_TRANSFORMER_HPP_
#define KESSRA_DATA_TRANSFORMER_HPP_

#include <vector>

#include "kessra/blob.hpp"
#include "kessra/common.hpp"
#include "kessra/proto/kessra.pb.h"

namespace cv {
class Mat;
}  // namespace cv

namespace kessra {

// One transformer belongs to one data layer and is used by one thread at a
// time; nothing is locked. The mean is either a mean image (mean_file: one
// BlobProto of shape 1 x C x H x W, channel-planar, at the size before
// cropping) or per-channel values (mean_value: one, or one per channel).
//
// Every value written is (v - mean) * scale. Each transform call makes one
// mirror draw (with mirror set) and then places its crop window: random in
// TRAIN (row offset, then column offset), centred otherwise. Those are the
// only draws, all through Rand, so a transform's outcome follows from the
// seed InitRand takes from the calling thread's generator.
template <typename Dtype>
class DataTransformer {
 public:
  // Loads the mean; the generator is made by InitRand.
  DataTransformer(const TransformationParameter& param, Phase phase);
  virtual ~DataTransformer() {}

  // Creates a newly seeded generator when transforms draw (mirror, or a crop
  // in TRAIN), else releases it.
  void InitRand();

  // An int in [0, n), one 32-bit output of the generator modulo n.
  virtual int Rand(int n);

  // C x h x w values into the caller's array, which must hold that many.
  void Transform(const Datum& datum, Dtype* transformed_data);
  // Fills item 0 of the blob; encoded datums are decoded first.
  void Transform(const Datum& datum, Blob<Dtype>* transformed_blob);
  // Fills items 0 ... size - 1, one datum each; later items stay.
  void Transform(const vector<Datum>& datum_vector,
                 Blob<Dtype>* transformed_blob);
  // Fills every item, one image each.
  void Transform(const vector<cv::Mat>& mat_vector,
                 Blob<Dtype>* transformed_blob);
  // Fills item 0 from an 8-bit image of the blob's channel count.
  void Transform(const cv::Mat& cv_img, Blob<Dtype>* transformed_blob);
  // Every item of the input, sharing one mirror draw and one window; the
  // mean is subtracted from the input blob itself. An empty output takes the
  // transformed shape first.
  void Transform(Blob<Dtype>* input_blob, Blob<Dtype>* transformed_blob);

  // The shape [1, C, h, w] of one transformed datum or image, and
  // [size, C, h, w] of a list (from its first element).
  vector<int> InferBlobShape(const Datum& datum);
  vector<int> InferBlobShape(const vector<Datum>& datum_vector);
  vector<int> InferBlobShape(const cv::Mat& cv_img);
  vector<int> InferBlobShape(const vector<cv::Mat>& mat_vector);

 protected:
  TransformationParameter param_;
  shared_ptr<Kessra::RNG> rng_;
  Phase phase_;
  Blob<Dtype> data_mean_;
  // A single value grows to one per channel at the first datum or image of
  // several channels.
  vector<Dtype> mean_values_;

 private:
  // The mirror draw: true for a left-right flip.
  bool DrawMirror();
  // Places a crop_size window in a height x width source.
  void PlaceCrop(int height, int width, int* h_off, int* w_off);
  // Makes the single mean value one per channel, after the count check.
  void ExpandMeanValues(int channels);

  DISABLE_COPY_AND_ASSIGN(DataTransformer);
};

}  // namespace kessra

#endif  // KESSRA_DATA_TRANSFORMER_HPP_

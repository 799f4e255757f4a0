/*
 * Turns records, images and blobs into network input: a mean is subtracted, the result is
 * multiplied by a scale, and the data may be cropped and mirrored on the way. Encoded records are
 * decoded and take the cv::Mat path, raw ones go row by row through TransformPlanar, and the
 * vector overloads hand their items one at a time to the single-item overloads. InitRand must run
 * before a transform that mirrors, or that crops in the TRAIN phase, because Rand refuses to work
 * without a generator. InferBlobShape gives the shape the caller's output blob needs, using the
 * same crop and decoding settings. The generator and the list of mean values are state that
 * transform calls can change.
 */
#include "kessra/data_transformer.hpp"

#include <opencv2/core.hpp>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "kessra/util/io.hpp"
#include "kessra/util/math_functions.hpp"
#include "kessra/util/rng.hpp"

namespace kessra {

namespace {

// One output row of w values from w source values. The kind of mean is
// decided per row, so that each inner loop is a plain pass the compiler can
// vectorise; with no mean, mean_value is 0, which leaves every
// value (NaN and -0 included) as v * scale.
template <typename Dtype, typename Src>
inline void TransformRow(const Src* src, const Dtype* mean_row,
                         const Dtype mean_value, const Dtype scale, const int w,
                         const bool flip, Dtype* out) {
  // A mean image takes precedence: when a row of it is given, mean_value is not read.
  if (mean_row) {
    for (int x = 0; x < w; ++x) {
      // The mean is subtracted before scaling, so it is expressed in source units: a byte of 200
      // with mean 120 and scale 0.5 gives 40.
      out[x] = (static_cast<Dtype>(src[x]) - mean_row[x]) * scale;
    }
  } else {
    for (int x = 0; x < w; ++x) {
      out[x] = (static_cast<Dtype>(src[x]) - mean_value) * scale;
    }
  }
  // Reversing the finished row in cache costs less than a reversed store in
  // the loop above, which the compiler does not vectorise.
  if (flip) std::reverse(out, out + w);
}

// The window (h_off, w_off, h, w) of a channel-planar C x H x W source into
// C x h x w values.
template <typename Dtype, typename Src>
void TransformPlanar(const Src* src, const int channels, const int height,
                     const int width, const int h_off, const int w_off,
                     const int h, const int w, const Dtype* mean,
                     const vector<Dtype>& mean_values, const Dtype scale,
                     const bool flip, Dtype* out) {
  for (int c = 0; c < channels; ++c) {
    // Indexing by channel needs one entry per channel, so the caller expands a single mean value
    // before it comes here.
    const Dtype mean_value = mean_values.empty() ? Dtype(0) : mean_values[c];
    for (int y = 0; y < h; ++y) {
      // Position of the window's row y in the full source. With height 4, width 5, h_off 1 and
      // w_off 2, row 0 of channel 1 starts at (1 * 4 + 1 + 0) * 5 + 2 = 27. The cast comes first
      // so that the products are computed in size_t rather than int.
      const size_t source_row =
          (static_cast<size_t>(c) * height + h_off + y) * width + w_off;
      // The mean image has the size of the uncropped source, so the source index also finds the
      // matching mean row.
      const Dtype* mean_row = mean ? mean + source_row : nullptr;
      // The output is packed to the window's size, so its rows are w apart, not width apart.
      // Mirroring stays within a row and leaves the order of rows and channels alone.
      TransformRow(src + source_row, mean_row, mean_value, scale, w, flip,
                   out + (static_cast<size_t>(c) * h + y) * w);
    }
  }
}

}  // namespace

// Loads the mean once, for use by later transforms. The channel count and size of the input are
// not known yet, so each transform checks the mean against its own input. No generator is made
// here; that is left to InitRand.
template <typename Dtype>
DataTransformer<Dtype>::DataTransformer(const TransformationParameter& param,
                                        Phase phase)
    : param_(param), phase_(phase) {
  if (param_.has_mean_file()) {
    CHECK_EQ(param_.mean_value_size(), 0)
        << "Cannot specify mean_file and mean_value at the same time";
    const string& mean_file = param.mean_file();
    // With several solvers in use, this keeps the message to the root solver; the file itself is
    // read by each transformer.
    if (Kessra::root_solver()) {
      LOG(INFO) << "Loading mean file from: " << mean_file;
    }
    BlobProto blob_proto;
    ReadProtoFromBinaryFileOrDie(mean_file.c_str(), &blob_proto);
    data_mean_.FromProto(blob_proto);
  }
  for (int c = 0; c < param_.mean_value_size(); ++c) {
    mean_values_.push_back(static_cast<Dtype>(param_.mean_value(c)));
  }
}

// Makes a generator when the settings call for random choices and drops the old one otherwise.
// Calling it again starts a new random sequence.
template <typename Dtype>
void DataTransformer<Dtype>::InitRand() {
  // Mirroring is random in either phase, while a crop is random just in TRAIN; elsewhere PlaceCrop
  // centres it and needs no draw.
  const bool needs_rand =
      param_.mirror() || (phase_ == TRAIN && param_.crop_size());
  if (needs_rand) {
    // The seed is itself drawn from kessra_rng_rand, so the transformer's sequence follows from
    // that source and from how many draws were made there before.
    const unsigned int rng_seed = kessra_rng_rand();
    rng_.reset(new Kessra::RNG(rng_seed));
  } else {
    rng_.reset();
  }
}

// Returns a number from 0 to n - 1 as the remainder of one draw: a draw of 10 with n = 4 gives 2.
// Both operands are unsigned, so the remainder cannot be negative.
template <typename Dtype>
int DataTransformer<Dtype>::Rand(int n) {
  // Fails when InitRand has not run, or when it ran and found that no random choices were needed.
  CHECK(rng_);
  // PlaceCrop passes the image size minus the crop size plus 1, which is zero or less when the
  // crop is larger than the image.
  CHECK_GT(n, 0);
  // generator() returns an untyped pointer, so rng_t has to match the std::mt19937 that the RNG
  // holds.
  rng_t* rng = static_cast<rng_t*>(rng_->generator());
  return static_cast<int>(static_cast<uint32_t>((*rng)()) %
                          static_cast<uint32_t>(n));
}

template <typename Dtype>
bool DataTransformer<Dtype>::DrawMirror() {
  // With mirroring off, Rand is not called: no generator is needed and the random sequence does
  // not advance. With it on, the outcomes 0 and 1 decide.
  return param_.mirror() && Rand(2);
}

// Chooses the top left corner of the crop window. For height 10 and crop size 7, TRAIN draws a row
// offset from 0 to 3, and the other phase uses (10 - 7) / 2 = 1. Callers ensure that the crop fits
// within the image. TRAIN takes two draws, the row offset first, so swapping them would change the
// crops that a given seed produces.
template <typename Dtype>
void DataTransformer<Dtype>::PlaceCrop(int height, int width, int* h_off,
                                       int* w_off) {
  const int crop_size = static_cast<int>(param_.crop_size());
  *h_off = 0;
  *w_off = 0;
  // A crop size of 0 means no crop: the offsets stay 0 and no draw is made.
  if (!crop_size) return;
  if (phase_ == TRAIN) {
    *h_off = Rand(height - crop_size + 1);
    *w_off = Rand(width - crop_size + 1);
  } else {
    *h_off = (height - crop_size) / 2;
    *w_off = (width - crop_size) / 2;
  }
}

// Repeats a single mean value for each channel so that the loops can index by channel. The longer
// list is kept in the object, so from then on it is checked as a list with one value per channel.
template <typename Dtype>
void DataTransformer<Dtype>::ExpandMeanValues(int channels) {
  if (mean_values_.size() == 1 && channels > 1) {
    const Dtype value = mean_values_[0];
    mean_values_.resize(channels, value);
  }
}

// Transforms a raw record into a buffer the caller provides, which must have room for channels *
// height * width values after cropping. The size is not passed in, so it cannot be checked here;
// the Blob overload compares the shapes before calling.
template <typename Dtype>
void DataTransformer<Dtype>::Transform(const Datum& datum,
                                       Dtype* transformed_data) {
  // The mirror draw precedes the crop draws in PlaceCrop. Changing this order would give different
  // images for the same seed.
  const bool do_mirror = DrawMirror();
  const int datum_channels = datum.channels();
  const int datum_height = datum.height();
  const int datum_width = datum.width();
  // Wider than the setting's uint32 range only so that a huge crop size
  // fails the comparisons instead of wrapping.
  const int64_t crop_size = param_.crop_size();
  CHECK_GT(datum_channels, 0);
  // With no crop the size is 0 and these two comparisons pass for normal sizes; with one, they
  // keep the window inside the record and Rand's argument positive.
  CHECK_GE(datum_height, crop_size);
  CHECK_GE(datum_width, crop_size);
  // Every source index is read, so a record must hold exactly one value per
  // position.
  CheckDatumValues(datum, "The datum");
  const std::string& data = datum.data();
  // A record carries its values as bytes or as floats; when bytes are present they are used and
  // float_data is not read.
  const bool has_uint8 = !data.empty();

  const Dtype* mean = nullptr;
  // The mean must match the whole record rather than the crop, because it is looked up by source
  // position.
  if (param_.has_mean_file()) {
    CHECK_EQ(datum_channels, data_mean_.channels());
    CHECK_EQ(datum_height, data_mean_.height());
    CHECK_EQ(datum_width, data_mean_.width());
    mean = data_mean_.cpu_data();
  }
  if (!mean_values_.empty()) {
    // The check's text compares the list's size with the channel count as
    // written; the count is positive by now, so the mixed comparison is
    // exact.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wsign-compare"
    CHECK(mean_values_.size() == 1 || mean_values_.size() == datum_channels)
        << "Specify either 1 mean_value or as many as channels: "
        << datum_channels;
#pragma GCC diagnostic pop
    // This has to come before TransformPlanar, which reads mean_values_[c] for each channel.
    ExpandMeanValues(datum_channels);
  }

  int h_off = 0;
  int w_off = 0;
  PlaceCrop(datum_height, datum_width, &h_off, &w_off);
  const int height = crop_size ? static_cast<int>(crop_size) : datum_height;
  const int width = crop_size ? static_cast<int>(crop_size) : datum_width;
  const Dtype scale = static_cast<Dtype>(param_.scale());
  if (has_uint8) {
    // The bytes are read as unsigned: as signed chars, values above 127 would turn negative.
    TransformPlanar(reinterpret_cast<const uint8_t*>(data.data()),
                    datum_channels, datum_height, datum_width, h_off, w_off,
                    height, width, mean, mean_values_, scale, do_mirror,
                    transformed_data);
  } else {
    TransformPlanar(datum.float_data().data(), datum_channels, datum_height,
                    datum_width, h_off, w_off, height, width, mean,
                    mean_values_, scale, do_mirror, transformed_data);
  }
}

// Brings one record into a blob that already has the right shape. Encoded records are decoded and
// passed to the cv::Mat overload, which makes its own checks and random draws; raw ones are
// checked here and written through the pointer overload.
template <typename Dtype>
void DataTransformer<Dtype>::Transform(const Datum& datum,
                                       Blob<Dtype>* transformed_blob) {
  if (datum.encoded()) {
    CHECK(!(param_.force_color() && param_.force_gray()))
        << "cannot set both force_color and force_gray";
    cv::Mat cv_img;
    if (param_.force_color() || param_.force_gray()) {
      // The flag selects colour when true and gray when false; since both settings together are
      // refused above, false here means force_gray.
      cv_img = DecodeDatumToCVMat(datum, param_.force_color());
    } else {
      cv_img = DecodeDatumToCVMatNative(datum);
    }
    Transform(cv_img, transformed_blob);
    return;
  }
  // A raw record has no decoding step in which to convert colours, so the settings are reported
  // and the record is transformed with the channels it has.
  if (param_.force_color() || param_.force_gray()) {
    LOG(ERROR) << "force_color and force_gray only for encoded datum";
  }

  const int64_t crop_size = param_.crop_size();
  const int datum_channels = datum.channels();
  const int datum_height = datum.height();
  const int datum_width = datum.width();

  const int channels = transformed_blob->channels();
  const int height = transformed_blob->height();
  const int width = transformed_blob->width();
  const int num = transformed_blob->num();

  CHECK_EQ(channels, datum_channels);
  CHECK_LE(height, datum_height);
  CHECK_LE(width, datum_width);
  CHECK_GE(num, 1);
  // The bounds above become exact here: the blob must have the crop's size or, without a crop, the
  // record's. The pointer overload relies on this when it writes.
  if (crop_size) {
    CHECK_EQ(crop_size, height);
    CHECK_EQ(crop_size, width);
  } else {
    CHECK_EQ(datum_height, height);
    CHECK_EQ(datum_width, width);
  }
  // Writes from the start of the blob, so a blob with num above 1 has just its first item filled.
  Transform(datum, transformed_blob->mutable_cpu_data());
}

// Transforms a batch item by item, each with its own mirror and crop draws. There may be fewer
// records than the blob has items; the remaining items are left as they were.
template <typename Dtype>
void DataTransformer<Dtype>::Transform(const vector<Datum>& datum_vector,
                                       Blob<Dtype>* transformed_blob) {
  const int datum_num = static_cast<int>(datum_vector.size());
  const int num = transformed_blob->num();
  const int channels = transformed_blob->channels();
  const int height = transformed_blob->height();
  const int width = transformed_blob->width();

  CHECK_GT(datum_num, 0) << "There is no datum to add";
  CHECK_LE(datum_num, num) << "The size of datum_vector must be no greater "
                              "than transformed_blob->num()";
  // Each item is written in place through a view that never owns its data.
  Blob<Dtype> uni_blob(1, channels, height, width);
  Dtype* transformed_data = transformed_blob->mutable_cpu_data();
  for (int item_id = 0; item_id < datum_num; ++item_id) {
    // Pointing the view at the item's place makes the single-record overload write straight into
    // the batch, with no copy afterwards.
    uni_blob.set_cpu_data(transformed_data + transformed_blob->offset(item_id));
    Transform(datum_vector[item_id], &uni_blob);
  }
}

// Unlike the Datum batch, the number of images must equal the blob's num, so no item is left
// unwritten.
template <typename Dtype>
void DataTransformer<Dtype>::Transform(const vector<cv::Mat>& mat_vector,
                                       Blob<Dtype>* transformed_blob) {
  const int mat_num = static_cast<int>(mat_vector.size());
  const int num = transformed_blob->num();
  const int channels = transformed_blob->channels();
  const int height = transformed_blob->height();
  const int width = transformed_blob->width();

  CHECK_GT(mat_num, 0) << "There is no MAT to add";
  CHECK_EQ(mat_num, num)
      << "The size of mat_vector must be equals to transformed_blob->num()";
  Blob<Dtype> uni_blob(1, channels, height, width);
  Dtype* transformed_data = transformed_blob->mutable_cpu_data();
  for (int item_id = 0; item_id < mat_num; ++item_id) {
    uni_blob.set_cpu_data(transformed_data + transformed_blob->offset(item_id));
    Transform(mat_vector[item_id], &uni_blob);
  }
}

// Converts an image with interleaved channels into the blob's separate channel planes, applying
// mean, scale, crop and mirror in the same pass. The blob must already have the output shape, and
// its first item is the one written.
template <typename Dtype>
void DataTransformer<Dtype>::Transform(const cv::Mat& cv_img,
                                       Blob<Dtype>* transformed_blob) {
  const int64_t crop_size = param_.crop_size();
  const int img_channels = cv_img.channels();
  const int img_height = cv_img.rows;
  const int img_width = cv_img.cols;

  const int channels = transformed_blob->channels();
  const int height = transformed_blob->height();
  const int width = transformed_blob->width();
  const int num = transformed_blob->num();

  CHECK_EQ(channels, img_channels);
  CHECK_LE(height, img_height);
  CHECK_LE(width, img_width);
  CHECK_GE(num, 1);
  // The pixel loop reads rows through uchar pointers, so another depth would be misread rather
  // than converted.
  CHECK(cv_img.depth() == CV_8U) << "Image data type must be unsigned byte";

  const bool do_mirror = DrawMirror();
  CHECK_GE(img_height, crop_size);
  CHECK_GE(img_width, crop_size);

  const Dtype* mean = nullptr;
  if (param_.has_mean_file()) {
    CHECK_EQ(img_channels, data_mean_.channels());
    CHECK_EQ(img_height, data_mean_.height());
    CHECK_EQ(img_width, data_mean_.width());
    mean = data_mean_.cpu_data();
  }
  if (!mean_values_.empty()) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wsign-compare"
    CHECK(mean_values_.size() == 1 || mean_values_.size() == img_channels)
        << "Specify either 1 mean_value or as many as channels: "
        << img_channels;
#pragma GCC diagnostic pop
    ExpandMeanValues(img_channels);
  }

  int h_off = 0;
  int w_off = 0;
  // Copying a cv::Mat copies its header and shares the pixels, so the uncropped case costs no
  // image copy either.
  cv::Mat cv_cropped_img = cv_img;
  if (crop_size) {
    CHECK_EQ(crop_size, height);
    CHECK_EQ(crop_size, width);
    PlaceCrop(img_height, img_width, &h_off, &w_off);
    // A view of the window: no pixel is copied.
    cv_cropped_img = cv_img(cv::Rect(w_off, h_off, width, height));
  } else {
    CHECK_EQ(img_height, height);
    CHECK_EQ(img_width, width);
  }
  // An empty image has a null data pointer; this stops it before the rows are read.
  CHECK(cv_cropped_img.data);

  const Dtype scale = static_cast<Dtype>(param_.scale());
  Dtype* transformed_data = transformed_blob->mutable_cpu_data();
  for (int c = 0; c < img_channels; ++c) {
    const Dtype mean_value = mean_values_.empty() ? Dtype(0) : mean_values_[c];
    for (int h = 0; h < height; ++h) {
      // The row address comes from ptr because rows of a cropped view are spaced as in the full
      // image. Adding c starts at the wanted channel of the first pixel.
      const uchar* ptr = cv_cropped_img.ptr<uchar>(h) + c;
      // The cropped view counts rows and columns from its own corner, but the mean covers the full
      // image, so the offsets are added back here. For channel 0, row 0, h_off 1, w_off 2 and
      // img_width 5, the mean row starts at index 7.
      const Dtype* mean_row =
          mean ? mean +
                     (static_cast<size_t>(c) * img_height + h_off + h) *
                         img_width +
                     w_off
               : nullptr;
      Dtype* out =
          transformed_data + (static_cast<size_t>(c) * height + h) * width;
      for (int w = 0; w < width; ++w) {
        // Neighbouring values of one channel are img_channels bytes apart: with 3 channels, pixel
        // 4 of channel 2 is byte 2 + 4 * 3 = 14 of the row.
        const Dtype pixel = static_cast<Dtype>(ptr[w * img_channels]);
        const Dtype value =
            (pixel - (mean_row ? mean_row[w] : mean_value)) * scale;
        // Mirroring writes from the right edge: with width 4, source column 0 goes to column 3 and
        // column 1 to column 2.
        out[do_mirror ? width - 1 - w : w] = value;
      }
    }
  }
}

// Transforms a whole batch with one mirror decision and one crop position shared by its items. The
// mean is subtracted inside input_blob itself, so the input is changed, and passing the same blob
// again would subtract the mean twice.
template <typename Dtype>
void DataTransformer<Dtype>::Transform(Blob<Dtype>* input_blob,
                                       Blob<Dtype>* transformed_blob) {
  const int64_t crop_size = param_.crop_size();
  const int input_num = input_blob->num();
  const int input_channels = input_blob->channels();
  const int input_height = input_blob->height();
  const int input_width = input_blob->width();

  // An empty output blob is given its shape here; one that already holds values must match the
  // checks that follow.
  if (transformed_blob->count() == 0) {
    if (crop_size) {
      transformed_blob->Reshape(input_num, input_channels,
                                static_cast<int>(crop_size),
                                static_cast<int>(crop_size));
    } else {
      transformed_blob->Reshape(input_num, input_channels, input_height,
                                input_width);
    }
  }

  const int num = transformed_blob->num();
  const int channels = transformed_blob->channels();
  const int height = transformed_blob->height();
  const int width = transformed_blob->width();
  const int size = transformed_blob->count();

  CHECK_LE(input_num, num);
  CHECK_EQ(input_channels, channels);
  CHECK_GE(input_height, height);
  CHECK_GE(input_width, width);

  const bool do_mirror = DrawMirror();
  int h_off = 0;
  int w_off = 0;
  if (crop_size) {
    CHECK_EQ(crop_size, height);
    CHECK_EQ(crop_size, width);
    PlaceCrop(input_height, input_width, &h_off, &w_off);
  } else {
    CHECK_EQ(input_height, height);
    CHECK_EQ(input_width, width);
  }

  Dtype* input_data = input_blob->mutable_cpu_data();
  const int image_size = input_channels * input_height * input_width;
  if (param_.has_mean_file()) {
    CHECK_EQ(input_channels, data_mean_.channels());
    CHECK_EQ(input_height, data_mean_.height());
    CHECK_EQ(input_width, data_mean_.width());
    // One mean image per item, also from a file that holds several: the
    // per-pixel transforms use the first image as well.
    if (image_size > 0) {
      const Dtype* mean = data_mean_.cpu_data();
      for (int n = 0; n < input_num; ++n) {
        const int offset = input_blob->offset(n);
        // The subtraction covers the full image, including parts the crop leaves out, so the mean
        // needs no window offsets.
        kessra_sub(image_size, input_data + offset, mean, input_data + offset);
      }
    }
  }

  if (!mean_values_.empty()) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wsign-compare"
    CHECK(mean_values_.size() == 1 || mean_values_.size() == input_channels)
        << "Specify either 1 mean_value or as many as channels: "
        << input_channels;
#pragma GCC diagnostic pop
    // One value applies to all channels, so a single pass over the blob is enough and the list
    // need not be expanded.
    if (mean_values_.size() == 1) {
      kessra_add_scalar(input_blob->count(), -(mean_values_[0]), input_data);
    } else {
      const int plane = input_height * input_width;
      for (int n = 0; n < input_num; ++n) {
        for (int c = 0; c < input_channels; ++c) {
          const int offset = input_blob->offset(n, c);
          kessra_add_scalar(plane, -(mean_values_[c]), input_data + offset);
        }
      }
    }
  }

  Dtype* transformed_data = transformed_blob->mutable_cpu_data();
  for (int n = 0; n < input_num; ++n) {
    for (int c = 0; c < input_channels; ++c) {
      for (int h = 0; h < height; ++h) {
        // Start of the window's row in the input batch. With 3 channels, height 4, width 5, h_off
        // 1 and w_off 2, row 0 of channel 0 in item 1 starts at ((1 * 3 + 0) * 4 + 1) * 5 + 2 =
        // 67.
        const Dtype* src =
            input_data +
            ((static_cast<size_t>(n) * input_channels + c) * input_height +
             h_off + h) *
                input_width +
            w_off;
        Dtype* out =
            transformed_data +
            ((static_cast<size_t>(n) * channels + c) * height + h) * width;
        if (do_mirror) {
          for (int w = 0; w < width; ++w) out[width - 1 - w] = src[w];
        } else {
          for (int w = 0; w < width; ++w) out[w] = src[w];
        }
      }
    }
  }

  // Scaling comes after the copy and acts on the output, so the input blob ends up with its mean
  // subtracted but unscaled.
  const Dtype scale = static_cast<Dtype>(param_.scale());
  // A NaN scale is not 1 either: it is applied.
  if (!(scale == Dtype(1))) {
    kessra_scal(size, scale, transformed_data);
  }
}

// Gives the shape of one transformed record as items, channels, height, width: a raw 3 x 256 x 256
// record with crop size 227 gives 1 x 3 x 227 x 227. An encoded record is decoded in full to learn
// its size, with the same colour settings as Transform, so that the channel counts agree.
template <typename Dtype>
vector<int> DataTransformer<Dtype>::InferBlobShape(const Datum& datum) {
  if (datum.encoded()) {
    CHECK(!(param_.force_color() && param_.force_gray()))
        << "cannot set both force_color and force_gray";
    cv::Mat cv_img;
    if (param_.force_color() || param_.force_gray()) {
      cv_img = DecodeDatumToCVMat(datum, param_.force_color());
    } else {
      cv_img = DecodeDatumToCVMatNative(datum);
    }
    return InferBlobShape(cv_img);
  }
  const int64_t crop_size = param_.crop_size();
  const int datum_channels = datum.channels();
  const int datum_height = datum.height();
  const int datum_width = datum.width();
  CHECK_GT(datum_channels, 0);
  CHECK_GE(datum_height, crop_size);
  CHECK_GE(datum_width, crop_size);
  // The shape sizes the caller's buffers, so the record must hold it.
  CheckDatumValues(datum, "The datum");
  vector<int> shape(4);
  shape[0] = 1;
  shape[1] = datum_channels;
  shape[2] = crop_size ? static_cast<int>(crop_size) : datum_height;
  shape[3] = crop_size ? static_cast<int>(crop_size) : datum_width;
  return shape;
}

// The first record's shape stands for the batch. The others are not examined here; one that does
// not fit fails the checks in Transform.
template <typename Dtype>
vector<int> DataTransformer<Dtype>::InferBlobShape(
    const vector<Datum>& datum_vector) {
  const int num = static_cast<int>(datum_vector.size());
  CHECK_GT(num, 0) << "There is no datum to in the vector";
  vector<int> shape = InferBlobShape(datum_vector[0]);
  shape[0] = num;
  return shape;
}

// Reads just the image's dimensions, not its pixels, and draws no random numbers, so asking for a
// shape does not disturb later transforms.
template <typename Dtype>
vector<int> DataTransformer<Dtype>::InferBlobShape(const cv::Mat& cv_img) {
  const int64_t crop_size = param_.crop_size();
  const int img_channels = cv_img.channels();
  const int img_height = cv_img.rows;
  const int img_width = cv_img.cols;
  CHECK_GE(img_height, crop_size);
  CHECK_GE(img_width, crop_size);
  vector<int> shape(4);
  shape[0] = 1;
  shape[1] = img_channels;
  shape[2] = crop_size ? static_cast<int>(crop_size) : img_height;
  shape[3] = crop_size ? static_cast<int>(crop_size) : img_width;
  return shape;
}

// As with records, the first image sets the shape, and num equals the image count, as the image
// batch Transform requires.
template <typename Dtype>
vector<int> DataTransformer<Dtype>::InferBlobShape(
    const vector<cv::Mat>& mat_vector) {
  const int num = static_cast<int>(mat_vector.size());
  CHECK_GT(num, 0) << "There is no cv_img to in the vector";
  vector<int> shape = InferBlobShape(mat_vector[0]);
  shape[0] = num;
  return shape;
}

// The member templates are defined in this source file, so other translation units can link to
// them just for the types instantiated here.
INSTANTIATE_CLASS(DataTransformer);

}  // namespace kessra

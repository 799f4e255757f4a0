#include "kessra/layers/hdf5_output_layer.hpp"

#include <hdf5.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "kessra/layer_factory.hpp"
#include "kessra/util/check.hpp"
#include "kessra/util/device_math.hpp"
#include "kessra/util/hdf5.hpp"
#include "kessra/util/math_functions.hpp"

namespace kessra {

namespace {

template <typename Dtype>
hid_t NativeType();
template <>
hid_t NativeType<float>() {
  return H5T_NATIVE_FLOAT;
}
template <>
hid_t NativeType<double>() {
  return H5T_NATIVE_DOUBLE;
}

template <typename Dtype>
const char* TypeName();
template <>
const char* TypeName<float>() {
  return "float";
}
template <>
const char* TypeName<double>() {
  return "double";
}

// Bytes a chunk aims at: small enough for a handful of rows, large enough
// that an append is not split into many tiny writes.
const hsize_t kChunkBytes = 1 << 20;

std::string RowShape(const hsize_t* dims) {
  std::ostringstream text;
  text << "(" << dims[1] << "," << dims[2] << "," << dims[3] << ")";
  return text.str();
}

// The dims (num, channels, height, width) of a blob in its 4-D view.
template <typename Dtype>
void Dims(const Blob<Dtype>& blob, hsize_t* dims) {
  dims[0] = blob.num();
  dims[1] = blob.channels();
  dims[2] = blob.height();
  dims[3] = blob.width();
}

// The rows already in dataset `name`, 0 when it does not exist yet; a
// dataset whose rows have another shape than the blob's is refused, so that
// nothing is appended to either dataset.
template <typename Dtype>
hsize_t RowsBefore(hid_t file_id, const char* name, const Blob<Dtype>& blob,
                   const std::string& file_name) {
  const htri_t exists = H5Lexists(file_id, name, H5P_DEFAULT);
  CHECK_GE(exists, 0) << "Failed to look up dataset " << name << " in "
                      << file_name;
  if (exists == 0) return 0;
  const hid_t dataset = H5Dopen2(file_id, name, H5P_DEFAULT);
  CHECK_GE(dataset, 0) << "Failed to open dataset " << name << " in "
                       << file_name;
  const Hdf5Closer dataset_closer(dataset, H5Dclose);
  const hid_t space = H5Dget_space(dataset);
  CHECK_GE(space, 0) << "Failed to read the shape of dataset " << name;
  const Hdf5Closer space_closer(space, H5Sclose);
  CHECK_EQ(H5Sget_simple_extent_ndims(space), 4)
      << "Dataset " << name << " of " << file_name << " is not 4-D";
  hsize_t current[4], wanted[4];
  H5Sget_simple_extent_dims(space, current, nullptr);
  Dims(blob, wanted);
  CHECK(std::equal(current + 1, current + 4, wanted + 1))
      << "Cannot append rows of shape " << RowShape(wanted)
      << " to the dataset " << name << " of rows " << RowShape(current)
      << " in " << file_name;
  return current[0];
}

// Appends the blob's rows at row `before` of dataset `name`, which is made,
// chunked and unlimited in every dim, when `before` is 0 and it does not
// exist yet.
template <typename Dtype>
void AppendRows(hid_t file_id, const char* name, const Blob<Dtype>& blob,
                hsize_t before) {
  hsize_t dims[4];
  Dims(blob, dims);
  hid_t dataset;
  if (H5Lexists(file_id, name, H5P_DEFAULT) > 0) {
    dataset = H5Dopen2(file_id, name, H5P_DEFAULT);
  } else {
    const hsize_t start_dims[4] = {0, dims[1], dims[2], dims[3]};
    const hsize_t max_dims[4] = {H5S_UNLIMITED, H5S_UNLIMITED, H5S_UNLIMITED,
                                 H5S_UNLIMITED};
    const hid_t space = H5Screate_simple(4, start_dims, max_dims);
    const Hdf5Closer space_closer(space, H5Sclose);
    // Trailing dims are halved until a row fits the chunk, then as many rows
    // as fit (at most one batch) share a chunk.
    hsize_t chunk[4] = {1, std::max<hsize_t>(dims[1], 1),
                        std::max<hsize_t>(dims[2], 1),
                        std::max<hsize_t>(dims[3], 1)};
    for (;;) {
      const hsize_t row_bytes = chunk[1] * chunk[2] * chunk[3] * sizeof(Dtype);
      if (row_bytes <= kChunkBytes) {
        chunk[0] = std::max<hsize_t>(
            1, std::min<hsize_t>(dims[0], kChunkBytes / row_bytes));
        break;
      }
      hsize_t* largest = std::max_element(chunk + 1, chunk + 4);
      *largest = (*largest + 1) / 2;
    }
    const hid_t properties = H5Pcreate(H5P_DATASET_CREATE);
    const Hdf5Closer properties_closer(properties, H5Pclose);
    CHECK_GE(H5Pset_chunk(properties, 4, chunk), 0)
        << "Failed to make " << TypeName<Dtype>() << " dataset " << name;
    dataset = H5Dcreate2(file_id, name, NativeType<Dtype>(), space, H5P_DEFAULT,
                         properties, H5P_DEFAULT);
  }
  CHECK_GE(dataset, 0) << "Failed to make " << TypeName<Dtype>() << " dataset "
                       << name;
  const Hdf5Closer dataset_closer(dataset, H5Dclose);
  const hsize_t grown[4] = {before + dims[0], dims[1], dims[2], dims[3]};
  CHECK_GE(H5Dset_extent(dataset, grown), 0)
      << "Failed to extend dataset " << name;
  if (blob.count() == 0) return;
  const hid_t file_space = H5Dget_space(dataset);
  const Hdf5Closer file_space_closer(file_space, H5Sclose);
  const hsize_t offset[4] = {before, 0, 0, 0};
  CHECK_GE(H5Sselect_hyperslab(file_space, H5S_SELECT_SET, offset, nullptr,
                               dims, nullptr),
           0)
      << "Failed to select the new rows of dataset " << name;
  const hid_t memory_space = H5Screate_simple(4, dims, nullptr);
  const Hdf5Closer memory_space_closer(memory_space, H5Sclose);
  CHECK_GE(H5Dwrite(dataset, NativeType<Dtype>(), memory_space, file_space,
                    H5P_DEFAULT, blob.cpu_data()),
           0)
      << "Failed to write dataset " << name;
}

}  // namespace

template <typename Dtype>
HDF5OutputLayer<Dtype>::~HDF5OutputLayer() {
  if (!file_is_open_) return;
  ScopedLoggingChecks logging;
  const herr_t status = H5Fclose(file_id_);
  CHECK(status >= 0) << "Failed to close HDF5 file " << file_name_;
}

template <typename Dtype>
void HDF5OutputLayer<Dtype>::LayerSetUp(
    const std::vector<Blob<Dtype>*>& /*bottom*/,
    const std::vector<Blob<Dtype>*>& /*top*/) {
  file_name_ = this->layer_param_.hdf5_output_param().file_name();
  file_id_ =
      H5Fcreate(file_name_.c_str(), H5F_ACC_TRUNC, H5P_DEFAULT, H5P_DEFAULT);
  CHECK(file_id_ >= 0) << "Failed to open HDF5 file" << file_name_;
  file_is_open_ = true;
}

template <typename Dtype>
void HDF5OutputLayer<Dtype>::SaveBlobs() {
  LOG(INFO) << "Saving HDF5 file " << file_name_;
  // Both datasets are checked before either grows, so that they keep the
  // same number of rows.
  const hsize_t data_before =
      RowsBefore(file_id_, "data", data_blob_, file_name_);
  const hsize_t label_before =
      RowsBefore(file_id_, "label", label_blob_, file_name_);
  CHECK_EQ(data_before, label_before)
      << "The datasets of " << file_name_ << " hold different row counts";
  AppendRows(file_id_, "data", data_blob_, data_before);
  AppendRows(file_id_, "label", label_blob_, label_before);
  CHECK_GE(H5Fflush(file_id_, H5F_SCOPE_LOCAL), 0)
      << "Failed to flush HDF5 file " << file_name_;
  LOG(INFO) << "Successfully saved " << data_blob_.num() << " rows";
}

template <typename Dtype>
template <typename M>
void HDF5OutputLayer<Dtype>::ForwardOn(
    const std::vector<Blob<Dtype>*>& bottom,
    const std::vector<Blob<Dtype>*>& /*top*/) {
  CHECK_EQ(bottom[0]->num(), bottom[1]->num());
  // The per-row sizes divide by the row count.
  CHECK_GT(bottom[0]->num(), 0) << "HDF5Output needs at least one row";
  data_blob_.Reshape(bottom[0]->num(), bottom[0]->channels(),
                     bottom[0]->height(), bottom[0]->width());
  label_blob_.Reshape(bottom[1]->num(), bottom[1]->channels(),
                      bottom[1]->height(), bottom[1]->width());
  // Rows lie back to back on both sides: one copy per bottom.
  const Blob<Dtype>* sources[2] = {bottom[0], bottom[1]};
  Blob<Dtype>* targets[2] = {&data_blob_, &label_blob_};
  for (int i = 0; i < 2; ++i) {
    const int count = sources[i]->count();
    if (count == 0) continue;
    kessra_copy(count, M::data(*sources[i]), targets[i]->mutable_cpu_data());
  }
  SaveBlobs();
}

template <typename Dtype>
template <typename M>
void HDF5OutputLayer<Dtype>::BackwardOn(
    const std::vector<Blob<Dtype>*>& /*top*/,
    const std::vector<bool>& /*propagate_down*/,
    const std::vector<Blob<Dtype>*>& /*bottom*/) {}

KESSRA_DEFINE_DEVICE_PASSES(HDF5OutputLayer);

INSTANTIATE_CLASS(HDF5OutputLayer);
REGISTER_LAYER_CLASS(HDF5Output);

}  // namespace kessra

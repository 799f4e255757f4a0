/*
 * Feeds batches of rows from a list of HDF5 files, one dataset per top, keeping a whole file
 * loaded at a time. LayerSetUp reads the list, loads the first file, records its row shapes and
 * sizes the tops from them. ForwardOn then fills each batch row by row through row_order_, and
 * when the rows run out it loads the next file, wrapping round to the first. LoadHDF5FileData
 * replaces hdf_blobs_ and row_order_ together, while the cursors are moved by its callers.
 */
#include "kessra/layers/hdf5_data_layer.hpp"

#include <hdf5.h>

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "kessra/layer_factory.hpp"
#include "kessra/util/device_math.hpp"
#include "kessra/util/hdf5.hpp"
#include "kessra/util/io.hpp"
#include "kessra/util/math_functions.hpp"
#include "kessra/util/param_range.hpp"

namespace kessra {

namespace {

// The order of files and rows draws from the C library's process-wide
// generator, swapping from the front.
void ShuffleIndices(std::vector<unsigned int>* indices) {
  // Entry k is swapped with one drawn from 0 to k: with three entries, k = 1 draws from two places
  // and k = 2 from three. Lists of zero or one entry draw no number.
  for (size_t k = 1; k < indices->size(); ++k) {
    const size_t j = static_cast<size_t>(rand()) % (k + 1);
    if (j != k) std::swap((*indices)[k], (*indices)[j]);
  }
}

// Dims 3 and 4 read "(3,4)"; a dataset with only the row axis has rows of shape "()".
std::string ShapeText(const std::vector<int>& dims) {
  std::string text = "(";
  for (size_t i = 0; i < dims.size(); ++i) {
    if (i > 0) text += ",";
    text += std::to_string(dims[i]);
  }
  return text + ")";
}

// Closes the file when a failed check throws while it is open; the ordinary
// close is checked by the caller.
class OpenFile {
 public:
  // Takes over the id; a negative one is never closed.
  explicit OpenFile(hid_t id) : id_(id) {}
  ~OpenFile() {
    if (id_ >= 0) H5Fclose(id_);
  }
  // The id is dropped even when closing fails, so the destructor does not close it a second time.
  herr_t Close() {
    const herr_t status = H5Fclose(id_);
    id_ = -1;
    return status;
  }
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;

 private:
  hid_t id_;
};

}  // namespace

// Reads every top's dataset into fresh blobs and swaps them in only after the last check, so a
// file that fails leaves the previous rows and their order usable. Old and new values are both in
// memory until then. The caller has to reset row_cursor_ afterwards.
template <typename Dtype>
void HDF5DataLayer<Dtype>::LoadHDF5FileData(const char* file_name) {
  // The library would wait on a FIFO for ever.
  CheckRegularFileIfPresent(file_name);
  hdf5_check_root_heap(file_name);
  const hid_t file_id = H5Fopen(file_name, H5F_ACC_RDONLY, H5P_DEFAULT);
  CHECK_GE(file_id, 0) << "Failed opening HDF5 file: " << file_name;
  OpenFile file(file_id);

  const int top_size = this->layer_param_.top_size();
  std::vector<shared_ptr<Blob<Dtype> > > loaded(top_size);
  int64_t num = 0;
  for (int i = 0; i < top_size; ++i) {
    const std::string& name = this->layer_param_.top(i);
    // Every dataset is checked before its values cost any memory.
    const Hdf5ShapeCheck<Dtype> check_shape = [&](const Blob<Dtype>& dataset) {
      // ForwardOn takes a row straight after a load without testing for an empty file, so at least
      // one must exist.
      CHECK_GT(dataset.shape(0), 0)
          << "HDF5 dataset " << name << " of " << file_name << " holds no rows";
      // The first dataset sets the row count for the whole file, since a single entry of
      // row_order_ picks the same row in all of them.
      if (i == 0) {
        num = dataset.shape(0);
      } else {
        CHECK_EQ(dataset.shape(0), num)
            << "HDF5 dataset " << name << " of " << file_name
            << " has another number of rows than " << this->layer_param_.top(0);
      }
      // During set-up row_shapes_ is still empty, so the first file defines the shapes. Later
      // files must match: a dataset of 100x3x4 has rows of shape (3,4), and the row count may
      // differ between files.
      if (!row_shapes_.empty()) {
        const std::vector<int> row(dataset.shape().begin() + 1,
                                   dataset.shape().end());
        CHECK(row == row_shapes_[i])
            << "HDF5 dataset " << name << " of " << file_name
            << " has rows of shape " << ShapeText(row)
            << " where the top takes " << ShapeText(row_shapes_[i]);
      }
    };
    loaded[i].reset(new Blob<Dtype>());
    hdf5_load_nd_dataset(file_id, name.c_str(), 1, INT_MAX, loaded[i].get(),
                         check_shape);
  }
  const herr_t status = file.Close();
  CHECK(status >= 0) << "Failed to close HDF5 file: " << file_name;

  // The previous file's blobs move into the local vector and are freed on return.
  hdf_blobs_.swap(loaded);
  row_order_.resize(static_cast<size_t>(num));
  for (size_t i = 0; i < row_order_.size(); ++i) {
    row_order_[i] = static_cast<unsigned int>(i);
  }
  if (this->layer_param_.hdf5_data_param().shuffle()) {
    ShuffleIndices(&row_order_);
  }
}

template <typename Dtype>
void HDF5DataLayer<Dtype>::LayerSetUp(
    const std::vector<Blob<Dtype>*>& /*bottom*/,
    const std::vector<Blob<Dtype>*>& top) {
  CHECK(!this->layer_param_.has_transform_param())
      << this->type() << " does not transform data.";
  const HDF5DataParameter& param = this->layer_param_.hdf5_data_param();
  const std::string& source = param.source();
  LOG(INFO) << "Loading list of HDF5 filenames from: " << source;
  file_list_.clear();
  // A device would be read until memory runs out, a FIFO would block.
  CheckRegularFileIfPresent(source);
  std::ifstream source_file(source.c_str());
  CHECK(source_file.is_open()) << "Failed to open source file: " << source;
  // Names are split at whitespace, so a path containing a space would count as two files.
  std::string name;
  while (source_file >> name) file_list_.push_back(name);
  source_file.close();
  num_files_ = static_cast<unsigned int>(file_list_.size());
  file_cursor_ = 0;
  LOG(INFO) << "Number of HDF5 files: " << num_files_;
  CHECK_GE(num_files_, 1) << "Must have at least 1 HDF5 filename listed in "
                          << source;

  file_order_.resize(num_files_);
  for (unsigned int i = 0; i < num_files_; ++i) file_order_[i] = i;
  if (param.shuffle()) ShuffleIndices(&file_order_);

  // Cleared before the load, or a repeated set-up would hold the new file to the old shapes.
  row_shapes_.clear();
  LoadHDF5FileData(file_list_[file_order_[file_cursor_]].c_str());
  row_cursor_ = 0;

  const int batch_size =
      SettingAsInt(param.batch_size(), "hdf5_data_param.batch_size");
  row_shapes_.resize(top.size());
  for (size_t i = 0; i < top.size(); ++i) {
    std::vector<int> top_shape = hdf_blobs_[i]->shape();
    row_shapes_[i].assign(top_shape.begin() + 1, top_shape.end());
    // Only the row axis changes: a dataset of 100x3x4 with a batch size of 32 gives a top of
    // 32x3x4.
    top_shape[0] = batch_size;
    top[i]->Reshape(top_shape);
  }
}

template <typename Dtype>
template <typename M>
void HDF5DataLayer<Dtype>::ForwardOn(
    const std::vector<Blob<Dtype>*>& /*bottom*/,
    const std::vector<Blob<Dtype>*>& top) {
  const int batch_size =
      static_cast<int>(this->layer_param_.hdf5_data_param().batch_size());
  // Also keeps the division by batch_size below from dividing by 0.
  if (batch_size == 0) return;
  // The rows are copied with the loaded file's row sizes, so a top must
  // still hold exactly a batch of them.
  for (size_t j = 0; j < top.size(); ++j) {
    int64_t row_count = 1;
    for (int dim : row_shapes_[j]) row_count *= dim;
    CHECK_EQ(top[j]->count(), row_count * batch_size)
        << "Top " << this->layer_param_.top(static_cast<int>(j))
        << " no longer has the shape set up for it";
  }
  const bool shuffle = this->layer_param_.hdf5_data_param().shuffle();
  for (int i = 0; i < batch_size; ++i) {
    // Tested before a row is taken, so a file used up exactly at the end of a batch is replaced
    // only at the next pass. With one file of 5 rows, unshuffled, and batches of 3, the second
    // batch holds rows 3, 4 and 0.
    if (row_cursor_ == static_cast<uint64_t>(hdf_blobs_[0]->shape(0))) {
      if (num_files_ > 1) {
        unsigned int next = file_cursor_ + 1;
        if (next == num_files_) {
          next = 0;
          if (shuffle) ShuffleIndices(&file_order_);
        }
        // The cursor moves only once the file is in, so that a file that
        // fails to load is tried again rather than skipped.
        LoadHDF5FileData(file_list_[file_order_[next]].c_str());
        file_cursor_ = next;
      }
      row_cursor_ = 0;
      // A single file is not loaded again, so this is what gives each pass over it a new order.
      if (shuffle) ShuffleIndices(&row_order_);
    }
    // The same row index serves all tops, which keeps data and labels paired.
    const size_t row = row_order_[row_cursor_];
    for (size_t j = 0; j < top.size(); ++j) {
      const int size = top[j]->count() / batch_size;
      if (size == 0) continue;
      kessra_copy(size, hdf_blobs_[j]->cpu_data() + row * size,
                  M::mutable_data(*top[j]) + static_cast<size_t>(i) * size);
    }
    ++row_cursor_;
  }
}

template <typename Dtype>
template <typename M>
void HDF5DataLayer<Dtype>::BackwardOn(
    const std::vector<Blob<Dtype>*>& /*top*/,
    const std::vector<bool>& /*propagate_down*/,
    const std::vector<Blob<Dtype>*>& /*bottom*/) {}

KESSRA_DEFINE_DEVICE_PASSES(HDF5DataLayer);

INSTANTIATE_CLASS(HDF5DataLayer);
REGISTER_LAYER_CLASS(HDF5Data);

}  // namespace kessra

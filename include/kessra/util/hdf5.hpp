// Blobs, strings and ints as datasets of an HDF5 file or group, and the links
// of a group; the one way of writing a whole HDF5 file. Otherwise the caller
// opens and closes files and groups; every failure stops the process.
#ifndef KESSRA_UTIL_HDF5_HPP_
#define KESSRA_UTIL_HDF5_HPP_

#include <hdf5.h>
#include <hdf5_hl.h>

#include <functional>
#include <string>
#include <vector>

#include "kessra/blob.hpp"

namespace kessra {

// Checks that the dataset exists with a rank in [min_dim, max_dim] and of the
// integer or floating-point class, and reshapes the blob to its dims. A dim
// above INT_MAX is refused.
template <typename Dtype>
void hdf5_load_nd_dataset_helper(hid_t file_id, const char* dataset_name_,
                                 int min_dim, int max_dim, Blob<Dtype>* blob);

// Reshapes the blob to the dataset and reads its values into the host data;
// the library converts them to the element type.
template <typename Dtype>
void hdf5_load_nd_dataset(hid_t file_id, const char* dataset_name_, int min_dim,
                          int max_dim, Blob<Dtype>* blob);

// Sees the blob reshaped to a dataset's dims, before any of its storage is
// allocated or any value read, and stops (a failed check) to refuse them: a
// small file can declare billions of values.
template <typename Dtype>
using Hdf5ShapeCheck = std::function<void(const Blob<Dtype>& dataset_shape)>;

// hdf5_load_nd_dataset that hands the dataset's dims to `check_shape` first.
template <typename Dtype>
void hdf5_load_nd_dataset(hid_t file_id, const char* dataset_name_, int min_dim,
                          int max_dim, Blob<Dtype>* blob,
                          const Hdf5ShapeCheck<Dtype>& check_shape);

// One new dataset of the blob's shape holding its data, or its diff.
template <typename Dtype>
void hdf5_save_nd_dataset(const hid_t file_id, const string& dataset_name,
                          const Blob<Dtype>& blob, bool write_diff = false);

// The single-element loaders refuse a dataset of another element class
// (integer, string) or of more than one element. A string may be stored with
// a fixed or a variable length.
// Stops with "HDF5 file <name> has a damaged root group heap" when the
// superblock of a file (versions 0 and 1, at the file's start) names a root
// group symbol table whose local heap is not a heap with data inside the
// file: the HDF5 library reads such a heap through a null buffer and ends
// the process. Called before a file is opened for reading; files of other
// layouts are left to the library.
void hdf5_check_root_heap(const string& filename);

// Replaces `filename` whole with a new HDF5 file that `fill` writes into the
// file it is given. The library builds the file in memory (which costs up to
// twice the file's size while it is copied out), and its bytes then go to
// disk through a PendingFile (kessra/util/files.hpp): a reader finds the old
// file or the whole new one. `what` names the contents in the messages of the
// failures, which leave the old file as it was: "Couldn't open <filename> to
// save <what>: <reason>" when the file cannot be created (no such folder),
// and "Error saving <what> to <filename>: <reason>" when it cannot be written
// (a full disk).
void hdf5_save_file(const string& filename, const string& what,
                    const std::function<void(hid_t file_id)>& fill);

// Why the library's last call failed: the system's reason where the
// library's error stack holds a system error number (its file drivers
// record one), else the innermost error's description. Called right after
// the failed call, before any other call of the library clears the stack.
string hdf5_failure_reason();

// Stops, naming the name, unless every layer name is distinct: a weights
// file keeps each layer's blobs in a group of the layer's name.
void hdf5_check_layer_names(const vector<string>& layer_names);

int hdf5_load_int(hid_t loc_id, const string& dataset_name);
void hdf5_save_int(hid_t loc_id, const string& dataset_name, int i);
string hdf5_load_string(hid_t loc_id, const string& dataset_name);
void hdf5_save_string(hid_t loc_id, const string& dataset_name,
                      const string& s);

int hdf5_get_num_links(hid_t loc_id);
// The name of link `idx` of the group, by name index in native order.
string hdf5_get_name_by_idx(hid_t loc_id, int idx);

// Closes an HDF5 file or group however the scope is left, so that a failed
// check that throws leaves no identifier open. A negative id (nothing was
// opened) is left alone.
//
//   const hid_t file = H5Fopen(...);
//   CHECK_GE(file, 0) << ...;
//   const Hdf5Closer file_closer(file, H5Fclose);
class Hdf5Closer {
 public:
  typedef herr_t (*Close)(hid_t);
  Hdf5Closer(hid_t id, Close close) : id_(id), close_(close) {}
  ~Hdf5Closer() {
    if (id_ >= 0) close_(id_);
  }
  hid_t get() const { return id_; }

 private:
  const hid_t id_;
  const Close close_;
  DISABLE_COPY_AND_ASSIGN(Hdf5Closer);
};

}  // namespace kessra

#endif  // KESSRA_UTIL_HDF5_HPP_

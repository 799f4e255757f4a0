#include "kessra/util/hdf5.hpp"

#include <sys/stat.h>

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "kessra/util/files.hpp"

namespace kessra {

template <typename Dtype>
void hdf5_load_nd_dataset_helper(hid_t file_id, const char* dataset_name_,
                                 int min_dim, int max_dim, Blob<Dtype>* blob) {
  CHECK(H5LTfind_dataset(file_id, dataset_name_))
      << "Failed to find HDF5 dataset " << dataset_name_;
  int ndims;
  herr_t status = H5LTget_dataset_ndims(file_id, dataset_name_, &ndims);
  CHECK_GE(status, 0) << "Failed to get dataset ndims for " << dataset_name_;
  CHECK_GE(ndims, min_dim);
  CHECK_LE(ndims, max_dim);

  std::vector<hsize_t> dims(ndims);
  H5T_class_t class_;
  size_t element_size = 0;
  status = H5LTget_dataset_info(file_id, dataset_name_, dims.data(), &class_,
                                &element_size);
  CHECK_GE(status, 0) << "Failed to get dataset info for " << dataset_name_;
  // The library converts the values through buffers sized by the stored
  // element: a number of gigabytes declared in a small file would cost that
  // much memory before the read fails. No float or integer is wider than 16
  // bytes.
  CHECK_LE(element_size, 16u) << "The elements of HDF5 dataset "
                              << dataset_name_ << " are wider than any number";
  switch (class_) {
    case H5T_FLOAT: LOG_FIRST_N(INFO, 1) << "Datatype class: H5T_FLOAT"; break;
    case H5T_INTEGER:
      LOG_FIRST_N(INFO, 1) << "Datatype class: H5T_INTEGER";
      break;
    case H5T_TIME: LOG(FATAL) << "Unsupported datatype class: H5T_TIME"; break;
    case H5T_STRING:
      LOG(FATAL) << "Unsupported datatype class: H5T_STRING";
      break;
    case H5T_BITFIELD:
      LOG(FATAL) << "Unsupported datatype class: H5T_BITFIELD";
      break;
    case H5T_OPAQUE:
      LOG(FATAL) << "Unsupported datatype class: H5T_OPAQUE";
      break;
    case H5T_COMPOUND:
      LOG(FATAL) << "Unsupported datatype class: H5T_COMPOUND";
      break;
    case H5T_REFERENCE:
      LOG(FATAL) << "Unsupported datatype class: H5T_REFERENCE";
      break;
    case H5T_ENUM: LOG(FATAL) << "Unsupported datatype class: H5T_ENUM"; break;
    case H5T_VLEN: LOG(FATAL) << "Unsupported datatype class: H5T_VLEN"; break;
    case H5T_ARRAY:
      LOG(FATAL) << "Unsupported datatype class: H5T_ARRAY";
      break;
    default: LOG(FATAL) << "Datatype class unknown";
  }

  // The whole dataset is read into a buffer of the blob's count, so a dim
  // that does not fit a blob dim must be refused, not narrowed: a narrowed
  // dim would size the buffer below the dataset.
  const hsize_t max_blob_dim = INT_MAX;
  vector<int> blob_dims(dims.size());
  for (size_t i = 0; i < dims.size(); ++i) {
    CHECK_LE(dims[i], max_blob_dim) << "Dimension " << i << " of HDF5 dataset "
                                    << dataset_name_ << " exceeds INT_MAX";
    blob_dims[i] = static_cast<int>(dims[i]);
  }
  blob->Reshape(blob_dims);
}

template void hdf5_load_nd_dataset_helper<float>(hid_t file_id,
                                                 const char* dataset_name_,
                                                 int min_dim, int max_dim,
                                                 Blob<float>* blob);
template void hdf5_load_nd_dataset_helper<double>(hid_t file_id,
                                                  const char* dataset_name_,
                                                  int min_dim, int max_dim,
                                                  Blob<double>* blob);

namespace {

// The H5LT calls and names of each element type.
herr_t read_dataset(hid_t id, const char* name, float* buffer) {
  return H5LTread_dataset_float(id, name, buffer);
}
herr_t read_dataset(hid_t id, const char* name, double* buffer) {
  return H5LTread_dataset_double(id, name, buffer);
}
herr_t make_dataset(hid_t id, const char* name, int rank, const hsize_t* dims,
                    const float* buffer) {
  return H5LTmake_dataset_float(id, name, rank, dims, buffer);
}
herr_t make_dataset(hid_t id, const char* name, int rank, const hsize_t* dims,
                    const double* buffer) {
  return H5LTmake_dataset_double(id, name, rank, dims, buffer);
}
const char* type_name(const float*) { return "float"; }
const char* type_name(const double*) { return "double"; }

}  // namespace

template <typename Dtype>
void hdf5_load_nd_dataset(hid_t file_id, const char* dataset_name_, int min_dim,
                          int max_dim, Blob<Dtype>* blob,
                          const Hdf5ShapeCheck<Dtype>& check_shape) {
  // Reshaping allocates nothing: the check runs before the dataset costs any
  // memory.
  hdf5_load_nd_dataset_helper(file_id, dataset_name_, min_dim, max_dim, blob);
  if (check_shape) check_shape(*blob);
  Dtype* data = blob->mutable_cpu_data();
  herr_t status = read_dataset(file_id, dataset_name_, data);
  CHECK_GE(status, 0) << "Failed to read " << type_name(data) << " dataset "
                      << dataset_name_;
}

template <typename Dtype>
void hdf5_load_nd_dataset(hid_t file_id, const char* dataset_name_, int min_dim,
                          int max_dim, Blob<Dtype>* blob) {
  hdf5_load_nd_dataset(file_id, dataset_name_, min_dim, max_dim, blob,
                       Hdf5ShapeCheck<Dtype>());
}

template void hdf5_load_nd_dataset<float>(hid_t file_id,
                                          const char* dataset_name_,
                                          int min_dim, int max_dim,
                                          Blob<float>* blob);
template void hdf5_load_nd_dataset<double>(hid_t file_id,
                                           const char* dataset_name_,
                                           int min_dim, int max_dim,
                                           Blob<double>* blob);
template void hdf5_load_nd_dataset<float>(
    hid_t file_id, const char* dataset_name_, int min_dim, int max_dim,
    Blob<float>* blob, const Hdf5ShapeCheck<float>& check_shape);
template void hdf5_load_nd_dataset<double>(
    hid_t file_id, const char* dataset_name_, int min_dim, int max_dim,
    Blob<double>* blob, const Hdf5ShapeCheck<double>& check_shape);

template <typename Dtype>
void hdf5_save_nd_dataset(const hid_t file_id, const string& dataset_name,
                          const Blob<Dtype>& blob, bool write_diff) {
  // Never empty, so that a blob without axes still passes a valid array for
  // its rank-0 dataset.
  std::vector<hsize_t> dims(blob.num_axes() > 0 ? blob.num_axes() : 1, 1);
  for (int i = 0; i < blob.num_axes(); ++i) {
    dims[i] = blob.shape(i);
  }
  const Dtype* data = write_diff ? blob.cpu_diff() : blob.cpu_data();
  herr_t status = make_dataset(file_id, dataset_name.c_str(), blob.num_axes(),
                               dims.data(), data);
  CHECK_GE(status, 0) << "Failed to make " << type_name(data) << " dataset "
                      << dataset_name;
}

template void hdf5_save_nd_dataset<float>(const hid_t file_id,
                                          const string& dataset_name,
                                          const Blob<float>& blob,
                                          bool write_diff);
template void hdf5_save_nd_dataset<double>(const hid_t file_id,
                                           const string& dataset_name,
                                           const Blob<double>& blob,
                                           bool write_diff);

namespace {

// A string or int dataset holds one element of its kind; reading a larger one
// would overflow the single-element buffer of the loaders, and reading one of
// another class would convert whatever it holds. Both are checked first. A
// dataset whose shape cannot be read is left to the loader's own failure
// message.
void check_single_element(hid_t loc_id, const string& dataset_name,
                          H5T_class_t expected_class, const char* kind) {
  int ndims = 0;
  if (H5LTget_dataset_ndims(loc_id, dataset_name.c_str(), &ndims) < 0) return;
  std::vector<hsize_t> dims(ndims > 0 ? ndims : 1, 1);
  H5T_class_t class_;
  size_t size;
  if (H5LTget_dataset_info(loc_id, dataset_name.c_str(), dims.data(), &class_,
                           &size) < 0) {
    return;
  }
  CHECK(class_ == expected_class)
      << "Dataset " << dataset_name << " must hold " << kind;
  hsize_t elements = 1;
  for (int i = 0; i < ndims; ++i) elements *= dims[i];
  CHECK_EQ(elements, 1u) << "Dataset " << dataset_name
                         << " must hold exactly one element";
}

// The library hands a variable-length string out as a pointer to memory of
// its own, which goes back to it after the copy.
string load_variable_length_string(hid_t loc_id, const string& dataset_name) {
  const hid_t dataset = H5Dopen2(loc_id, dataset_name.c_str(), H5P_DEFAULT);
  CHECK_GE(dataset, 0) << "Failed to load string dataset with name "
                       << dataset_name;
  const Hdf5Closer dataset_closer(dataset, H5Dclose);
  const hid_t space = H5Dget_space(dataset);
  CHECK_GE(space, 0) << "Failed to load string dataset with name "
                     << dataset_name;
  const Hdf5Closer space_closer(space, H5Sclose);
  const hid_t memory_type = H5Tcopy(H5T_C_S1);
  CHECK_GE(memory_type, 0) << "Failed to load string dataset with name "
                           << dataset_name;
  const Hdf5Closer type_closer(memory_type, H5Tclose);
  CHECK_GE(H5Tset_size(memory_type, H5T_VARIABLE), 0)
      << "Failed to load string dataset with name " << dataset_name;
  char* text = nullptr;
  const herr_t status =
      H5Dread(dataset, memory_type, H5S_ALL, H5S_ALL, H5P_DEFAULT, &text);
  CHECK_GE(status, 0) << "Failed to load string dataset with name "
                      << dataset_name;
  const string result = text ? string(text) : string();
  H5Dvlen_reclaim(memory_type, space, H5P_DEFAULT, &text);
  return result;
}

// Whether the dataset's stored type is a variable-length string; false when
// the type cannot be read, which the loader then reports itself.
bool is_variable_length_string(hid_t loc_id, const string& dataset_name) {
  const hid_t dataset = H5Dopen2(loc_id, dataset_name.c_str(), H5P_DEFAULT);
  if (dataset < 0) return false;
  const Hdf5Closer dataset_closer(dataset, H5Dclose);
  const hid_t type = H5Dget_type(dataset);
  if (type < 0) return false;
  const Hdf5Closer type_closer(type, H5Tclose);
  return H5Tis_variable_str(type) > 0;
}

}  // namespace

string hdf5_load_string(hid_t loc_id, const string& dataset_name) {
  check_single_element(loc_id, dataset_name, H5T_STRING, "a string");
  size_t size;
  H5T_class_t class_;
  herr_t status =
      H5LTget_dataset_info(loc_id, dataset_name.c_str(), NULL, &class_, &size);
  CHECK_GE(status, 0) << "Failed to get dataset info for " << dataset_name;
  if (is_variable_length_string(loc_id, dataset_name)) {
    return load_variable_length_string(loc_id, dataset_name);
  }
  std::vector<char> buffer(size);
  status = H5LTread_dataset_string(loc_id, dataset_name.c_str(), buffer.data());
  CHECK_GE(status, 0) << "Failed to load string dataset with name "
                      << dataset_name;
  return string(buffer.data(), strnlen(buffer.data(), size));
}

void hdf5_save_string(hid_t loc_id, const string& dataset_name,
                      const string& s) {
  herr_t status =
      H5LTmake_dataset_string(loc_id, dataset_name.c_str(), s.c_str());
  CHECK_GE(status, 0) << "Failed to save string dataset with name "
                      << dataset_name;
}

namespace {

std::uint64_t LittleEndian64(const unsigned char* bytes) {
  std::uint64_t value = 0;
  for (int i = 7; i >= 0; --i) value = (value << 8) | bytes[i];
  return value;
}

}  // namespace

void hdf5_check_root_heap(const string& filename) {
  // Anything but a regular file (a missing one too) is left to the
  // caller's checks and the library's open; reading a FIFO here would wait.
  struct stat file_stat;
  if (stat(filename.c_str(), &file_stat) != 0 || !S_ISREG(file_stat.st_mode)) {
    return;
  }
  std::ifstream in(filename, std::ios::binary);
  if (!in) return;
  in.seekg(0, std::ios::end);
  const std::uint64_t size = static_cast<std::uint64_t>(in.tellg());
  in.seekg(0);
  unsigned char super[96] = {};
  in.read(reinterpret_cast<char*>(super), sizeof(super));
  if (in.gcount() < static_cast<std::streamsize>(sizeof(super))) return;
  static const unsigned char kSignature[8] = {0x89, 'H',  'D',  'F',
                                              '\r', '\n', 0x1a, '\n'};
  if (std::memcmp(super, kSignature, 8) != 0) return;
  const int version = super[8];
  // Only the layout with 8-byte addresses and lengths is checked.
  if ((version != 0 && version != 1) || super[13] != 8 || super[14] != 8) {
    return;
  }
  const int fields = version == 0 ? 24 : 28;
  const std::uint64_t base = LittleEndian64(super + fields);
  // The root group's symbol table entry follows the four addresses.
  const unsigned char* entry = super + fields + 32;
  const std::uint32_t cache_type =
      entry[16] | (entry[17] << 8) | (entry[18] << 16) |
      (static_cast<std::uint32_t>(entry[19]) << 24);
  if (cache_type != 1) return;
  const std::uint64_t heap = base + LittleEndian64(entry + 24 + 8);
  bool sound = heap <= size && size - heap >= 32;
  if (sound) {
    unsigned char header[32] = {};
    in.seekg(static_cast<std::streamoff>(heap));
    in.read(reinterpret_cast<char*>(header), sizeof(header));
    const std::uint64_t data_size = LittleEndian64(header + 8);
    const std::uint64_t data = base + LittleEndian64(header + 24);
    sound = in.gcount() == static_cast<std::streamsize>(sizeof(header)) &&
            std::memcmp(header, "HEAP", 4) == 0 && header[4] == 0 &&
            data_size > 0 && data <= size && data_size <= size - data;
  }
  CHECK(sound) << "HDF5 file " << filename << " has a damaged root group heap";
}

namespace {

// What the error stack's walk finds: the innermost description and the
// first system error number.
struct FailureReason {
  string description;
  int error = 0;
};

herr_t CollectFailureReason(unsigned /*depth*/, const H5E_error2_t* entry,
                            void* data) {
  FailureReason* found = static_cast<FailureReason*>(data);
  const string description = entry->desc ? entry->desc : "";
  if (found->description.empty()) {
    found->description = description.substr(0, description.find('\n'));
  }
  const string marker = "errno = ";
  const size_t at = description.find(marker);
  if (found->error == 0 && at != string::npos) {
    found->error = static_cast<int>(
        std::strtol(description.c_str() + at + marker.size(), nullptr, 10));
  }
  return 0;
}

// The library grows a file in memory by this many bytes at a time.
constexpr size_t kMemoryFileIncrement = 1 << 16;

}  // namespace

string hdf5_failure_reason() {
  FailureReason found;
  H5Ewalk2(H5E_DEFAULT, H5E_WALK_UPWARD, CollectFailureReason, &found);
  if (found.error > 0) return std::strerror(found.error);
  if (!found.description.empty()) return found.description;
  return "the HDF5 library gives no reason";
}

void hdf5_save_file(const string& filename, const string& what,
                    const std::function<void(hid_t file_id)>& fill) {
  PendingFile pending(filename);
  // The library builds the file in memory only, and the bytes then take the
  // path of every other file. Had the library written the file itself, a
  // write that failed at its close would leave the file open in the library,
  // holding its memory and the disk space of the removed temporary file.
  hid_t file_hid = -1;
  string create_failure;
  if (pending.ok()) {
    const hid_t access = H5Pcreate(H5P_FILE_ACCESS);
    if (access >= 0 &&
        H5Pset_fapl_core(access, kMemoryFileIncrement, false) >= 0) {
      // Named as the temporary file, so that no two files being built at
      // once share a name.
      file_hid =
          H5Fcreate(pending.name().c_str(), H5F_ACC_TRUNC, H5P_DEFAULT, access);
    }
    if (file_hid < 0) create_failure = hdf5_failure_reason();
    if (access >= 0) H5Pclose(access);
  }
  CHECK_GE(file_hid, 0) << "Couldn't open " << filename << " to save " << what
                        << ": " << pending.Fail(create_failure);
  if (file_hid < 0) return;
  vector<char> image;
  {
    Hdf5Closer file(file_hid, H5Fclose);
    fill(file_hid);
    herr_t status = H5Fflush(file_hid, H5F_SCOPE_LOCAL);
    const ssize_t size =
        status < 0 ? -1 : H5Fget_file_image(file_hid, nullptr, 0);
    if (size > 0) {
      image.resize(static_cast<size_t>(size));
      status = H5Fget_file_image(file_hid, image.data(), image.size()) == size
                   ? 0
                   : -1;
    } else {
      status = -1;
    }
    CHECK_GE(status, 0) << "Error saving " << what << " to " << filename << ": "
                        << pending.Fail(hdf5_failure_reason());
  }
  CHECK(pending.Write(image.data(), image.size()))
      << "Error saving " << what << " to " << filename << ": "
      << pending.reason();
  pending.Commit();
}

void hdf5_check_layer_names(const vector<string>& layer_names) {
  std::set<string> seen;
  for (const string& name : layer_names) {
    if (!seen.insert(name).second) {
      LOG(FATAL) << "Cannot save HDF5 weights: layer name " << name
                 << " is used more than once, and the file keeps one group "
                 << "per layer name";
    }
  }
}

int hdf5_load_int(hid_t loc_id, const string& dataset_name) {
  check_single_element(loc_id, dataset_name, H5T_INTEGER, "an integer");
  int val;
  herr_t status = H5LTread_dataset_int(loc_id, dataset_name.c_str(), &val);
  CHECK_GE(status, 0) << "Failed to load int dataset with name "
                      << dataset_name;
  return val;
}

void hdf5_save_int(hid_t loc_id, const string& dataset_name, int i) {
  hsize_t one = 1;
  herr_t status =
      H5LTmake_dataset_int(loc_id, dataset_name.c_str(), 1, &one, &i);
  CHECK_GE(status, 0) << "Failed to save int dataset with name "
                      << dataset_name;
}

int hdf5_get_num_links(hid_t loc_id) {
  H5G_info_t info;
  herr_t status = H5Gget_info(loc_id, &info);
  CHECK_GE(status, 0) << "Error while counting HDF5 links.";
  return static_cast<int>(info.nlinks);
}

string hdf5_get_name_by_idx(hid_t loc_id, int idx) {
  ssize_t str_size = H5Lget_name_by_idx(
      loc_id, ".", H5_INDEX_NAME, H5_ITER_NATIVE, idx, NULL, 0, H5P_DEFAULT);
  CHECK_GE(str_size, 0) << "Error retrieving HDF5 dataset at index " << idx;
  // The library writes the name and its terminating zero.
  string name(static_cast<size_t>(str_size), '\0');
  ssize_t status =
      H5Lget_name_by_idx(loc_id, ".", H5_INDEX_NAME, H5_ITER_NATIVE, idx,
                         &name[0], str_size + 1, H5P_DEFAULT);
  CHECK_GE(status, 0) << "Error retrieving HDF5 dataset at index " << idx;
  return name;
}

}  // namespace kessra

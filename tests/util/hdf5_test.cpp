#include "kessra/util/hdf5.hpp"

#include <gtest/gtest.h>
#include <hdf5.h>
#include <hdf5_hl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "kessra/blob.hpp"
#include "kessra/common.hpp"
#include "kessra/syncedmem.hpp"
#include "kessra/util/check.hpp"
#include "support/test_files.hpp"

namespace kessra {
namespace {

// A fresh HDF5 file in the test's temporary folder, open for the test's
// lifetime. A death test's child re-runs the test, so each process names its
// own file: the library locks a file that another process holds open.
class HDF5Test : public test::TempDirTest {
 protected:
  void SetUp() override {
    test::TempDirTest::SetUp();
    path_ = Path("test" + std::to_string(getpid()) + ".h5");
    file_ = H5Fcreate(path_.c_str(), H5F_ACC_TRUNC, H5P_DEFAULT, H5P_DEFAULT);
    ASSERT_GE(file_, 0);
  }
  void TearDown() override {
    if (file_ >= 0) H5Fclose(file_);
    test::TempDirTest::TearDown();
  }

  // Closes and reopens the file read-only, so that loads read what was
  // written to disk.
  void Reopen() {
    ASSERT_GE(H5Fclose(file_), 0);
    file_ = H5Fopen(path_.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT);
    ASSERT_GE(file_, 0);
  }

  template <typename Dtype>
  void ExpectRoundTrips();

  std::string path_;
  hid_t file_ = -1;
};

template <typename Dtype>
std::vector<Dtype> Data(const Blob<Dtype>& blob) {
  return std::vector<Dtype>(blob.cpu_data(), blob.cpu_data() + blob.count());
}

// ---- Blobs
// ---------------------------------------------------------------------------

template <typename Dtype>
void HDF5Test::ExpectRoundTrips() {
  const std::vector<std::vector<int>> shapes{
      {}, {5}, {2, 3}, {2, 3, 4}, {2, 1, 3, 2}};
  for (size_t s = 0; s < shapes.size(); ++s) {
    Blob<Dtype> blob(shapes[s]);
    for (int i = 0; i < blob.count(); ++i) {
      blob.mutable_cpu_data()[i] = Dtype(0.5) * i + Dtype(s);
      blob.mutable_cpu_diff()[i] = -Dtype(i) - Dtype(0.25);
    }
    const std::string name = "blob" + std::to_string(s);
    hdf5_save_nd_dataset(file_, name, blob);
    hdf5_save_nd_dataset(file_, name + "_diff", blob, true);
  }
  Reopen();
  for (size_t s = 0; s < shapes.size(); ++s) {
    const std::string name = "blob" + std::to_string(s);
    int rank = -1;
    ASSERT_GE(H5LTget_dataset_ndims(file_, name.c_str(), &rank), 0);
    EXPECT_EQ(rank, static_cast<int>(shapes[s].size()));

    Blob<Dtype> data(std::vector<int>{7, 7});
    hdf5_load_nd_dataset(file_, name.c_str(), 0, 32, &data);
    EXPECT_EQ(data.shape(), shapes[s]);
    Blob<Dtype> diff;
    hdf5_load_nd_dataset(file_, (name + "_diff").c_str(), 0, 32, &diff);
    EXPECT_EQ(diff.shape(), shapes[s]);
    for (int i = 0; i < data.count(); ++i) {
      EXPECT_EQ(data.cpu_data()[i], Dtype(0.5) * i + Dtype(s)) << name;
      EXPECT_EQ(diff.cpu_data()[i], -Dtype(i) - Dtype(0.25)) << name;
    }
  }
}

// A file the library wrote passes the check of its root group's heap; the
// same file with that heap's header zeroed, or cut short inside it, is
// refused by name before the library reads the heap (which it would do
// through a null buffer, ending the process).
TEST_F(HDF5Test, ADamagedRootGroupHeapIsRefusedBeforeTheLibraryReadsIt) {
  hdf5_save_int(file_, "iter", 3);
  ASSERT_GE(H5Fclose(file_), 0);
  file_ = -1;
  hdf5_check_root_heap(path_);
  std::string bytes;
  {
    std::ifstream in(path_, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), {});
  }
  ASSERT_GT(bytes.size(), 96u);
  ASSERT_EQ(0, bytes[8]);  // superblock version 0, as the library writes
  std::uint64_t heap = 0;
  for (int i = 7; i >= 0; --i) {
    heap = (heap << 8) | static_cast<unsigned char>(bytes[24 + 32 + 32 + i]);
  }
  ASSERT_LT(heap + 32, bytes.size());
  ASSERT_EQ("HEAP", bytes.substr(heap, 4));
  const std::string zeroed_path = Path("zeroed_heap.h5");
  const std::string cut_path = Path("cut_heap.h5");
  {
    std::string zeroed = bytes;
    std::fill(zeroed.begin() + heap, zeroed.begin() + heap + 32, '\0');
    std::ofstream(zeroed_path, std::ios::binary) << zeroed;
    std::ofstream(cut_path, std::ios::binary) << bytes.substr(0, heap + 16);
  }
  EXPECT_DEATH(hdf5_check_root_heap(zeroed_path),
               "HDF5 file .*zeroed_heap.h5 has a damaged root group heap");
  EXPECT_DEATH(hdf5_check_root_heap(cut_path),
               "HDF5 file .*cut_heap.h5 has a damaged root group heap");
  // Files that are not HDF5, missing or not regular (a FIFO, which a read
  // would wait on) are left to the library and the callers' checks.
  hdf5_check_root_heap(Path("missing.h5"));
  ASSERT_EQ(0, mkfifo(Path("fifo.h5").c_str(), 0600));
  hdf5_check_root_heap(Path("fifo.h5"));
  std::ofstream(Path("text.h5")) << "not an HDF5 file";
  hdf5_check_root_heap(Path("text.h5"));
}

TEST_F(HDF5Test, FloatBlobsOfRanksZeroToFour) { ExpectRoundTrips<float>(); }

TEST_F(HDF5Test, DoubleBlobsOfRanksZeroToFour) { ExpectRoundTrips<double>(); }

TEST_F(HDF5Test, SavesTheStoredPrecision) {
  Blob<float> single(std::vector<int>{2});
  Blob<double> wide(std::vector<int>{2});
  single.mutable_cpu_data()[0] = 1;
  wide.mutable_cpu_data()[0] = 0.1;
  hdf5_save_nd_dataset(file_, "single", single);
  hdf5_save_nd_dataset(file_, "wide", wide);
  H5T_class_t class_id;
  size_t size = 0;
  hsize_t dims[1];
  ASSERT_GE(H5LTget_dataset_info(file_, "single", dims, &class_id, &size), 0);
  EXPECT_EQ(class_id, H5T_FLOAT);
  EXPECT_EQ(size, sizeof(float));
  ASSERT_GE(H5LTget_dataset_info(file_, "wide", dims, &class_id, &size), 0);
  EXPECT_EQ(size, sizeof(double));
  // A double dataset read into a float blob takes the nearest single value.
  Blob<float> narrowed;
  hdf5_load_nd_dataset(file_, "wide", 1, 1, &narrowed);
  EXPECT_EQ(narrowed.cpu_data()[0], 0.1f);
}

TEST_F(HDF5Test, SavingReadsTheDeviceCopy) {
  Blob<float> blob(std::vector<int>{3});
  const std::vector<float> values{4, 5, 6};
  CUDA_CHECK(cudaMemcpy(blob.mutable_gpu_data(), values.data(),
                        sizeof(values[0]) * 3, cudaMemcpyHostToDevice));
  hdf5_save_nd_dataset(file_, "device", blob);
  Blob<float> loaded;
  hdf5_load_nd_dataset(file_, "device", 1, 1, &loaded);
  EXPECT_EQ(Data(loaded), values);
  EXPECT_EQ(loaded.data()->head(), SyncedMemory::HEAD_AT_CPU);
}

void MakeIntegerDatasets(hid_t file) {
  const hsize_t dims[2] = {2, 3};
  const char bytes[6] = {-3, -2, -1, 0, 1, 127};
  const int ints[6] = {-300000, 2, 3, 4, 5, 6};
  ASSERT_GE(H5LTmake_dataset_char(file, "bytes", 2, dims, bytes), 0);
  ASSERT_GE(H5LTmake_dataset_int(file, "ints", 2, dims, ints), 0);
}

// Integer datasets of any width load with the values converted.
TEST_F(HDF5Test, IntegerDatasetsLoadConverted) {
  MakeIntegerDatasets(file_);
  Blob<float> loaded;
  hdf5_load_nd_dataset(file_, "bytes", 2, 2, &loaded);
  EXPECT_EQ(loaded.shape(), (std::vector<int>{2, 3}));
  EXPECT_EQ(Data(loaded), (std::vector<float>{-3, -2, -1, 0, 1, 127}));
  Blob<double> wide;
  hdf5_load_nd_dataset(file_, "ints", 2, 2, &wide);
  EXPECT_EQ(Data(wide), (std::vector<double>{-300000, 2, 3, 4, 5, 6}));
}

// The class is logged once per process and element type. The child process
// has fresh counters; it exits with the number of lines it saw.
TEST_F(HDF5Test, IntegerClassIsLoggedOncePerElementType) {
  MakeIntegerDatasets(file_);
  EXPECT_EXIT(
      {
        test::LogCapture capture;
        Blob<float> a;
        Blob<double> b;
        hdf5_load_nd_dataset(file_, "bytes", 2, 2, &a);
        hdf5_load_nd_dataset(file_, "ints", 2, 2, &a);
        hdf5_load_nd_dataset(file_, "ints", 2, 2, &b);
        hdf5_load_nd_dataset(file_, "bytes", 2, 2, &b);
        int lines = 0;
        for (const auto& line : capture.lines()) {
          if (line.second == "Datatype class: H5T_INTEGER") ++lines;
        }
        std::exit(lines);
      },
      ::testing::ExitedWithCode(2), "");
}

// ---- Refusals
// ---------------------------------------------------------------------------

TEST_F(HDF5Test, LoaderRefusals) {
  Blob<float> blob(std::vector<int>{2, 3, 4});
  hdf5_save_nd_dataset(file_, "three", blob);
  Blob<float> loaded;
  EXPECT_DEATH(hdf5_load_nd_dataset(file_, "nope", 0, 32, &loaded),
               "Check failed: H5LTfind_dataset\\(file_id, dataset_name_\\) "
               "Failed to find HDF5 dataset nope");
  EXPECT_DEATH(hdf5_load_nd_dataset(file_, "three", 4, 32, &loaded),
               "Check failed: ndims >= min_dim \\(3 vs. 4\\)");
  EXPECT_DEATH(hdf5_load_nd_dataset(file_, "three", 0, 2, &loaded),
               "Check failed: ndims <= max_dim \\(3 vs. 2\\)");
  hdf5_save_string(file_, "text", "abc");
  EXPECT_DEATH(hdf5_load_nd_dataset(file_, "text", 0, 32, &loaded),
               "Unsupported datatype class: H5T_STRING");
  EXPECT_DEATH(
      hdf5_save_nd_dataset(file_, "three", blob),
      "Check failed: status >= 0 .* Failed to make float dataset three");
}

// A float type can be stored with any byte size; the library's conversion
// buffers take it per element, so a file of a few kilobytes could ask for
// gigabytes. Numbers of the usual widths load; wider ones are refused first.
TEST_F(HDF5Test, ElementsWiderThanANumberAreRefused) {
  for (const size_t size :
       {size_t{8}, size_t{16}, size_t{17}, size_t{1} << 20}) {
    const std::string name = "wide" + std::to_string(size);
    const hid_t type = H5Tcopy(H5T_IEEE_F32LE);
    ASSERT_GE(H5Tset_size(type, size), 0);
    const hsize_t dims[1] = {2};
    const hid_t space = H5Screate_simple(1, dims, NULL);
    const hid_t dataset = H5Dcreate2(file_, name.c_str(), type, space,
                                     H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT);
    ASSERT_GE(dataset, 0);
    H5Dclose(dataset);
    H5Sclose(space);
    H5Tclose(type);
    Blob<float> blob;
    if (size <= 16) {
      hdf5_load_nd_dataset(file_, name.c_str(), 1, 1, &blob);
      EXPECT_EQ(blob.count(), 2);
    } else {
      EXPECT_DEATH(hdf5_load_nd_dataset(file_, name.c_str(), 1, 1, &blob),
                   "Check failed: element_size <= 16u \\(" +
                       std::to_string(size) +
                       " vs. 16\\) The elements of HDF5 dataset " + name +
                       " are wider than any number");
    }
  }
}

// A dim above INT_MAX must not be narrowed: 2^32 + 1 would become 1, and the
// read would then write the whole dataset into a one-element buffer. The
// dataset is chunked and never written, so the file stays tiny.
TEST_F(HDF5Test, DimensionsAboveIntMaxAreRefused) {
  for (hsize_t extent : {hsize_t{4294967297ull}, hsize_t{2147483648ull}}) {
    const std::string name = "huge" + std::to_string(extent);
    const hsize_t dims[2] = {1, extent};
    const hsize_t chunk[2] = {1, 1024};
    const hid_t space = H5Screate_simple(2, dims, NULL);
    const hid_t plist = H5Pcreate(H5P_DATASET_CREATE);
    ASSERT_GE(H5Pset_chunk(plist, 2, chunk), 0);
    const hid_t dataset = H5Dcreate2(file_, name.c_str(), H5T_NATIVE_FLOAT,
                                     space, H5P_DEFAULT, plist, H5P_DEFAULT);
    ASSERT_GE(dataset, 0);
    H5Dclose(dataset);
    H5Pclose(plist);
    H5Sclose(space);
    Blob<float> blob;
    EXPECT_DEATH(hdf5_load_nd_dataset(file_, name.c_str(), 0, 32, &blob),
                 "Check failed: dims\\[i\\] <= max_blob_dim \\(" +
                     std::to_string(extent) +
                     " vs. 2147483647\\) Dimension 1 of HDF5 dataset " + name +
                     " exceeds INT_MAX");
  }
}

// A small file can declare billions of values in a chunked dataset that was
// never written. The shape check sees the dims before any storage of the blob
// exists, and a check that refuses them leaves the values unread.
TEST_F(HDF5Test, ShapeIsCheckedBeforeTheValuesAreRead) {
  const hsize_t dims[1] = {2147483647};
  const hsize_t chunk[1] = {1024};
  const hid_t space = H5Screate_simple(1, dims, NULL);
  const hid_t plist = H5Pcreate(H5P_DATASET_CREATE);
  ASSERT_GE(H5Pset_chunk(plist, 1, chunk), 0);
  const hid_t dataset = H5Dcreate2(file_, "declared", H5T_NATIVE_FLOAT, space,
                                   H5P_DEFAULT, plist, H5P_DEFAULT);
  ASSERT_GE(dataset, 0);
  H5Dclose(dataset);
  H5Pclose(plist);
  H5Sclose(space);
  Blob<float> three(std::vector<int>{3});
  hdf5_save_nd_dataset(file_, "three", three);
  Reopen();

  const std::vector<int> expected{3};
  int checks = 0;
  const Hdf5ShapeCheck<float> check = [&](const Blob<float>& stored) {
    ++checks;
    EXPECT_EQ(stored.data()->head(), SyncedMemory::HEAD_UNINITIALIZED);
    CHECK(stored.shape() == expected) << "refused " << stored.shape_string();
  };
  Blob<float> blob;
  {
    ScopedThrowingChecks throwing;
    try {
      hdf5_load_nd_dataset(file_, "declared", 0, 32, &blob, check);
      ADD_FAILURE() << "accepted";
    } catch (const CheckError& e) {
      EXPECT_EQ(std::string(e.what()),
                "Check failed: stored.shape() == expected refused 2147483647 "
                "(2147483647)");
    }
  }
  EXPECT_EQ(checks, 1);
  EXPECT_EQ(blob.data()->head(), SyncedMemory::HEAD_UNINITIALIZED);
  hdf5_load_nd_dataset(file_, "three", 0, 32, &blob, check);
  EXPECT_EQ(checks, 2);
  EXPECT_EQ(Data(blob), std::vector<float>(3, 0));
}

// ---- Strings, ints and links
// ----------------------------------------------------------------

TEST_F(HDF5Test, StringsAndIntsRoundTrip) {
  const std::vector<std::string> strings{"", "x", "solver.kessramodel.h5",
                                         std::string(300, 'q')};
  for (size_t i = 0; i < strings.size(); ++i) {
    hdf5_save_string(file_, "s" + std::to_string(i), strings[i]);
  }
  const std::vector<int> ints{7, 0, -1, INT32_MAX, INT32_MIN};
  for (size_t i = 0; i < ints.size(); ++i) {
    hdf5_save_int(file_, "i" + std::to_string(i), ints[i]);
  }
  Reopen();
  for (size_t i = 0; i < strings.size(); ++i) {
    EXPECT_EQ(hdf5_load_string(file_, "s" + std::to_string(i)), strings[i]);
  }
  for (size_t i = 0; i < ints.size(); ++i) {
    EXPECT_EQ(hdf5_load_int(file_, "i" + std::to_string(i)), ints[i]);
  }
  EXPECT_DEATH(hdf5_save_int(file_, "i0", 1),
               "Failed to save int dataset with name i0");
  EXPECT_DEATH(hdf5_load_int(file_, "missing"),
               "Check failed: status >= 0 .* Failed to load int dataset with "
               "name missing");
  EXPECT_DEATH(hdf5_load_string(file_, "missing"),
               "Check failed: status >= 0 .* Failed to get dataset info for "
               "missing");
}

// The string and int loaders read into a one-element buffer: a crafted
// dataset of several elements is refused instead of overflowing it.
TEST_F(HDF5Test, StringAndIntDatasetsOfSeveralElementsAreRefused) {
  const hsize_t three = 3;
  const int ints[3] = {1, 2, 3};
  ASSERT_GE(H5LTmake_dataset_int(file_, "ints", 1, &three, ints), 0);
  const hid_t type = H5Tcopy(H5T_C_S1);
  ASSERT_GE(H5Tset_size(type, 4), 0);
  const hid_t space = H5Screate_simple(1, &three, NULL);
  const hid_t dataset = H5Dcreate2(file_, "strings", type, space, H5P_DEFAULT,
                                   H5P_DEFAULT, H5P_DEFAULT);
  ASSERT_GE(dataset, 0);
  ASSERT_GE(
      H5Dwrite(dataset, type, H5S_ALL, H5S_ALL, H5P_DEFAULT, "abc\0def\0ghi"),
      0);
  H5Dclose(dataset);
  H5Sclose(space);
  H5Tclose(type);
  EXPECT_DEATH(hdf5_load_int(file_, "ints"),
               "Check failed: elements == 1u \\(3 vs. 1\\) Dataset ints must "
               "hold exactly one element");
  EXPECT_DEATH(hdf5_load_string(file_, "strings"),
               "Check failed: elements == 1u \\(3 vs. 1\\) Dataset strings "
               "must hold exactly one element");
}

// A variable-length string is handed out by the library as a pointer to its
// own memory: the loader returns its text, not the pointer's bytes.
TEST_F(HDF5Test, VariableLengthStringsLoad) {
  const hid_t type = H5Tcopy(H5T_C_S1);
  ASSERT_GE(H5Tset_size(type, H5T_VARIABLE), 0);
  const std::vector<std::string> texts{"solver_iter_5.kessramodel.h5", ""};
  for (size_t i = 0; i < texts.size(); ++i) {
    const hid_t space = H5Screate(H5S_SCALAR);
    const std::string name = "v" + std::to_string(i);
    const hid_t dataset = H5Dcreate2(file_, name.c_str(), type, space,
                                     H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT);
    ASSERT_GE(dataset, 0);
    const char* text = texts[i].c_str();
    ASSERT_GE(H5Dwrite(dataset, type, H5S_ALL, H5S_ALL, H5P_DEFAULT, &text), 0);
    H5Dclose(dataset);
    H5Sclose(space);
  }
  H5Tclose(type);
  Reopen();
  for (size_t i = 0; i < texts.size(); ++i) {
    EXPECT_EQ(hdf5_load_string(file_, "v" + std::to_string(i)), texts[i]);
  }
}

// The single-element loaders read only their own kind of element: anything
// else would be converted, or read as raw bytes.
TEST_F(HDF5Test, StringAndIntLoadersCheckTheElementClass) {
  hdf5_save_string(file_, "text", "7");
  hdf5_save_int(file_, "number", 7);
  const hsize_t one = 1;
  const float value = 7.5f;
  ASSERT_GE(H5LTmake_dataset_float(file_, "real", 1, &one, &value), 0);
  EXPECT_DEATH(hdf5_load_int(file_, "text"),
               "Check failed: class_ == expected_class Dataset text must hold "
               "an integer");
  EXPECT_DEATH(hdf5_load_int(file_, "real"),
               "Check failed: class_ == expected_class Dataset real must hold "
               "an integer");
  EXPECT_DEATH(hdf5_load_string(file_, "number"),
               "Check failed: class_ == expected_class Dataset number must "
               "hold a string");
  EXPECT_EQ(hdf5_load_int(file_, "number"), 7);
  EXPECT_EQ(hdf5_load_string(file_, "text"), "7");
}

TEST_F(HDF5Test, LinksOfAGroup) {
  const hid_t group =
      H5Gcreate2(file_, "layer", H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT);
  ASSERT_GE(group, 0);
  EXPECT_EQ(hdf5_get_num_links(group), 0);
  Blob<float> blob(std::vector<int>{1});
  for (const char* name : {"1", "0", "bias_term"}) {
    hdf5_save_nd_dataset(group, name, blob);
  }
  EXPECT_EQ(hdf5_get_num_links(group), 3);
  std::set<std::string> names;
  for (int i = 0; i < 3; ++i) names.insert(hdf5_get_name_by_idx(group, i));
  EXPECT_EQ(names, (std::set<std::string>{"0", "1", "bias_term"}));
  EXPECT_DEATH(hdf5_get_name_by_idx(group, 3),
               "Check failed: str_size >= 0 .* Error retrieving HDF5 dataset "
               "at index 3");
  EXPECT_EQ(hdf5_get_num_links(file_), 1);
  H5Gclose(group);
  EXPECT_DEATH(hdf5_get_num_links(group),
               "Check failed: status >= 0 .* Error while counting HDF5 links.");
}

// ---- Whole files
// ---------------------------------------------------------------------------

class HDF5FileTest : public test::TempDirTest {
 protected:
  std::set<std::string> Files() const { return test::FilesIn(Path("")); }
};

// A blob of `count` floats as the dataset "values".
std::function<void(hid_t)> SaveValues(int count) {
  return [count](hid_t file) {
    Blob<float> blob(std::vector<int>{count});
    for (int i = 0; i < count; ++i) blob.mutable_cpu_data()[i] = 0.5f * i;
    hdf5_save_nd_dataset(file, "values", blob);
  };
}

TEST_F(HDF5FileTest, ASavedFileReplacesTheOldOneWhole) {
  const std::string file = WriteFile("weights.h5", "the earlier file");
  std::filesystem::create_hard_link(file, Path("earlier"));
  hdf5_save_file(file, "weights", SaveValues(1000));
  EXPECT_EQ(test::ReadWholeFile(Path("earlier")), "the earlier file");
  EXPECT_EQ(Files(), (std::set<std::string>{"earlier", "weights.h5"}));
  const hid_t id = H5Fopen(file.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT);
  ASSERT_GE(id, 0);
  Blob<float> values;
  hdf5_load_nd_dataset(id, "values", 1, 1, &values);
  H5Fclose(id);
  ASSERT_EQ(values.count(), 1000);
  EXPECT_EQ(values.cpu_data()[999], 499.5f);
}

// The limit on file sizes stands for a full disk.
TEST_F(HDF5FileTest, FailedWritesNameTheFileAndTheReason) {
  const std::string folder = Path("folder");
  std::filesystem::create_directory(folder);
  const std::string no_dir = Path("no/such/dir/weights.h5");
  const std::string file = Path("weights.h5");
  const std::string open_check = "Check failed: file_hid >= 0 (-1 vs. 0) ";
  struct Case {
    std::string file;
    rlim_t size_limit;  // 0: none
    std::string expected;
  };
  const Case cases[] = {
      {no_dir, 0,
       open_check + "Couldn't open " + no_dir +
           " to save weights: No such file or directory"},
      {folder, 0,
       open_check + "Couldn't open " + folder +
           " to save weights: Is a directory"},
      {file, 4096,
       "Check failed: pending.Write(image.data(), image.size()) Error saving "
       "weights to " +
           file + ": File too large"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_DEATH(
        {
          std::unique_ptr<test::ScopedFileSizeLimit> full_disk;
          if (c.size_limit > 0) {
            full_disk =
                std::make_unique<test::ScopedFileSizeLimit>(c.size_limit);
          }
          hdf5_save_file(c.file, "weights", SaveValues(200000));
        },
        test::Literal(c.expected));
    EXPECT_EQ(Files(), std::set<std::string>{"folder"});
  }
}

TEST_F(HDF5FileTest, AFailedWriteLeavesTheOldFile) {
  const std::string file = WriteFile("state.h5", "the earlier file");
  try {
    ScopedThrowingChecks throwing;
    test::ScopedFileSizeLimit full_disk(4096);
    hdf5_save_file(file, "solver state", SaveValues(200000));
    ADD_FAILURE() << "the write did not fail";
  } catch (const CheckError& error) {
    EXPECT_NE(
        std::string(error.what())
            .find("Error saving solver state to " + file + ": File too large"),
        std::string::npos)
        << error.what();
  }
  // A failure while the file is filled, on the gateway's thread.
  try {
    ScopedThrowingChecks throwing;
    hdf5_save_file(file, "solver state",
                   [](hid_t) { LOG(FATAL) << "refused while filling"; });
    ADD_FAILURE() << "the write did not fail";
  } catch (const CheckError& error) {
    EXPECT_EQ(std::string(error.what()), "refused while filling");
  }
  EXPECT_EQ(test::ReadWholeFile(file), "the earlier file");
  EXPECT_EQ(Files(), std::set<std::string>{"state.h5"});
  // Neither failure left the library holding a file.
  EXPECT_EQ(H5Fget_obj_count(H5F_OBJ_ALL, H5F_OBJ_ALL), 0);
}

TEST(HDF5LayerNamesTest, RepeatedNamesAreRefused) {
  hdf5_check_layer_names({"data", "conv", "loss"});
  hdf5_check_layer_names({});
  EXPECT_DEATH(hdf5_check_layer_names({"data", "loss", "conv", "loss"}),
               "Cannot save HDF5 weights: layer name loss is used more than "
               "once, and the file keeps one group per layer name");
}

}  // namespace
}  // namespace kessra

/*
 * Writes small image, mean and HDF5 files below the scratch folder, with contents computed from
 * element positions so that they are the same on each run. Each public function does its writing
 * in the initializer of a local static, so the first call makes the files and later calls only
 * return the stored path. C++ lets one thread run such an initializer while others wait.
 */
#include "reader_fixtures.hpp"

#include <hdf5.h>
#include <hdf5_hl.h>

#include <filesystem>
#include <vector>

#include <opencv2/core/core.hpp>
#include <opencv2/imgcodecs/imgcodecs.hpp>

#include "fuzz_support.hpp"
#include "kessra/blob.hpp"
#include "kessra/util/check.hpp"
#include "kessra/util/io.hpp"

namespace kessra {
namespace fuzz {
namespace {

std::string Folder(const std::string& name) {
  const std::string folder = ScratchFolder() + "/" + name;
  std::filesystem::create_directories(folder);
  return folder;
}

void WriteImage(const std::string& name, int width, int height, int type) {
  cv::Mat image(height, width, type);
  for (int r = 0; r < height; ++r) {
    // Counts bytes, not pixels: a colour row of 5 pixels has 15.
    for (int c = 0; c < width * image.channels(); ++c) {
      // Wraps modulo 256: row 3, byte 14 gives 111 + 154 = 265, stored as 9.
      image.ptr<uchar>(r)[c] = static_cast<uchar>(37 * r + 11 * c);
    }
  }
  CHECK(cv::imwrite(name, image)) << "Could not write " << name;
}

// A float dataset of the shape given, written directly: the library's
// writer takes a blob, and an empty blob holds no data to write.
void WriteDataset(hid_t file, const char* name, const std::vector<int>& shape,
                  float step) {
  std::vector<hsize_t> dims(shape.begin(), shape.end());
  size_t count = 1;
  for (int extent : shape) count *= static_cast<size_t>(extent);
  // The spare element keeps data() pointing at real storage when an extent is 0; the dataset
  // itself takes only count values.
  std::vector<float> values(count + 1);
  // Element 5 is step * (2 + 1). With a step of 1 the values are whole numbers, so four labels are
  // 0, 1, 2, 1.
  for (size_t i = 0; i < count; ++i)
    values[i] = step * static_cast<float>(i % 3 + i / 3);
  CHECK_GE(H5LTmake_dataset_float(file, name, static_cast<int>(dims.size()),
                                  dims.data(), values.data()),
           0)
      << "Could not write dataset " << name;
}

void WriteHdf5(const std::string& name, const std::vector<int>& data_shape,
               const std::vector<int>& label_shape) {
  const hid_t file =
      H5Fcreate(name.c_str(), H5F_ACC_TRUNC, H5P_DEFAULT, H5P_DEFAULT);
  CHECK_GE(file, 0) << "Could not create " << name;
  WriteDataset(file, "data", data_shape, 0.5f);
  // An empty shape leaves the dataset out altogether, while {0} still writes one without elements.
  if (!label_shape.empty()) WriteDataset(file, "label", label_shape, 1.0f);
  CHECK_GE(H5Fclose(file), 0) << "Could not close " << name;
}

}  // namespace

const std::string& ImageFolder() {
  static const std::string folder = [] {
    const std::string dir = Folder("images");
    WriteImage(dir + "/a.png", 5, 4, CV_8UC3);
    WriteImage(dir + "/b.png", 3, 2, CV_8UC1);
    return dir;
  }();
  return folder;
}

const std::string& MeanFile() {
  static const std::string file = [] {
    const std::string name = Folder("mean") + "/mean.binaryproto";
    Blob<float> mean(std::vector<int>{1, 3, 4, 4});
    for (int i = 0; i < mean.count(); ++i)
      mean.mutable_cpu_data()[i] = 0.125f * i;
    BlobProto proto;
    mean.ToProto(&proto);
    WriteProtoToBinaryFile(proto, name);
    return name;
  }();
  return file;
}

const std::string& Hdf5Folder() {
  static const std::string folder = [] {
    const std::string dir = Folder("hdf5");
    WriteHdf5(dir + "/rows.h5", {4, 3}, {4});
    WriteHdf5(dir + "/wide.h5", {2, 5}, {2});
    WriteHdf5(dir + "/short.h5", {1, 3}, {1});
    WriteHdf5(dir + "/empty.h5", {0, 3}, {0});
    WriteHdf5(dir + "/no_label.h5", {3, 3}, {});
    WriteHdf5(dir + "/vector.h5", {3}, {3});
    return dir;
  }();
  return folder;
}

}  // namespace fuzz
}  // namespace kessra

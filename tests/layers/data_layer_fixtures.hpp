// Datasets and image lists that data-layer tests write for themselves.
#ifndef KESSRA_TESTS_LAYERS_DATA_LAYER_FIXTURES_HPP_
#define KESSRA_TESTS_LAYERS_DATA_LAYER_FIXTURES_HPP_

#include <gtest/gtest.h>
#include <hdf5.h>
#include <hdf5_hl.h>
#include <opencv2/core/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "kessra/proto/kessra.pb.h"
#include "kessra/util/db.hpp"
#include "support/test_files.hpp"

namespace kessra {
namespace test {

// The sample of record `label` at byte k: distinct per record and position,
// so that a misplaced item or a mixed-up record shows.
inline unsigned char RecordByte(int label, int k) {
  return static_cast<unsigned char>((label * 37 + k * 11 + 5) % 251);
}

// A raw record of channels x height x width bytes and its label.
inline Datum ByteRecord(int channels, int height, int width, int label) {
  Datum datum;
  datum.set_channels(channels);
  datum.set_height(height);
  datum.set_width(width);
  std::string bytes(static_cast<size_t>(channels) * height * width, '\0');
  for (size_t k = 0; k < bytes.size(); ++k) {
    bytes[k] = static_cast<char>(RecordByte(label, static_cast<int>(k)));
  }
  datum.set_data(bytes);
  datum.set_label(label);
  return datum;
}

// Writes the records in their order (keys 00000000, 00000001, ...) to a new
// or existing store; writing the same records again gives the same store.
inline void WriteRecords(const std::string& path, DataParameter::DB backend,
                         const std::vector<Datum>& records) {
  std::filesystem::create_directories(path);
  std::unique_ptr<db::DB> store(db::GetDB(backend));
  store->Open(path, db::READ_WRITE);
  std::unique_ptr<db::Transaction> txn(store->NewTransaction());
  for (size_t i = 0; i < records.size(); ++i) {
    char key[16];
    snprintf(key, sizeof(key), "%08d", static_cast<int>(i));
    txn->Put(key, records[i].SerializeAsString());
  }
  txn->Commit();
}

// An 8-bit image whose sample at row h, column w, channel c is
// (base + 16 h + 4 w + c) mod 256.
inline cv::Mat PatternImage(int height, int width, int channels, int base) {
  cv::Mat image(height, width, channels == 3 ? CV_8UC3 : CV_8UC1);
  for (int h = 0; h < height; ++h) {
    unsigned char* row = image.ptr<unsigned char>(h);
    for (int w = 0; w < width; ++w) {
      for (int c = 0; c < channels; ++c) {
        row[w * channels + c] =
            static_cast<unsigned char>((base + 16 * h + 4 * w + c) % 256);
      }
    }
  }
  return image;
}

inline void WritePng(const std::string& path, const cv::Mat& image) {
  ASSERT_TRUE(cv::imwrite(path, image)) << path;
}

inline void WriteText(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  ASSERT_TRUE(out.good()) << path;
}

// A folder for the files of table rows, kept for the whole process.
inline const std::string& ProcessFixtureDir() {
  static const struct Dir {
    Dir() : path(MakeTempDir("kessra_data_fixtures_")) {}
    ~Dir() { std::filesystem::remove_all(path); }
    std::string path;
  } dir;
  return dir.path;
}

// ---- Settings of the conformance table's rows -----------------------------
// Each writes its files once per process and answers the settings that read
// them.

inline std::string DataRowSettings(DataParameter::DB backend) {
  const std::string name = backend == DataParameter::LMDB ? "lmdb" : "leveldb";
  const std::string path = ProcessFixtureDir() + "/" + name;
  if (!std::filesystem::exists(path)) {
    std::vector<Datum> records;
    for (int i = 0; i < 5; ++i) records.push_back(ByteRecord(2, 3, 4, i));
    WriteRecords(path, backend, records);
  }
  return "data_param { source: '" + path +
         "' backend: " + (backend == DataParameter::LMDB ? "LMDB" : "LEVELDB") +
         " batch_size: 3 } transform_param { scale: 0.5 mean_value: 10 }";
}

inline std::string LmdbRowSettings() {
  return DataRowSettings(DataParameter::LMDB);
}

inline std::string LevelDBRowSettings() {
  return DataRowSettings(DataParameter::LEVELDB);
}

// Three colour images of 5 x 4 and their list.
inline std::string ImageRowList() {
  const std::string dir = ProcessFixtureDir() + "/images";
  const std::string list = dir + "/list.txt";
  if (!std::filesystem::exists(list)) {
    std::filesystem::create_directories(dir);
    std::string text;
    for (int i = 0; i < 3; ++i) {
      const std::string name = "image" + std::to_string(i) + ".png";
      WritePng(dir + "/" + name, PatternImage(5, 4, 3, 50 * i));
      text += name + " " + std::to_string(i - 1) + "\n";
    }
    WriteText(list, text);
  }
  return list;
}

inline std::string ImageColourRowSettings() {
  const std::string list = ImageRowList();
  return "image_data_param { source: '" + list + "' root_folder: '" +
         list.substr(0, list.size() - 8) + "' batch_size: 2 }";
}

inline std::string ImageGreyRowSettings() {
  const std::string list = ImageRowList();
  return "image_data_param { source: '" + list + "' root_folder: '" +
         list.substr(0, list.size() - 8) +
         "' batch_size: 4 is_color: false new_height: 3 new_width: 2 "
         "shuffle: true } transform_param { crop_size: 2 mirror: true }";
}

// Three colour images of 40 x 32 and their detection window file: one with
// a learned box, one with a flagged box and a region of no interest, one
// with neither.
inline std::string ImageGtRowWindowFile() {
  const std::string dir = ProcessFixtureDir() + "/image_gt";
  const std::string windows = dir + "/windows.txt";
  if (!std::filesystem::exists(windows)) {
    std::filesystem::create_directories(dir);
    for (int i = 0; i < 3; ++i) {
      WritePng(dir + "/image" + std::to_string(i) + ".png",
               PatternImage(32, 40, 3, 60 * i));
    }
    WriteText(windows,
              "# 0 image0.png 3 32 40\n1\n2 0 6 4 22 20\n0\n"
              "# 1 image1.png 3 32 40\n1\n1 1 10 8 30 28\n1\n0 0 8 8\n"
              "# 2 image2.png 3 32 40\n0\n0\n");
  }
  return windows;
}

inline std::string ImageGtRowSettings() {
  const std::string windows = ImageGtRowWindowFile();
  return "image_gt_data_param { source: '" + windows + "' root_folder: '" +
         windows.substr(0, windows.size() - 11) +
         "' batch_size: 4 downsample_rate: 8 field_w: 16 field_h: 16 "
         "scale: 0.5 } transform_param { mean_value: 20 }";
}

inline std::string ImageGtJitterRowSettings() {
  const std::string windows = ImageGtRowWindowFile();
  return "image_gt_data_param { source: '" + windows + "' root_folder: '" +
         windows.substr(0, windows.size() - 11) +
         "' batch_size: 3 downsample_rate: 4 downsample_rate: 8 "
         "field_w: 8 field_h: 8 field_w: 16 field_h: 12 mirror: true "
         "do_multiple_scale: true min_scale: 8 max_scale: 32 "
         "min_whaspect: 0.5 max_whaspect: 2 crop_width: 32 crop_height: 24 "
         "shuffle: true cache_images: true } transform_param { mirror: true }";
}

inline std::string ImageGt2RowSettings() {
  const std::string windows = ImageGtRowWindowFile();
  return "image_gt2_data_param { source: '" + windows + "' root_folder: '" +
         windows.substr(0, windows.size() - 11) +
         "' batch_size: 4 downsample_rate: 8 field_w: 16 field_h: 16 "
         "scale: 0.5 } transform_param { mean_value: 20 }";
}

inline std::string ImageGt2BoxesRowSettings() {
  const std::string windows = ImageGtRowWindowFile();
  return "image_gt2_data_param { source: '" + windows + "' root_folder: '" +
         windows.substr(0, windows.size() - 11) +
         "' batch_size: 3 downsample_rate: 4 downsample_rate: 8 "
         "field_w: 8 field_h: 8 field_w: 16 field_h: 12 mirror: true "
         "do_multiple_scale: true min_scale: 8 max_scale: 32 "
         "min_whaspect: 0.5 max_whaspect: 2 crop_width: 32 crop_height: 24 "
         "shuffle: true cache_images: true output_gt_boxes: true "
         "min_gt_width: 6 } transform_param { mirror: true }";
}

// Two landscape and two portrait colour images and their detection window
// file, indexed 0 to 3: boxes learned and flagged, a region of no interest,
// and one image of each orientation without boxes.
inline std::string ImageGt3RowWindowFile() {
  const std::string dir = ProcessFixtureDir() + "/image_gt3";
  const std::string windows = dir + "/windows.txt";
  if (!std::filesystem::exists(windows)) {
    std::filesystem::create_directories(dir);
    WritePng(dir + "/image0.png", PatternImage(32, 40, 3, 10));
    WritePng(dir + "/image1.png", PatternImage(36, 24, 3, 70));
    WritePng(dir + "/image2.png", PatternImage(30, 44, 3, 130));
    WritePng(dir + "/image3.png", PatternImage(40, 30, 3, 190));
    WriteText(windows,
              "# 0 image0.png 3 32 40\n2\n1 0 6 4 22 20\n2 1 20 10 36 30\n0\n"
              "# 1 image1.png 3 36 24\n1\n1 0 4 8 18 30\n1\n0 0 8 8\n"
              "# 2 image2.png 3 30 44\n0\n0\n"
              "# 3 image3.png 3 40 30\n0\n0\n");
  }
  return windows;
}

inline std::string ImageGt3ShortLongRowSettings() {
  const std::string windows = ImageGt3RowWindowFile();
  return "image_gt3_data_param { source: '" + windows + "' root_folder: '" +
         windows.substr(0, windows.size() - 11) +
         "' batch_size: 3 downsample_rate: 8 field_w: 16 field_h: 16 "
         "short_size: 24 long_size: 32 aspect_shuffle: true shuffle: true "
         "mirror: true output_gt_boxes: true scale: 0.5 } "
         "transform_param { mirror: true mean_value: 20 }";
}

inline std::string ImageGt3ResizeRowSettings() {
  const std::string windows = ImageGt3RowWindowFile();
  return "image_gt3_data_param { source: '" + windows + "' root_folder: '" +
         windows.substr(0, windows.size() - 11) +
         "' batch_size: 5 downsample_rate: 4 field_w: 8 field_h: 8 "
         "resize_width: 40 resize_height: 32 crop_width: 32 crop_height: 24 "
         "do_multiple_scale: true min_scale: 8 max_scale: 32 shuffle: true "
         "cache_images: true }";
}

// ---- WindowData, WindowPedData, HDF5Data, HDF5Output ------------------------

// Two colour images of 10 x 12 and a window file over them: image 0 has a
// foreground window of class 1, one of class 2 at the left edge
// and a background window; image 1 a foreground and a background window.
inline std::string WindowRowFile() {
  const std::string dir = ProcessFixtureDir() + "/windows";
  const std::string file = dir + "/windows.txt";
  if (!std::filesystem::exists(file)) {
    std::filesystem::create_directories(dir);
    WritePng(dir + "/w0.png", PatternImage(10, 12, 3, 30));
    WritePng(dir + "/w1.png", PatternImage(10, 12, 3, 130));
    WriteText(file,
              "# 0\nw0.png\n3\n10\n12\n3\n"
              "1 0.9 2 1 7 6\n2 0.7 0 3 4 8\n5 0.1 0 0 11 9\n"
              "# 1\nw1.png\n3\n10\n12\n2\n"
              "3 0.8 4 2 9 7\n1 0.2 6 5 11 9\n");
  }
  return file;
}

inline std::string WindowRowSettings(const std::string& settings,
                                     const std::string& transform) {
  const std::string file = WindowRowFile();
  return "window_data_param { source: '" + file + "' root_folder: '" +
         file.substr(0, file.size() - 11) + "' " + settings +
         " } transform_param { " + transform + " }";
}

inline std::string WindowWarpRowSettings() {
  return WindowRowSettings(
      "batch_size: 4 fg_fraction: 0.5 cache_images: true "
      "scale: 0.5",
      "crop_size: 5 mean_value: 100");
}

inline std::string WindowSquareRowSettings() {
  return WindowRowSettings(
      "batch_size: 5 fg_fraction: 0.6 context_pad: 1 "
      "crop_mode: 'square'",
      "crop_size: 6 mirror: true");
}

inline std::string WindowPedRowSettings(const std::string& settings,
                                        const std::string& transform) {
  const std::string file = WindowRowFile();
  return "window_ped_data_param { source: '" + file + "' root_folder: '" +
         file.substr(0, file.size() - 11) + "' " + settings +
         " } transform_param { " + transform + " }";
}

// Occluded warps of 5 x 7 with context above and below, from the cache.
inline std::string WindowPedWarpRowSettings() {
  return WindowPedRowSettings(
      "batch_size: 4 fg_fraction: 0.5 crop_size_width: 5 "
      "crop_size_height: 7 context_pad_height: 1 occlusion: true "
      "cache_images: true scale: 0.5",
      "mean_value: 100");
}

// Mirrored squares of 6 x 4 with context left and right, less a mean image
// of 3 x 6 x 8 (of values 0, 1, 2, ...).
inline std::string WindowPedSquareRowSettings() {
  const std::string mean_file =
      ProcessFixtureDir() + "/windows/mean.binaryproto";
  WindowRowFile();
  if (!std::filesystem::exists(mean_file)) {
    BlobProto mean;
    for (int d : {1, 3, 6, 8}) mean.mutable_shape()->add_dim(d);
    for (int k = 0; k < 3 * 6 * 8; ++k) mean.add_data(static_cast<float>(k));
    std::ofstream out(mean_file, std::ios::binary | std::ios::trunc);
    EXPECT_TRUE(mean.SerializeToOstream(&out)) << mean_file;
  }
  return WindowPedRowSettings(
      "batch_size: 5 fg_fraction: 0.6 crop_size_width: 6 "
      "crop_size_height: 4 context_pad_width: 1 crop_mode: 'square' "
      "mirror: true occlusion: true mean_file: '" +
          mean_file + "'",
      "");
}

// Two HDF5 files of 3 rows each: "data" (3, 2, 3) floats, "label" (3) ints,
// and the list naming them.
inline std::string Hdf5RowList() {
  const std::string dir = ProcessFixtureDir() + "/hdf5";
  const std::string list = dir + "/list.txt";
  if (!std::filesystem::exists(list)) {
    std::filesystem::create_directories(dir);
    std::string text;
    for (int f = 0; f < 2; ++f) {
      const std::string name = dir + "/rows" + std::to_string(f) + ".h5";
      const hid_t file =
          H5Fcreate(name.c_str(), H5F_ACC_TRUNC, H5P_DEFAULT, H5P_DEFAULT);
      EXPECT_GE(file, 0) << name;
      std::vector<float> data(18);
      for (size_t k = 0; k < data.size(); ++k) {
        data[k] = static_cast<float>(f * 100 + static_cast<int>(k)) / 4;
      }
      std::vector<int> label = {f * 10, f * 10 + 1, f * 10 + 2};
      const hsize_t data_dims[3] = {3, 2, 3};
      const hsize_t label_dims[1] = {3};
      EXPECT_GE(H5LTmake_dataset_float(file, "data", 3, data_dims, data.data()),
                0);
      EXPECT_GE(
          H5LTmake_dataset_int(file, "label", 1, label_dims, label.data()), 0);
      H5Fclose(file);
      text += name + "\n";
    }
    WriteText(list, text);
  }
  return list;
}

inline std::string Hdf5DataRowSettings() {
  return "hdf5_data_param { source: '" + Hdf5RowList() + "' batch_size: 4 }";
}

inline std::string Hdf5OutputRowSettings() {
  return "hdf5_output_param { file_name: '" + ProcessFixtureDir() +
         "/output.h5' }";
}

}  // namespace test
}  // namespace kessra

#endif  // KESSRA_TESTS_LAYERS_DATA_LAYER_FIXTURES_HPP_

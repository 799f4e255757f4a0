/*
 * Runs an HDF5 output layer on small blobs, then opens the file it wrote through the HDF5 C API
 * and compares shapes, element type and values with what went in. The reader works on the file by
 * name while the layer still exists, so a passing check shows that the rows reached the disk
 * during the pass itself. A layer needs SetUp, which creates the file, before Forward, and the
 * first pass fixes the row shape for later ones. The typed tests cover appending and the written
 * shapes; the death tests use float on the CPU and cover set-up and refused input.
 */
#include "kessra/layers/hdf5_output_layer.hpp"

#include <gtest/gtest.h>
#include <hdf5.h>
#include <hdf5_hl.h>

#include <string>
#include <vector>

#include "kessra/blob.hpp"
#include "kessra/common.hpp"
#include "kessra/proto/kessra.pb.h"
#include "layers/data_layer_fixtures.hpp"
#include "support/blob_helpers.hpp"
#include "support/log_capture.hpp"
#include "support/test_files.hpp"

namespace kessra {
namespace {

// A dataset of a file as it is on disk.
struct Dataset {
  // Stays empty when the file or the dataset could not be found, so a comparison with the expected
  // dims then fails.
  std::vector<hsize_t> dims;
  H5T_class_t type_class = H5T_NO_CLASS;
  size_t type_size = 0;
  // Converted to double on reading, so only type_class and type_size tell how the elements are
  // stored.
  std::vector<double> values;
};

Dataset ReadDataset(const std::string& file_name, const char* name) {
  Dataset dataset;
  const hid_t file = H5Fopen(file_name.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT);
  EXPECT_GE(file, 0) << file_name;
  if (file < 0) return dataset;
  int rank = 0;
  // A name that is not in the file skips this block without a failure of its own: the caller sees
  // empty dims and values.
  if (H5LTget_dataset_ndims(file, name, &rank) >= 0) {
    dataset.dims.resize(rank);
    H5LTget_dataset_info(file, name, dataset.dims.data(), &dataset.type_class,
                         &dataset.type_size);
    // The product of the dims, such as 4 * 3 * 1 * 1 = 12 values for the data after two passes of
    // EveryPassAppendsItsRows. The buffer must have this size before the read, which fills it
    // through a bare pointer.
    size_t count = 1;
    for (hsize_t dim : dataset.dims) count *= dim;
    dataset.values.resize(count);
    EXPECT_GE(H5LTread_dataset_double(file, name, dataset.values.data()), 0);
  }
  // Each successful open is paired with a close, as the same file is read twice per pass and
  // written again by the next one.
  H5Fclose(file);
  return dataset;
}

template <typename TypeParam>
class HDF5OutputLayerTest : public MultiModeTest<TypeParam> {
 protected:
  typedef typename TypeParam::Dtype Dtype;

  std::string Settings() const {
    return "name: 'out' type: 'HDF5Output' hdf5_output_param { file_name: '" +
           file_name_ + "' }";
  }

  test::TempDir dir_;
  // Initialised from dir_, so it has to stay declared after it: members are initialised in the
  // order of declaration.
  const std::string file_name_ = dir_.path("out.h5");
};

TYPED_TEST_SUITE(HDF5OutputLayerTest, AllModesAndTypes, ModeAndTypeNames);

// Every pass appends its rows and is on disk before the layer goes.
TYPED_TEST(HDF5OutputLayerTest, EveryPassAppendsItsRows) {
  typedef typename TypeParam::Dtype Dtype;
  HDF5OutputLayer<Dtype> layer(LayerFromText(this->Settings()));
  Blob<Dtype> data(std::vector<int>{2, 3}), label(std::vector<int>{2});
  const std::vector<Blob<Dtype>*> bottom = {&data, &label};
  layer.SetUp(bottom, {});
  EXPECT_EQ(layer.file_name(), this->file_name_);
  std::vector<double> all_data, all_labels;
  for (int pass = 0; pass < 3; ++pass) {
    for (int k = 0; k < 6; ++k) {
      // Quarters such as 25 / 4 = 6.25 are exact in float and in double, so the values read back
      // can be compared with == instead of a tolerance.
      data.mutable_cpu_data()[k] = Dtype(pass * 10 + k) / 4;
      all_data.push_back(static_cast<double>(data.cpu_data()[k]));
    }
    for (int k = 0; k < 2; ++k) {
      label.mutable_cpu_data()[k] = Dtype(pass * 2 + k);
      all_labels.push_back(pass * 2 + k);
    }
    // Gradients are never written.
    for (int k = 0; k < 6; ++k) data.mutable_cpu_diff()[k] = Dtype(99);
    // A new capture for each pass, which must hold exactly one message of either kind.
    LogCapture log;
    layer.Forward(bottom, {});
    EXPECT_EQ(log.Messages("Saving HDF5 file "),
              std::vector<std::string>{"Saving HDF5 file " + this->file_name_});
    EXPECT_EQ(log.Messages("Successfully saved "),
              std::vector<std::string>{"Successfully saved 2 rows"});

    // Grows 2, 4, 6 over the passes. The shape (2, 3) is written as (rows, 3, 1, 1) and the
    // label's (2) as (rows, 1, 1, 1): missing trailing axes become 1.
    const hsize_t rows = 2 * (pass + 1);
    const Dataset written = ReadDataset(this->file_name_, "data");
    EXPECT_EQ(written.dims, (std::vector<hsize_t>{rows, 3, 1, 1}));
    EXPECT_EQ(written.type_class, H5T_FLOAT);
    EXPECT_EQ(written.type_size, sizeof(Dtype));
    EXPECT_EQ(written.values, all_data);
    const Dataset labels = ReadDataset(this->file_name_, "label");
    EXPECT_EQ(labels.dims, (std::vector<hsize_t>{rows, 1, 1, 1}));
    EXPECT_EQ(labels.values, all_labels);
  }
}

TYPED_TEST(HDF5OutputLayerTest, WritesTheFourDimensionalViews) {
  typedef typename TypeParam::Dtype Dtype;
  HDF5OutputLayer<Dtype> layer(LayerFromText(this->Settings()));
  Blob<Dtype> data(std::vector<int>{8, 3, 4, 4}), label(std::vector<int>{8});
  FillGaussian(&data, 0, 1, kTestSeed);
  FillGaussian(&label, 0, 1, kTestSeed + 1);
  const std::vector<Blob<Dtype>*> bottom = {&data, &label};
  layer.SetUp(bottom, {});
  layer.Forward(bottom, {});
  const Dataset written = ReadDataset(this->file_name_, "data");
  EXPECT_EQ(written.dims, (std::vector<hsize_t>{8, 3, 4, 4}));
  std::vector<double> expected;
  // Widening to double loses nothing, so even random values must match exactly.
  for (Dtype v : Data(data)) expected.push_back(static_cast<double>(v));
  EXPECT_EQ(written.values, expected);
  EXPECT_EQ(ReadDataset(this->file_name_, "label").dims,
            (std::vector<hsize_t>{8, 1, 1, 1}));
}

// Fixes the type and the mode, as TEST_F needs a concrete fixture.
typedef HDF5OutputLayerTest<ModeAndType<float, Kessra::CPU>>
    HDF5OutputDeathTest;

TEST_F(HDF5OutputDeathTest, SetUpEmptiesTheFile) {
  // Text that HDF5 cannot parse: set-up has to replace the file, since opening what is there would
  // fail.
  test::WriteText(file_name_, "not an HDF5 file");
  {
    // The layer goes at the end of this block without a Forward, so the file checked below holds
    // what set-up alone left.
    HDF5OutputLayer<float> layer(LayerFromText(Settings()));
    Blob<float> data(std::vector<int>{1}), label(std::vector<int>{1});
    layer.SetUp({&data, &label}, {});
  }
  const hid_t file = H5Fopen(file_name_.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT);
  ASSERT_GE(file, 0);
  hsize_t links = 0;
  H5G_info_t info;
  ASSERT_GE(H5Gget_info(file, &info), 0);
  // Counts the links in the root group; a dataset written by set-up would show up as one.
  links = info.nlinks;
  H5Fclose(file);
  EXPECT_EQ(links, 0u);
}

TEST_F(HDF5OutputDeathTest, RefusesBottomsItCannotWrite) {
  HDF5OutputLayer<float> layer(LayerFromText(Settings()));
  // Eight rows against seven labels. SetUp accepts the pair and Forward refuses it, so SetUp stays
  // outside the death test.
  Blob<float> data(std::vector<int>{8, 3}), label(std::vector<int>{7});
  // Both have 0 rows, so the check for equal counts passes and the one for at least one row is
  // reached.
  Blob<float> empty_data(std::vector<int>{0, 3}),
      empty_label(std::vector<int>{0});
  layer.SetUp({&data, &label}, {});
  EXPECT_DEATH(
      layer.Forward({&data, &label}, {}),
      test::Literal("Check failed: bottom[0]->num() == bottom[1]->num()"));
  EXPECT_DEATH(layer.Forward({&empty_data, &empty_label}, {}),
               test::Literal("HDF5Output needs at least one row"));
  // A later pass must match the rows already written.
  Blob<float> label8(std::vector<int>{8}), wider(std::vector<int>{8, 4});
  // Has to succeed: it writes rows of (3,1,1), against which the rows (4,1,1) of the wider blob
  // are then refused although both have 8 rows.
  layer.Forward({&data, &label8}, {});
  EXPECT_DEATH(layer.Forward({&wider, &label8}, {}),
               test::Literal("Cannot append rows of shape (4,1,1) to the "
                             "dataset data of rows (3,1,1) in "));
  // A death test's child works in a folder of its own: the name is fixed.
  const std::string missing = "/nonexistent_kessra_folder/out.h5";
  // SetUp opens the file, so a folder that does not exist is reported before the first pass.
  EXPECT_DEATH(
      {
        HDF5OutputLayer<float> lost(LayerFromText(
            "type: 'HDF5Output' hdf5_output_param { file_name: '" + missing +
            "' }"));
        lost.SetUp({&data, &label}, {});
      },
      test::Literal("Failed to open HDF5 file" + missing));
}

}  // namespace
}  // namespace kessra

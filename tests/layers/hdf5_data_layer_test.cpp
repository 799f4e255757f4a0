#include "kessra/layers/hdf5_data_layer.hpp"

#include <gtest/gtest.h>
#include <hdf5.h>
#include <hdf5_hl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "kessra/blob.hpp"
#include "kessra/common.hpp"
#include "kessra/proto/kessra.pb.h"
#include "layers/data_layer_fixtures.hpp"
#include "support/blob_helpers.hpp"
#include "support/test_files.hpp"

namespace kessra {
namespace {

// Writes a file whose "data" has `rows` rows of `row_size` floats, row r of
// file f holding 1000 f + 10 r + k, and whose "label" holds 1000 f + r as
// ints, `label_rows` of them.
std::string WriteRows(const test::TempDir& dir, const std::string& name, int f,
                      int rows, int row_size, int label_rows) {
  const std::string path = dir.path(name);
  const hid_t file =
      H5Fcreate(path.c_str(), H5F_ACC_TRUNC, H5P_DEFAULT, H5P_DEFAULT);
  EXPECT_GE(file, 0);
  std::vector<float> data;
  for (int r = 0; r < rows; ++r) {
    for (int k = 0; k < row_size; ++k) data.push_back(1000.f * f + 10 * r + k);
  }
  std::vector<int> label;
  for (int r = 0; r < label_rows; ++r) label.push_back(1000 * f + r);
  const hsize_t data_dims[2] = {static_cast<hsize_t>(rows),
                                static_cast<hsize_t>(row_size)};
  const hsize_t label_dims[1] = {static_cast<hsize_t>(label_rows)};
  EXPECT_GE(H5LTmake_dataset_float(file, "data", 2, data_dims, data.data()), 0);
  EXPECT_GE(H5LTmake_dataset_int(file, "label", 1, label_dims, label.data()),
            0);
  H5Fclose(file);
  return path;
}

template <typename TypeParam>
class HDF5DataLayerTest : public MultiModeTest<TypeParam> {
 protected:
  typedef typename TypeParam::Dtype Dtype;

  HDF5DataLayerTest() : top_({&data_, &label_}) {}

  shared_ptr<HDF5DataLayer<Dtype>> Make(const std::string& list_text,
                                        const std::string& settings) {
    const std::string list = dir_.path("list.txt");
    test::WriteText(list, list_text);
    shared_ptr<HDF5DataLayer<Dtype>> layer(new HDF5DataLayer<Dtype>(
        LayerFromText("name: 'h5' type: 'HDF5Data' top: 'data' top: 'label' "
                      "hdf5_data_param { source: '" +
                      list + "' " + settings + " }")));
    layer->SetUp({}, top_);
    return layer;
  }

  // The labels of the last pass, each checked against its data row.
  std::vector<int> Rows() {
    std::vector<int> rows;
    const int row_size = data_.count() / data_.shape(0);
    for (int i = 0; i < label_.count(); ++i) {
      const int label = static_cast<int>(label_.cpu_data()[i]);
      rows.push_back(label);
      for (int k = 0; k < row_size; ++k) {
        EXPECT_EQ(data_.cpu_data()[i * row_size + k],
                  Dtype(1000 * (label / 1000) + 10 * (label % 1000) + k));
      }
    }
    return rows;
  }

  test::TempDir dir_;
  Blob<Dtype> data_, label_;
  std::vector<Blob<Dtype>*> top_;
};

TYPED_TEST_SUITE(HDF5DataLayerTest, AllModesAndTypes, ModeAndTypeNames);

TYPED_TEST(HDF5DataLayerTest, RowsRunAcrossFilesAndTheListWraps) {
  const std::string a = WriteRows(this->dir_, "a.h5", 0, 3, 2, 3);
  const std::string b = WriteRows(this->dir_, "b.h5", 1, 3, 2, 3);
  // Names separate on any white space.
  for (const std::string& text :
       {a + " " + b, "\n\n  " + a + "\n\n\t" + b + "\n\n"}) {
    auto layer = this->Make(text, "batch_size: 4");
    EXPECT_EQ(this->data_.shape(), (std::vector<int>{4, 2}));
    EXPECT_EQ(this->label_.shape(), (std::vector<int>{4}));
    layer->Forward({}, this->top_);
    EXPECT_EQ(this->Rows(), (std::vector<int>{0, 1, 2, 1000}));
    layer->Forward({}, this->top_);
    EXPECT_EQ(this->Rows(), (std::vector<int>{1001, 1002, 0, 1}));
  }
}

TYPED_TEST(HDF5DataLayerTest, OneFileWrapsWithinABatch) {
  const std::string a = WriteRows(this->dir_, "a.h5", 0, 5, 3, 5);
  auto layer = this->Make(a, "batch_size: 4");
  layer->Forward({}, this->top_);
  EXPECT_EQ(this->Rows(), (std::vector<int>{0, 1, 2, 3}));
  layer->Forward({}, this->top_);
  EXPECT_EQ(this->Rows(), (std::vector<int>{4, 0, 1, 2}));
}

TYPED_TEST(HDF5DataLayerTest, ShuffleVisitsEveryRowOncePerPass) {
  const std::string a = WriteRows(this->dir_, "a.h5", 0, 6, 1, 6);
  const std::string b = WriteRows(this->dir_, "b.h5", 1, 6, 1, 6);
  srand(5);
  auto layer = this->Make(a + "\n" + b + "\n", "batch_size: 3 shuffle: true");
  std::vector<int> orders;
  // Four files' worth: each file's six rows come together, in some order.
  for (int file = 0; file < 4; ++file) {
    std::vector<int> rows;
    for (int pass = 0; pass < 2; ++pass) {
      layer->Forward({}, this->top_);
      const std::vector<int> batch = this->Rows();
      rows.insert(rows.end(), batch.begin(), batch.end());
    }
    orders.insert(orders.end(), rows.begin(), rows.end());
    std::sort(rows.begin(), rows.end());
    const int base = rows[0];
    EXPECT_TRUE(base == 0 || base == 1000);
    for (int r = 0; r < 6; ++r) EXPECT_EQ(rows[r], base + r);
  }
  // Not the file order: the rows were shuffled.
  std::vector<int> sorted_order = orders;
  std::sort(sorted_order.begin(), sorted_order.end());
  EXPECT_NE(orders, sorted_order);
}

TYPED_TEST(HDF5DataLayerTest, ABatchOfNothingLoadsNothing) {
  const std::string a = WriteRows(this->dir_, "a.h5", 0, 2, 2, 2);
  auto layer = this->Make(a + " /nonexistent.h5", "batch_size: 0");
  EXPECT_EQ(this->data_.shape(), (std::vector<int>{0, 2}));
  layer->Forward({}, this->top_);
  layer->Forward({}, this->top_);
}

typedef HDF5DataLayerTest<ModeAndType<float, Kessra::CPU>> HDF5DataDeathTest;

TEST_F(HDF5DataDeathTest, RefusesFilesThatDoNotFitTheTops) {
  const std::string a = WriteRows(dir_, "a.h5", 0, 3, 2, 3);
  const std::string no_rows = WriteRows(dir_, "empty.h5", 1, 0, 2, 0);
  const std::string wide = WriteRows(dir_, "wide.h5", 1, 3, 4, 3);
  const std::string short_label = WriteRows(dir_, "short.h5", 1, 3, 2, 2);
  struct Case {
    std::string list;
    std::string message;
  };
  // A death test's child writes its files in a folder of its own: the
  // messages are matched from the file's own name on.
  const Case cases[] = {
      {no_rows, "/empty.h5 holds no rows"},
      {a + " " + no_rows, "/empty.h5 holds no rows"},
      {a + " " + wide,
       "/wide.h5 has rows of shape (4) where the top takes (2)"},
      {short_label, "/short.h5 has another number of rows than data"},
      {a + " /nonexistent.h5", "Failed opening HDF5 file: /nonexistent.h5"},
      {"  \n", "Must have at least 1 HDF5 filename listed in "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.list);
    EXPECT_DEATH(
        {
          auto layer = Make(c.list, "batch_size: 4");
          layer->Forward({}, top_);
        },
        test::Literal(c.message));
  }
  EXPECT_DEATH(
      {
        HDF5DataLayer<float> layer(
            LayerFromText("type: 'HDF5Data' top: 'data' transform_param { } "
                          "hdf5_data_param { source: '" +
                          a + "' }"));
        layer.SetUp({}, top_);
      },
      test::Literal("Check failed: !this->layer_param_.has_transform_param() "
                    "HDF5Data does not transform data."));
  EXPECT_DEATH(
      {
        HDF5DataLayer<float> layer(LayerFromText(
            "type: 'HDF5Data' top: 'data' hdf5_data_param { source: "
            "'/nonexistent.txt' }"));
        layer.SetUp({}, top_);
      },
      test::Literal("Failed to open source file: /nonexistent.txt"));
}

// A list or a listed file that is not a regular file is refused by name: a
// device would be read until memory runs out, a FIFO without a writer would
// block the net's builder. Listed later, it stops the pass that reaches it.
TEST_F(HDF5DataDeathTest, SourcesThatAreNotRegularFilesAreRefusedByName) {
  const std::string a = WriteRows(dir_, "a.h5", 0, 3, 2, 3);
  const std::string fifo = dir_.path("fifo");
  ASSERT_TRUE(mkfifo(fifo.c_str(), 0600) == 0 || errno == EEXIST);
  // A death test's child names a FIFO in a folder of its own: its message
  // is matched from the file's own name on.
  const struct {
    std::string name;
    std::string message;
  } cases[] = {
      {"/dev/zero",
       "Check failed: is_regular_file /dev/zero is not a regular file"},
      {fifo, "/fifo is not a regular file"},
  };
  for (const auto& c : cases) {
    const std::string& name = c.name;
    const std::string& message = c.message;
    SCOPED_TRACE(name);
    EXPECT_DEATH(
        {
          HDF5DataLayer<float> layer(LayerFromText(
              "type: 'HDF5Data' top: 'data' top: 'label' hdf5_data_param { "
              "source: '" +
              name + "' batch_size: 1 }"));
          layer.SetUp({}, top_);
        },
        test::Literal(message));
    EXPECT_DEATH(Make(name, "batch_size: 1"), test::Literal(message));
    EXPECT_DEATH(
        {
          auto layer = Make(a + " " + name, "batch_size: 4");
          layer->Forward({}, top_);
        },
        test::Literal(message));
  }
}

}  // namespace
}  // namespace kessra

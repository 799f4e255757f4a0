/*
 * Feeds MemoryDataLayer from raw arrays, Datum records and OpenCV images, and checks what reaches
 * its data and label tops. Most cases call the fixture's Make to build and set up a layer, Fill to
 * write numbered items, then Reset or AddDatumVector, then Forward. Values and labels both encode
 * the item number, so Items can tell from the tops which items a pass served. Refusals are checked
 * with EXPECT_DEATH, whose statement runs in a child process, so the layer in the parent keeps its
 * state for the lines that follow.
 */
#include "kessra/layers/memory_data_layer.hpp"

#include <gtest/gtest.h>
#include <opencv2/core/core.hpp>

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

// Items of 2 x 3 x 1 values: item i holds 10 i, 10 i + 1, ..., its label is
// 100 + i.
template <typename TypeParam>
class MemoryDataLayerTest : public MultiModeTest<TypeParam> {
 protected:
  typedef typename TypeParam::Dtype Dtype;

  // Holds the addresses of the two member blobs, so a layer made later writes its results where
  // the checks read them.
  MemoryDataLayerTest() : top_({&data_top_, &label_top_}) {}

  // `extra` lands after the closed memory_data_param block, so it must be layer-level text such as
  // a transform_param. A second call replaces the layer and sets the new one up on the same tops.
  void Make(const std::string& extra = "", int batch_size = 5) {
    layer_.reset(new MemoryDataLayer<Dtype>(LayerFromText(
        "name: 'memory' type: 'MemoryData' memory_data_param { batch_size: " +
        std::to_string(batch_size) + " channels: 2 height: 3 width: 1 } " +
        extra)));
    layer_->SetUp({}, top_);
  }

  // Writes n items of six values each: item 19 holds 190 to 195 and has label 119. Six is below
  // the step of ten, so no two items share a value.
  void Fill(int n) {
    data_.assign(static_cast<size_t>(n) * 6, 0);
    labels_.assign(n, 0);
    for (int i = 0; i < n; ++i) {
      for (int k = 0; k < 6; ++k) data_[i * 6 + k] = Dtype(10 * i + k);
      labels_[i] = Dtype(100 + i);
    }
  }

  // The item each label of the last pass names, read back on the host
  // after the top has been read where the mode reads it.
  std::vector<int> Items() {
    // The returned pointers are dropped; the calls are there to request the device copies before
    // the host reads below.
    if (this->mode() == Kessra::GPU) {
      data_top_.gpu_data();
      label_top_.gpu_data();
    }
    std::vector<int> items;
    for (int i = 0; i < label_top_.count(); ++i) {
      // Undoes the offset that Fill adds: label 107 names item 7, whose values must then be 70 to
      // 75. A label served beside another item's values fails here.
      const int item = static_cast<int>(label_top_.cpu_data()[i]) - 100;
      items.push_back(item);
      for (int k = 0; k < 6; ++k) {
        EXPECT_EQ(data_top_.cpu_data()[i * 6 + k], Dtype(10 * item + k));
      }
    }
    return items;
  }

  void Forward() { layer_->Forward({}, top_); }

  Blob<Dtype> data_top_, label_top_;
  std::vector<Blob<Dtype>*> top_;
  shared_ptr<MemoryDataLayer<Dtype>> layer_;
  // After Reset the layer reads these vectors in place, so they must not be resized while passes
  // still use them.
  std::vector<Dtype> data_, labels_;
};

TYPED_TEST_SUITE(MemoryDataLayerTest, AllModesAndTypes, ModeAndTypeNames);

TYPED_TEST(MemoryDataLayerTest, SetUpShapesTheTopsFromTheSettings) {
  this->Make();
  EXPECT_EQ(this->data_top_.shape(), (std::vector<int>{5, 2, 3, 1}));
  // The label top has one axis after set-up; the next case finds four axes once a pass has served
  // Reset's arrays.
  EXPECT_EQ(this->label_top_.shape(), (std::vector<int>{5}));
  EXPECT_EQ(this->layer_->batch_size(), 5);
  EXPECT_EQ(this->layer_->channels(), 2);
  EXPECT_EQ(this->layer_->height(), 3);
  EXPECT_EQ(this->layer_->width(), 1);
}

// The caller's arrays are served in batches, wrapping, without a copy.
TYPED_TEST(MemoryDataLayerTest, ResetServesTheCallersArraysInBatches) {
  typedef typename TypeParam::Dtype Dtype;
  this->Make();
  this->Fill(20);
  this->layer_->Reset(this->data_.data(), this->labels_.data(), 20);
  // Twenty items in batches of five take four passes, so the fifth starts again at item 0.
  const std::vector<std::vector<int>> expected = {{0, 1, 2, 3, 4},
                                                  {5, 6, 7, 8, 9},
                                                  {10, 11, 12, 13, 14},
                                                  {15, 16, 17, 18, 19},
                                                  {0, 1, 2, 3, 4}};
  for (const auto& items : expected) {
    this->Forward();
    EXPECT_EQ(this->Items(), items);
    EXPECT_EQ(this->label_top_.shape(), (std::vector<int>{5, 1, 1, 1}));
    // Compares addresses, not values: the batch that starts at item 10 must point at data_ + 60,
    // inside the caller's array.
    EXPECT_EQ(this->data_top_.cpu_data(),
              this->data_.data() + 6 * static_cast<size_t>(items[0]));
  }
  // A change to the caller's array shows in the next pass that covers it.
  this->data_[6 * 5] = Dtype(-7);
  // The fifth pass served items 0 to 4, so this one serves items 5 to 9 and its first value is
  // data_[30].
  this->Forward();
  EXPECT_EQ(this->data_top_.cpu_data()[0], Dtype(-7));
}

// Ten records need two passes of five. The third pass serves the first five again, and the feed
// after it is accepted although that second round is unfinished.
TYPED_TEST(MemoryDataLayerTest, FedRecordsBlockAFeedUntilConsumed) {
  this->Make();
  std::vector<Datum> records;
  for (int i = 0; i < 10; ++i) {
    Datum datum = test::ByteRecord(2, 3, 1, i);
    records.push_back(datum);
  }
  this->layer_->AddDatumVector(records);
  EXPECT_DEATH(this->layer_->AddDatumVector(records),
               test::Literal("Can't add data until current data has been "
                             "consumed."));
  EXPECT_DEATH(this->layer_->set_batch_size(2),
               test::Literal("Can't change batch_size until current data has "
                             "been consumed."));
  std::vector<int> labels;
  for (int pass = 0; pass < 3; ++pass) {
    this->Forward();
    for (int i = 0; i < 5; ++i) {
      labels.push_back(static_cast<int>(this->label_top_.cpu_data()[i]));
      for (int k = 0; k < 6; ++k) {
        // The label just read selects the expected bytes, so values and label must come from the
        // same record.
        EXPECT_EQ(this->data_top_.cpu_data()[i * 6 + k],
                  test::RecordByte(labels.back(), k));
      }
    }
  }
  EXPECT_EQ(labels,
            (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 0, 1, 2, 3, 4}));
  // Consumed: both are accepted again.
  this->layer_->AddDatumVector(records);
}

TYPED_TEST(MemoryDataLayerTest, FedImagesCarryTheirLabels) {
  typedef typename TypeParam::Dtype Dtype;
  const std::vector<cv::Mat> images = {test::PatternImage(3, 1, 1, 0),
                                       test::PatternImage(3, 1, 1, 50)};
  // Make fixes the items at two channels, so this case builds its own one-channel layer on the
  // fixture's tops.
  MemoryDataLayer<Dtype> layer(
      LayerFromText("name: 'memory' type: 'MemoryData' memory_data_param { "
                    "batch_size: 2 channels: 1 height: 3 width: 1 }"));
  layer.SetUp({}, this->top_);
  // A short label list would be read past its end.
  EXPECT_DEATH(layer.AddMatVector(images, {7}),
               test::Literal("AddMatVector needs one label per image."));
  layer.AddMatVector(images, {7, 3});
  layer.Forward({}, this->top_);
  EXPECT_EQ(Data(this->label_top_), (std::vector<Dtype>{7, 3}));
  // Each image gives three values: 0, 16, 32 for the first, and the same steps starting from 50
  // for the second.
  EXPECT_EQ(Data(this->data_top_), (std::vector<Dtype>{0, 16, 32, 50, 66, 82}));
}

// set_batch_size lets go of the arrays: the next pass needs new ones, which
// divide into the new size.
TYPED_TEST(MemoryDataLayerTest, ABatchSizeChangeNeedsNewArrays) {
  this->Make();
  this->Fill(10);
  this->layer_->Reset(this->data_.data(), this->labels_.data(), 10);
  this->Forward();
  this->layer_->set_batch_size(2);
  EXPECT_DEATH(this->Forward(),
               test::Literal("MemoryDataLayer needs to be initalized by "
                             "calling Reset"));
  // Four items divide by the new batch size of 2 but not by the old 5, so an accepted Reset shows
  // that the new size is in force.
  this->layer_->Reset(this->data_.data(), this->labels_.data(), 4);
  this->Forward();
  EXPECT_EQ(this->Items(), (std::vector<int>{0, 1}));
  // Two passes: items 2 and 3, then back to 0 and 1.
  this->Forward();
  this->Forward();
  EXPECT_EQ(this->Items(), (std::vector<int>{0, 1}));
  EXPECT_EQ(this->data_top_.shape(), (std::vector<int>{2, 2, 3, 1}));
}

TYPED_TEST(MemoryDataLayerTest, ResetWarnsOnlyWithATransformParam) {
  this->Fill(5);
  for (const bool with_transform : {false, true}) {
    this->Make(with_transform ? "transform_param { }" : "");
    // Capturing starts after Make, so messages from building the layer are not counted.
    LogCapture log;
    this->layer_->Reset(this->data_.data(), this->labels_.data(), 5);
    std::vector<Datum> records(5, test::ByteRecord(2, 3, 1, 3));
    // Arrays given to Reset do not block a feed, even though no pass has consumed them.
    this->layer_->AddDatumVector(records);
    // With a transform_param the warning is expected twice over the Reset and the feed together,
    // without one not at all.
    const std::vector<std::string> expected =
        with_transform ? std::vector<std::string>(
                             2,
                             "MemoryData does not transform array data on "
                             "Reset()")
                       : std::vector<std::string>();
    EXPECT_EQ(log.Messages("", google::GLOG_WARNING), expected);
    // The fed records have replaced the arrays: those would give a first label of 100, the records
    // give 3.
    this->Forward();
    // Labels arrive converted to the element type.
    EXPECT_EQ(this->label_top_.cpu_data()[0], 3);
  }
}

// Refusals are checked in one mode and type only. Googletest runs suites whose names end in
// DeathTest before the others.
typedef MemoryDataLayerTest<ModeAndType<float, Kessra::CPU>>
    MemoryDataDeathTest;

TEST_F(MemoryDataDeathTest, RefusesWhatItCannotServe) {
  const std::string setup_message =
      "batch_size, channels, height, and width must be specified and "
      "positive in memory_data_param";
  const std::string product_message =
      "memory_data_param's batch_size x channels x height x width does not "
      "fit in 64 bits";
  // Rows go from absent or zero settings, through products past 64 bits, to blobs that are too
  // large. 2147483647 x 2147483647 x 4 lies just under 2^64, so its refusal shows that the limit
  // is the signed one, 2^63 - 1. In the last two rows 2 x 2147483647 and 65536 x 65536 fit in 64
  // bits but exceed INT_MAX.
  const struct {
    const char* settings;
    std::string message;
  } setups[] = {
      {"batch_size: 0 channels: 1 height: 1 width: 1", setup_message},
      {"batch_size: 2 height: 1 width: 1", setup_message},
      {"batch_size: 2 channels: 1 width: 1", setup_message},
      {"batch_size: 2 channels: 1 height: 1", setup_message},
      // A missing setting is named even beside settings whose product
      // passes 64 bits.
      {"batch_size: 0 channels: 2147483647 height: 2147483647 "
       "width: 2147483647",
       setup_message},
      {"batch_size: 1 channels: 2147483647 height: 2147483647 "
       "width: 2147483647",
       product_message},
      {"batch_size: 2147483647 channels: 2147483647 height: 4 width: 1",
       product_message},
      // Within 64 bits, the blob's own count check refuses the batch.
      {"batch_size: 2 channels: 2147483647 height: 1 width: 1",
       "blob size exceeds INT_MAX"},
      {"batch_size: 1 channels: 65536 height: 65536 width: 1",
       "blob size exceeds INT_MAX"},
  };
  for (const auto& setup : setups) {
    SCOPED_TRACE(setup.settings);
    // Building the layer inside the statement accepts a refusal from either the constructor or
    // SetUp, and leaves the parent's tops untouched.
    EXPECT_DEATH(
        {
          MemoryDataLayer<float> layer(LayerFromText(
              std::string("type: 'MemoryData' memory_data_param { ") +
              setup.settings + " }"));
          layer.SetUp({}, top_);
        },
        test::Literal(setup.message));
  }
  Make();
  EXPECT_DEATH(Forward(), test::Literal("MemoryDataLayer needs to be "
                                        "initalized by calling Reset"));
  // Seven is no multiple of the batch size 5, yet leaves enough items for the null checks below,
  // which pass n = 5.
  Fill(7);
  EXPECT_DEATH(layer_->Reset(data_.data(), labels_.data(), 7),
               test::Literal("n must be a multiple of batch size"));
  // Both 0 and -5 leave no remainder when divided by 5, so the multiple check alone would let them
  // through.
  EXPECT_DEATH(layer_->Reset(data_.data(), labels_.data(), 0),
               test::Literal("n must be positive"));
  EXPECT_DEATH(layer_->Reset(data_.data(), labels_.data(), -5),
               test::Literal("n must be positive"));
  // The count is valid here, so only the null pointer can cause the refusal.
  EXPECT_DEATH(layer_->Reset(nullptr, labels_.data(), 5),
               test::Literal("Check failed: data "));
  EXPECT_DEATH(layer_->Reset(data_.data(), nullptr, 5),
               test::Literal("Check failed: labels "));
  EXPECT_DEATH(layer_->set_batch_size(0),
               test::Literal("batch_size must be positive"));
  EXPECT_DEATH(layer_->AddDatumVector({}),
               test::Literal("There is no datum to add."));
  EXPECT_DEATH(layer_->AddMatVector({}, {}),
               test::Literal("There is no mat to add"));
  // Six records against a batch of five: a feed has to fill whole batches, as Reset's arrays do.
  EXPECT_DEATH(
      layer_->AddDatumVector(
          std::vector<Datum>(6, test::ByteRecord(2, 3, 1, 0))),
      test::Literal("The added data must be a multiple of the batch size."));
}

}  // namespace
}  // namespace kessra

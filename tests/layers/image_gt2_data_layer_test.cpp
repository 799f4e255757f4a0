/*
 * Checks ImageGt2Data from the outside, creating it through the layer registry from a text
 * description and running it on small PNG images and window files in a temporary directory. The
 * fixture holds the top blobs that set-up shapes and each Forward call refills. One test compares
 * the output with that of ImageGtData under the same seed, one checks the rows of the optional box
 * list, and the last two expect the process to stop on bad settings or a missing image.
 */
#include "kessra/layers/image_gt2_data_layer.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "kessra/blob.hpp"
#include "kessra/common.hpp"
#include "kessra/layer_factory.hpp"
#include "kessra/proto/kessra.pb.h"
#include "layers/data_layer_fixtures.hpp"
#include "support/blob_helpers.hpp"
#include "support/log_capture.hpp"
#include "support/test_files.hpp"

namespace kessra {
namespace {

class ImageGt2DataLayerTest : public test::TempDirTest {
 protected:
  // Sets a layer up with `num_tops` tops.
  shared_ptr<Layer<float>> Make(const std::string& text, int num_tops) {
    // The vectors are emptied together because pointers_ refers to blobs that tops_ owns. A second
    // call therefore destroys the tops of the first, so values needed later have to be copied out
    // before it.
    tops_.clear();
    pointers_.clear();
    for (int i = 0; i < num_tops; ++i) {
      tops_.emplace_back(new Blob<float>());
      pointers_.push_back(tops_.back().get());
    }
    shared_ptr<Layer<float>> layer =
        LayerRegistry<float>::CreateLayer(LayerFromText(text));
    // The layer takes no bottoms, hence the empty list. Forward must be given the same pointers_
    // afterwards.
    layer->SetUp({}, pointers_);
    return layer;
  }

  // The description of `type` with `settings` in the parameter message `field`.
  std::string Text(const std::string& type, const std::string& field,
                   const std::string& windows, const std::string& settings,
                   const std::string& extra = "") {
    // Records name their images relative to root_folder. `settings` lands inside the layer's own
    // parameter message and `extra` after its closing brace, which is where transform_param
    // belongs.
    return "name: 'gt' type: '" + type + "' " + field + " { source: '" +
           windows + "' root_folder: '" + Path("") + "' " + settings + " } " +
           extra;
  }

  std::string Gt2(const std::string& windows, const std::string& settings,
                  const std::string& extra = "") {
    return Text("ImageGt2Data", "image_gt2_data_param", windows, settings,
                extra);
  }

  std::vector<std::unique_ptr<Blob<float>>> tops_;
  std::vector<Blob<float>*> pointers_;
};

TEST_F(ImageGt2DataLayerTest, SamplesAsImageGtDataBatchForBatch) {
  test::WritePng(Path("a.png"), test::PatternImage(120, 160, 3, 1));
  test::WritePng(Path("b.png"), test::PatternImage(120, 160, 3, 90));
  // A record gives index, file, channels, height and width, then a box count with six values a box
  // (label, flag, x1, y1, x2, y2), then a second count with four corners each. Record 0 has 2
  // boxes, the second flagged 1, and one entry 0 0 10 10 in the second group.
  const std::string windows = WriteFile(
      "windows.txt",
      "# 0 a.png 3 120 160 2 1 0 20 20 60 50 2 1 70 30 150 110 1 0 0 10 10\n"
      "# 1 b.png 3 120 160 1 1 1 40 40 90 100 0\n"
      "# 2 a.png 3 120 160 0 0\n");
  // Jitter of every kind, so that one draw out of step shows.
  const std::string settings =
      "batch_size: 3 downsample_rate: 8 downsample_rate: 16 field_w: 16 "
      "field_h: 16 field_w: 32 field_h: 24 mirror: true "
      "do_multiple_scale: true min_scale: 16 max_scale: 64 "
      "min_whaspect: 0.5 max_whaspect: 2 crop_width: 96 crop_height: 80 "
      "shuffle: true fg_img_multiple: 2 cache_images: true scale: 0.5";
  const std::string transform =
      "transform_param { mirror: true "
      "mean_value: 5 }";
  const auto run = [&](const std::string& text, int num_tops, int compared) {
    // Seeding comes before the layer is built, so that both layers start from the same random
    // state and draws made during set-up are covered too.
    Kessra::set_random_seed(4321);
    auto layer = Make(text, num_tops);
    std::vector<std::vector<float>> values;
    for (int batch = 0; batch < 4; ++batch) {
      layer->Forward({}, pointers_);
      for (int t = 0; t < compared; ++t) {
        // The values are copied because the next Forward refills the same tops. Four batches of
        // three tops give 12 vectors a run.
        values.emplace_back(tops_[t]->cpu_data(),
                            tops_[t]->cpu_data() + tops_[t]->count());
      }
    }
    return values;
  };
  const auto expected = run(
      Text("ImageGtData", "image_gt_data_param", windows, settings, transform),
      3, 3);
  EXPECT_EQ(run(Gt2(windows, settings, transform), 3, 3), expected);
  // The fourth top is requested but not compared: asking for the box list must leave the first
  // three tops as they were.
  EXPECT_EQ(
      run(Gt2(windows, settings + " output_gt_boxes: true", transform), 4, 3),
      expected);
}

TEST_F(ImageGt2DataLayerTest, TheBoxListHoldsEachItemsBoxesInTemplatePixels) {
  // Images of the template's size and no jitter: the rows carry the window
  // file's corners. Image 0 has 2 boxes, image 1 none, image 2 three: one
  // flagged 2, which stays, and one 4 wide, which min_gt_width flags.
  for (const char* name : {"a.png", "b.png", "c.png"}) {
    test::WritePng(Path(name), test::PatternImage(30, 40, 3, 7));
  }
  const std::string windows = WriteFile(
      "windows.txt",
      "# 0 a.png 3 30 40 2 1 0 2 3 20 25 2 0 10 4 30 20 0\n"
      "# 1 b.png 3 30 40 0 1 0 0 10 10\n"
      "# 2 c.png 3 30 40 3 3 2 1 1 15 15 1 0 5 6 9 26 2 0 20 2 39 29 0\n");
  // A row is the item's position in the batch, x1, y1, x2, y2, label and flag. The file's "1 0 2 3
  // 20 25" for image 0 becomes 0, 2, 3, 20, 25, 1, 0. Image 1 adds no row, so the first column
  // jumps from 0 to 2.
  const std::vector<std::vector<float>> expected = {{0, 2, 3, 20, 25, 1, 0},
                                                    {0, 10, 4, 30, 20, 2, 0},
                                                    {2, 1, 1, 15, 15, 3, 2},
                                                    {2, 5, 6, 9, 26, 1, 1},
                                                    {2, 20, 2, 39, 29, 2, 0}};
  const auto rows = [](const Blob<float>& blob) {
    std::vector<std::vector<float>> result;
    for (int k = 0; k < blob.num(); ++k) {
      // Row k starts at value 7 * k, which holds because the blob is num x 7 x 1 x 1.
      result.emplace_back(blob.cpu_data() + 7 * k, blob.cpu_data() + 7 * k + 7);
    }
    return result;
  };
  const std::string rate =
      "downsample_rate: 10 field_w: 10 field_h: 10 output_gt_boxes: true "
      "min_gt_width: 6";
  {
    // The capture has to exist before Make, since the size message is logged during set-up.
    LogCapture log;
    auto layer = Make(Gt2(windows, "batch_size: 3 " + rate), 3);
    EXPECT_EQ(tops_[2]->shape(), (std::vector<int>{1, 7, 1, 1}));
    EXPECT_EQ(log.Count("output gt boxes size: 1,7,1,1"), 1);
    // Three unshuffled records at batch size 3 make each batch one full pass, so the second batch
    // must repeat the rows of the first.
    for (int batch = 0; batch < 2; ++batch) {
      layer->Forward({}, pointers_);
      EXPECT_EQ(tops_[2]->shape(), (std::vector<int>{5, 7, 1, 1}));
      EXPECT_EQ(rows(*tops_[2]), expected) << "batch " << batch;
    }
  }
  {
    // One item a batch: the top's num follows each batch, and the batch
    // without boxes gets the placeholder row.
    auto layer = Make(Gt2(windows, "batch_size: 1 " + rate), 3);
    // The first column is the position in the batch, not the image index: the rows of image 2
    // began with 2 above and begin with 0 here.
    const std::vector<std::vector<std::vector<float>>> batches = {
        {{0, 2, 3, 20, 25, 1, 0}, {0, 10, 4, 30, 20, 2, 0}},
        {{0, 1, 1, 2, 2, 1, 1}},
        {{0, 1, 1, 15, 15, 3, 2},
         {0, 5, 6, 9, 26, 1, 1},
         {0, 20, 2, 39, 29, 2, 0}}};
    for (const auto& batch : batches) {
      layer->Forward({}, pointers_);
      EXPECT_EQ(rows(*tops_[2]), batch);
    }
  }
}

TEST_F(ImageGt2DataLayerTest, SettingsThatCannotWorkStopAtSetUp) {
  test::WritePng(Path("a.png"), test::PatternImage(30, 40, 3, 7));
  // Only the last record varies. The first stays valid, so the channel case shows that the check
  // looks at the last one.
  const auto windows = [this](const std::string& last) {
    return WriteFile("windows.txt",
                     "# 0 a.png 3 30 40 0 0\n# 1 " + last + " 0 0\n");
  };
  const std::string rate = "downsample_rate: 8 field_w: 8 field_h: 8 ";
  struct Case {
    std::string last, settings;
    int tops;
    std::string message;
  };
  // The lost image is fatal at set-up only because cache_images is on; the next test covers it
  // without the cache.
  const Case cases[] = {
      {"a.png 3 30 40",
       "downsample_rate: 8 downsample_rate: 16 field_w: 8 "
       "field_w: 8 field_h: 8",
       3,
       "Check failed: label_blob_num_ == "
       "this->layer_param_.image_gt2_data_param().field_h_size()"},
      {"a.png 3 30 40", "downsample_rate: 8 field_h: 8", 2,
       "Check failed: label_blob_num_ == "
       "this->layer_param_.image_gt2_data_param().field_w_size()"},
      {"a.png 3 30 40", rate + "output_gt_boxes: true", 2,
       "ImageGt2Data produces the data, one label map per downsample_rate "
       "and the box list: 3 tops"},
      {"a.png 3 30 40", rate, 3,
       "ImageGt2Data produces the data, one label map per downsample_rate: "
       "2 tops"},
      {"a.png 1 30 40", rate, 2,
       "ImageGt2Data reads colour images: the window file's last record "
       "must give 3 channels"},
      {"lost.png 3 30 40", rate + "cache_images: true", 2,
       "Could not open or find file " + Path("lost.png")},
  };
  for (const Case& c : cases) {
    // The statement runs in a child process, so the fixture's tops in this process stay untouched.
    // The messages hold brackets and dots, which is why they go through test::Literal before being
    // matched as a regular expression.
    EXPECT_DEATH(
        Make(Gt2(windows(c.last), "batch_size: 1 " + c.settings), c.tops),
        test::Literal(c.message))
        << c.settings;
  }
}

TEST_F(ImageGt2DataLayerTest, AnImageThatCannotBeReadStopsTheLoader) {
  test::WritePng(Path("a.png"), test::PatternImage(30, 40, 3, 7));
  const std::string windows = WriteFile(
      "windows.txt", "# 0 a.png 3 30 40 0 0\n# 1 lost.png 3 30 40 0 0\n");
  const std::string text =
      Gt2(windows,
          "batch_size: 2 downsample_rate: 8 field_w: 8 field_h: 8 "
          "output_gt_boxes: true");
  // Forward is part of the statement because set-up can return before the loader reaches the
  // second image. Waiting for the batch keeps the process alive until the loader stops it.
  EXPECT_DEATH(
      {
        auto layer = Make(text, 3);
        layer->Forward({}, pointers_);
      },
      test::Literal("Could not open or find file " + Path("lost.png")));
}

}  // namespace
}  // namespace kessra

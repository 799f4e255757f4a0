/*
 * Checks how ImageGt3Data orders its images, picks a template orientation for each batch, places
 * images and boxes in it, and rejects bad input. Tests of the public behaviour create the layer
 * through the registry and call Forward while its loader runs. Tests that need the image order or
 * a single batch use a probe that is set up without the loader and fills batches on the test's own
 * thread. Random placements are read back from the box rows, and the remaining values are then
 * checked against them.
 */
#include "kessra/layers/image_gt3_data_layer.hpp"

#include <gtest/gtest.h>
#include <opencv2/core/core.hpp>
#include <opencv2/imgproc/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <memory>
#include <set>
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

// Runs set-up without starting the loader, so that a test fills batches on
// its own thread and looks at the image order in between.
class Probe : public ImageGt3DataLayer<float> {
 public:
  using ImageGt3DataLayer<float>::ImageGt3DataLayer;
  // This is a reference to the live list, which is shuffled again when it runs out, so a test that
  // needs the old order has to copy it before loading.
  const std::vector<int>& image_list() const { return gt_.image_list_; }
  Batch<float>& batch(int i) { return batches_[i]; }
  // Successive calls continue through the image list from where the last one stopped, whichever
  // batch they fill, so the order of the calls decides which images a batch gets.
  void Load(Batch<float>* batch) { load_batch(batch); }
};

class ImageGt3DataLayerTest : public test::TempDirTest {
 protected:
  // The blobs belong to tops_, and pointers_ only refers to them, so both are rebuilt together and
  // earlier tops are gone after a call.
  void MakeTops(int num_tops) {
    tops_.clear();
    pointers_.clear();
    for (int i = 0; i < num_tops; ++i) {
      tops_.emplace_back(new Blob<float>());
      pointers_.push_back(tops_.back().get());
    }
  }

  // Sets a layer up with `num_tops` tops; its loader runs.
  shared_ptr<Layer<float>> Make(const std::string& text, int num_tops) {
    MakeTops(num_tops);
    shared_ptr<Layer<float>> layer =
        LayerRegistry<float>::CreateLayer(LayerFromText(text));
    layer->SetUp({}, pointers_);
    return layer;
  }

  std::unique_ptr<Probe> MakeProbe(const std::string& text, int num_tops) {
    MakeTops(num_tops);
    std::unique_ptr<Probe> probe(new Probe(LayerFromText(text)));
    // Calling DataLayerSetUp directly shapes the tops. With a probe the results are then read from
    // the batch's data_ and labels_, not from the tops, which keep their set-up shapes.
    probe->DataLayerSetUp({}, pointers_);
    return probe;
  }

  std::string Text(const std::string& windows, const std::string& settings,
                   const std::string& extra = "") {
    return "name: 'gt' type: 'ImageGt3Data' image_gt3_data_param { source: '" +
           windows + "' root_folder: '" + Path("") + "' " + settings + " } " +
           extra;
  }

  std::vector<std::unique_ptr<Blob<float>>> tops_;
  std::vector<Blob<float>*> pointers_;
};

// Returns row k of a num x 7 box list: position in the batch, x1, y1, x2, y2, label and flag.
std::vector<float> Row(const Blob<float>& boxes, int k) {
  return std::vector<float>(boxes.cpu_data() + 7 * k,
                            boxes.cpu_data() + 7 * k + 7);
}

TEST_F(ImageGt3DataLayerTest, AspectGroupsMakeTwoShuffledRuns) {
  // Images 0, 3 and 5 are portrait (12 wide, 16 high), the others landscape
  // (16 wide, 12 high), each with its own pattern.
  const std::set<int> portrait = {0, 3, 5};
  std::string text;
  for (int i = 0; i < 8; ++i) {
    const bool tall = portrait.count(i) > 0;
    const std::string name = "image" + std::to_string(i) + ".png";
    test::WritePng(Path(name), test::PatternImage(tall ? 16 : 12,
                                                  tall ? 12 : 16, 3, 30 * i));
    // The record gives height before width, so a portrait image reads "3 16 12".
    text += "# " + std::to_string(i) + " " + name +
            (tall ? " 3 16 12 0 0\n" : " 3 12 16 0 0\n");
  }
  const std::string windows = WriteFile("windows.txt", text);
  const std::string settings =
      "batch_size: 4 downsample_rate: 4 field_w: 4 field_h: 4 "
      "short_size: 12 long_size: 16 aspect_shuffle: true shuffle: true";
  // Whether the list is a run of one group followed by a run of the other.
  const auto grouped = [&](const std::vector<int>& list, bool* tall_first) {
    *tall_first = portrait.count(list[0]) > 0;
    // The first run is as long as its group: 3 portrait images or 5 landscape ones.
    const size_t split = *tall_first ? 3 : 5;
    // Sorting a copy shows that each index occurs exactly once, whatever the order.
    std::vector<int> sorted = list;
    std::sort(sorted.begin(), sorted.end());
    bool ok = list.size() == 8 &&
              sorted == std::vector<int>({0, 1, 2, 3, 4, 5, 6, 7});
    for (size_t k = 0; k < list.size(); ++k) {
      // Inside the first run an image must share the orientation of list[0], after it the
      // opposite. With landscape first, split is 5, so at k = 6 both comparisons on the right are
      // false, their equality is true, and a portrait image is required.
      ok = ok && (portrait.count(list[k]) > 0) == (*tall_first == (k < split));
    }
    return ok;
  };
  // Collects which group came first over all seeds; both values must turn up by the end.
  std::set<bool> orders_seen;
  for (unsigned int seed = 1; seed <= 12; ++seed) {
    SCOPED_TRACE(seed);
    Kessra::set_random_seed(seed);
    LogCapture log;
    auto probe = MakeProbe(Text(windows, settings), 2);
    EXPECT_EQ(log.Count("Aspect shuffling data"), 1);
    EXPECT_EQ(log.Count("Shuffling data"), 0);
    // Every record is one image.
    EXPECT_EQ(log.Count("Number of images: 8"), 1);
    EXPECT_TRUE(log.Messages("Number of colleting images: ").empty());
    // A copy, because loading the second batch regroups the layer's own list.
    const std::vector<int> list = probe->image_list();
    bool tall_first = false;
    ASSERT_TRUE(grouped(list, &tall_first));
    orders_seen.insert(tall_first);
    // Before the first batch the template is portrait.
    EXPECT_EQ(tops_[0]->shape(), (std::vector<int>{4, 3, 16, 12}));

    // Each batch takes the orientation of its first item: landscape first
    // gives two landscape batches (the second holding the last landscape
    // image and the 3 portrait ones), portrait first a portrait and then a
    // landscape batch.
    Batch<float>& first = probe->batch(0);
    Batch<float>& second = probe->batch(1);
    // The batches are loaded in this order because together they use up the 8 images, 4 each.
    probe->Load(&first);
    probe->Load(&second);
    const std::vector<int> landscape_shape = {4, 3, 12, 16};
    const std::vector<int> portrait_shape = {4, 3, 16, 12};
    EXPECT_EQ(first.data_.shape(),
              tall_first ? portrait_shape : landscape_shape);
    EXPECT_EQ(second.data_.shape(), landscape_shape);
    // At a downsample rate of 4 the 16 x 12 template gives a 4 x 3 map, turned the same way as the
    // data.
    EXPECT_EQ(first.labels_[0]->shape(),
              (std::vector<int>{4, 6, tall_first ? 4 : 3, tall_first ? 3 : 4}));
    EXPECT_EQ(second.labels_[0]->shape(), (std::vector<int>{4, 6, 3, 4}));
    // A landscape image fills a landscape template whole: the items show
    // which images the list named.
    Batch<float>& whole = tall_first ? second : first;
    for (int item = 0; item < 4; ++item) {
      // With portrait first, positions 0 to 2 are portrait and 3 is the first landscape image, so
      // the all-landscape batch is the second, starting at list position 4. With landscape first
      // it is the first batch, starting at 0.
      const int image = list[(tall_first ? 4 : 0) + item];
      for (int c = 0; c < 3; ++c) {
        for (int h = 0; h < 12; ++h) {
          for (int w = 0; w < 16; ++w) {
            // Image i was written with pattern offset 30 * i. The offsets 0 to 210 differ, so a
            // wrong image shows in its pixel values. Equality can be exact because the image
            // already has the template's size.
            ASSERT_EQ(whole.data_.data_at(item, c, h, w),
                      (30 * image + 16 * h + 4 * w + c) % 256)
                << item << "," << c << "," << h << "," << w;
          }
        }
      }
    }
    // The list ran out after the eighth item and was grouped anew.
    EXPECT_EQ(log.Count("Restarting data prefetching from start."), 1);
    EXPECT_EQ(log.Count("Restarting aspect group shuffling data."), 1);
    EXPECT_EQ(log.Count("Restarting shuffling data."), 0);
    // The list is read again here, after the restart, and may now begin with the other group.
    EXPECT_TRUE(grouped(probe->image_list(), &tall_first));
  }
  // A set of bool reaches size 2 only if some seed put portrait first and some other landscape
  // first.
  EXPECT_EQ(orders_seen.size(), 2u);
}

TEST_F(ImageGt3DataLayerTest, EachShuffleSettingHasItsMessages) {
  // Three records at batch size 2: the first batch leaves one image over, and the second takes it
  // and then needs a fresh start.
  const std::string windows =
      WriteFile("windows.txt",
                "# 0 a.png 3 8 8 0 0\n# 1 b.png 3 8 12 0 0\n"
                "# 2 a.png 3 8 8 0 0\n");
  test::WritePng(Path("a.png"), test::PatternImage(8, 8, 3, 1));
  test::WritePng(Path("b.png"), test::PatternImage(8, 12, 3, 2));
  struct Case {
    std::string settings, at_set_up, at_restart;
  };
  // When both settings are on, only the aspect messages are expected: aspect_shuffle takes
  // precedence over shuffle.
  const Case cases[] = {
      {"", "", ""},
      {"shuffle: true", "Shuffling data", "Restarting shuffling data."},
      {"aspect_shuffle: true", "Aspect shuffling data",
       "Restarting aspect group shuffling data."},
      {"aspect_shuffle: true shuffle: true", "Aspect shuffling data",
       "Restarting aspect group shuffling data."},
  };
  const std::vector<std::string> set_up = {"Shuffling data",
                                           "Aspect shuffling data"};
  const std::vector<std::string> restart = {
      "Restarting shuffling data.", "Restarting aspect group shuffling data."};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.settings);
    LogCapture log;
    auto probe = MakeProbe(Text(windows,
                                "batch_size: 2 downsample_rate: 4 field_w: 4 "
                                "field_h: 4 crop_width: 8 crop_height: 8 " +
                                    c.settings),
                           2);
    for (const std::string& line : set_up) {
      // Each known message is counted, not just the expected one, so a wrong extra message fails
      // as well. An empty at_set_up matches no line and asks for zero of each.
      EXPECT_EQ(log.Count(line), line == c.at_set_up ? 1 : 0) << line;
    }
    // Without any shuffling the list keeps the order of the file.
    if (c.settings.empty()) {
      EXPECT_EQ(probe->image_list(), (std::vector<int>{0, 1, 2}));
    }
    probe->Load(&probe->batch(0));
    EXPECT_EQ(log.Count("Restarting data prefetching from start."), 0);
    // This batch takes the third image, reaches the end of the list and restarts once.
    probe->Load(&probe->batch(1));
    EXPECT_EQ(log.Count("Restarting data prefetching from start."), 1);
    for (const std::string& line : restart) {
      EXPECT_EQ(log.Count(line), line == c.at_restart ? 1 : 0) << line;
    }
  }
}

TEST_F(ImageGt3DataLayerTest, TheFirstItemTurnsTheTemplateOfItsBatch) {
  // 500 x 375 scaled by 1.6 to 800 x 600 under a 1000 x 600 template, then a
  // square under a portrait one.
  test::WritePng(Path("wide.png"), test::PatternImage(375, 500, 3, 3));
  test::WritePng(Path("square.png"), test::PatternImage(400, 400, 3, 4));
  const std::string windows =
      WriteFile("windows.txt",
                "# 0 wide.png 3 375 500 1 1 0 100 50 200 150 0\n"
                "# 1 square.png 3 400 400 0 0\n");
  auto layer = Make(Text(windows,
                         "batch_size: 1 downsample_rate: 16 field_w: 32 "
                         "field_h: 32 short_size: 600 long_size: 1000 "
                         "output_gt_boxes: true"),
                    3);
  EXPECT_EQ(tops_[0]->shape(), (std::vector<int>{1, 3, 1000, 600}));
  // The map sizes are rounded up: 1000 / 16 = 62.5 gives 63 and 600 / 16 = 37.5 gives 38.
  EXPECT_EQ(tops_[1]->shape(), (std::vector<int>{1, 6, 63, 38}));
  layer->Forward({}, pointers_);
  EXPECT_EQ(tops_[0]->shape(), (std::vector<int>{1, 3, 600, 1000}));
  EXPECT_EQ(tops_[1]->shape(), (std::vector<int>{1, 6, 38, 63}));
  // The box scaled by 1.6; the image 800 wide sits 100 + shift in.
  ASSERT_EQ(tops_[2]->shape(), (std::vector<int>{1, 7, 1, 1}));
  const std::vector<float> row = Row(*tops_[2], 0);
  // The horizontal shift is random, so it is recovered from the left edge, 100 * 1.6 = 160 before
  // placement. The full row then checks that the right edge moved by the same amount. The vertical
  // values 80 and 240 are fixed, as the scaled image is exactly 600 high.
  const float dst_x = row[1] - 160;
  EXPECT_GE(dst_x, 90);
  EXPECT_LE(dst_x, 109);
  EXPECT_EQ(row,
            (std::vector<float>{0, 160 + dst_x, 80, 320 + dst_x, 240, 1, 0}));
  // The second record is the square image, which counts as portrait, so the template turns back.
  layer->Forward({}, pointers_);
  EXPECT_EQ(tops_[0]->shape(), (std::vector<int>{1, 3, 1000, 600}));
  EXPECT_EQ(tops_[1]->shape(), (std::vector<int>{1, 6, 63, 38}));

  // short_size alone scales nothing: the template is the last record's size
  // and the 375 high image sits inside it.
  layer = Make(Text(windows,
                    "batch_size: 1 downsample_rate: 16 field_w: 32 "
                    "field_h: 32 short_size: 600 "
                    "output_gt_boxes: true"),
               3);
  // The two batches hold the wide and the square image, and neither turns the template now.
  for (int batch = 0; batch < 2; ++batch) {
    layer->Forward({}, pointers_);
    EXPECT_EQ(tops_[0]->shape(), (std::vector<int>{1, 3, 400, 400}));
  }
  // A third batch is needed to get back to the wide image, the only one with a box.
  layer->Forward({}, pointers_);
  const std::vector<float> unscaled = Row(*tops_[2], 0);
  // The box is 200 - 100 wide and 150 - 50 high in the file, so a side of 100 means that no
  // scaling took place; at 1.6 it would be 160.
  EXPECT_EQ(unscaled[3] - unscaled[1], 100);
  EXPECT_EQ(unscaled[4] - unscaled[2], 100);
}

TEST_F(ImageGt3DataLayerTest, AnItemOfTheOtherOrientationIsPlacedInside) {
  // A landscape first item (80 x 60, kept) sets a 100 x 60 template; the
  // portrait 30 x 40 is scaled to 60 x 80, placed at a horizontal offset and
  // cropped vertically around its box.
  test::WritePng(Path("wide.png"), test::PatternImage(60, 80, 3, 5));
  const cv::Mat tall = test::PatternImage(40, 30, 3, 6);
  test::WritePng(Path("tall.png"), tall);
  const std::string windows =
      WriteFile("windows.txt",
                "# 0 wide.png 3 60 80 0 0\n"
                "# 1 tall.png 3 40 30 1 1 0 5 10 20 30 0\n");
  // The portrait image is scaled to fit the template in its own orientation, 60 wide and 100 high:
  // the smaller of 60 / 30 = 2 and 100 / 40 = 2.5 gives 60 x 80.
  auto probe = MakeProbe(Text(windows,
                              "batch_size: 2 downsample_rate: 10 field_w: 20 "
                              "field_h: 20 short_size: 60 long_size: 100 "
                              "output_gt_boxes: true"),
                         3);
  Batch<float>& batch = probe->batch(0);
  probe->Load(&batch);
  ASSERT_EQ(batch.data_.shape(), (std::vector<int>{2, 3, 60, 100}));
  const Blob<float>& boxes = *batch.labels_[1];
  ASSERT_EQ(boxes.num(), 1);
  const std::vector<float> row = Row(boxes, 0);
  // The box 5 10 20 30 doubles to 10 20 40 60. Taking its scaled corner away from the row leaves
  // the column where the image starts and the number of rows cut off its top.
  const int dst_x = static_cast<int>(row[1]) - 10;
  const int src_y = 20 - static_cast<int>(row[2]);
  EXPECT_EQ(row, (std::vector<float>{1, 10.0f + dst_x, 20.0f - src_y,
                                     40.0f + dst_x, 60.0f - src_y, 1, 0}));
  EXPECT_GE(dst_x, 10);  // round((100 - 60) / 2) + shift, shift -10 ... 9
  EXPECT_LE(dst_x, 39);
  // The scaled image is 80 high in a template of 60, so at most 20 rows can be cut. Within that
  // range the box, rows 20 to 60, stays whole.
  EXPECT_GE(src_y, 0);
  EXPECT_LE(src_y, 20);
  cv::Mat scaled;
  // The reference has to use the same size and interpolation as the layer, since the pixels are
  // compared for equality.
  cv::resize(tall, scaled, cv::Size(60, 80), 0, 0, cv::INTER_LINEAR);
  for (int c = 0; c < 3; ++c) {
    for (int h = 0; h < 60; ++h) {
      for (int w = 0; w < 100; ++w) {
        // Columns left and right of the 60 wide image hold 0. Vertically the crop fills the
        // template, so no row needs such a test.
        const bool inside = w >= dst_x && w < dst_x + 60;
        const float expected =
            inside ? scaled.at<cv::Vec3b>(src_y + h, w - dst_x)[c] : 0;
        ASSERT_EQ(batch.data_.data_at(1, c, h, w), expected)
            << c << "," << h << "," << w;
      }
    }
  }
  // Cells outside the copied block, and those whose 20 x 20 field reaches
  // more than 5 beyond the image's sides (the bottom row among them), are
  // left out; the others are evaluated, none of them matching a box whole.
  const Blob<float>& map = *batch.labels_[0];
  ASSERT_EQ(map.shape(), (std::vector<int>{2, 6, 6, 10}));
  // The copied block covers 60 / 10 = 6 cells from the rounded start. For dst_x = 14 that is
  // columns 1 to 6.
  const int x0 = static_cast<int>(std::round(dst_x / 10.0f));
  for (int h = 0; h < 6; ++h) {
    for (int w = 0; w < 10; ++w) {
      const double cx = (w + 0.5) * 10, cy = (h + 0.5) * 10;
      // With dst_x = 14, column 1 has its centre at 15 and its field starts at 5, before 14 - 5 =
      // 9, so it is left out; column 2 starts at 15 and stays. In the top row the field starts at
      // -5, which is just allowed, while in the bottom row it ends at 55 + 10 = 65, which is not.
      const bool excluded = w < x0 || w >= x0 + 6 || cx - 10 < dst_x - 5 ||
                            cx + 10 >= dst_x + 65 || cy - 10 < -5 ||
                            cy + 10 >= 65;
      // Channel 5 is 1 exactly for the cells left out, and channel 0 has to be 0 there.
      EXPECT_EQ(map.data_at(1, 5, h, w) == 1, excluded) << h << "," << w;
      if (excluded) {
        EXPECT_EQ(map.data_at(1, 0, h, w), 0) << h << "," << w;
      }
    }
  }
}

TEST_F(ImageGt3DataLayerTest, SettingsAndFilesThatCannotWorkStop) {
  test::WritePng(Path("a.png"), test::PatternImage(30, 40, 3, 7));
  WriteFile("garbled.png", "not an image");
  const std::string rate = "downsample_rate: 8 field_w: 8 field_h: 8 ";
  struct Case {
    std::string windows, settings;
    int tops;
    std::string message;
  };
  const std::string two = "# 0 a.png 3 30 40 0 0\n# 1 a.png 3 30 40 0 0\n";
  // The index cases cover a gap, a swapped pair and a negative index. Each message names the first
  // record whose index differs from its position, so the swapped file already stops at record 0.
  const Case cases[] = {
      {two, rate + "short_size: 0 long_size: 40", 2,
       "short_size must be positive"},
      {two, rate + "short_size: 30 long_size: 0", 2,
       "long_size must be positive"},
      {"# 0 a.png 3 30 40 0 0\n# 2 a.png 3 30 40 0 0\n", rate, 2,
       "Check failed: db.image_indices[i] == static_cast<int>(i) (2 vs. 1) "
       "Record 1 of window file " +
           Path("w.txt") +
           " has image index 2: "
           "ImageGt3Data needs the indices 0, 1, 2, ... in file order"},
      {"# 1 a.png 3 30 40 0 0\n# 0 a.png 3 30 40 0 0\n", rate, 2,
       "Record 0 of window file " + Path("w.txt") + " has image index 1"},
      {"# 0 a.png 3 30 40 0 0\n# -7 a.png 3 30 40 0 0\n", rate, 2,
       "Record 1 of window file " + Path("w.txt") + " has image index -7"},
      {two,
       "downsample_rate: 8 downsample_rate: 16 field_w: 8 field_w: 8 "
       "field_h: 8",
       3,
       "Check failed: label_blob_num_ == "
       "this->layer_param_.image_gt3_data_param().field_h_size()"},
      {two, rate + "output_gt_boxes: true", 2,
       "ImageGt3Data produces the data, one label map per downsample_rate "
       "and the box list: 3 tops"},
      {two, rate + "crop_width: 41 crop_height: 0", 2,
       "Check failed: crop_width <= template_width (41 vs. 40)"},
      {"# 0 a.png 3 30 40 0 0\n# 1 lost.png 3 30 40 0 0\n",
       rate + "cache_images: true", 2,
       "Could not open or find file " + Path("lost.png")},
  };
  for (const Case& c : cases) {
    // The file is rewritten for each case under one name, which lets the expected messages contain
    // its path.
    const std::string windows = WriteFile("w.txt", c.windows);
    EXPECT_DEATH(
        {
          MakeTops(c.tops);
          LayerRegistry<float>::CreateLayer(
              LayerFromText(Text(windows, "batch_size: 1 " + c.settings)))
              ->SetUp({}, pointers_);
        },
        test::Literal(c.message))
        << c.settings;
  }
}

TEST_F(ImageGt3DataLayerTest, AnImageThatCannotBeUsedStopsTheLoader) {
  test::WritePng(Path("a.png"), test::PatternImage(30, 40, 3, 7));
  WriteFile("garbled.png", "not an image");
  struct Case {
    std::string last, settings, message;
  };
  // A garbled file reports a failed open when read directly but a failed decode when cached. The
  // last case repeats the cached one with scaling switched on, which must end in the same message.
  const Case cases[] = {
      {"lost.png", "", "Could not open or find file " + Path("lost.png")},
      {"garbled.png", "", "Could not open or find file " + Path("garbled.png")},
      {"garbled.png", "cache_images: true",
       "Could not decode image " + Path("garbled.png")},
      {"garbled.png", "cache_images: true short_size: 30 long_size: 40",
       "Could not decode image " + Path("garbled.png")},
  };
  for (const Case& c : cases) {
    const std::string windows = WriteFile(
        "w.txt", "# 0 a.png 3 30 40 0 0\n# 1 " + c.last + " 3 30 40 0 0\n");
    const std::string text = Text(
        windows,
        "batch_size: 2 downsample_rate: 8 field_w: 8 field_h: 8 " + c.settings);
    // Set-up and the first Forward are both inside the statement, so the test fixes the message
    // but not which of the two is running when the process stops. A batch of 2 makes sure the bad
    // second record is needed.
    EXPECT_DEATH(
        {
          auto layer = Make(text, 2);
          layer->Forward({}, pointers_);
        },
        test::Literal(c.message))
        << c.last << " " << c.settings;
  }
}

}  // namespace
}  // namespace kessra

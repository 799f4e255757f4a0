/*
 * Builds ImageGtData layers from prototxt text through the layer registry and checks their tops,
 * log lines and fatal messages. A test writes a window file into the temporary directory, wraps it
 * in layer text with Text and hands that to Make, which replaces the fixture's tops and runs
 * SetUp. Forward then fills those same tops, so a layer must be used before the next Make. Set-up
 * failures and unreadable images end the process and are therefore checked as death tests.
 */
#include "kessra/layers/image_gt_data_layer.hpp"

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

// big.png is 640 x 480 and square.png 100 x 100, both colour patterns.
class ImageGtDataLayerTest : public test::TempDirTest {
 protected:
  // The base SetUp comes first because Path and the files written here depend on its directory.
  // PatternImage takes rows before columns, so 480, 640 gives the 640 x 480 image.
  void SetUp() override {
    test::TempDirTest::SetUp();
    test::WritePng(Path("big.png"), test::PatternImage(480, 640, 3, 1));
    test::WritePng(Path("square.png"), test::PatternImage(100, 100, 3, 2));
  }

  // A window file whose last record is `last` ("big.png 3 480 640" and the
  // like), after one record of big.png with a box.
  std::string Windows(const std::string& last) {
    // The window file also lists height before width. The layer takes its channel count and,
    // without resizing or cropping, its template size from the last record, which is why the tests
    // vary that one. Each call overwrites windows.txt.
    return WriteFile(
        "windows.txt",
        "# 0 big.png 3 480 640 1 1 0 20 20 60 60 0\n# 1 " + last + " 0 0\n");
  }

  // `settings` lands inside image_gt_data_param and `extra` after its closing brace, which is
  // where a transform_param has to go. The root folder is the temporary directory, so window files
  // can name images without a path.
  std::string Text(const std::string& windows, const std::string& settings,
                   const std::string& extra = "") {
    return "name: 'gt' type: 'ImageGtData' image_gt_data_param { source: '" +
           windows + "' root_folder: '" + Path("") + "' " + settings + " } " +
           extra;
  }

  // Sets a layer up with `num_tops` tops.
  shared_ptr<Layer<float>> Make(const std::string& text, int num_tops) {
    // A test may call Make several times; starting from new blobs keeps shapes and values of an
    // earlier layer from passing for those of the next one.
    tops_.clear();
    pointers_.clear();
    for (int i = 0; i < num_tops; ++i) {
      tops_.emplace_back(new Blob<float>());
      pointers_.push_back(tops_.back().get());
    }
    shared_ptr<Layer<float>> layer =
        LayerRegistry<float>::CreateLayer(LayerFromText(text));
    // The layer has no bottoms. SetUp already gives the tops their shapes, so callers can check
    // them before any Forward.
    layer->SetUp({}, pointers_);
    return layer;
  }

  // tops_ owns the blobs and pointers_ lists the same blobs in the same order for the layer calls.
  // Clear or refill both together, or pointers_ is left dangling.
  std::vector<std::unique_ptr<Blob<float>>> tops_;
  std::vector<Blob<float>*> pointers_;
};

TEST_F(ImageGtDataLayerTest, TheTemplateAndLabelMapsTakeTheirShapes) {
  struct Case {
    std::string last, settings;
    // The data shape comes first, then one label map shape per downsample_rate, each as batch,
    // channels, height, width. The length of the list is also the number of tops asked for.
    std::vector<std::vector<int>> shapes;
  };
  const std::string one_rate = "downsample_rate: 8 field_w: 8 field_h: 8 ";
  // A map side is the template side divided by the rate: 480 / 8 = 60 and 640 / 8 = 80. Cropping
  // needs both crop settings present, and a 0 leaves that side whole: 200 and 0 give 480 x 200
  // with a 60 x 25 map, while crop_width alone changes nothing.
  const Case cases[] = {
      {"big.png 3 480 640", one_rate, {{2, 3, 480, 640}, {2, 6, 60, 80}}},
      // Only resize_width given: no resizing.
      {"big.png 3 480 640",
       one_rate + "resize_width: 100",
       {{2, 3, 480, 640}, {2, 6, 60, 80}}},
      {"big.png 3 480 640",
       one_rate + "crop_width: 200 crop_height: 0",
       {{2, 3, 480, 200}, {2, 6, 60, 25}}},
      {"big.png 3 480 640",
       one_rate + "crop_width: 200",
       {{2, 3, 480, 640}, {2, 6, 60, 80}}},
      {"big.png 3 480 640",
       "downsample_rate: 4 downsample_rate: 8 downsample_rate: 16 field_w: 4 "
       "field_w: 8 field_w: 16 field_h: 4 field_h: 8 field_h: 16",
       {{2, 3, 480, 640}, {2, 6, 120, 160}, {2, 6, 60, 80}, {2, 6, 30, 40}}},
      // 100 / 8 = 12.5 gives 13, 100 / 16 = 6.25 gives 6.
      {"big.png 3 480 640",
       "resize_width: 100 resize_height: 100 downsample_rate: 8 "
       "downsample_rate: 16 field_w: 8 field_w: 16 field_h: 8 field_h: 16",
       {{2, 3, 100, 100}, {2, 6, 13, 13}, {2, 6, 6, 6}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.settings);
    // The capture has to exist before Make, since the size lines are written during set-up.
    LogCapture log;
    auto layer = Make(Text(Windows(c.last), "batch_size: 2 " + c.settings),
                      static_cast<int>(c.shapes.size()));
    for (size_t t = 0; t < c.shapes.size(); ++t) {
      EXPECT_EQ(tops_[t]->shape(), c.shapes[t]) << "top " << t;
    }
    const std::vector<int>& d = c.shapes[0];
    EXPECT_EQ(log.Count("output data size: " + std::to_string(d[0]) + "," +
                        std::to_string(d[1]) + "," + std::to_string(d[2]) +
                        "," + std::to_string(d[3])),
              1);
    const std::vector<int>& l = c.shapes[1];
    EXPECT_EQ(log.Count("output label size 0 : 2,6," + std::to_string(l[2]) +
                        "," + std::to_string(l[3])),
              1);
    // The shapes are compared again after a batch has been loaded: Forward must deliver what SetUp
    // announced.
    layer->Forward({}, pointers_);
    for (size_t t = 0; t < c.shapes.size(); ++t) {
      EXPECT_EQ(tops_[t]->shape(), c.shapes[t]) << "top " << t;
    }
  }
}

TEST_F(ImageGtDataLayerTest, AnImageOfTemplateSizeIsCopiedWhole) {
  // One entry: the square with its box, a template of its size.
  const std::string windows =
      WriteFile("one.txt", "# 0 square.png 3 100 100 1 1 0 10 10 50 50 0\n");
  LogCapture log;
  auto layer = Make(Text(windows,
                         "batch_size: 2 scale: 0.5 downsample_rate: 20 "
                         "field_w: 40 field_h: 40",
                         "transform_param { mean_value: 10 }"),
                    2);
  layer->Forward({}, pointers_);
  const Blob<float>& data = *tops_[0];
  // The file has one entry, so both items of the batch are the same image. Template and image are
  // equally large, which leaves the random shift no room. The first value is (2 - 10) * 0.5 = -4;
  // the single mean serves the three channels.
  for (int n = 0; n < 2; ++n) {
    for (int c = 0; c < 3; ++c) {
      for (int h = 0; h < 100; ++h) {
        for (int w = 0; w < 100; ++w) {
          ASSERT_EQ(data.data_at(n, c, h, w),
                    ((2 + 16 * h + 4 * w + c) % 256 - 10) * 0.5f)
              << n << "," << c << "," << h << "," << w;
        }
      }
    }
  }
  // The box fills the field of cell (1, 1) exactly.
  const Blob<float>& map = *tops_[1];
  // In channel order: label, box centre x and y, box width and height, IoU. Cell (1, 1) at rate 20
  // is centred at 1.5 * 20 = 30, so its 40 x 40 field runs from 10 to 50, just like the box.
  const float expected[] = {1, 30, 30, 40, 40, 1};
  for (int k = 0; k < 6; ++k) EXPECT_EQ(map.data_at(0, k, 1, 1), expected[k]);
  // The single entry is used up after each item, so two items mean at least two restarts. It is a
  // lower bound because prefetching may already have read further.
  EXPECT_GE(log.Count("Restarting data prefetching from start."), 2);
}

// Mirroring, scale and aspect jitter, cropping and shuffling are switched on together, so a random
// choice that does not follow the seed would make equal seeds differ.
TEST_F(ImageGtDataLayerTest, TheSameSeedGivesTheSameBatches) {
  const std::string text =
      Text(Windows("big.png 3 480 640"),
           "batch_size: 3 downsample_rate: 16 field_w: 32 field_h: 32 "
           "mirror: true do_multiple_scale: true min_scale: 16 max_scale: 64 "
           "min_whaspect: 0.5 max_whaspect: 2 resize_width: 160 "
           "resize_height: 120 crop_width: 96 crop_height: 80 shuffle: true",
           "transform_param { mirror: true }");
  // Indexed by run, then by batch and top in turn: 3 batches of 2 tops give 6 value lists per run.
  std::vector<std::vector<std::vector<float>>> runs;
  for (unsigned int seed : {1234u, 1234u, 99u}) {
    // Seeding comes before Make so that random choices made during set-up follow the seed as well.
    Kessra::set_random_seed(seed);
    auto layer = Make(text, 2);
    runs.emplace_back();
    for (int batch = 0; batch < 3; ++batch) {
      layer->Forward({}, pointers_);
      for (const auto& top : tops_) {
        // The values are copied because the next Forward writes into the same tops and the next
        // Make destroys them.
        runs.back().emplace_back(top->cpu_data(),
                                 top->cpu_data() + top->count());
      }
    }
  }
  EXPECT_EQ(runs[0], runs[1]);
  // Guards the comparison above: a layer that made no random choices at all would pass that one
  // too.
  EXPECT_NE(runs[0], runs[2]);
}

TEST_F(ImageGtDataLayerTest, SettingsThatCannotWorkStopAtSetUp) {
  const std::string rate = "downsample_rate: 8 field_w: 8 field_h: 8 ";
  struct Case {
    std::string last, settings, extra;
    int tops;
    std::string message;
  };
  // Each row breaks one rule and names the message that must stop it. For instance, one rate needs
  // 1 + 1 = 2 tops, so 3 is refused; crop_width 641 is paired with crop_height 0 so that the width
  // is what fails. The last row needs cache_images, which makes set-up itself read the images.
  const Case cases[] = {
      {"big.png 1 480 640", rate, "", 2,
       "ImageGtData reads colour images: the window file's last record "
       "must give 3 channels"},
      {"big.png 3 480 640", rate, "", 3,
       "ImageGtData produces the data and one label map per "
       "downsample_rate: 2 tops"},
      {"big.png 3 480 640", "downsample_rate: 0 field_w: 8 field_h: 8", "", 2,
       "downsample_rate 0 must be positive"},
      {"big.png 3 480 640",
       rate + "do_multiple_scale: true min_scale: 0 max_scale: 8", "", 2,
       "min_scale must be positive"},
      {"big.png 3 480 640",
       rate + "do_multiple_scale: true min_scale: 64 max_scale: 8", "", 2,
       "max_scale 8 and min_scale 64 give no scale step"},
      {"big.png 3 480 640",
       rate + "do_multiple_scale: true min_scale: 8 max_scale: 64 "
              "min_whaspect: 1 max_whaspect: 1",
       "", 2, "max_whaspect 1 and min_whaspect 1 give no aspect step"},
      {"big.png 3 480 640", rate + "crop_width: 641 crop_height: 0", "", 2,
       "Check failed: crop_width <= template_width (641 vs. 640)"},
      {"big.png 3 480 640", rate + "crop_width: 0 crop_height: 481", "", 2,
       "Check failed: crop_height <= template_height (481 vs. 480)"},
      {"big.png 3 480 640", "downsample_rate: 8 downsample_rate: 16 field_w: 8",
       "", 3,
       "Check failed: label_blob_num_ == "
       "this->layer_param_.image_gt_data_param().field_h_size()"},
      {"big.png 3 480 640", "field_w: 8 field_h: 8", "", 2,
       "Check failed: label_blob_num_ >= 1"},
      {"big.png 3 480 640", rate,
       "transform_param { mean_value: 1 mean_value: 2 }", 2,
       "Check failed: mean_values_.size() == 1 || mean_values_.size() == "
       "channels Specify either 1 mean_value or as many as channels: 3"},
      {"lost.png 3 480 640", rate + "cache_images: true", "", 2,
       "Could not open or find file " + Path("lost.png")},
  };
  for (const Case& c : cases) {
    // The statement runs in a child process, so the abort ends that child and the loop goes on to
    // the next row.
    EXPECT_DEATH(
        Make(Text(Windows(c.last), "batch_size: 1 " + c.settings, c.extra),
             c.tops),
        test::Literal(c.message))
        << c.settings;
  }
}

TEST_F(ImageGtDataLayerTest, AnImageThatCannotBeReadStopsTheLoader) {
  const std::string text =
      Text(Windows("lost.png 3 100 100"),
           "batch_size: 2 downsample_rate: 8 field_w: 8 field_h: 8");
  // SetUp of the fixture never writes lost.png. Both calls stand inside the death statement, so
  // the test holds whether the loader meets the missing file during Make or while Forward waits
  // for the batch.
  EXPECT_DEATH(
      {
        auto layer = Make(text, 2);
        layer->Forward({}, pointers_);
      },
      test::Literal("Could not open or find file " + Path("lost.png")));
}

}  // namespace
}  // namespace kessra

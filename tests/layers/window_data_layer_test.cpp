#include "kessra/layers/window_data_layer.hpp"

#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>
#include <opencv2/core/core.hpp>

#include <sys/stat.h>

#include <string>
#include <vector>

#include "kessra/blob.hpp"
#include "kessra/common.hpp"
#include "kessra/layer_factory.hpp"
#include "kessra/proto/kessra.pb.h"
#include "kessra/util/io.hpp"
#include "kessra/util/upgrade_proto.hpp"
#include "layers/data_layer_fixtures.hpp"
#include "support/blob_helpers.hpp"
#include "support/test_files.hpp"

namespace kessra {
namespace {

using test::PatternImage;

// The folder: pattern.png is the 10 x 12 pattern of base 0, flat.png a
// 10 x 12 image of 40, 80, 120 in its three channels.
class WindowFolder {
 public:
  WindowFolder() {
    test::WritePng(dir_.path("pattern.png"), PatternImage(10, 12, 3, 0));
    cv::Mat flat(10, 12, CV_8UC3, cv::Scalar(40, 80, 120));
    test::WritePng(dir_.path("flat.png"), flat);
  }
  std::string Root() const { return dir_.path(""); }
  // A window file of one record over `image` with the given windows.
  // Each call writes a file of its own.
  std::string File(const std::string& image, const std::string& windows,
                   int count, int channels = 3, int index = 0) {
    const std::string path =
        dir_.path("windows" + std::to_string(files_++) + ".txt");
    test::WriteText(path, "# " + std::to_string(index) + "\n" + image + "\n" +
                              std::to_string(channels) + "\n10\n12\n" +
                              std::to_string(count) + "\n" + windows);
    return path;
  }
  std::string Layer(const std::string& file, const std::string& settings,
                    const std::string& transform) const {
    return "name: 'windows' type: 'WindowData' window_data_param { source: '" +
           file + "' root_folder: '" + Root() + "' " + settings +
           " } transform_param { " + transform + " }";
  }

 private:
  test::TempDir dir_;
  int files_ = 0;
};

template <typename TypeParam>
class WindowDataLayerTest : public MultiModeTest<TypeParam> {
 protected:
  typedef typename TypeParam::Dtype Dtype;

  WindowDataLayerTest() : top_({&data_, &label_}) {}

  void Run(const LayerParameter& param) {
    shared_ptr<Layer<Dtype>> layer = LayerRegistry<Dtype>::CreateLayer(param);
    layer->SetUp({}, top_);
    layer->Forward({}, top_);
  }
  void Run(const std::string& text) { Run(LayerFromText(text)); }

  Dtype At(int n, int c, int h, int w) const {
    return data_.data_at(n, c, h, w);
  }

  WindowFolder folder_;
  Blob<Dtype> data_, label_;
  std::vector<Blob<Dtype>*> top_;
};

TYPED_TEST_SUITE(WindowDataLayerTest, AllModesAndTypes, ModeAndTypeNames);

// With fg_threshold 0.5 and bg_threshold 0.3 the window of overlap 0.5 is
// foreground, that of 0.3 is dropped and that of 0.1 background. A warp
// without context cuts the window itself; at crop_size 4 a 4 x 4 window is
// copied as it is.
TYPED_TEST(WindowDataLayerTest, SplitsForegroundAndBackgroundAndWarps) {
  typedef typename TypeParam::Dtype Dtype;
  const std::string file = this->folder_.File(
      "pattern.png", "1 0.5 2 1 5 4\n2 0.3 0 0 11 9\n3 0.1 0 0 3 3\n", 3);
  for (const char* cache : {"false", "true"}) {
    SCOPED_TRACE(cache);
    this->Run(this->folder_.Layer(
        file,
        std::string("batch_size: 10 fg_fraction: 0.25 fg_threshold: 0.5 "
                    "bg_threshold: 0.3 scale: 0.5 cache_images: ") +
            cache,
        "crop_size: 4 mean_value: 10"));
    ASSERT_EQ(this->data_.shape(), (std::vector<int>{10, 3, 4, 4}));
    for (int n = 0; n < 10; ++n) {
      const bool fg = n >= 8;
      EXPECT_EQ(this->label_.cpu_data()[n], fg ? 1 : 0) << n;
      const int x1 = fg ? 2 : 0, y1 = fg ? 1 : 0;
      for (int c = 0; c < 3; ++c) {
        for (int h = 0; h < 4; ++h) {
          for (int w = 0; w < 4; ++w) {
            const int v = 16 * (y1 + h) + 4 * (x1 + w) + c;
            ASSERT_EQ(this->At(n, c, h, w), Dtype(v - 10) * Dtype(0.5))
                << n << " " << c << " " << h << " " << w;
          }
        }
      }
    }
  }
}

// Expects every item to hold the flat image's values in columns [from, to)
// of every row and 0 elsewhere.
template <typename Dtype>
bool Covers(const Blob<Dtype>& data, int n, int from, int to) {
  const int values[3] = {40, 80, 120};
  for (int c = 0; c < 3; ++c) {
    for (int h = 0; h < data.height(); ++h) {
      for (int w = 0; w < data.width(); ++w) {
        const Dtype expected =
            w >= from && w < to ? Dtype(values[c]) : Dtype(0);
        if (data.data_at(n, c, h, w) != expected) return false;
      }
    }
  }
  return true;
}

// A 2 x 2 window at the left edge with context_pad 1 at crop_size 4: the
// context scale is 2, the widened window runs from column -1 to 3 and rows
// 1 to 5 (5 x 5), the part inside the image (4 x 5) warps to 3 x 4 and sits
// one column in, behind the padding of the missing column; mirrored, the
// padding of the right side (none) is used and the zeros end up on the right.
TYPED_TEST(WindowDataLayerTest, ContextPaddingPlacesTheWarpedWindow) {
  const std::string file = this->folder_.File("flat.png", "1 0.9 0 2 1 3\n", 1);
  this->Run(this->folder_.Layer(file,
                                "batch_size: 16 fg_fraction: 1 context_pad: 1",
                                "crop_size: 4 mirror: true"));
  int plain = 0, mirrored = 0;
  for (int n = 0; n < 16; ++n) {
    if (Covers(this->data_, n, 1, 4)) {
      ++plain;
    } else {
      EXPECT_TRUE(Covers(this->data_, n, 0, 3)) << n;
      ++mirrored;
    }
  }
  EXPECT_GT(plain, 0);
  EXPECT_GT(mirrored, 0);
}

// Square mode makes a 2 x 4 window at the left edge 4 x 4 around its
// centre (1, 2): columns -1 to 3, rows 0 to 4; the 4 x 5 part inside warps
// to 3 x 4, one column in.
TYPED_TEST(WindowDataLayerTest, SquareModeSquaresAroundTheCentre) {
  const std::string file = this->folder_.File("flat.png", "1 0.9 0 0 1 3\n", 1);
  this->Run(this->folder_.Layer(
      file, "batch_size: 2 fg_fraction: 1 crop_mode: 'square'",
      "crop_size: 4"));
  EXPECT_TRUE(Covers(this->data_, 0, 1, 4));
  EXPECT_TRUE(Covers(this->data_, 1, 1, 4));
}

// Corners at the ends of the int range: widened in 64 bits, the window
// covers the image with 2^32 columns and rows of context scale 2 on each
// side, so its image part warps to nothing and the items stay zero, never a
// write outside the top. Beside it a window of the whole image comes out as
// it does alone.
TYPED_TEST(WindowDataLayerTest, HugeWindowsWarpToNothingInsideTheTop) {
  typedef typename TypeParam::Dtype Dtype;
  const std::string huge =
      "1 0.9 -2147483648 -2147483648 2147483647 2147483647\n";
  const std::string whole = "2 0.9 0 0 11 9\n";
  const std::string huge_file = this->folder_.File("flat.png", huge, 1);
  const std::string whole_file = this->folder_.File("pattern.png", whole, 1);
  const std::string mixed_file =
      this->folder_.File("pattern.png", huge + whole, 2);
  for (const char* settings : {"context_pad: 1", "crop_mode: 'square'",
                               "context_pad: 1 crop_mode: 'square'"}) {
    for (const char* transform : {"crop_size: 4", "crop_size: 4 mirror: true",
                                  "crop_size: 4 mean_value: 10"}) {
      SCOPED_TRACE(std::string(settings) + " " + transform);
      this->Run(this->folder_.Layer(
          huge_file, std::string("batch_size: 3 fg_fraction: 1 ") + settings,
          transform));
      ASSERT_EQ(this->data_.shape(), (std::vector<int>{3, 3, 4, 4}));
      for (int n = 0; n < 3; ++n) {
        EXPECT_TRUE(Covers(this->data_, n, 0, 0)) << n;
        EXPECT_EQ(this->label_.cpu_data()[n], 1) << n;
      }
    }
    SCOPED_TRACE(settings);
    this->Run(this->folder_.Layer(
        whole_file, std::string("batch_size: 1 fg_fraction: 1 ") + settings,
        "crop_size: 4"));
    const std::vector<Dtype> alone = Data(this->data_);
    ASSERT_FALSE(Covers(this->data_, 0, 0, 0));
    this->Run(this->folder_.Layer(
        mixed_file, std::string("batch_size: 32 fg_fraction: 1 ") + settings,
        "crop_size: 4"));
    const int item = 3 * 4 * 4;
    int wholes = 0;
    for (int n = 0; n < 32; ++n) {
      if (this->label_.cpu_data()[n] == 2) {
        const Dtype* data = this->data_.cpu_data() + n * item;
        EXPECT_EQ(std::vector<Dtype>(data, data + item), alone) << n;
        ++wholes;
      } else {
        EXPECT_TRUE(Covers(this->data_, n, 0, 0)) << n;
      }
    }
    EXPECT_GT(wholes, 0);
    EXPECT_LT(wholes, 32);
  }
}

// An older-layout description keeps its window scale through the upgrade.
TYPED_TEST(WindowDataLayerTest, OlderLayoutKeepsTheWindowScale) {
  typedef typename TypeParam::Dtype Dtype;
  const std::string file =
      this->folder_.File("pattern.png", "1 0.9 2 1 5 4\n", 1);
  NetParameter net;
  ASSERT_TRUE(google::protobuf::TextFormat::ParseFromString(
      "layers { name: 'windows' type: WINDOW_DATA top: 'data' top: 'label' "
      "window_data_param { source: '" +
          file + "' root_folder: '" + this->folder_.Root() +
          "' batch_size: 1 fg_fraction: 1 scale: 0.25 crop_size: 4 } }",
      &net));
  ASSERT_TRUE(UpgradeNetAsNeeded("older.prototxt", &net));
  ASSERT_EQ(net.layer_size(), 1);
  this->Run(net.layer(0));
  EXPECT_EQ(this->At(0, 2, 3, 1), Dtype(16 * 4 + 4 * 3 + 2) * Dtype(0.25));
}

typedef WindowDataLayerTest<ModeAndType<float, Kessra::CPU>>
    WindowDataDeathTest;

TEST_F(WindowDataDeathTest, SetUpRefusesWhatTheLoaderCouldNotServe) {
  const std::string fg_only = "1 0.9 2 1 5 4\n";
  struct Case {
    std::string file;
    std::string settings;
    std::string transform;
    std::string message;
  };
  const std::string mean_file = folder_.Root() + "mean.binaryproto";
  {
    BlobProto mean;
    Blob<float> small(1, 3, 3, 3);
    small.ToProto(&mean);
    WriteProtoToBinaryFile(mean, mean_file);
  }
  const Case cases[] = {
      {folder_.File("pattern.png", fg_only, 1), "batch_size: 4", "crop_size: 4",
       "A batch takes 3 background windows, but "},
      {folder_.File("pattern.png", "0 0.1 2 1 5 4\n", 1),
       "batch_size: 4 fg_fraction: 0.5", "crop_size: 4",
       "A batch takes 2 foreground windows, but "},
      {folder_.File("pattern.png", fg_only, 1, 3, 1),
       "batch_size: 4 fg_fraction: 1", "crop_size: 4", "Image index 1 in "},
      {folder_.File("pattern.png", fg_only, 1, 1),
       "batch_size: 4 fg_fraction: 1", "crop_size: 4",
       "are read with 3 colour channels"},
      {folder_.File("pattern.png", fg_only, 1), "batch_size: 4 fg_fraction: 1",
       "crop_size: 4 mean_file: '" + mean_file + "'",
       "does not cover 3 channels of a 4 x 4 crop"},
      {folder_.File("lost.png", fg_only, 1),
       "batch_size: 4 fg_fraction: 1 cache_images: true", "crop_size: 4",
       "Could not open or find file "},
      {folder_.File("pattern.png", "0 0.9 2 1 5 4\n", 1),
       "batch_size: 4 fg_fraction: 1", "crop_size: 4",
       "Check failed: window_label > 0"},
      {folder_.File("pattern.png", "1 0.9 5 1 2 4\n", 1),
       "batch_size: 4 fg_fraction: 1", "crop_size: 4",
       "has its corners swapped"},
      {folder_.File("pattern.png", "1 0.9 2 1 5\n", 1),
       "batch_size: 4 fg_fraction: 1", "crop_size: 4",
       "Could not read window 0 of image "},
      {folder_.File("pattern.png", fg_only, 1),
       "batch_size: 4 fg_fraction: 1 context_pad: 2", "crop_size: 4",
       "context_pad must be less than half of crop_size"},
      {folder_.File("pattern.png", fg_only, 1),
       "batch_size: 4 fg_fraction: 1.5", "crop_size: 4",
       "fg_fraction must lie between 0 and 1"},
      {folder_.File("pattern.png", fg_only, 1), "batch_size: 0 fg_fraction: 1",
       "crop_size: 4", "Positive batch size required"},
      {folder_.File("pattern.png", fg_only, 1), "batch_size: 4 fg_fraction: 1",
       "", "Check failed: crop_size > 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    const std::string text = folder_.Layer(c.file, c.settings, c.transform);
    EXPECT_DEATH(Run(text), test::Literal(c.message));
  }
  test::WriteText(folder_.Root() + "empty.txt", "  \n");
  EXPECT_DEATH(Run(folder_.Layer(folder_.Root() + "empty.txt", "batch_size: 1",
                                 "crop_size: 4")),
               test::Literal("Window file is empty"));
}

// What the loader meets only when it draws a window stops it, naming the
// image, rather than handing over a batch it could not fill.
TEST_F(WindowDataDeathTest, TheLoaderStopsOnWhatItCannotCut) {
  struct Case {
    std::string image;
    std::string window;
    std::string settings;
    std::string message;
  };
  const Case cases[] = {
      {"lost.png", "1 0.9 2 1 5 4\n", "", "Could not open or find file "},
      // A FIFO would block the decoder's open for ever.
      {"fifo.png", "1 0.9 2 1 5 4\n", "", "Could not open or find file "},
      {"pattern.png", "1 0.9 9 1 12 4\n", "",
       "reaches outside its 12 x 10 image"},
      {"pattern.png", "1 0.9 20 1 23 4\n", "context_pad: 1",
       "lies outside its 12 x 10 image"},
      // Corners at the ends of the int range: uncut, the window reaches
      // past the image; widened, it still lies right of it.
      {"pattern.png", "1 0.9 -2147483648 -2147483648 2147483647 2147483647\n",
       "", "reaches outside its 12 x 10 image"},
      {"pattern.png", "1 0.9 -2147483648 0 3 3\n", "",
       "reaches outside its 12 x 10 image"},
      {"pattern.png", "1 0.9 2147483600 1 2147483647 4\n", "context_pad: 1",
       "lies outside its 12 x 10 image"},
      {"pattern.png", "1 0.9 0 -2147483648 3 -2147483000\n",
       "crop_mode: 'square'", "lies outside its 12 x 10 image"},
  };
  ASSERT_EQ(mkfifo((folder_.Root() + "fifo.png").c_str(), 0600), 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.image + ": " + c.message);
    const std::string text = folder_.Layer(
        folder_.File(c.image, c.window, 1),
        "batch_size: 2 fg_fraction: 1 " + c.settings, "crop_size: 4");
    EXPECT_DEATH(Run(text), test::Literal(c.message));
  }
}

}  // namespace
}  // namespace kessra

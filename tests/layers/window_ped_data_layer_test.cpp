#include "kessra/layers/window_ped_data_layer.hpp"

#include <gtest/gtest.h>
#include <opencv2/core/core.hpp>

#include <sys/stat.h>
#include <set>

#include <string>
#include <vector>

#include "kessra/blob.hpp"
#include "kessra/common.hpp"
#include "kessra/layer_factory.hpp"
#include "kessra/proto/kessra.pb.h"
#include "kessra/util/io.hpp"
#include "layers/data_layer_fixtures.hpp"
#include "support/blob_helpers.hpp"
#include "support/log_capture.hpp"
#include "support/test_files.hpp"

namespace kessra {
namespace {

using test::PatternImage;

// The pixel of a colour image written by the folder: the pattern of `base`
// at row h, column w, channel c.
int Pattern(int base, int h, int w, int c) {
  return (base + 16 * h + 4 * w + c) % 256;
}

const int kFlat[3] = {40, 80, 120};

// The folder: a.png and b.png are the 10 x 12 patterns of base 0 and 50,
// flat.png a 10 x 12 image of 40, 80, 120 in its three channels and
// text.png a file that is no image.
class PedFolder {
 public:
  PedFolder() {
    test::WritePng(dir_.path("a.png"), PatternImage(10, 12, 3, 0));
    test::WritePng(dir_.path("b.png"), PatternImage(10, 12, 3, 50));
    cv::Mat flat(10, 12, CV_8UC3, cv::Scalar(kFlat[0], kFlat[1], kFlat[2]));
    test::WritePng(dir_.path("flat.png"), flat);
    test::WriteText(dir_.path("text.png"), "no image");
  }
  std::string Root() const { return dir_.path(""); }
  // A window file of the given text; each call writes a file of its own.
  std::string File(const std::string& text) {
    const std::string path =
        dir_.path("windows" + std::to_string(files_++) + ".txt");
    test::WriteText(path, text);
    return path;
  }
  // A file of one record over `image` with `count` windows.
  std::string Record(const std::string& image, const std::string& windows,
                     int count, int channels = 3, int index = 0) {
    return File("# " + std::to_string(index) + "\n" + image + "\n" +
                std::to_string(channels) + "\n10\n12\n" +
                std::to_string(count) + "\n" + windows);
  }
  // A mean image of channels x height x width holding 100 c + 10 h + w.
  std::string Mean(int channels, int height, int width) {
    const std::string path =
        dir_.path("mean" + std::to_string(files_++) + ".binaryproto");
    BlobProto mean;
    for (int d : {1, channels, height, width}) mean.mutable_shape()->add_dim(d);
    for (int c = 0; c < channels; ++c) {
      for (int h = 0; h < height; ++h) {
        for (int w = 0; w < width; ++w) mean.add_data(100 * c + 10 * h + w);
      }
    }
    WriteProtoToBinaryFile(mean, path);
    return path;
  }
  std::string Layer(const std::string& file, const std::string& settings,
                    const std::string& transform = "") const {
    return "name: 'ped' type: 'WindowPedData' window_ped_data_param { "
           "source: '" +
           file + "' root_folder: '" + Root() + "' " + settings +
           " } transform_param { " + transform + " }";
  }

 private:
  test::TempDir dir_;
  int files_ = 0;
};

template <typename TypeParam>
class WindowPedDataLayerTest : public MultiModeTest<TypeParam> {
 protected:
  typedef typename TypeParam::Dtype Dtype;

  WindowPedDataLayerTest() : top_({&data_, &label_}) {}

  void Run(const std::string& text) {
    shared_ptr<Layer<Dtype>> layer =
        LayerRegistry<Dtype>::CreateLayer(LayerFromText(text));
    layer->SetUp({}, top_);
    layer->Forward({}, top_);
  }

  Dtype At(int n, int c, int h, int w) const {
    return data_.data_at(n, c, h, w);
  }
  Dtype Label(int n) const { return label_.cpu_data()[n]; }

  // Whether item n is the crop_height x crop_width block of the pattern of
  // `base` from (x1, y1), less `mean`, times `scale`.
  bool IsPatternAt(int n, int base, int x1, int y1, Dtype mean,
                   Dtype scale) const {
    for (int c = 0; c < 3; ++c) {
      for (int h = 0; h < data_.height(); ++h) {
        for (int w = 0; w < data_.width(); ++w) {
          const Dtype v = Dtype(Pattern(base, y1 + h, x1 + w, c));
          if (At(n, c, h, w) != (v - mean) * scale) return false;
        }
      }
    }
    return true;
  }

  // Whether item n holds the flat image's values in rows [r0, r1) and
  // columns [c0, c1) and 0 elsewhere.
  bool Covers(int n, int r0, int r1, int c0, int c1) const {
    for (int c = 0; c < 3; ++c) {
      for (int h = 0; h < data_.height(); ++h) {
        for (int w = 0; w < data_.width(); ++w) {
          const bool inside = h >= r0 && h < r1 && w >= c0 && w < c1;
          if (At(n, c, h, w) != (inside ? Dtype(kFlat[c]) : Dtype(0))) {
            return false;
          }
        }
      }
    }
    return true;
  }

  PedFolder folder_;
  Blob<Dtype> data_, label_;
  std::vector<Blob<Dtype>*> top_;
};

TYPED_TEST_SUITE(WindowPedDataLayerTest, AllModesAndTypes, ModeAndTypeNames);

// Two records: overlaps 0.5 (class 1), 0.3 (class 2) and 0.1 (class 7) in
// a.png, 0.9 (class 2) and 0.29 (class 3) in b.png. Every window is as
// large as the 6 x 4 crop, so an item is its window's pixels as they are.
const char kTwoRecords[] =
    "# 0 a.png 3 10 12\n3\n"
    "1 0.5 2 1 7 4\n2 0.3 0 0 5 3\n7 0.1 0 2 5 5\n"
    "# 1 b.png 3 10 12\n2\n"
    "2 0.9 4 5 9 8\n3 0.29 6 2 11 5\n";

struct Candidate {
  int base, x1, y1, label;
};

// The thresholds sort the windows into foreground, background and dropped
// ones; the log counts them per class, and a batch holds its background
// items first, labelled 0 whatever the file says.
TYPED_TEST(WindowPedDataLayerTest, SortsWindowsAndPutsBackgroundFirst) {
  typedef typename TypeParam::Dtype Dtype;
  const std::string file = this->folder_.File(kTwoRecords);
  const Candidate a1{0, 2, 1, 1}, a2{0, 0, 0, 2}, a7{0, 0, 2, 0},
      b2{50, 4, 5, 2}, b3{50, 6, 2, 0};
  struct Case {
    std::string settings;
    int num_bg;
    std::vector<Candidate> fg, bg;
    std::vector<std::string> classes;
  };
  const Case cases[] = {
      // 0.5 reaches fg_threshold; 0.3 equals bg_threshold and is dropped;
      // 10 x 0.25 items of foreground truncate to 2.
      {"fg_threshold: 0.5 bg_threshold: 0.3 fg_fraction: 0.25",
       8,
       {a1, b2},
       {a7, b3},
       {"class 0 has 2 samples", "class 1 has 1 samples",
        "class 2 has 1 samples"}},
      // A foreground threshold below the background one drops nothing.
      {"fg_threshold: 0.3 bg_threshold: 0.6 fg_fraction: 0.5",
       5,
       {a1, a2, b2},
       {a7, b3},
       {"class 0 has 2 samples", "class 1 has 1 samples",
        "class 2 has 2 samples"}},
      {"fg_threshold: 0.5 bg_threshold: 0.3 fg_fraction: 0",
       10,
       {},
       {a7, b3},
       {"class 0 has 2 samples", "class 1 has 1 samples",
        "class 2 has 1 samples"}},
      {"fg_threshold: 0.5 bg_threshold: 0.3 fg_fraction: 1",
       0,
       {a1, b2},
       {},
       {"class 0 has 2 samples", "class 1 has 1 samples",
        "class 2 has 1 samples"}},
  };
  for (const Case& c : cases) {
    for (const char* cache : {"false", "true"}) {
      SCOPED_TRACE(c.settings + " cache_images: " + cache);
      LogCapture log;
      this->Run(this->folder_.Layer(
          file,
          "batch_size: 10 crop_size_width: 6 crop_size_height: 4 scale: 0.5 " +
              c.settings + " cache_images: " + cache,
          "mean_value: 10"));
      EXPECT_EQ(log.Messages("class "), c.classes);
      EXPECT_EQ(log.Messages("Number of images: "),
                std::vector<std::string>{"Number of images: 2"});
      EXPECT_EQ(
          log.Messages("Amount of context padding: "),
          std::vector<std::string>{"Amount of context padding: w=0, h=0"});
      EXPECT_EQ(log.Messages("output "),
                (std::vector<std::string>{"output data size: 10,3,4,6",
                                          "output label size: 10,1,1,1"}));
      ASSERT_EQ(this->data_.shape(), (std::vector<int>{10, 3, 4, 6}));
      ASSERT_EQ(this->label_.shape(), std::vector<int>{10});
      for (int n = 0; n < 10; ++n) {
        const bool fg = n >= c.num_bg;
        bool found = false;
        for (const Candidate& w : fg ? c.fg : c.bg) {
          if (this->IsPatternAt(n, w.base, w.x1, w.y1, Dtype(10), Dtype(0.5))) {
            EXPECT_EQ(this->Label(n), Dtype(w.label)) << n;
            found = true;
          }
        }
        EXPECT_TRUE(found) << "item " << n << " is no "
                           << (fg ? "foreground" : "background") << " window";
      }
    }
  }
}

// Where the warped window lands in the crop, plain and mirrored, over the
// flat image. Half the items of a mirrored batch of 16 are mirrored.
TYPED_TEST(WindowPedDataLayerTest, PadsWithContextAndMirrorsThePadSide) {
  struct Case {
    const char* what;
    std::string window;
    std::string settings;
    int r0, r1, c0, c1;  // covered when not mirrored
    int m0, m1;          // covered columns when mirrored
  };
  const Case cases[] = {
      // Context scale 8 / 4 = 2: columns -2 to 6 and rows 2 to 6, 9 x 5;
      // the 7 columns inside warp to round(7 x 8 / 9) = 6 behind
      // round(2 x 8 / 9) = 2 zero columns, or before them when mirrored.
      {"left context", "1 0.9 0 2 3 5",
       "crop_size_width: 8 crop_size_height: 4 context_pad_width: 2", 0, 4, 2,
       8, 0, 6},
      // Context scale 4 / 2 = 2 in height: rows -1 to 3, so one zero row of
      // round(1 x 4 / 5) on top and round(4 x 4 / 5) = 3 rows of image.
      {"top context", "1 0.9 4 0 7 1",
       "crop_size_width: 4 crop_size_height: 4 context_pad_height: 1", 1, 4, 0,
       4, 0, 4},
      // Without context a window reaching past the left edge is clipped:
      // its 2 outside columns stay zero.
      {"clipped left", "1 0.9 -2 0 5 9",
       "crop_size_width: 8 crop_size_height: 5", 0, 5, 2, 8, 0, 6},
      // ... and past the right edge: plain, the zeros are on the right;
      // mirrored, the right overflow becomes the left pad.
      {"clipped right", "1 0.9 8 0 13 9",
       "crop_size_width: 6 crop_size_height: 5", 0, 5, 0, 4, 2, 6},
      // Square mode makes the 2 x 4 window 4 x 4 around (1, 2): columns -1
      // to 3, rows 0 to 4; the 4 x 5 inside warps to 3 x 4, one column in.
      {"square", "1 0.9 0 0 1 3",
       "crop_size_width: 4 crop_size_height: 4 crop_mode: 'square'", 0, 4, 1, 4,
       0, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    this->Run(this->folder_.Layer(
        this->folder_.Record("flat.png", c.window, 1),
        "batch_size: 16 fg_fraction: 1 mirror: true " + c.settings));
    int plain = 0, mirrored = 0;
    for (int n = 0; n < 16; ++n) {
      if (this->Covers(n, c.r0, c.r1, c.c0, c.c1)) {
        ++plain;
      } else {
        EXPECT_TRUE(this->Covers(n, c.r0, c.r1, c.m0, c.m1)) << n;
        ++mirrored;
      }
    }
    if (c.c0 != c.m0) {
      EXPECT_GT(plain, 0);
      EXPECT_GT(mirrored, 0);
    }
  }
}

// Square mode widens a 2 x 4 window around its centre (6, 5) to 4 x 4 and
// the half-width rounding to columns 4 to 8 and rows 3 to 7: at a crop of
// 5 x 5 those pixels come out unchanged.
TYPED_TEST(WindowPedDataLayerTest, SquareModeSquaresAroundTheCentre) {
  typedef typename TypeParam::Dtype Dtype;
  this->Run(this->folder_.Layer(
      this->folder_.Record("a.png", "1 0.9 5 3 6 6\n", 1),
      "batch_size: 2 fg_fraction: 1 crop_size_width: 5 crop_size_height: 5 "
      "crop_mode: 'square'"));
  EXPECT_TRUE(this->IsPatternAt(0, 0, 4, 3, Dtype(0), Dtype(1)));
  EXPECT_TRUE(this->IsPatternAt(1, 0, 4, 3, Dtype(0), Dtype(1)));
}

// Corners at the ends of the int range, clipped or widened in 64 bits: the
// window's image part warps to nothing, so the items stay zero (neither
// mean-subtracted nor occluded) and nothing is written outside the top.
// Beside it a window of the whole image comes out as it does alone.
TYPED_TEST(WindowPedDataLayerTest, HugeWindowsWarpToNothingInsideTheTop) {
  typedef typename TypeParam::Dtype Dtype;
  const std::string huge =
      "1 0.9 -2147483648 -2147483648 2147483647 2147483647\n";
  const std::string whole = "2 0.9 0 0 11 9\n";
  const std::string huge_file = this->folder_.Record("a.png", huge, 1);
  const std::string whole_file = this->folder_.Record("a.png", whole, 1);
  const std::string mixed_file = this->folder_.Record("a.png", huge + whole, 2);
  const std::string crop = "crop_size_width: 6 crop_size_height: 4 ";
  for (const char* settings :
       {"", "context_pad_width: 1", "context_pad_height: 1",
        "context_pad_width: 2 context_pad_height: 1", "crop_mode: 'square'"}) {
    for (const char* more :
         {"", "mirror: true occlusion: true", "mean_file: 'MEAN'"}) {
      std::string extra = more;
      if (extra == "mean_file: 'MEAN'") {
        extra = "mean_file: '" + this->folder_.Mean(3, 4, 6) + "'";
      }
      SCOPED_TRACE(std::string(settings) + " " + extra);
      this->Run(this->folder_.Layer(
          huge_file,
          "batch_size: 3 fg_fraction: 1 " + crop + settings + " " + extra));
      ASSERT_EQ(this->data_.shape(), (std::vector<int>{3, 3, 4, 6}));
      for (int n = 0; n < 3; ++n) {
        EXPECT_TRUE(this->Covers(n, 0, 0, 0, 0)) << n;
        EXPECT_EQ(this->Label(n), Dtype(1)) << n;
      }
    }
    SCOPED_TRACE(settings);
    this->Run(this->folder_.Layer(
        whole_file, "batch_size: 1 fg_fraction: 1 " + crop + settings));
    const std::vector<Dtype> alone = Data(this->data_);
    ASSERT_FALSE(this->Covers(0, 0, 0, 0, 0));
    this->Run(this->folder_.Layer(
        mixed_file, "batch_size: 32 fg_fraction: 1 " + crop + settings));
    const int item = 3 * 4 * 6;
    int wholes = 0;
    for (int n = 0; n < 32; ++n) {
      if (this->Label(n) == Dtype(2)) {
        const Dtype* data = this->data_.cpu_data() + n * item;
        EXPECT_EQ(std::vector<Dtype>(data, data + item), alone) << n;
        ++wholes;
      } else {
        EXPECT_TRUE(this->Covers(n, 0, 0, 0, 0)) << n;
      }
    }
    EXPECT_GT(wholes, 0);
    EXPECT_LT(wholes, 32);
  }
}

// A foreground item is occluded in half of the cases, by one of five
// blocks of the 5 x 5 crop, round(2.5) = 3 being the middle; the zeroed
// pixels are mean-subtracted like the others. Background items never are.
TYPED_TEST(WindowPedDataLayerTest, OccludesForegroundItemsByBlocks) {
  typedef typename TypeParam::Dtype Dtype;
  const std::string file = this->folder_.File(
      "# 0 flat.png 3 10 12\n2\n1 0.9 2 2 6 6\n0 0.1 5 3 9 7\n");
  this->Run(
      this->folder_.Layer(file,
                          "batch_size: 200 fg_fraction: 0.5 crop_size_width: 5 "
                          "crop_size_height: 5 occlusion: true",
                          "mean_value: 10"));
  // The zeroed rows and columns of each block; "none" first.
  struct Block {
    int r0, c0, c1;
  };
  const Block blocks[6] = {{5, 0, 0}, {3, 0, 5}, {0, 0, 3},
                           {0, 3, 5}, {3, 0, 3}, {3, 3, 5}};
  std::set<int> seen;
  for (int n = 0; n < 200; ++n) {
    int match = -1;
    for (int b = 0; b < 6 && match < 0; ++b) {
      bool all = true;
      for (int c = 0; c < 3; ++c) {
        for (int h = 0; h < 5; ++h) {
          for (int w = 0; w < 5; ++w) {
            const bool zeroed =
                h >= blocks[b].r0 && w >= blocks[b].c0 && w < blocks[b].c1;
            const Dtype expected = zeroed ? Dtype(-10) : Dtype(kFlat[c] - 10);
            all = all && this->At(n, c, h, w) == expected;
          }
        }
      }
      if (all) match = b;
    }
    ASSERT_GE(match, 0) << "item " << n << " is no occluded crop";
    if (n < 100) {
      EXPECT_EQ(match, 0) << "background item " << n << " is occluded";
    }
    seen.insert(n < 100 ? -1 : match);
  }
  EXPECT_EQ(seen, (std::set<int>{-1, 0, 1, 2, 3, 4, 5}));
}

// A mean image is read at the crop's place, centred in it: a 4 x 4 crop
// in a 6 x 9 mean starts at row 1, column 2, and the context pad's zero row
// on top is not mean-subtracted. Mean values go per channel.
TYPED_TEST(WindowPedDataLayerTest, SubtractsTheMeanImageOrValues) {
  typedef typename TypeParam::Dtype Dtype;
  const std::string file =
      this->folder_.Record("flat.png", "1 0.9 4 0 7 1\n", 1);
  const std::string settings =
      "batch_size: 1 fg_fraction: 1 crop_size_width: 4 crop_size_height: 4 "
      "context_pad_height: 1 scale: 0.5";
  this->Run(this->folder_.Layer(
      file, settings + " mean_file: '" + this->folder_.Mean(3, 6, 9) + "'"));
  for (int c = 0; c < 3; ++c) {
    for (int h = 0; h < 4; ++h) {
      for (int w = 0; w < 4; ++w) {
        const Dtype mean = Dtype(100 * c + 10 * (h + 1) + (w + 2));
        const Dtype expected =
            h == 0 ? Dtype(0) : (Dtype(kFlat[c]) - mean) * Dtype(0.5);
        EXPECT_EQ(this->At(0, c, h, w), expected) << c << " " << h << " " << w;
      }
    }
  }
  this->Run(this->folder_.Layer(file, settings,
                                "mean_value: 1 mean_value: 2 mean_value: 3"));
  for (int c = 0; c < 3; ++c) {
    EXPECT_EQ(this->At(0, c, 0, 2), Dtype(0));
    EXPECT_EQ(this->At(0, c, 2, 1),
              (Dtype(kFlat[c]) - Dtype(c + 1)) * Dtype(0.5));
  }
}

typedef WindowPedDataLayerTest<ModeAndType<float, Kessra::CPU>>
    WindowPedDataDeathTest;

// Stands for the folder in a message: a death test's child runs in a
// folder of its own.
const std::string kAnyFolder(1, '\x01');

// The message as a regular expression, any folder where kAnyFolder stands.
std::string Pattern(const std::string& message) {
  std::string pattern;
  size_t from = 0;
  for (size_t at; (at = message.find(kAnyFolder, from)) != std::string::npos;
       from = at + 1) {
    pattern += test::Literal(message.substr(from, at - from)) + "/.*/";
  }
  return pattern + test::Literal(message.substr(from));
}

TEST_F(WindowPedDataDeathTest, SetUpRefusesWhatTheLoaderCouldNotServe) {
  const std::string fg = "1 0.9 2 1 5 4\n";
  const std::string crop = "crop_size_width: 6 crop_size_height: 4 ";
  struct Case {
    std::string file;
    std::string settings;
    std::string transform;
    std::string message;
  };
  const Case cases[] = {
      {folder_.Record("a.png", fg, 1), crop, "",
       "A batch takes 3 background windows, but "},
      {folder_.Record("a.png", "1 0.1 2 1 5 4\n", 1), crop + "fg_fraction: 0.5",
       "", "A batch takes 2 foreground windows, but "},
      {folder_.Record("a.png", fg, 1, 3, 1), crop + "fg_fraction: 1", "",
       "Image index 1 in "},
      {folder_.File("# 0 a.png 3 10 12 1\n" + fg + "# 2 b.png 3 10 12 0\n"),
       crop + "fg_fraction: 1", "", "Image index 2 in "},
      {folder_.Record("a.png", fg, 1, 1), crop + "fg_fraction: 1", "",
       "are read with 3 colour channels"},
      {folder_.Record("a.png", fg, 1),
       "crop_size_width: 6 crop_size_height: 4 context_pad_width: 3 "
       "fg_fraction: 1",
       "", "context_pad_width must be less than half of crop_size_width"},
      {folder_.Record("a.png", fg, 1),
       "crop_size_width: 6 crop_size_height: 4 context_pad_height: 2 "
       "fg_fraction: 1",
       "", "context_pad_height must be less than half of crop_size_height"},
      {folder_.Record("a.png", fg, 1), crop + "fg_fraction: 1.5", "",
       "fg_fraction must lie between 0 and 1"},
      {folder_.Record("a.png", fg, 1), crop + "fg_fraction: -0.5", "",
       "fg_fraction must lie between 0 and 1"},
      {folder_.Record("a.png", fg, 1),
       crop + "fg_fraction: 1 mean_file: '" + folder_.Mean(3, 3, 7) + "'", "",
       "does not cover 3 channels of a 6 x 4 crop"},
      {folder_.Record("a.png", fg, 1),
       crop + "fg_fraction: 1 mean_file: '" + folder_.Mean(3, 4, 5) + "'", "",
       "does not cover 3 channels of a 6 x 4 crop"},
      {folder_.Record("a.png", fg, 1),
       crop + "fg_fraction: 1 mean_file: '" + folder_.Mean(2, 4, 6) + "'", "",
       "does not cover 3 channels of a 6 x 4 crop"},
      {folder_.Record("a.png", fg, 1),
       crop + "fg_fraction: 1 mean_file: '" + folder_.Mean(3, 4, 6) + "'",
       "mean_value: 1",
       "Check failed: has_mean_file_ == false Cannot specify mean_file and "
       "mean_value at the same time"},
      {folder_.Record("a.png", fg, 1), crop + "fg_fraction: 1",
       "mean_value: 1 mean_value: 2",
       "Specify either 1 mean_value or as many as channels: 3"},
      {folder_.Record("lost.png", fg, 1),
       crop + "fg_fraction: 1 cache_images: true", "",
       "Could not open or find file " + kAnyFolder + "lost.png"},
      {folder_.Record("a.png", "0 0.9 2 1 5 4\n", 1), crop + "fg_fraction: 1",
       "", "Check failed: label > 0 (0 vs. 0)"},
      {folder_.Record("a.png", fg, 1), "crop_size_height: 4 fg_fraction: 1", "",
       "Check failed: crop_size_width > 0"},
      {folder_.Record("a.png", fg, 1), "crop_size_width: 6 fg_fraction: 1", "",
       "Check failed: crop_size_height > 0"},
      {folder_.Root() + "missing.txt", crop, "",
       "Failed to open window file " + kAnyFolder + "missing.txt"},
      {folder_.File(" \n"), crop, "", "Window file is empty"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    const std::string text =
        folder_.Layer(c.file, "batch_size: 4 " + c.settings, c.transform);
    EXPECT_DEATH(Run(text), Pattern(c.message));
  }
}

// What the loader meets only when it draws a window stops it, naming the
// image, rather than handing over a batch it could not fill.
TEST_F(WindowPedDataDeathTest, TheLoaderStopsOnWhatItCannotCut) {
  struct Case {
    std::string image;
    std::string window;
    std::string settings;
    std::string message;
  };
  const Case cases[] = {
      {"lost.png", "1 0.9 2 1 5 4\n", "",
       "Could not open or find file " + kAnyFolder + "lost.png"},
      // A FIFO would block the decoder's open for ever.
      {"fifo.png", "1 0.9 2 1 5 4\n", "",
       "Could not open or find file " + kAnyFolder + "fifo.png"},
      {"text.png", "1 0.9 2 1 5 4\n", "cache_images: true",
       "Could not decode file " + kAnyFolder + "text.png"},
      {"a.png", "1 0.9 12 1 15 4\n", "",
       "A window of " + kAnyFolder + "a.png lies outside its 12 x 10 image"},
      {"a.png", "1 0.9 2 -9 5 -1\n", "",
       "A window of " + kAnyFolder + "a.png lies outside its 12 x 10 image"},
      {"a.png", "1 0.9 20 1 23 4\n", "context_pad_width: 1",
       "A window of " + kAnyFolder + "a.png lies outside its 12 x 10 image"},
      // Corners at the ends of the int range, clipped or widened in 64
      // bits, still lie outside.
      {"a.png", "1 0.9 2147483600 1 2147483647 4\n", "",
       "A window of " + kAnyFolder + "a.png lies outside its 12 x 10 image"},
      {"a.png", "1 0.9 -2147483648 -2147483648 -1 2147483647\n", "",
       "A window of " + kAnyFolder + "a.png lies outside its 12 x 10 image"},
      {"a.png", "1 0.9 2147483000 0 2147483647 9\n",
       "context_pad_width: 1 context_pad_height: 1",
       "A window of " + kAnyFolder + "a.png lies outside its 12 x 10 image"},
      {"a.png", "1 0.9 0 2147483000 3 2147483647\n", "crop_mode: 'square'",
       "A window of " + kAnyFolder + "a.png lies outside its 12 x 10 image"},
  };
  ASSERT_EQ(mkfifo((folder_.Root() + "fifo.png").c_str(), 0600), 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.image + ": " + c.message);
    const std::string text = folder_.Layer(
        folder_.Record(c.image, c.window, 1),
        "batch_size: 2 fg_fraction: 1 crop_size_width: 4 crop_size_height: 4 " +
            c.settings);
    EXPECT_DEATH(Run(text), Pattern(c.message));
  }
}

}  // namespace
}  // namespace kessra

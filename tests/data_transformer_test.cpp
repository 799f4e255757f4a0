/*
 * Checks a data transformer against results computed naively here, for records, images, lists of
 * both and blobs, in float and in double. A Source supplies 8-bit values that small helpers repack
 * into the input forms. Random choices are followed in two ways: a second engine with the same
 * seed is advanced in step with the transformer, or a subclass replaces the generator with listed
 * answers and records the ranges asked for. The first way works only if the seed is set before
 * InitRand and again for the replica, and if one draw is taken here for each draw there. Refused
 * input is covered by death tests that match the check text, so rewording a check breaks them.
 */
#include "kessra/data_transformer.hpp"

#include <gtest/gtest.h>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "kessra/blob.hpp"
#include "kessra/common.hpp"
#include "kessra/proto/kessra.pb.h"
#include "kessra/util/io.hpp"
#include "kessra/util/math_functions.hpp"
#include "support/test_files.hpp"

namespace kessra {
namespace {

using test::Literal;
using test::LogCapture;

// Set before a transformer's InitRand and again in Replica, so that both take the same value from
// Kessra's generator as their engine seed.
constexpr unsigned int kSeed = 1701;

// Channel-planar 8-bit items of C x H x W values, distinct per item.
struct Source {
  // Each entry of items holds channels * height * width bytes, a whole channel after the other,
  // which is the layout of a blob item too.
  int channels, height, width;
  std::vector<std::vector<uint8_t>> items;

  // Builds num items from a formula instead of random data, so an expected value can be worked out
  // by hand from its position.
  Source(int c, int h, int w, int num) : channels(c), height(h), width(w) {
    for (int n = 0; n < num; ++n) {
      std::vector<uint8_t> item(static_cast<size_t>(c) * h * w);
      for (int i = 0; i < c; ++i) {
        for (int y = 0; y < h; ++y) {
          for (int x = 0; x < w; ++x) {
            // With 3 x 5 x 6 items, item 1, channel 2, row 3, column 4 lands at index (2 * 5 + 3)
            // * 6 + 4 = 82 and holds 50 + 80 + 21 + 12 + 1 = 164. The mask keeps larger sums
            // within a byte.
            item[(i * h + y) * w + x] = static_cast<uint8_t>(
                (n * 50 + i * 40 + y * 7 + x * 3 + 1) & 255);
          }
        }
      }
      items.push_back(item);
    }
  }
  // Uses the same index formula as the constructor, so the two must change together. Positions are
  // not range checked.
  uint8_t at(int n, int c, int y, int x) const {
    return items[n][(c * height + y) * width + x];
  }
};

// Copies the item as raw bytes. The iterator pair gives the string its length, so a zero byte
// would not cut it short.
Datum ByteDatum(const Source& s, int n) {
  Datum datum;
  datum.set_channels(s.channels);
  datum.set_height(s.height);
  datum.set_width(s.width);
  datum.set_data(std::string(s.items[n].begin(), s.items[n].end()));
  return datum;
}

// Holds the same numbers as ByteDatum but leaves the data field unset, so the transformer has to
// take them from float_data and both forms share one expected result.
Datum FloatDatum(const Source& s, int n) {
  Datum datum;
  datum.set_channels(s.channels);
  datum.set_height(s.height);
  datum.set_width(s.width);
  for (uint8_t v : s.items[n]) datum.add_float_data(v);
  return datum;
}

// Converts the planar item to the interleaved layout of OpenCV, where the channels of one pixel
// lie side by side. Channel c stays channel c; no colour reordering takes place.
cv::Mat Image(const Source& s, int n) {
  cv::Mat image(s.height, s.width, CV_8UC(s.channels));
  for (int y = 0; y < s.height; ++y) {
    for (int x = 0; x < s.width; ++x) {
      for (int c = 0; c < s.channels; ++c) {
        // Row y is fetched through ptr, and the column is scaled by the channel count: with 3
        // channels, column 4 of channel 2 is element 14 of its row.
        image.ptr<uchar>(y)[x * s.channels + c] = s.at(n, c, y, x);
      }
    }
  }
  return image;
}

// PNG is lossless, so decoding gives back the exact pixels and the results can be compared for
// equality. Channels, height and width stay unset here, which means the shape has to come from the
// decoded image.
Datum EncodedDatum(const Source& s, int n) {
  std::vector<uchar> png;
  EXPECT_TRUE(cv::imencode(".png", Image(s, n), png));
  Datum datum;
  datum.set_encoded(true);
  datum.set_data(std::string(png.begin(), png.end()));
  return datum;
}

// The draws of one transform call, as the transformer's generator makes
// them: the mirror draw, then the row and the column offset.
struct Draw {
  // The offsets name the top left corner of the crop window in the source. They stay 0 without a
  // crop.
  bool flip;
  int h_off, w_off;
};

// Takes as many engine outputs as one transform call does, from none up to three. An extra or a
// missing one would shift the later draws and make every following comparison meaningless.
Draw NextDraw(std::mt19937* engine, const TransformationParameter& param,
              Phase phase, int height, int width) {
  Draw draw{false, 0, 0};
  const int k = static_cast<int>(param.crop_size());
  // An odd output means flip. Without mirror the engine is left untouched, so the row offset then
  // gets the first output.
  if (param.mirror()) draw.flip = (*engine)() % 2 != 0;
  // A window of k rows fits at height - k + 1 positions: height 5 with crop 3 gives 5 - 3 + 1 = 3,
  // so offsets 0 to 2. When the crop fills the side the modulus is 1 and the offset is 0, yet an
  // output is still used up.
  if (k && phase == TRAIN) {
    draw.h_off =
        static_cast<int>((*engine)() % static_cast<uint32_t>(height - k + 1));
    // Kept as a separate statement after the row offset, which fixes the order of the two engine
    // calls.
    draw.w_off =
        static_cast<int>((*engine)() % static_cast<uint32_t>(width - k + 1));
  } else if (k) {
    // Centring uses integer division, so an odd remainder puts the extra row below the window. No
    // engine output is spent here.
    draw.h_off = (height - k) / 2;
    draw.w_off = (width - k) / 2;
  }
  return draw;
}

// The engine a transformer seeded after set_random_seed(kSeed) owns.
std::mt19937 Replica() {
  // Puts the shared seed back so that the next value is the one InitRand received. This changes
  // global state: a transformer initialised afterwards without another set_random_seed would get a
  // different seed.
  Kessra::set_random_seed(kSeed);
  return std::mt19937(kessra_rng_rand());
}

// Exposes the mean data and fixes the draws, recording what was asked.
template <typename Dtype>
class ScriptedTransformer : public DataTransformer<Dtype> {
 public:
  ScriptedTransformer(const TransformationParameter& param, Phase phase,
                      std::vector<int> answers)
      : DataTransformer<Dtype>(param, phase), answers_(answers) {}
  // Hands out the answers in order and falls back to 0 once they run out. The override does not
  // touch the generator, so tests can transform without calling InitRand. An answer is not checked
  // against n; the test has to pick one in range.
  int Rand(int n) override {
    asked_.push_back(n);
    const int answer = answers_.empty() ? 0 : answers_.front();
    if (!answers_.empty()) answers_.erase(answers_.begin());
    return answer;
  }
  const std::vector<int>& asked() const { return asked_; }
  // The base class depends on Dtype, so its members are found only through this->.
  const Blob<Dtype>& mean() const { return this->data_mean_; }
  const vector<Dtype>& mean_values() const { return this->mean_values_; }

 private:
  std::vector<int> answers_;
  std::vector<int> asked_;
};

// Each test below is instantiated for float and for double. Inside it, Dtype is the blob type and
// the type in which the expected values are computed.
template <typename Dtype>
class DataTransformerTest : public test::TempDirTest {
 protected:
  // A mean image of C x H x W values (num images of them), as written by the
  // mean-file command.
  std::string WriteMean(int num, int c, int h, int w,
                        const std::function<float(int)>& value) {
    // The file name is fixed, so a second call within a test replaces the earlier file, and a
    // parameter that already names the path sees the new content. With num 0 the proto gets a
    // shape but no values.
    BlobProto proto;
    for (int d : {num, c, h, w}) proto.mutable_shape()->add_dim(d);
    for (int i = 0; i < num * c * h * w; ++i) proto.add_data(value(i));
    const std::string path = Path("mean.binaryproto");
    WriteProtoToBinaryFile(proto, path);
    return path;
  }

  // Gives values from 3 to 7 in steps of 0.25, for example 20 % 17 = 3 and so 3.75 at index 20.
  // Quarters are exact in binary floating point, which lets the tests compare with EXPECT_EQ. The
  // period of 17 does not line up with the row widths in use, so a wrong row or column offset
  // changes the value.
  static float MeanAt(int i) { return 0.25f * static_cast<float>(i % 17) + 3; }
};

typedef ::testing::Types<float, double> Dtypes;
TYPED_TEST_SUITE(DataTransformerTest, Dtypes);

// Selects where the subtracted mean comes from: nowhere, an image with a value per position, one
// number for all channels, or one number per channel.
enum class Mean { kNone, kFile, kOneValue, kValues };

// One row of the settings table. A crop of 0 means the full height and width, and name appears in
// failure traces only.
struct Setting {
  const char* name;
  Phase phase;
  bool mirror;
  unsigned crop;
  float scale;
  Mean mean;
};

// The transformed item n of the source for one draw, computed naively.
template <typename Dtype>
std::vector<Dtype> Expected(const Source& s, int n, const Setting& setting,
                            const Draw& draw, const Blob<Dtype>* mean_image,
                            const std::vector<float>& mean_values) {
  // A crop is square, so both output sides equal it; otherwise the output keeps the sides of the
  // source.
  const int h = setting.crop ? static_cast<int>(setting.crop) : s.height;
  const int w = setting.crop ? static_cast<int>(setting.crop) : s.width;
  std::vector<Dtype> out(static_cast<size_t>(s.channels) * h * w);
  for (int c = 0; c < s.channels; ++c) {
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) {
        const int sy = draw.h_off + y;
        const int sx = draw.w_off + x;
        Dtype m = 0;
        // The mean image is read at the source position, not the output position, so it moves
        // along with the crop window. With crop 3 of a 5 x 6 source in TEST both offsets are 1:
        // output (0, 0) of item 0, channel 0 uses source value 11 and mean index 7, which is 4.75,
        // giving 6.25 at scale 1.
        if (setting.mean == Mean::kFile) {
          m = mean_image->cpu_data()[(c * s.height + sy) * s.width + sx];
        } else if (setting.mean == Mean::kOneValue) {
          m = static_cast<Dtype>(mean_values[0]);
        } else if (setting.mean == Mean::kValues) {
          m = static_cast<Dtype>(mean_values[c]);
        }
        const Dtype v = static_cast<Dtype>(s.at(n, c, sy, sx));
        // The flip mirrors columns within the window and leaves rows alone: at width 3, column 0
        // goes to column 2. Source and mean are both picked before the flip, so each value keeps
        // its own mean.
        const int tx = draw.flip ? w - 1 - x : x;
        // The mean is subtracted before scaling: 11 with mean 3 and scale 0.5 gives 4, whereas
        // scaling first would give 2.5.
        out[(c * h + y) * w + tx] = (v - m) * static_cast<Dtype>(setting.scale);
      }
    }
  }
  return out;
}

// Copies item n out of a blob. count(1) is the number of values per item, so n * count(1) is where
// the item starts.
template <typename Dtype>
std::vector<Dtype> Item(const Blob<Dtype>& blob, int n) {
  const int size = blob.count(1);
  const Dtype* data = blob.cpu_data() + static_cast<size_t>(n) * size;
  return std::vector<Dtype>(data, data + size);
}

// Runs each of the settings with each input kind, using a fresh transformer and a fresh replica
// each time. Reseeding per combination keeps the draws independent of the order of the tables.
TYPED_TEST(DataTransformerTest, EveryInputFollowsTheSettingsAndTheDraws) {
  typedef TypeParam Dtype;
  const Source source(3, 5, 6, 2);
  const std::string mean_file =
      this->WriteMean(1, 3, 5, 6, &DataTransformerTest<Dtype>::MeanAt);
  Blob<Dtype> mean_image;
  {
    // Reads the mean file separately from the transformer under test, so the expected values do
    // not depend on how the transformer loads it.
    BlobProto proto;
    ReadProtoFromBinaryFileOrDie(mean_file, &proto);
    mean_image.FromProto(proto);
  }
  // The scales are powers of two and the mean values whole numbers or quarters, so the results are
  // exact in float and can be compared without a tolerance. The last row crops 5 out of 5 x 6: the
  // row draw is modulo 1 and can only be 0, the column draw modulo 2.
  const Setting settings[] = {
      {"plain", TEST, false, 0, 1.f, Mean::kNone},
      {"scale", TEST, false, 0, 0.5f, Mean::kNone},
      {"mirror in train", TRAIN, true, 0, 1.f, Mean::kNone},
      {"mirror in test", TEST, true, 0, 1.f, Mean::kNone},
      {"random crop", TRAIN, false, 3, 1.f, Mean::kNone},
      {"centred crop, mean file", TEST, false, 3, 1.f, Mean::kFile},
      {"mean file, scale", TEST, false, 0, 0.125f, Mean::kFile},
      {"one mean value", TEST, false, 0, 1.f, Mean::kOneValue},
      {"mean values, crop, mirror", TRAIN, true, 4, 2.f, Mean::kValues},
      {"everything", TRAIN, true, 2, 0.25f, Mean::kFile},
      {"crop of the whole source", TRAIN, true, 5, 1.f, Mean::kNone},
  };
  const char* kinds[] = {"datum",      "float datum", "encoded datum", "image",
                         "datum list", "image list",  "blob"};
  for (const Setting& setting : settings) {
    TransformationParameter param;
    param.set_mirror(setting.mirror);
    param.set_crop_size(setting.crop);
    param.set_scale(setting.scale);
    std::vector<float> mean_values;
    if (setting.mean == Mean::kFile) param.set_mean_file(mean_file);
    if (setting.mean == Mean::kOneValue) mean_values = {100};
    if (setting.mean == Mean::kValues) mean_values = {104, 117, 123};
    for (float v : mean_values) param.add_mean_value(v);
    const int h = setting.crop ? static_cast<int>(setting.crop) : source.height;
    const int w = setting.crop ? static_cast<int>(setting.crop) : source.width;

    // The copy into std::string makes the == tests below compare text instead of pointers.
    for (const std::string kind : kinds) {
      SCOPED_TRACE(std::string(setting.name) + ", " + kind);
      Kessra::set_random_seed(kSeed);
      DataTransformer<Dtype> transformer(param, setting.phase);
      transformer.InitRand();
      // Has to come after InitRand, since creating the replica resets the seed and takes a value
      // from the shared generator.
      std::mt19937 replica = Replica();
      std::vector<std::vector<Dtype>> expected;
      std::vector<std::vector<Dtype>> got;

      // The blob form differs from the others in three ways: one draw covers both items, an
      // unshaped output gets its shape from the call, and the input itself is modified.
      if (kind == "blob") {
        Blob<Dtype> input(2, source.channels, source.height, source.width);
        for (int n = 0; n < 2; ++n) {
          for (size_t i = 0; i < source.items[n].size(); ++i) {
            input.mutable_cpu_data()[input.offset(n) + i] = source.items[n][i];
          }
        }
        Blob<Dtype> output;
        transformer.Transform(&input, &output);
        EXPECT_EQ(output.shape(), (vector<int>{2, source.channels, h, w}));
        const Draw draw = NextDraw(&replica, param, setting.phase,
                                   source.height, source.width);
        // The whole batch shares one draw; the mean stays removed from the
        // input.
        const Setting unshifted{"", TEST, false, 0, 1.f, setting.mean};
        for (int n = 0; n < 2; ++n) {
          expected.push_back(
              Expected(source, n, setting, draw, &mean_image, mean_values));
          got.push_back(Item(output, n));
          // The input is expected with its mean removed but not cropped, flipped or scaled, hence
          // the zero draw and the scale of 1.
          EXPECT_EQ(Item(input, n),
                    Expected(source, n, unshifted, Draw{false, 0, 0},
                             &mean_image, mean_values));
        }
      } else if (kind == "datum list" || kind == "image list") {
        // For lists the output is shaped in advance, with one slot per entry.
        Blob<Dtype> output(2, source.channels, h, w);
        if (kind == "datum list") {
          transformer.Transform(
              vector<Datum>{ByteDatum(source, 0), ByteDatum(source, 1)},
              &output);
        } else {
          transformer.Transform(
              vector<cv::Mat>{Image(source, 0), Image(source, 1)}, &output);
        }
        // List entries draw separately and in list order, so the replica has to be advanced once
        // per item.
        for (int n = 0; n < 2; ++n) {
          const Draw draw = NextDraw(&replica, param, setting.phase,
                                     source.height, source.width);
          expected.push_back(
              Expected(source, n, setting, draw, &mean_image, mean_values));
          got.push_back(Item(output, n));
        }
      } else {
        // Two separate calls on the same transformer: the second continues the random sequence
        // where the first stopped, and the replica follows in the same way.
        for (int n = 0; n < 2; ++n) {
          Blob<Dtype> output(1, source.channels, h, w);
          if (kind == "datum") {
            transformer.Transform(ByteDatum(source, n), &output);
          } else if (kind == "float datum") {
            transformer.Transform(FloatDatum(source, n), &output);
          } else if (kind == "encoded datum") {
            transformer.Transform(EncodedDatum(source, n), &output);
          } else {
            transformer.Transform(Image(source, n), &output);
          }
          const Draw draw = NextDraw(&replica, param, setting.phase,
                                     source.height, source.width);
          expected.push_back(
              Expected(source, n, setting, draw, &mean_image, mean_values));
          got.push_back(Item(output, 0));
        }
      }
      EXPECT_EQ(got, expected);
    }
  }
}

// Fixes the flip by hand, independently of Expected. The bytes 1 to 6 form two rows of three and
// are halved; a draw of 1 reverses each row on its own, so 1 2 3 becomes 1.5 1 0.5.
TYPED_TEST(DataTransformerTest, HandComputedDatumWithAndWithoutFlip) {
  typedef TypeParam Dtype;
  Datum datum;
  datum.set_channels(1);
  datum.set_height(2);
  datum.set_width(3);
  datum.set_data(std::string({1, 2, 3, 4, 5, 6}));
  TransformationParameter param;
  param.set_scale(0.5f);
  param.set_mirror(true);
  struct Case {
    int draw;
    std::vector<Dtype> out;
  } cases[] = {{0, {0.5, 1, 1.5, 2, 2.5, 3}}, {1, {1.5, 1, 0.5, 3, 2.5, 2}}};
  for (const Case& c : cases) {
    ScriptedTransformer<Dtype> transformer(param, TEST, {c.draw});
    Blob<Dtype> blob(1, 1, 2, 3);
    transformer.Transform(datum, &blob);
    EXPECT_EQ(Item(blob, 0), c.out);
    // A single request with range 2 means that the mirror was drawn once and that no offset was
    // drawn without a crop.
    EXPECT_EQ(transformer.asked(), std::vector<int>{2});
  }
}

TYPED_TEST(DataTransformerTest, DrawsAreMirrorThenRowThenColumn) {
  typedef TypeParam Dtype;
  // Values that show where each output value came from: y * 10 + x.
  Datum datum;
  datum.set_channels(1);
  datum.set_height(5);
  datum.set_width(7);
  // Row 3, column 4 holds 34, so an output value can be read as its source position. The integer
  // division i / 7 gives the row.
  for (int i = 0; i < 35; ++i) datum.add_float_data((i / 7) * 10 + i % 7);
  TransformationParameter param;
  param.set_mirror(true);
  param.set_crop_size(2);
  {
    // The answers mean flip, row 3, column 4. The ranges should be 2 for the mirror, 5 - 2 + 1 = 4
    // for the rows and 7 - 2 + 1 = 6 for the columns. The window holds 34 35 over 44 45 before the
    // flip.
    ScriptedTransformer<Dtype> transformer(param, TRAIN, {1, 3, 4});
    Blob<Dtype> blob(1, 1, 2, 2);
    transformer.Transform(datum, &blob);
    EXPECT_EQ(transformer.asked(), (std::vector<int>{2, 4, 6}));
    // The window at row 3, column 4, flipped.
    EXPECT_EQ(Item(blob, 0), (std::vector<Dtype>{35, 34, 45, 44}));
  }
  {
    // In TEST the window is centred and only the mirror is drawn.
    ScriptedTransformer<Dtype> transformer(param, TEST, {0});
    // The offsets are (5 - 2) / 2 = 1 and (7 - 2) / 2 = 2, so the window starts at the value 12.
    // The scripted 0 leaves it unflipped.
    Blob<Dtype> blob(1, 1, 2, 2);
    transformer.Transform(datum, &blob);
    EXPECT_EQ(transformer.asked(), std::vector<int>{2});
    EXPECT_EQ(Item(blob, 0), (std::vector<Dtype>{12, 13, 22, 23}));
  }
  {
    // The blob transform draws once for the whole batch.
    ScriptedTransformer<Dtype> transformer(param, TRAIN, {0, 1, 2});
    Blob<Dtype> input(3, 1, 5, 7);
    // Repeats the 35 values of the datum for each of the three items, so one shared window must
    // give the same four values in each item.
    for (int i = 0; i < input.count(); ++i) {
      input.mutable_cpu_data()[i] = datum.float_data(i % 35);
    }
    Blob<Dtype> output;
    transformer.Transform(&input, &output);
    EXPECT_EQ(transformer.asked(), (std::vector<int>{2, 4, 6}));
    for (int n = 0; n < 3; ++n) {
      EXPECT_EQ(Item(output, n), (std::vector<Dtype>{12, 13, 22, 23}));
    }
  }
}

TYPED_TEST(DataTransformerTest, CropInTestIsCentred) {
  typedef TypeParam Dtype;
  // The offsets are written out instead of computed: 256 - 227 = 29 halves to 14, and crop 1 of a
  // 4 x 7 source starts at row 3 / 2 = 1 and column 6 / 2 = 3.
  struct Case {
    int height, width, crop, h_off, w_off;
  } cases[] = {{5, 6, 2, 1, 2},
               {256, 256, 227, 14, 14},
               {5, 5, 5, 0, 0},
               {4, 7, 1, 1, 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << c.height << "x" << c.width << " crop " << c.crop);
    Datum datum;
    datum.set_channels(1);
    datum.set_height(c.height);
    datum.set_width(c.width);
    // A value equals its own index, at most 65535 here, which float holds exactly.
    for (int i = 0; i < c.height * c.width; ++i) datum.add_float_data(i);
    TransformationParameter param;
    param.set_crop_size(c.crop);
    DataTransformer<Dtype> transformer(param, TEST);
    transformer.InitRand();
    Blob<Dtype> blob(1, 1, c.crop, c.crop);
    transformer.Transform(datum, &blob);
    // The first and last outputs pin both corners of the window. For 5 x 6 with crop 2 they are 1
    // * 6 + 2 = 8 and 2 * 6 + 3 = 15.
    EXPECT_EQ(blob.cpu_data()[0], c.h_off * c.width + c.w_off);
    EXPECT_EQ(blob.cpu_data()[c.crop * c.crop - 1],
              (c.h_off + c.crop - 1) * c.width + c.w_off + c.crop - 1);
    // Nothing draws there, so no generator exists.
    EXPECT_DEATH(transformer.Rand(2), Literal("Check failed: rng_ "));
  }
}

// A generator is expected with mirror in either phase, and with a crop in TRAIN. A crop in TEST is
// centred and needs none.
TYPED_TEST(DataTransformerTest, GeneratorExistsOnlyWhereTransformsDraw) {
  typedef TypeParam Dtype;
  struct Case {
    Phase phase;
    bool mirror;
    unsigned crop;
    bool draws;
  } cases[] = {{TRAIN, false, 0, false},
               {TEST, false, 3, false},
               {TRAIN, false, 3, true},
               {TEST, true, 0, true},
               {TRAIN, true, 0, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "phase " << c.phase << " mirror "
                                    << c.mirror << " crop " << c.crop);
    TransformationParameter param;
    param.set_mirror(c.mirror);
    param.set_crop_size(c.crop);
    DataTransformer<Dtype> transformer(param, c.phase);
    // Before InitRand even a transformer that will draw has no generator. Death tests run their
    // statement in a child process, so this one stays usable.
    EXPECT_DEATH(transformer.Rand(1), Literal("Check failed: rng_ "));
    transformer.InitRand();
    if (!c.draws) {
      EXPECT_DEATH(transformer.Rand(1), Literal("Check failed: rng_ "));
      continue;
    }
    // One 32-bit output per draw, modulo n, from a seed of the thread's
    // generator; a second InitRand starts a new sequence.
    Kessra::set_random_seed(kSeed);
    transformer.InitRand();
    std::mt19937 replica = Replica();
    // The list runs from 1, which can only yield 0, up to the largest int, where the result still
    // fits in an int.
    for (int n : {1, 2, 3, 1000, 2147483647}) {
      EXPECT_EQ(transformer.Rand(n), static_cast<int>(replica() % n));
    }
    EXPECT_EQ(transformer.Rand(1), 0);
    replica();
    // A range of 0 is refused before the modulo, where it would be a division by zero.
    EXPECT_DEATH(transformer.Rand(0), Literal("Check failed: n > 0 (0 vs. 0)"));
  }
}

TYPED_TEST(DataTransformerTest, MeanFileLoadsWithItsShape) {
  typedef TypeParam Dtype;
  const std::string file =
      this->WriteMean(1, 3, 4, 5, &DataTransformerTest<Dtype>::MeanAt);
  TransformationParameter param;
  param.set_mean_file(file);
  LogCapture log;
  // The capture has to exist before this line, because the mean is loaded and logged while the
  // transformer is constructed.
  ScriptedTransformer<Dtype> transformer(param, TEST, {});
  EXPECT_EQ(log.Count("Loading mean file from: " + file), 1);
  EXPECT_EQ(transformer.mean().shape(), (vector<int>{1, 3, 4, 5}));
  for (int i = 0; i < 60; ++i) {
    EXPECT_EQ(transformer.mean().cpu_data()[i], Dtype(this->MeanAt(i)));
  }

  // A worker solver's thread loads quietly.
  log.Clear();
  // Switched off just for the next construction and restored right after, so that the rest of the
  // test runs as the root solver.
  Kessra::set_root_solver(false);
  ScriptedTransformer<Dtype> quiet(param, TEST, {});
  Kessra::set_root_solver(true);
  EXPECT_EQ(log.Count("Loading mean file from: " + file), 0);

  BlobProto short_proto;
  for (int d : {1, 3, 4, 5}) short_proto.mutable_shape()->add_dim(d);
  // The shape asks for 1 * 3 * 4 * 5 = 60 values, and one is left out. The proto is written over
  // the path that param already names.
  for (int i = 0; i < 59; ++i) short_proto.add_data(1);
  WriteProtoToBinaryFile(short_proto, file);
  EXPECT_DEATH(
      { DataTransformer<Dtype> t(param, TEST); },
      Literal("Check failed: count_ == proto.data_size() (60 vs. 59)"));

  // The short file is still in place, so getting this message instead of the one about 59 values
  // shows that the conflict between the two mean settings is detected before the file is loaded.
  param.add_mean_value(1);
  EXPECT_DEATH({ DataTransformer<Dtype> t(param, TEST); },
               Literal("Check failed: param_.mean_value_size() == 0 (1 vs. 0) "
                       "Cannot specify mean_file and mean_value at the same "
                       "time"));
  // The conflict check must pass again for the lookup of the file to be reached.
  param.clear_mean_value();
  param.set_mean_file("");
  EXPECT_DEATH({ DataTransformer<Dtype> t(param, TEST); },
               Literal("File not found: "));
}

TYPED_TEST(DataTransformerTest, BlobTransformSubtractsOneMeanImagePerItem) {
  typedef TypeParam Dtype;
  // Two images in the file: the first is the mean, the second must neither
  // be used nor let the subtraction run past an item.
  const std::string file = this->WriteMean(
      2, 1, 2, 2, [](int i) { return i < 4 ? static_cast<float>(i) : 1000.f; });
  TransformationParameter param;
  param.set_mean_file(file);
  // The mean is taken from the file here, so replacing the file later in the test does not affect
  // this transformer.
  DataTransformer<Dtype> transformer(param, TEST);
  Blob<Dtype> input(3, 1, 2, 2);
  for (int i = 0; i < 12; ++i) input.mutable_cpu_data()[i] = 10 * i;
  Blob<Dtype> output(3, 1, 2, 2);
  transformer.Transform(&input, &output);
  // Each entry is 10 * i minus i % 4, since the mean 0 1 2 3 starts over with each item: index 4
  // gives 40 - 0 and index 11 gives 110 - 3 = 107. Had the second image been used, 1000 would be
  // missing from some entries.
  const std::vector<Dtype> expected = {0,  9,  18, 27, 40, 49,
                                       58, 67, 80, 89, 98, 107};
  EXPECT_EQ(Item(output, 0),
            std::vector<Dtype>(expected.begin(), expected.begin() + 4));
  EXPECT_EQ(std::vector<Dtype>(output.cpu_data(), output.cpu_data() + 12),
            expected);
  // The subtraction happens in place: with no crop, flip or scale the changed input equals the
  // output.
  EXPECT_EQ(std::vector<Dtype>(input.cpu_data(), input.cpu_data() + 12),
            expected);

  // The per-pixel transforms use the same first image.
  Datum datum;
  datum.set_channels(1);
  datum.set_height(2);
  datum.set_width(2);
  datum.set_data(std::string({10, 20, 30, 40}));
  Blob<Dtype> blob(1, 1, 2, 2);
  transformer.Transform(datum, &blob);
  // The same mean applied to a record: 10 - 0, 20 - 1, 30 - 2 and 40 - 3.
  EXPECT_EQ(Item(blob, 0), (std::vector<Dtype>{10, 19, 28, 37}));

  // A file without an image holds nothing to load.
  this->WriteMean(0, 1, 2, 2, &DataTransformerTest<Dtype>::MeanAt);
  // The parameter still names the same path, which now holds a shape with 0 images.
  EXPECT_DEATH({ DataTransformer<Dtype> t(param, TEST); },
               Literal("Check failed: data_ "));
}

// Transforming changes the transformer: a single mean value is widened to the channel count of the
// first input, and later inputs are measured against that longer list.
TYPED_TEST(DataTransformerTest, OneMeanValueServesEveryChannelFromThenOn) {
  typedef TypeParam Dtype;
  TransformationParameter param;
  param.add_mean_value(100);
  ScriptedTransformer<Dtype> transformer(param, TEST, {});
  const Source colour(3, 2, 2, 1);
  Blob<Dtype> blob(1, 3, 2, 2);
  transformer.Transform(ByteDatum(colour, 0), &blob);
  EXPECT_EQ(transformer.mean_values(), (vector<Dtype>{100, 100, 100}));
  for (int i = 0; i < 12; ++i) {
    // The source bytes are below 100 here, so the results are negative. They must not wrap around
    // as unsigned bytes would.
    EXPECT_EQ(blob.cpu_data()[i], Dtype(colour.items[0][i]) - 100);
  }
  // Three mean values are stored by now, which is neither 1 nor the single channel of this source,
  // so a datum that a new transformer would accept is refused.
  const Source grey(1, 2, 2, 1);
  Blob<Dtype> grey_blob(1, 1, 2, 2);
  EXPECT_DEATH(
      transformer.Transform(ByteDatum(grey, 0), &grey_blob),
      Literal("Specify either 1 mean_value or as many as channels: 1"));

  param.add_mean_value(50);
  // Two values for three channels pass construction, since the channel count is known only when an
  // input arrives. The record, image and blob paths each make the check themselves.
  DataTransformer<Dtype> two_values(param, TEST);
  EXPECT_DEATH(two_values.Transform(ByteDatum(colour, 0), &blob),
               Literal("Check failed: mean_values_.size() == 1 || "
                       "mean_values_.size() == datum_channels Specify either 1 "
                       "mean_value or as many as channels: 3"));
  EXPECT_DEATH(two_values.Transform(Image(colour, 0), &blob),
               Literal("Check failed: mean_values_.size() == 1 || "
                       "mean_values_.size() == img_channels Specify either 1 "
                       "mean_value or as many as channels: 3"));
  Blob<Dtype> input(1, 3, 2, 2);
  Blob<Dtype> output;
  EXPECT_DEATH(two_values.Transform(&input, &output),
               Literal("Check failed: mean_values_.size() == 1 || "
                       "mean_values_.size() == input_channels Specify either 1 "
                       "mean_value or as many as channels: 3"));
}

TYPED_TEST(DataTransformerTest, ItemsBeyondTheInputsStayAsTheyWere) {
  typedef TypeParam Dtype;
  const Source source(2, 3, 3, 3);
  DataTransformer<Dtype> transformer(TransformationParameter(), TEST);
  const int item = 2 * 3 * 3;

  Blob<Dtype> four(4, 2, 3, 3);
  // Fills the blob with 7 beforehand, so a write past the first item would show. An item has 18
  // values, leaving indices 18 to 71 to stay unchanged.
  kessra_set(four.count(), Dtype(7), four.mutable_cpu_data());
  transformer.Transform(ByteDatum(source, 1), &four);
  for (int i = 0; i < item; ++i) {
    EXPECT_EQ(four.cpu_data()[i], Dtype(source.items[1][i]));
  }
  for (int i = item; i < four.count(); ++i) EXPECT_EQ(four.cpu_data()[i], 7);

  Blob<Dtype> five(5, 2, 3, 3);
  kessra_set(five.count(), Dtype(7), five.mutable_cpu_data());
  transformer.Transform(
      vector<Datum>{ByteDatum(source, 0), ByteDatum(source, 1),
                    ByteDatum(source, 2)},
      &five);
  for (int n = 0; n < 3; ++n) {
    EXPECT_EQ(Item(five, n), std::vector<Dtype>(source.items[n].begin(),
                                                source.items[n].end()));
  }
  // Three items take up indices 0 to 53; the last two slots, 54 to 89, keep their fill.
  for (int i = 3 * item; i < five.count(); ++i)
    EXPECT_EQ(five.cpu_data()[i], 7);
  // The list forms differ here: datums may fill part of the blob, as just shown, while a list of
  // images must match its item count exactly.
  EXPECT_DEATH(
      transformer.Transform(
          vector<cv::Mat>{Image(source, 0), Image(source, 1), Image(source, 2)},
          &five),
      Literal("Check failed: mat_num == num (3 vs. 5) The size of "
              "mat_vector must be equals to transformed_blob->num()"));
}

TYPED_TEST(DataTransformerTest, RecordsAndImagesOfOtherForms) {
  typedef TypeParam Dtype;
  const Source source(3, 2, 3, 1);
  // Bytes win over float values.
  Datum both = ByteDatum(source, 0);
  // Adds exactly 3 * 2 * 3 = 18 floats, so both fields have a valid length and the result shows
  // which one is preferred.
  for (int i = 0; i < 18; ++i) both.add_float_data(-1);
  DataTransformer<Dtype> plain(TransformationParameter(), TEST);
  Blob<Dtype> blob(1, 3, 2, 3);
  plain.Transform(both, &blob);
  EXPECT_EQ(Item(blob, 0),
            std::vector<Dtype>(source.items[0].begin(), source.items[0].end()));

  // The force flags choose the decoding of encoded records only.
  TransformationParameter gray;
  gray.set_force_gray(true);
  DataTransformer<Dtype> to_gray(gray, TEST);
  // The record was encoded with three channels, yet the inferred shape has one: inference follows
  // the forced decoding, so a blob sized from it suits the Transform call below.
  EXPECT_EQ(to_gray.InferBlobShape(EncodedDatum(source, 0)),
            (vector<int>{1, 1, 2, 3}));
  Blob<Dtype> gray_blob(1, 1, 2, 3);
  to_gray.Transform(EncodedDatum(source, 0), &gray_blob);
  {
    LogCapture log;
    // For a raw record the flag has no effect beyond an error message. Calling twice shows that
    // the message is logged per call and not just once.
    to_gray.Transform(ByteDatum(source, 0), &blob);
    to_gray.Transform(ByteDatum(source, 0), &blob);
    EXPECT_EQ(log.Count("force_color and force_gray only for encoded datum",
                        google::GLOG_ERROR),
              2);
    EXPECT_EQ(Item(blob, 0), std::vector<Dtype>(source.items[0].begin(),
                                                source.items[0].end()));
  }
  TransformationParameter colour;
  colour.set_force_color(true);
  DataTransformer<Dtype> to_colour(colour, TEST);
  const Source grey(1, 2, 3, 1);
  EXPECT_EQ(to_colour.InferBlobShape(EncodedDatum(grey, 0)),
            (vector<int>{1, 3, 2, 3}));
  to_colour.Transform(EncodedDatum(grey, 0), &blob);
  // Decoding a grey image in colour repeats the grey value in each of the three channels, so each
  // block of 6 values matches the one source channel.
  for (int c = 0; c < 3; ++c) {
    for (int i = 0; i < 6; ++i) {
      EXPECT_EQ(blob.cpu_data()[c * 6 + i], Dtype(grey.items[0][i]));
    }
  }
  // Setting both flags passes construction and stops once an encoded record has to be decoded,
  // both in Transform and in InferBlobShape.
  TransformationParameter both_flags = colour;
  both_flags.set_force_gray(true);
  DataTransformer<Dtype> conflicting(both_flags, TEST);
  const std::string conflict =
      "Check failed: !(param_.force_color() && param_.force_gray()) cannot "
      "set both force_color and force_gray";
  EXPECT_DEATH(conflicting.Transform(EncodedDatum(source, 0), &blob),
               Literal(conflict));
  EXPECT_DEATH(conflicting.InferBlobShape(EncodedDatum(source, 0)),
               Literal(conflict));

  // Any channel count passes that the blob has; only 8-bit samples do.
  const Source four(4, 2, 2, 1);
  Blob<Dtype> four_blob(1, 4, 2, 2);
  plain.Transform(Image(four, 0), &four_blob);
  EXPECT_EQ(Item(four_blob, 0),
            std::vector<Dtype>(four.items[0].begin(), four.items[0].end()));
  // The shape matches the blob, so the 16-bit depth is the one thing wrong with this image.
  cv::Mat deep(2, 2, CV_16UC1, cv::Scalar(1000));
  Blob<Dtype> deep_blob(1, 1, 2, 2);
  EXPECT_DEATH(plain.Transform(deep, &deep_blob),
               Literal("Check failed: cv_img.depth() == CV_8U Image data type "
                       "must be unsigned byte"));
}

TYPED_TEST(DataTransformerTest, InferredShapes) {
  typedef TypeParam Dtype;
  Datum datum;
  datum.set_channels(3);
  datum.set_height(256);
  datum.set_width(256);
  // A shape is inferred only from a record that holds it.
  datum.set_data(std::string(3 * 256 * 256, '\x7f'));
  TransformationParameter crop;
  crop.set_crop_size(227);
  // InitRand is not called although a crop in TRAIN needs a generator to transform. Inferring a
  // shape draws nothing, because the window size does not depend on its position.
  DataTransformer<Dtype> cropping(crop, TRAIN);
  DataTransformer<Dtype> whole(TransformationParameter(), TRAIN);
  EXPECT_EQ(cropping.InferBlobShape(datum), (vector<int>{1, 3, 227, 227}));
  EXPECT_EQ(whole.InferBlobShape(datum), (vector<int>{1, 3, 256, 256}));
  // The list length becomes the first axis; the other axes are those of a single record.
  EXPECT_EQ(cropping.InferBlobShape(vector<Datum>(32, datum)),
            (vector<int>{32, 3, 227, 227}));
  const cv::Mat image(240, 300, CV_8UC1);
  EXPECT_EQ(cropping.InferBlobShape(image), (vector<int>{1, 1, 227, 227}));
  EXPECT_EQ(whole.InferBlobShape(vector<cv::Mat>(2, image)),
            (vector<int>{2, 1, 240, 300}));
  // An encoded record carries no shape fields here, so 3 x 4 x 5 can come from decoding alone.
  const Source source(3, 4, 5, 1);
  EXPECT_EQ(whole.InferBlobShape(EncodedDatum(source, 0)),
            (vector<int>{1, 3, 4, 5}));

  // Narrowing to 200 also makes the byte count wrong. The message shows that the crop size is
  // checked ahead of the number of values.
  Datum small = datum;
  small.set_width(200);
  EXPECT_DEATH(cropping.InferBlobShape(small),
               Literal("Check failed: datum_width >= crop_size (200 vs. 227)"));
  // The zero channel count is likewise reported before the mismatch in the number of values.
  small.set_channels(0);
  EXPECT_DEATH(whole.InferBlobShape(small),
               Literal("Check failed: datum_channels > 0 (0 vs. 0)"));
  EXPECT_DEATH(cropping.InferBlobShape(cv::Mat(100, 300, CV_8UC3)),
               Literal("Check failed: img_height >= crop_size (100 vs. 227)"));
  EXPECT_DEATH(whole.InferBlobShape(vector<Datum>()),
               Literal("Check failed: num > 0 (0 vs. 0) There is no datum to "
                       "in the vector"));
  EXPECT_DEATH(whole.InferBlobShape(vector<cv::Mat>()),
               Literal("Check failed: num > 0 (0 vs. 0) There is no cv_img to "
                       "in the vector"));
}

// Starts from a valid record of 3 * 2 * 2 = 12 values and spoils it in one way per case. Both
// Transform overloads and both forms of InferBlobShape must stop with the same message.
TYPED_TEST(DataTransformerTest, DatumsMustHoldOneValuePerPosition) {
  typedef TypeParam Dtype;
  DataTransformer<Dtype> transformer(TransformationParameter(), TEST);
  const Source source(3, 2, 2, 1);
  const std::string message =
      " The datum must hold channels x height x width values";
  struct Case {
    const char* name;
    std::function<void(Datum*)> edit;
    std::string failure;
  } cases[] = {
      {"bytes short", [](Datum* d) { d->mutable_data()->resize(11); },
       "Check failed: datum_values == datum_size (11 vs. 12)" + message},
      {"bytes long", [](Datum* d) { d->mutable_data()->append("x"); },
       "Check failed: datum_values == datum_size (13 vs. 12)" + message},
      {"no values", [](Datum* d) { d->clear_data(); },
       "Check failed: datum_values == datum_size (0 vs. 12)" + message},
      {"floats short",
       [](Datum* d) {
         // The bytes are removed first, because they would otherwise be used instead of the
         // floats.
         d->clear_data();
         for (int i = 0; i < 5; ++i) d->add_float_data(1);
       },
       "Check failed: datum_values == datum_size (5 vs. 12)" + message},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Datum datum = ByteDatum(source, 0);
    c.edit(&datum);
    Blob<Dtype> blob(1, 3, 2, 2);
    EXPECT_DEATH(transformer.Transform(datum, &blob), Literal(c.failure));
    // The overload for a plain array has no blob shape to compare with, so the record itself has
    // to be validated there too.
    std::vector<Dtype> array(12);
    EXPECT_DEATH(transformer.Transform(datum, array.data()),
                 Literal(c.failure));
    // The shape it would give sizes the caller's buffers.
    EXPECT_DEATH(transformer.InferBlobShape(datum), Literal(c.failure));
    EXPECT_DEATH(transformer.InferBlobShape(std::vector<Datum>(2, datum)),
                 Literal(c.failure));
  }
  // A shape of more positions than 64 bits count saturates.
  Datum huge = ByteDatum(source, 0);
  // The first two factors multiply to about 4.6e18, which still fits in a signed 64-bit integer;
  // the factor 2188 takes the product past the limit of about 9.2e18. The check then reports that
  // limit, where wrapping would have left a negative number.
  huge.set_channels(2147483647);
  huge.set_height(2147483647);
  huge.set_width(2188);
  EXPECT_DEATH(transformer.InferBlobShape(huge),
               Literal("Check failed: datum_values == datum_size (12 vs. "
                       "9223372036854775807)" +
                       message));
}

TYPED_TEST(DataTransformerTest, ShapeChecksStopWithTheirConditions) {
  typedef TypeParam Dtype;
  const Source source(3, 5, 6, 2);
  // The mean is 5 x 5 while the source is 5 x 6, so the heights agree and the mean cases stop at
  // the width.
  const std::string mean_file =
      this->WriteMean(1, 3, 5, 5, &DataTransformerTest<Dtype>::MeanAt);
  TransformationParameter crop;
  crop.set_crop_size(4);
  TransformationParameter mean;
  mean.set_mean_file(mean_file);
  DataTransformer<Dtype> cropping(crop, TEST);
  DataTransformer<Dtype> whole(TransformationParameter(), TEST);
  DataTransformer<Dtype> meaned(mean, TEST);
  Blob<Dtype> input(2, 3, 5, 6);
  // The calls are stored as closures and run later, inside the death test. They capture by
  // reference, so the transformers and the input must outlive the loop.
  struct Case {
    const char* name;
    std::function<void()> call;
    std::string failure;
  } cases[] = {
      {"datum channels",
       [&] {
         Blob<Dtype> b(1, 1, 5, 6);
         whole.Transform(ByteDatum(source, 0), &b);
       },
       "Check failed: channels == datum_channels (1 vs. 3)"},
      {"datum height",
       [&] {
         // One row more than the source has, which no window could fill.
         Blob<Dtype> b(1, 3, 6, 6);
         whole.Transform(ByteDatum(source, 0), &b);
       },
       "Check failed: height <= datum_height (6 vs. 5)"},
      {"datum num",
       [&] {
         Blob<Dtype> b(0, 3, 5, 6);
         whole.Transform(ByteDatum(source, 0), &b);
       },
       "Check failed: num >= 1 (0 vs. 1)"},
      {"datum crop",
       [&] {
         // The width of 4 equals the crop, leaving the height as the side that is refused.
         Blob<Dtype> b(1, 3, 3, 4);
         cropping.Transform(ByteDatum(source, 0), &b);
       },
       "Check failed: crop_size == height (4 vs. 3)"},
      {"datum whole",
       [&] {
         // A width of 5 is within the source's 6, but without a crop the sizes have to be equal,
         // not merely fit.
         Blob<Dtype> b(1, 3, 5, 5);
         whole.Transform(ByteDatum(source, 0), &b);
       },
       "Check failed: datum_width == width (6 vs. 5)"},
      {"datum crop larger",
       [&] {
         // The array overload has no output shape, so this case reaches the comparison of crop and
         // source: 6 against a height of 5.
         std::vector<Dtype> a(100);
         TransformationParameter p;
         p.set_crop_size(6);
         DataTransformer<Dtype>(p, TEST).Transform(ByteDatum(source, 0),
                                                   a.data());
       },
       "Check failed: datum_height >= crop_size (5 vs. 6)"},
      {"datum mean",
       [&] {
         // The output fits the source exactly, so the mean is the one part that disagrees.
         Blob<Dtype> b(1, 3, 5, 6);
         meaned.Transform(ByteDatum(source, 0), &b);
       },
       "Check failed: datum_width == data_mean_.width() (6 vs. 5)"},
      {"no datums",
       [&] {
         Blob<Dtype> b(1, 3, 5, 6);
         whole.Transform(vector<Datum>(), &b);
       },
       "Check failed: datum_num > 0 (0 vs. 0) There is no datum to add"},
      {"too many datums",
       [&] {
         Blob<Dtype> b(1, 3, 5, 6);
         whole.Transform(vector<Datum>(2, ByteDatum(source, 0)), &b);
       },
       "Check failed: datum_num <= num (2 vs. 1) The size of datum_vector must "
       "be no greater than transformed_blob->num()"},
      {"no images",
       [&] {
         Blob<Dtype> b(1, 3, 5, 6);
         whole.Transform(vector<cv::Mat>(), &b);
       },
       "Check failed: mat_num > 0 (0 vs. 0) There is no MAT to add"},
      {"image channels",
       [&] {
         Blob<Dtype> b(1, 1, 5, 6);
         whole.Transform(Image(source, 0), &b);
       },
       "Check failed: channels == img_channels (1 vs. 3)"},
      {"image width",
       [&] {
         // The image path is tested on its width where the datum path was tested on its height, so
         // the two groups together cover both sides.
         Blob<Dtype> b(1, 3, 5, 7);
         whole.Transform(Image(source, 0), &b);
       },
       "Check failed: width <= img_width (7 vs. 6)"},
      {"image crop",
       [&] {
         Blob<Dtype> b(1, 3, 4, 3);
         cropping.Transform(Image(source, 0), &b);
       },
       "Check failed: crop_size == width (4 vs. 3)"},
      {"image whole",
       [&] {
         Blob<Dtype> b(1, 3, 4, 6);
         whole.Transform(Image(source, 0), &b);
       },
       "Check failed: img_height == height (5 vs. 4)"},
      {"image mean",
       [&] {
         Blob<Dtype> b(1, 3, 5, 6);
         meaned.Transform(Image(source, 0), &b);
       },
       "Check failed: img_width == data_mean_.width() (6 vs. 5)"},
      {"empty image",
       [&] {
         // An empty Mat reports one channel and zero rows and columns. A 1 x 0 x 0 item therefore
         // agrees with it in shape, and the missing pixel data is what stops the call.
         Blob<Dtype> b(1, 1, 0, 0);
         whole.Transform(cv::Mat(), &b);
       },
       "Check failed: cv_cropped_img.data "},
      {"blob num",
       [&] {
         // The shared input has two items, one more than this output can take.
         Blob<Dtype> b(1, 3, 5, 6);
         whole.Transform(&input, &b);
       },
       "Check failed: input_num <= num (2 vs. 1)"},
      {"blob channels",
       [&] {
         Blob<Dtype> b(2, 2, 5, 6);
         whole.Transform(&input, &b);
       },
       "Check failed: input_channels == channels (3 vs. 2)"},
      {"blob crop",
       [&] {
         Blob<Dtype> b(2, 3, 4, 3);
         cropping.Transform(&input, &b);
       },
       "Check failed: crop_size == width (4 vs. 3)"},
      {"blob whole",
       [&] {
         Blob<Dtype> b(2, 3, 5, 5);
         whole.Transform(&input, &b);
       },
       "Check failed: input_width == width (6 vs. 5)"},
      {"blob mean",
       [&] {
         // The output is left unshaped so that it cannot cause the failure; the mean's width does.
         Blob<Dtype> b;
         meaned.Transform(&input, &b);
       },
       "Check failed: input_width == data_mean_.width() (6 vs. 5)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The call runs in a child process, so whatever it did to the shared input before stopping is
    // not seen by the next case.
    EXPECT_DEATH(c.call(), Literal(c.failure));
  }
}

}  // namespace
}  // namespace kessra

/*
 * Writes small pattern images and list files into a temporary folder, feeds them to an image data
 * layer and works out from each label which pixels must have arrived. In the typed tests image i
 * carries label i and base 40 i, so one pass shows both the order of the entries and whether image
 * and label stayed together. SetUp has to run before Forward, and the fixture's helpers look at
 * the blobs as the last pass left them. The later tests use float layers to check how the list is
 * parsed and which message ends the process for bad lists, settings and images.
 */
#include "kessra/layers/image_data_layer.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <opencv2/core/core.hpp>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "kessra/blob.hpp"
#include "kessra/common.hpp"
#include "kessra/layer_factory.hpp"
#include "kessra/proto/kessra.pb.h"
#include "kessra/util/math_functions.hpp"
#include "layers/data_layer_fixtures.hpp"
#include "support/blob_helpers.hpp"
#include "support/test_files.hpp"

namespace kessra {
namespace {

using test::PatternImage;
// Path and label of each list entry, in the order of the list.
typedef std::vector<std::pair<std::string, int>> Entries;

// Exposes the list as read at set-up.
template <typename Dtype>
class ImageDataProbe : public ImageDataLayer<Dtype> {
 public:
  explicit ImageDataProbe(const LayerParameter& param)
      : ImageDataLayer<Dtype>(param) {}
  // Refers to the layer's own member, so a caller that outlives the layer has to take a copy.
  const Entries& lines() const { return this->lines_; }
};

// The folder's images: image<i>.png is a 4 x 5 pattern with base 40 i, in
// colour and as grey<i>.png in grey; small.png is 2 x 3 colour.
class ImageFolder {
 public:
  // Path() joins root_ and a name without a separator, so root_ must bring its own at the end.
  explicit ImageFolder(const test::TempDir& dir) : root_(dir.path("")) {
    // The bases run from 0 to 160. The largest pixel is 160 + 16 * 3 + 4 * 4 + 2 = 226, so no
    // value wraps at 256 and the images stay distinct.
    for (int i = 0; i < 5; ++i) {
      test::WritePng(Path("image" + std::to_string(i) + ".png"),
                     PatternImage(4, 5, 3, 40 * i));
      test::WritePng(Path("grey" + std::to_string(i) + ".png"),
                     PatternImage(4, 5, 1, 40 * i));
    }
    test::WritePng(Path("small.png"), PatternImage(2, 3, 3, 7));
  }
  const std::string& root() const { return root_; }
  std::string Path(const std::string& name) const { return root_ + name; }

  // A list file of the entries (relative paths).
  std::string List(const std::string& name, const std::string& text) const {
    // Writes the list at once and returns its full path, ready to serve as the layer's source; the
    // names inside it are completed by root_folder.
    test::WriteText(Path(name), text);
    return Path(name);
  }

 private:
  std::string root_;
};

// The settings land inside image_data_param, so they can hold only fields of that block. The paths
// are put between single quotes as they are, without escaping.
std::string LayerText(const std::string& list, const std::string& root,
                      const std::string& settings) {
  return "name: 'images' type: 'ImageData' image_data_param { source: '" +
         list + "' root_folder: '" + root + "' " + settings + " }";
}

template <typename TypeParam>
class ImageDataLayerTest : public MultiModeTest<TypeParam> {
 protected:
  typedef typename TypeParam::Dtype Dtype;

  // top_ points at the fixture's own blobs, so each layer a test sets up writes into the same two.
  ImageDataLayerTest() : images_(dir_), top_({&data_, &label_}) {}

  // "image0.png 0\nimage1.png 1\n..." for the given indices.
  static std::string Listing(const std::string& prefix,
                             const std::vector<int>& indices) {
    std::string text;
    for (int i : indices) {
      // The index serves as the label too, which lets a test compute the expected image from the
      // label alone.
      text += prefix + std::to_string(i) + ".png " + std::to_string(i) + "\n";
    }
    return text;
  }

  shared_ptr<Layer<Dtype>> SetUp(const std::string& list,
                                 const std::string& settings) {
    // Goes through the registry, so the type name 'ImageData' has to be registered for these tests
    // to get a layer at all.
    shared_ptr<Layer<Dtype>> layer = LayerRegistry<Dtype>::CreateLayer(
        LayerFromText(LayerText(list, images_.root(), settings)));
    layer->SetUp({}, top_);
    return layer;
  }

  std::vector<int> Labels() const {
    std::vector<int> labels;
    for (int i = 0; i < label_.count(); ++i) {
      labels.push_back(static_cast<int>(label_.cpu_data()[i]));
    }
    return labels;
  }

  // Expects item i to hold pattern image `bases[i]` channel-planar.
  void ExpectPatterns(const std::vector<int>& bases) {
    // The sizes come from the blob under test, so callers that care about the shape have to check
    // it separately.
    const int channels = data_.channels(), height = data_.height(),
              width = data_.width();
    // A failed ASSERT leaves only this helper, and the calling test goes on. Checking the count
    // first keeps the loop below from reading past the last item.
    ASSERT_EQ(data_.num(), static_cast<int>(bases.size()));
    for (size_t i = 0; i < bases.size(); ++i) {
      for (int c = 0; c < channels; ++c) {
        for (int h = 0; h < height; ++h) {
          for (int w = 0; w < width; ++w) {
            // For base 40 the pixel at channel 1, row 2, column 3 is 40 + 32 + 12 + 1 = 85. The
            // order of the indices is what shows that the layer splits the image into channel
            // planes.
            ASSERT_EQ(data_.data_at(static_cast<int>(i), c, h, w),
                      (bases[i] + 16 * h + 4 * w + c) % 256)
                << "item " << i << " at " << c << "," << h << "," << w;
          }
        }
      }
    }
  }

  test::TempDir dir_;
  ImageFolder images_;
  Blob<Dtype> data_, label_;
  std::vector<Blob<Dtype>*> top_;
};

TYPED_TEST_SUITE(ImageDataLayerTest, AllModesAndTypes, ModeAndTypeNames);

TYPED_TEST(ImageDataLayerTest, ReadsColourAndGreyImagesInOrderAndWraps) {
  for (const std::string prefix : {"image", "grey"}) {
    SCOPED_TRACE(prefix);
    const bool colour = prefix == "image";
    const std::string list =
        this->images_.List(prefix + ".txt", this->Listing(prefix, {0, 1, 2}));
    auto layer = this->SetUp(list, std::string("batch_size: 2 is_color: ") +
                                       (colour ? "true" : "false"));
    EXPECT_EQ(this->data_.shape(), (std::vector<int>{2, colour ? 3 : 1, 4, 5}));
    // Six entries from a list of three: the second batch already holds the last image and the
    // first one again, and the third ends exactly at the end of the second round.
    const std::vector<std::vector<int>> batches = {{0, 1}, {2, 0}, {1, 2}};
    for (const std::vector<int>& batch : batches) {
      layer->Forward({}, this->top_);
      EXPECT_EQ(this->Labels(), batch);
      // The same bases fit grey images, whose only channel is c = 0 in the pattern.
      this->ExpectPatterns({40 * batch[0], 40 * batch[1]});
    }
  }
}

TYPED_TEST(ImageDataLayerTest, ABatchLargerThanTheListRepeatsIt) {
  // Listed as 3 before 1, so the labels show that entries follow the list and not the file names.
  const std::string list =
      this->images_.List("two.txt", this->Listing("image", {3, 1}));
  auto layer = this->SetUp(list, "batch_size: 5");
  layer->Forward({}, this->top_);
  EXPECT_EQ(this->Labels(), (std::vector<int>{3, 1, 3, 1, 3}));
  this->ExpectPatterns({120, 40, 120, 40, 120});
}

TYPED_TEST(ImageDataLayerTest, NewHeightAndWidthResizeEveryImage) {
  // A constant image stays constant through the bilinear resize.
  test::WritePng(this->images_.Path("flat.png"),
                 cv::Mat(4, 6, CV_8UC3, cv::Scalar(9, 9, 9)));
  const std::string list = this->images_.List("flat.txt", "flat.png 1\n");
  // The 4 x 6 image becomes 3 x 2, height first. The shape has to be right after set-up and must
  // not change with the pass.
  auto layer = this->SetUp(list, "batch_size: 2 new_height: 3 new_width: 2");
  EXPECT_EQ(this->data_.shape(), (std::vector<int>{2, 3, 3, 2}));
  layer->Forward({}, this->top_);
  EXPECT_EQ(this->data_.shape(), (std::vector<int>{2, 3, 3, 2}));
  for (int i = 0; i < this->data_.count(); ++i) {
    EXPECT_EQ(this->data_.cpu_data()[i], 9);
  }
}

TYPED_TEST(ImageDataLayerTest, WithoutResizingEachBatchTakesItsFirstImageSize) {
  const std::string list = this->images_.List(
      "mixed.txt", "image0.png 0\nsmall.png 5\nsmall.png 6\n");
  // One image per batch, so no batch mixes sizes: set-up shapes the top from image0.png, and the
  // second pass has to reshape it to the 2 x 3 of small.png.
  auto layer = this->SetUp(list, "batch_size: 1");
  EXPECT_EQ(this->data_.shape(), (std::vector<int>{1, 3, 4, 5}));
  layer->Forward({}, this->top_);
  EXPECT_EQ(this->data_.shape(), (std::vector<int>{1, 3, 4, 5}));
  layer->Forward({}, this->top_);
  EXPECT_EQ(this->data_.shape(), (std::vector<int>{1, 3, 2, 3}));
  EXPECT_EQ(this->Labels(), (std::vector<int>{5}));
  this->ExpectPatterns({7});
}

TYPED_TEST(ImageDataLayerTest, ShuffleGivesAPermutationInEveryEpoch) {
  const std::vector<int> all = {0, 1, 2, 3, 4};
  const std::string list =
      this->images_.List("five.txt", this->Listing("image", all));
  // Batches of three cross the epochs' borders.
  auto layer = this->SetUp(list, "batch_size: 3 shuffle: true");
  std::vector<int> seen;
  // Ten batches of three give 30 labels, which are six epochs of five.
  for (int i = 0; i < 10; ++i) {
    layer->Forward({}, this->top_);
    for (size_t k = 0; k < 3; ++k) {
      const int label = this->Labels()[k];
      seen.push_back(label);
      // The first pixel of a pattern is its base, so this fails if the shuffle moves labels
      // without their images.
      EXPECT_EQ(this->data_.data_at(static_cast<int>(k), 0, 0, 0), 40 * label);
    }
  }
  std::vector<std::vector<int>> epochs;
  for (size_t e = 0; e < seen.size() / 5; ++e) {
    // Epoch e takes the labels 5 e to 5 e + 4, wherever the batches begin and end.
    std::vector<int> epoch(seen.begin() + 5 * e, seen.begin() + 5 * e + 5);
    // Stored before the sort, since the comparison at the end needs the order as drawn; sorted
    // epochs would all look the same.
    epochs.push_back(epoch);
    std::sort(epoch.begin(), epoch.end());
    EXPECT_EQ(epoch, all) << "epoch " << e;
  }
  // Every epoch is drawn anew.
  EXPECT_NE(std::count(epochs.begin(), epochs.end(), epochs[0]),
            static_cast<long>(epochs.size()));
}

TYPED_TEST(ImageDataLayerTest, RandSkipStartsAtTheDrawnEntry) {
  const std::string list =
      this->images_.List("five.txt", this->Listing("image", {0, 1, 2, 3, 4}));
  // The skip is the set-up thread's first draw here: without shuffle,
  // mirror or crop nothing draws before it.
  Kessra::set_random_seed(1234);
  // Draws the number that the layer will draw under this seed. With a skip of 3, for example, the
  // batch must read 3, 4, 0, 1, 2.
  const int skip = static_cast<int>(kessra_rng_rand() % 5u);
  // The draw above moved the generator on, so it is seeded again to give the layer the same first
  // number.
  Kessra::set_random_seed(1234);
  auto layer = this->SetUp(list, "batch_size: 5 rand_skip: 5");
  layer->Forward({}, this->top_);
  std::vector<int> expected;
  for (int i = 0; i < 5; ++i) expected.push_back((skip + i) % 5);
  EXPECT_EQ(this->Labels(), expected);
}

// ---- The list file --------------------------------------------------------

// Sets up a float layer of the description and runs `forwards` passes.
void RunImageData(const std::string& text, int forwards = 0) {
  // The layer is constructed directly here. With no forwards the process has to end in SetUp,
  // which is how the tests tell a refusal at set-up from one in the loader.
  ImageDataLayer<float> layer(LayerFromText(text));
  Blob<float> data, label;
  const std::vector<Blob<float>*> top = {&data, &label};
  layer.SetUp({}, top);
  for (int i = 0; i < forwards; ++i) layer.Forward({}, top);
}

class ImageListTest : public test::TempDirTest {
 protected:
  // Reads the list with an image behind every path it may name.
  Entries Read(const std::string& text) {
    const std::string root = Path("");
    test::WritePng(Path("x.png"), PatternImage(2, 2, 3, 0));
    // ".5" is needed because the text "a.png 3.5 7" yields an entry of that name. The layer loads
    // images as well as parsing, so each name has to lead to a readable file.
    for (const char* name : {"a.png", "b.png", ".5"}) {
      // Read may run several times in one test, so existing copies are overwritten instead of
      // causing an error.
      std::filesystem::copy_file(
          Path("x.png"), Path(name),
          std::filesystem::copy_options::overwrite_existing);
    }
    ImageDataProbe<float> layer(LayerFromText(
        LayerText(WriteFile("list.txt", text), root, "batch_size: 1")));
    Blob<float> data, label;
    layer.SetUp({}, {&data, &label});
    // Returned by value: the list is copied before the layer is destroyed.
    return layer.lines();
  }
};

TEST_F(ImageListTest, EntriesAreTokensWhateverTheLines) {
  struct Case {
    std::string text;
    Entries entries;
  };
  // Spaces, tabs, carriage returns and line ends all separate tokens, and a label may carry a plus
  // sign. The last case takes both ends of the int range; the lower one is written as -2147483647
  // - 1 because 2147483648 does not fit an int literal.
  const Case cases[] = {
      {"a.png 1\nb.png -2\n", {{"a.png", 1}, {"b.png", -2}}},
      {"a.png 1 b.png -2", {{"a.png", 1}, {"b.png", -2}}},
      {"  a.png\t+3\r\n\nb.png\n4\n\n", {{"a.png", 3}, {"b.png", 4}}},
      // A label stops before the first character that is not a digit.
      {"a.png 3.5 7", {{"a.png", 3}, {".5", 7}}},
      {"a.png 2147483647 a.png -2147483648",
       {{"a.png", 2147483647}, {"a.png", -2147483647 - 1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Read(c.text), c.entries);
  }
}

TEST_F(ImageListTest, AListThatCannotBeReadStopsAtSetUp) {
  const std::string list = Path("list.txt");
  struct Case {
    std::string text;
    std::string message;
  };
  const Case cases[] = {
      {"", "Image list " + list + " holds no entries"},
      {" \n\t\n", "Image list " + list + " holds no entries"},
      {"a.png 1\nb.png x\n",
       "Could not read a label after b.png at line 2 of " + list},
      {"a.png 1\nb.png",
       "Could not read a label after b.png at line 2 of " + list},
      {"a.png 1\n\nb.png 2147483648",
       "Could not read a label after b.png at line 3 of " + list},
      {"a.png -\n", "Could not read a label after a.png at line 1 of " + list},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // The messages hold paths and dots, so they are matched as literal text and not as a pattern.
    EXPECT_DEATH(Read(c.text), test::Literal(c.message));
  }
  const std::string missing = Path("missing.txt");
  EXPECT_DEATH(RunImageData(LayerText(missing, "", "batch_size: 1")),
               test::Literal("Could not open image list " + missing));
}

TEST_F(ImageListTest, SettingsAndImagesThatCannotBeUsedStopAtSetUp) {
  test::WritePng(Path("a.png"), PatternImage(2, 2, 3, 0));
  const std::string list = WriteFile("one.txt", "a.png 1\nlost.png 2\n");
  const std::string root = Path("");
  // A seed whose first draw skips past both entries.
  unsigned int seed = 1;
  // A rand_skip of 1000 skips the first draw modulo 1000, and the list has two entries. A
  // remainder of 0 or 1 would leave something to read, so seeds are tried until the remainder is
  // at least 2.
  for (;; ++seed) {
    Kessra::set_random_seed(seed);
    if (kessra_rng_rand() % 1000u >= 2u) break;
  }
  struct Case {
    std::string root;
    std::string settings;
    std::string message;
  };
  // A size set to 0 counts as not set, as the second case shows. An empty settings text leaves the
  // batch size at its default and tests the root folder alone.
  const Case cases[] = {
      {root, "new_height: 3",
       "Current implementation requires new_height and new_width to be set "
       "at the same time."},
      {root, "new_width: 3 new_height: 0",
       "Current implementation requires new_height and new_width to be set "
       "at the same time."},
      {root, "batch_size: 0", "Positive batch size required"},
      {root, "rand_skip: 1000", "Not enough points to skip"},
      // The message names the path as listed.
      {"/nowhere/", "", "Could not load a.png"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.settings);
    // The seed is set inside the statement, right before the layer is built, so the draw found
    // above is the first one the layer sees.
    EXPECT_DEATH(
        {
          Kessra::set_random_seed(seed);
          RunImageData(LayerText(list, c.root, c.settings));
        },
        test::Literal(c.message));
  }
}

TEST_F(ImageListTest, AnImageThatCannotBeReadLaterStopsTheLoader) {
  test::WritePng(Path("a.png"), PatternImage(2, 2, 3, 0));
  const std::string list = WriteFile("one.txt", "a.png 1\nlost.png 2\n");
  // Set-up reads only a.png and succeeds. With one image per batch, lost.png is due for the second
  // pass, so three passes are enough to reach it.
  EXPECT_DEATH(RunImageData(LayerText(list, Path(""), "batch_size: 1"), 3),
               test::Literal("Could not load lost.png"));
}

// A list, or an image it names, that is not a regular file is refused by
// name: a device would be read until memory runs out, a FIFO without a
// writer would block the net's builder or the loader.
TEST_F(ImageListTest, NamesThatAreNotRegularFilesAreRefused) {
  test::WritePng(Path("a.png"), PatternImage(2, 2, 3, 0));
  const std::string fifo = Path("fifo");
  // A FIFO that already exists is accepted, so the test body can run again over the same folder.
  ASSERT_TRUE(mkfifo(fifo.c_str(), 0600) == 0 || errno == EEXIST);
  for (const std::string& name : {std::string("/dev/zero"), fifo}) {
    SCOPED_TRACE(name);
    const std::string message =
        "Check failed: is_regular_file " + name + " is not a regular file";
    // Three places are tried for each name: as the list itself, as its first image and as a later
    // image.
    EXPECT_DEATH(RunImageData(LayerText(name, "", "batch_size: 1")),
                 test::Literal(message));
    // The first image shapes the tops at set-up; a later one is read by the
    // loader.
    const std::string first = WriteFile("first.txt", name + " 1\n");
    EXPECT_DEATH(RunImageData(LayerText(first, "", "batch_size: 1")),
                 test::Literal(message));
    // The root folder is empty in these layers, so a.png has to be listed with its full path.
    const std::string later =
        WriteFile("later.txt", Path("a.png") + " 1\n" + name + " 2\n");
    // The first entry is a regular image and passes set-up; the passes after it make the loader
    // reach the second.
    EXPECT_DEATH(RunImageData(LayerText(later, "", "batch_size: 1"), 3),
                 test::Literal(message));
  }
}

}  // namespace
}  // namespace kessra

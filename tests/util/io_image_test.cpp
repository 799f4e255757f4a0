/*
 * Checks the functions that move images between files, OpenCV matrices and Datum records. Small
 * images are built in memory, written as lossless PNG or lossy JPEG into the fixture's directory,
 * read back through the io functions and compared by pixels or by bytes. A raw record carries
 * planar samples and their shape, an encoded one carries compressed bytes, and the tests follow
 * records from one form to the other. Failing calls are judged by comparing the record's
 * serialized form before and after, and by counting captured log lines.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "kessra/proto/kessra.pb.h"
#include "kessra/util/io.hpp"
#include "support/test_files.hpp"

namespace kessra {
namespace {

using test::Literal;
using test::LogCapture;
using test::ReadWholeFile;

// The 2 x 2 colour image whose pixels hold (B, G, R) = (1, 2, 3), (4, 5, 6)
// in row 0 and (7, 8, 9), (10, 11, 12) in row 1.
cv::Mat Colour2x2() {
  cv::Mat image(2, 2, CV_8UC3);
  // A newly allocated Mat has no padding between its rows, so its 12 bytes can be filled through
  // data with a single index. A region view would need its row step instead.
  for (int i = 0; i < 12; ++i) image.data[i] = static_cast<uchar>(i + 1);
  return image;
}

// Its channel-planar bytes.
const std::string kColour2x2Planar = {1, 4, 7, 10, 2, 5, 8, 11, 3, 6, 9, 12};

// A colour image with distinct, smooth values, so that lossy coding keeps it
// recognisable.
cv::Mat Gradient(int rows, int cols) {
  cv::Mat image(rows, cols, CV_8UC3);
  for (int y = 0; y < rows; ++y) {
    for (int x = 0; x < cols; ++x) {
      // The sums must stay below 256 or the cast would wrap. The largest image used here, 16 x 16,
      // reaches 10 + 4 * 15 = 70 in blue and 80 in green.
      image.at<cv::Vec3b>(y, x) =
          cv::Vec3b(static_cast<uchar>(10 + 4 * x),
                    static_cast<uchar>(20 + 4 * y), static_cast<uchar>(200));
    }
  }
  return image;
}

// The length comes from the iterator range, so zero bytes inside an encoded image survive the
// conversion.
std::string Bytes(const std::vector<uchar>& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

// Size and type come first because the element-wise comparison needs operands of the same shape
// and type, and && stops before it otherwise. reshape(1) turns channels into extra columns, since
// countNonZero takes single-channel input: a 2 x 2 colour image becomes 2 x 6.
bool SameImage(const cv::Mat& a, const cv::Mat& b) {
  return a.size() == b.size() && a.type() == b.type() &&
         cv::countNonZero(a.reshape(1) != b.reshape(1)) == 0;
}

class ImageDatumTest : public test::TempDirTest {
 protected:
  // The extension of name picks the codec inside cv::imwrite. A failed write is recorded with
  // EXPECT_TRUE because ASSERT_TRUE cannot be used in a function that returns a value.
  std::string WriteImage(const std::string& name, const cv::Mat& image) {
    const std::string path = Path(name);
    EXPECT_TRUE(cv::imwrite(path, image)) << path;
    return path;
  }
};

TEST_F(ImageDatumTest, ColourImageRoundTripsThroughRawAndEncodedRecords) {
  const std::string png = WriteImage("colour.png", Colour2x2());

  Datum raw;
  // Starting from -1 shows that the read assigns the label 7 rather than finding it there.
  raw.set_label(-1);
  ASSERT_TRUE(ReadImageToDatum(png, 7, 0, 0, true, "", &raw));
  EXPECT_FALSE(raw.encoded());
  EXPECT_EQ(raw.channels(), 3);
  EXPECT_EQ(raw.height(), 2);
  EXPECT_EQ(raw.width(), 2);
  EXPECT_EQ(raw.label(), 7);
  EXPECT_EQ(raw.data(), kColour2x2Planar);
  EXPECT_EQ(raw.float_data_size(), 0);

  // The file already is a PNG of the requested size: its own bytes are kept.
  Datum encoded;
  ASSERT_TRUE(ReadImageToDatum(png, 7, 0, 0, true, "png", &encoded));
  EXPECT_TRUE(encoded.encoded());
  EXPECT_EQ(encoded.data(), ReadWholeFile(png));
  EXPECT_EQ(encoded.label(), 7);
  // PNG loses nothing, so the pixels can be compared exactly, and for a three-channel file the
  // colour decode and the native decode must agree.
  EXPECT_TRUE(SameImage(DecodeDatumToCVMat(encoded, true), Colour2x2()));
  EXPECT_TRUE(SameImage(DecodeDatumToCVMatNative(encoded), Colour2x2()));

  // Decoding in place turns the record into the raw form: the flag drops, the shape is filled in
  // and the samples become planar, while the label stays.
  ASSERT_TRUE(DecodeDatum(&encoded, true));
  EXPECT_FALSE(encoded.encoded());
  EXPECT_EQ(encoded.channels(), 3);
  EXPECT_EQ(encoded.data(), kColour2x2Planar);
  EXPECT_EQ(encoded.label(), 7);
}

TEST_F(ImageDatumTest, RawRecordsHoldChannelPlanarSamples) {
  Datum colour;
  // Stale values are set first. The conversion has to clear float_data and the encoded flag, since
  // otherwise the new samples would be taken for a compressed image, but it must leave the label
  // alone.
  colour.add_float_data(0.5f);
  colour.set_encoded(true);
  colour.set_label(3);
  CVMatToDatum(Colour2x2(), &colour);
  EXPECT_EQ(colour.data(), kColour2x2Planar);
  EXPECT_EQ(colour.float_data_size(), 0);
  EXPECT_FALSE(colour.encoded());
  EXPECT_EQ(colour.label(), 3);

  // A region view, whose rows are not contiguous, reads the same way.
  cv::Mat wide(2, 5, CV_8UC3, cv::Scalar(99, 99, 99));
  // copyTo writes into wide's own memory because the region already has the source's size and
  // type. Rows of the view then start 15 bytes apart while each holds 6, so copying 12 bytes
  // straight from its start would pick up the 99s of the border.
  Colour2x2().copyTo(wide(cv::Rect(1, 0, 2, 2)));
  Datum view;
  CVMatToDatum(wide(cv::Rect(1, 0, 2, 2)), &view);
  EXPECT_EQ(view.data(), kColour2x2Planar);

  cv::Mat grey(2, 3, CV_8UC1);
  for (int i = 0; i < 6; ++i) grey.data[i] = static_cast<uchar>(10 * i);
  Datum datum;
  CVMatToDatum(grey, &datum);
  EXPECT_EQ(datum.channels(), 1);
  EXPECT_EQ(datum.height(), 2);
  EXPECT_EQ(datum.width(), 3);
  // The braces build the string from single characters, so the leading 0 is a real byte and the
  // length is 6, matching 2 rows of 3 samples.
  EXPECT_EQ(datum.data(), std::string({0, 10, 20, 30, 40, 50}));
}

TEST_F(ImageDatumTest, ReadImageResizesOnlyWhenBothSizesArePositive) {
  const std::string png = WriteImage("gradient.png", Gradient(6, 8));
  // height and width are the request; rows, cols and channels are what must come back. A request
  // of 0 x 64 leaves the image at 6 x 8, while 3 x 5 gives 3 rows and 5 columns.
  struct Case {
    int height, width;
    bool is_color;
    int rows, cols, channels;
  } cases[] = {
      {0, 0, true, 6, 8, 3}, {0, 64, true, 6, 8, 3}, {64, 0, true, 6, 8, 3},
      {3, 5, true, 3, 5, 3}, {0, 0, false, 6, 8, 1}, {4, 2, false, 4, 2, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << c.height << "x" << c.width << " colour " << c.is_color);
    const cv::Mat image = ReadImageToCVMat(png, c.height, c.width, c.is_color);
    EXPECT_EQ(image.rows, c.rows);
    EXPECT_EQ(image.cols, c.cols);
    EXPECT_EQ(image.channels(), c.channels);
    EXPECT_EQ(image.depth(), CV_8U);
  }
  EXPECT_TRUE(SameImage(ReadImageToCVMat(png), Gradient(6, 8)));
  EXPECT_TRUE(SameImage(ReadImageToCVMat(png, 0, 0), Gradient(6, 8)));
  // The lone bool has to reach the colour parameter. Taken for a height of 0, it would leave the
  // image with three channels.
  EXPECT_EQ(ReadImageToCVMat(png, false).channels(), 1);
}

TEST_F(ImageDatumTest, UnreadableImageIsEmptyAndLogged) {
  const std::string missing = Path("missing.png");
  const std::string garbage = WriteFile("garbage.png", "not an image");
  for (const std::string& name : {missing, garbage}) {
    // Each name gets its own capture, so the count of one belongs to the single read above it. The
    // two ReadImageToDatum calls come after the count and do not enter it.
    LogCapture log;
    EXPECT_TRUE(ReadImageToCVMat(name).empty());
    EXPECT_EQ(
        log.Count("Could not open or find file " + name, google::GLOG_ERROR),
        1);
    Datum datum;
    datum.set_label(5);
    const std::string before = datum.SerializeAsString();
    EXPECT_FALSE(ReadImageToDatum(name, 1, 0, 0, true, "", &datum));
    EXPECT_FALSE(ReadImageToDatum(name, 1, 0, 0, true, "png", &datum));
    EXPECT_EQ(datum.SerializeAsString(), before);
  }
}

// A FIFO without a writer would block the reader, a device may never end:
// neither is opened for reading, and each reads as no image or no record at
// once.
TEST_F(ImageDatumTest, NamesThatAreNotRegularFilesReadAsNothing) {
  const std::string fifo = Path("fifo");
  // EEXIST is accepted so that a FIFO already standing at this name does not fail the setup.
  ASSERT_TRUE(mkfifo(fifo.c_str(), 0600) == 0 || errno == EEXIST);
  std::filesystem::create_directory(Path("folder"));
  for (const std::string& name :
       {fifo, Path("folder"), std::string("/dev/zero")}) {
    SCOPED_TRACE(name);
    LogCapture log;
    EXPECT_TRUE(ReadImageToCVMat(name, 4, 4, true).empty());
    EXPECT_EQ(log.Count(name + " is not a regular file", google::GLOG_ERROR),
              1);
    Datum datum;
    datum.set_label(5);
    const std::string before = datum.SerializeAsString();
    EXPECT_FALSE(ReadFileToDatum(name, 1, &datum));
    // With both sizes 0 and a format given, the file's own bytes could be stored without decoding,
    // so this route has to refuse such names as well.
    EXPECT_FALSE(ReadImageToDatum(name, 1, 0, 0, true, "png", &datum));
    EXPECT_EQ(datum.SerializeAsString(), before);
  }
}

TEST_F(ImageDatumTest, EncodingKeepsTheFileOnlyWhenItAlreadyMatches) {
  // The extension is upper-case JPEG while the requests below say jpg and JPEG. Both keep the
  // file, so the match has to ignore case and take the two spellings for one format.
  const std::string jpeg = WriteImage("photo.JPEG", Gradient(16, 16));
  const std::string file_bytes = ReadWholeFile(jpeg);

  Datum datum;
  // Nine is no channel count this image could yield, so finding it afterwards shows that storing
  // encoded bytes leaves the shape fields untouched.
  datum.set_channels(9);
  ASSERT_TRUE(ReadImageToDatum(jpeg, 2, 0, 0, true, "jpg", &datum));
  EXPECT_TRUE(datum.encoded());
  EXPECT_EQ(datum.data(), file_bytes);
  // The size of an encoded record is learned by decoding.
  EXPECT_EQ(datum.channels(), 9);
  ASSERT_TRUE(ReadImageToDatum(jpeg, 2, 0, 0, true, "JPEG", &datum));
  EXPECT_EQ(datum.data(), file_bytes);

  // A PNG request does not match the JPEG file, so the pixels are encoded anew. PNG adds no loss,
  // hence the record must decode to exactly what reading the JPEG gives.
  ASSERT_TRUE(ReadImageToDatum(jpeg, 2, 0, 0, true, "png", &datum));
  EXPECT_TRUE(datum.encoded());
  EXPECT_EQ(datum.data().substr(0, 4), "\x89PNG");
  const cv::Mat as_read = ReadImageToCVMat(jpeg);
  EXPECT_TRUE(SameImage(DecodeDatumToCVMat(datum, true), as_read));

  // Any size given re-encodes: the bytes are the image as read and resized.
  struct Case {
    // A request with one zero, such as 8 x 0, keeps the 16 x 16 size and still misses the
    // shortcut: keeping the file needs both values to be zero, whereas resizing needs both to be
    // positive.
    int height, width, rows, cols;
  } cases[] = {{8, 4, 8, 4}, {8, 0, 16, 16}, {0, 4, 16, 16}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.height << "x" << c.width);
    ASSERT_TRUE(
        ReadImageToDatum(jpeg, 2, c.height, c.width, true, "jpg", &datum));
    EXPECT_NE(datum.data(), file_bytes);
    const cv::Mat decoded = DecodeDatumToCVMat(datum, true);
    EXPECT_EQ(decoded.rows, c.rows);
    EXPECT_EQ(decoded.cols, c.cols);
  }

  // A grey reading has one channel, which is what a grey record asks for:
  // the file is kept and the reader chooses the colour when decoding.
  const std::string png = WriteImage("colour.png", Gradient(4, 4));
  ASSERT_TRUE(ReadImageToDatum(png, 2, 0, 0, false, "png", &datum));
  EXPECT_EQ(datum.data(), ReadWholeFile(png));
  EXPECT_EQ(DecodeDatumToCVMat(datum, false).channels(), 1);

  ASSERT_TRUE(ReadImageToDatum(jpeg, 4, 0, 0, true, "", &datum));
  EXPECT_FALSE(datum.encoded());
  EXPECT_EQ(datum.label(), 4);
  // Raw data takes one byte per sample: 16 * 16 * 3 = 768.
  EXPECT_EQ(datum.data().size(), 16u * 16u * 3u);
}

TEST_F(ImageDatumTest, EncoderFailureAnswersFalseAndKeepsTheRecord) {
  const std::string png = WriteImage("colour.png", Colour2x2());
  Datum datum;
  datum.set_data("old");
  datum.set_label(8);
  const std::string before = datum.SerializeAsString();
  LogCapture log;
  // The PNG itself is readable, so the failure comes from the encoder after a good read, and the
  // record must not have been touched by then.
  EXPECT_FALSE(ReadImageToDatum(png, 1, 0, 0, true, "nosuchformat", &datum));
  EXPECT_EQ(datum.SerializeAsString(), before);
  EXPECT_EQ(log.Messages("Could not encode " + png + " as nosuchformat",
                         google::GLOG_ERROR)
                .size(),
            1u);
}

TEST_F(ImageDatumTest, ReadFileStoresTheBytesAsTheyAre) {
  Datum datum;
  datum.set_channels(3);
  datum.set_height(4);
  // The length is passed because the first byte is zero and would end a C string at once: three
  // escaped bytes and twelve characters make 15.
  const std::string bytes("\x00\x01\xff image bytes", 15);
  ASSERT_TRUE(ReadFileToDatum(WriteFile("any.bin", bytes), 6, &datum));
  EXPECT_TRUE(datum.encoded());
  EXPECT_EQ(datum.data(), bytes);
  EXPECT_EQ(datum.label(), 6);
  EXPECT_EQ(datum.channels(), 3);
  EXPECT_EQ(datum.height(), 4);

  // An empty regular file counts as a successful read, and its empty contents replace the 15 bytes
  // stored before.
  ASSERT_TRUE(ReadFileToDatum(WriteFile("empty.bin", ""), 1, &datum));
  EXPECT_TRUE(datum.encoded());
  EXPECT_EQ(datum.data(), "");

  // Names that do not read as a file leave the record alone.
  datum.set_data("kept");
  const std::string before = datum.SerializeAsString();
  EXPECT_FALSE(ReadFileToDatum(Path("missing.bin"), 9, &datum));
  std::filesystem::create_directory(Path("folder"));
  EXPECT_FALSE(ReadFileToDatum(Path("folder"), 9, &datum));
  EXPECT_EQ(datum.SerializeAsString(), before);
}

TEST_F(ImageDatumTest, DecodingFollowsTheColourChoice) {
  cv::Mat grey(3, 2, CV_8UC1);
  for (int i = 0; i < 6; ++i) grey.data[i] = static_cast<uchar>(40 * i);
  cv::Mat four(2, 2, CV_8UC4);
  // The samples end at 15 * 15 = 225, within a byte. The fourth channel holds 45, 105, 165 and
  // 225, so a native decode that dropped or flattened it would be noticed.
  for (int i = 0; i < 16; ++i) four.data[i] = static_cast<uchar>(i * 15);
  std::vector<uchar> grey_png, four_png, colour_png;
  ASSERT_TRUE(cv::imencode(".png", grey, grey_png));
  ASSERT_TRUE(cv::imencode(".png", four, four_png));
  ASSERT_TRUE(cv::imencode(".png", Colour2x2(), colour_png));

  Datum datum;
  datum.set_encoded(true);
  datum.set_data(Bytes(grey_png));
  EXPECT_TRUE(SameImage(DecodeDatumToCVMatNative(datum), grey));
  EXPECT_TRUE(SameImage(DecodeDatumToCVMat(datum, false), grey));
  // Grey read as colour repeats the one sample in all three channels, so each split plane must
  // equal the grey image.
  cv::Mat grey_as_colour = DecodeDatumToCVMat(datum, true);
  ASSERT_EQ(grey_as_colour.channels(), 3);
  std::vector<cv::Mat> planes;
  cv::split(grey_as_colour, planes);
  for (const cv::Mat& plane : planes) EXPECT_TRUE(SameImage(plane, grey));

  datum.set_data(Bytes(four_png));
  EXPECT_TRUE(SameImage(DecodeDatumToCVMatNative(datum), four));
  EXPECT_EQ(DecodeDatumToCVMat(datum, true).channels(), 3);

  datum.set_data(Bytes(colour_png));
  EXPECT_EQ(DecodeDatumToCVMat(datum, false).channels(), 1);

  // is_color counts only where native is false, because DecodeDatumNative takes no colour choice.
  struct Case {
    const char* name;
    const std::vector<uchar>* png;
    bool native, is_color;
    int channels;
  } cases[] = {
      {"grey native", &grey_png, true, false, 1},
      {"four native", &four_png, true, false, 4},
      {"colour as grey", &colour_png, false, false, 1},
      {"grey as colour", &grey_png, false, true, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Datum record;
    record.set_encoded(true);
    record.set_label(12);
    record.set_data(Bytes(*c.png));
    ASSERT_TRUE(c.native ? DecodeDatumNative(&record)
                         : DecodeDatum(&record, c.is_color));
    EXPECT_FALSE(record.encoded());
    EXPECT_EQ(record.channels(), c.channels);
    EXPECT_EQ(record.label(), 12);
    // The record starts without a shape, so height and width come from the decode. The
    // four-channel case gives 4 * 2 * 2 = 16 bytes, grey as colour 3 * 3 * 2 = 18.
    EXPECT_EQ(
        record.data().size(),
        static_cast<size_t>(c.channels * record.height() * record.width()));
  }
}

TEST_F(ImageDatumTest, RecordsThatDoNotDecodeStayAsTheyAre) {
  Datum raw;
  CVMatToDatum(Colour2x2(), &raw);
  const std::string raw_before = raw.SerializeAsString();
  // For a record that is not encoded the in-place decoders answer false, unlike the two functions
  // returning a matrix, which stop the process.
  EXPECT_FALSE(DecodeDatum(&raw, true));
  EXPECT_FALSE(DecodeDatumNative(&raw));
  EXPECT_EQ(raw.SerializeAsString(), raw_before);

  for (const std::string& bytes :
       {std::string("not an image"), std::string()}) {
    SCOPED_TRACE(bytes);
    Datum datum;
    datum.set_encoded(true);
    datum.set_data(bytes);
    datum.set_label(4);
    datum.set_channels(3);
    const std::string before = datum.SerializeAsString();
    LogCapture log;
    EXPECT_TRUE(DecodeDatumToCVMatNative(datum).empty());
    EXPECT_TRUE(DecodeDatumToCVMat(datum, true).empty());
    EXPECT_FALSE(DecodeDatum(&datum, false));
    EXPECT_FALSE(DecodeDatumNative(&datum));
    EXPECT_EQ(datum.SerializeAsString(), before);
    // One line for each of the four failed decodes above, so a repeated or a missing report
    // changes the count.
    EXPECT_EQ(log.Count("Could not decode datum ", google::GLOG_ERROR), 4);
  }
}

TEST_F(ImageDatumTest, FatalMessages) {
  // EXPECT_DEATH reads its second argument as a regular expression, so text with parentheses and
  // dots goes through Literal.
  const std::string not_encoded =
      "Check failed: datum.encoded() Datum not encoded";
  Datum raw;
  CVMatToDatum(Colour2x2(), &raw);
  EXPECT_DEATH(DecodeDatumToCVMatNative(raw), Literal(not_encoded));
  EXPECT_DEATH(DecodeDatumToCVMat(raw, true), Literal(not_encoded));

  const std::string not_bytes =
      "Check failed: cv_img.depth() == CV_8U Image data type must "
      "be unsigned byte";
  cv::Mat deep(2, 2, CV_16UC1, cv::Scalar(1000));
  Datum datum;
  // The statement of a death test runs in a child process, so datum is still unchanged here and
  // can be filled below.
  EXPECT_DEATH(CVMatToDatum(deep, &datum), Literal(not_bytes));

  // A native decode keeps a 16-bit file's depth, which a raw record cannot
  // hold.
  std::vector<uchar> png;
  ASSERT_TRUE(cv::imencode(".png", deep, png));
  datum.set_encoded(true);
  datum.set_data(Bytes(png));
  EXPECT_EQ(DecodeDatumToCVMatNative(datum).depth(), CV_16U);
  EXPECT_DEATH(DecodeDatumNative(&datum), Literal(not_bytes));
  // Decoding with a colour choice reduces the samples to eight bits, so the record that stops the
  // native decode succeeds here. It runs in this process and replaces the encoded data, so later
  // checks could not rely on the PNG bytes.
  EXPECT_TRUE(DecodeDatum(&datum, false));
}

}  // namespace
}  // namespace kessra

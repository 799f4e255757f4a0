// Writes the fuzz targets' seed corpus under the folder it is given, one
// folder per target: small valid files as the library itself writes them,
// and a few truncated and corrupted copies of each, so that replaying the
// corpus walks the readers' success paths and their early refusals alike.
#include <glog/logging.h>
#include <google/protobuf/text_format.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <opencv2/core/core.hpp>
#include <opencv2/imgcodecs/imgcodecs.hpp>

#include "fuzz_support.hpp"
#include "kessra/blob.hpp"
#include "kessra/layer_factory.hpp"
#include "kessra/net.hpp"
#include "kessra/solver.hpp"
#include "kessra/solver_factory.hpp"
#include "kessra/util/io.hpp"
#include "layer_input.hpp"

namespace fs = std::filesystem;
using namespace kessra;

namespace {

// Binary mode keeps line ends and zero bytes as stored, which the cut and flipped copies of binary
// files depend on.
std::string Read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)),
                     std::istreambuf_iterator<char>());
}

// The folder must exist already: opening a file does not create it, and main makes all of them
// beforehand. An older file of the same name is replaced.
void Write(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
  CHECK(out.good()) << "Could not write " << path;
}

// The file itself, then copies cut short and copies with bytes flipped at
// fixed places spread over it.
void WriteWithVariants(const fs::path& dir, const std::string& name,
                       const std::string& bytes) {
  Write(dir / name, bytes);
  // A 30-byte file is cut to 0, 1, 8, 10, 15 and 29 bytes. For empty input the last entry wraps to
  // the largest size_t, and the test in the loop drops it with the rest. Cuts that coincide in
  // short files write the same copy again under the same name.
  const size_t cuts[] = {
      0, 1, 8, bytes.size() / 3, bytes.size() / 2, bytes.size() - 1};
  for (size_t cut : cuts) {
    if (cut < bytes.size()) {
      Write(dir / (name + ".cut" + std::to_string(cut)), bytes.substr(0, cut));
    }
  }
  for (int k = 1; k <= 6 && !bytes.empty(); ++k) {
    std::string flipped = bytes;
    // With k at most 6 the place stays inside the string: 70 bytes are hit at 10, 20 and so on up
    // to 60. The masks 0x5b to 0x60 are never zero, so each copy differs from the source in
    // exactly one byte.
    const size_t at = bytes.size() * k / 7;
    flipped[at] = static_cast<char>(flipped[at] ^ (0x5a + k));
    Write(dir / (name + ".flip" + std::to_string(k)), flipped);
  }
}

std::string Text(const google::protobuf::Message& message) {
  std::string text;
  CHECK(google::protobuf::TextFormat::PrintToString(message, &text));
  return text;
}

std::string Binary(const google::protobuf::Message& message) {
  std::string bytes;
  CHECK(message.SerializeToString(&bytes));
  return bytes;
}

// Only the small net gets damaged copies. The hand-written descriptions go in whole, each for a
// case that text damage would rarely reach, such as a batch of no items.
void NetDescriptions(const fs::path& dir) {
  WriteWithVariants(dir, "small.prototxt", Text(fuzz::SmallNet()));
  Write(dir / "every_type.prototxt",
        "name: 'every_type' "
        "layer { name: 'data' type: 'DummyData' top: 'data' top: 'label' "
        "  dummy_data_param { shape { dim: 3 dim: 5 } shape { dim: 3 } } } "
        "layer { name: 'ip' type: 'InnerProduct' bottom: 'data' top: 'ip' "
        "  inner_product_param { num_output: 4 } } "
        "layer { name: 'sig' type: 'Sigmoid' bottom: 'ip' top: 'sig' } "
        "layer { name: 'tanh' type: 'TanH' bottom: 'sig' top: 'tanh' } "
        "layer { name: 'prob' type: 'Softmax' bottom: 'tanh' top: 'prob' } "
        "layer { name: 'acc' type: 'Accuracy' bottom: 'ip' bottom: 'label' "
        "top: 'acc' "
        "  include { phase: TRAIN } } "
        "layer { name: 'loss' type: 'SoftmaxWithLoss' bottom: 'ip' bottom: "
        "'label' "
        "  top: 'loss' loss_weight: 2 }");
  // Well-formed text with a layer type that is not meant to exist, so parsing succeeds and the
  // type has to be dealt with when the net is built.
  Write(dir / "unknown_type.prototxt",
        "layer { name: 'x' type: 'NoSuchType' top: 'x' }");
  Write(dir / "missing_bottom.prototxt",
        "layer { name: 'ip' type: 'InnerProduct' bottom: 'nothing' top: 'ip' "
        "  inner_product_param { num_output: 1 } }");
  Write(dir / "empty_batch.prototxt",
        "layer { name: 'data' type: 'DummyData' top: 'data' top: 'label' "
        "  dummy_data_param { shape { dim: 0 dim: 4 } shape { dim: 0 } } } "
        "layer { name: 'ip' type: 'InnerProduct' bottom: 'data' top: 'ip' "
        "  inner_product_param { num_output: 2 } } "
        "layer { name: 'loss' type: 'SoftmaxWithLoss' bottom: 'ip' bottom: "
        "'label' "
        "  top: 'loss' }");
  // Uses the older schema: `layers` with enum types, and num, channels, height and width in place
  // of `shape`.
  Write(dir / "legacy.prototxt",
        "name: 'legacy' layers { name: 'data' type: DUMMY_DATA top: 'data' "
        "  dummy_data_param { num: 2 channels: 3 height: 1 width: 1 } } "
        "layers { name: 'relu' type: RELU bottom: 'data' top: 'data' }");
}

void SolverDescriptions(const fs::path& dir) {
  SolverParameter param =
      fuzz::SmallSolver(SolverParameter_SnapshotFormat_BINARYPROTO, "unused");
  // Has to be written before the test settings below are added, because they extend the same
  // message.
  WriteWithVariants(dir, "small.prototxt", Text(param));
  *param.add_test_net_param() = fuzz::SmallNet();
  param.add_test_iter(2);
  param.set_test_interval(1);
  param.set_lr_policy("multistep");
  param.add_stepvalue(1);
  Write(dir / "with_test_net.prototxt", Text(param));
  Write(dir / "unknown_type.prototxt", "type: 'NoSuchSolver' base_lr: 0.1");
  Write(dir / "legacy_type.prototxt", "solver_type: NESTEROV base_lr: 0.1");
}

// One net supplies both weight formats, so the binary and the HDF5 seeds hold the same parameters.
void Weights(const fs::path& binary_dir, const fs::path& hdf5_dir) {
  Net<float> net(fuzz::SmallNet());
  NetParameter stored;
  net.ToProto(&stored, false);
  WriteWithVariants(binary_dir, "small.kessramodel", Binary(stored));
  NetParameter reshaped = stored;
  // Only the first blob's leading extent changes; its stored values stay as they were. Layers
  // without blobs are skipped, as index 0 would be out of range for them.
  for (LayerParameter& layer : *reshaped.mutable_layer()) {
    if (layer.blobs_size() > 0)
      layer.mutable_blobs(0)->mutable_shape()->set_dim(0, 7);
  }
  Write(binary_dir / "other_shape.kessramodel", Binary(reshaped));

  const fs::path h5 = hdf5_dir / "small.kessramodel.h5";
  // The library writes HDF5 straight to a path, so the file is read back to get bytes to damage.
  // The variants' first write then puts the same bytes in the same place.
  net.ToHDF5(h5.string(), true);
  WriteWithVariants(hdf5_dir, h5.filename().string(), Read(h5));
}

// The weights a state names live beside it, so the corpus names files that
// exist wherever it was generated.
void SolverStates(const fs::path& dir, SolverParameter_SnapshotFormat format,
                  const std::string& state_suffix) {
  std::unique_ptr<Solver<float>> solver(SolverRegistry<float>::CreateSolver(
      fuzz::SmallSolver(format, (dir / "small").string())));
  // The step count appears in the file name looked up below: two steps give small_iter_2. Changing
  // one means changing the other.
  solver->Step(2);
  solver->Snapshot();
  const fs::path state = dir / ("small_iter_2" + state_suffix);
  WriteWithVariants(dir, state.filename().string(), Read(state));
  // The edits need a state that parses as a SolverState message, which the HDF5 form is not.
  if (format == SolverParameter_SnapshotFormat_BINARYPROTO) {
    SolverState parsed;
    CHECK(ReadProtoFromBinaryFile(state.string(), &parsed));
    parsed.clear_learned_net();
    Write(dir / "no_weights.solverstate", Binary(parsed));
    // The edits add up: this state lacks its last history blob and the name of the weights too.
    // RemoveLast needs at least one entry, which the solver's snapshot has to supply.
    parsed.mutable_history()->RemoveLast();
    Write(dir / "short_history.solverstate", Binary(parsed));
  }
}

// Covers three ways a BlobProto can hold its values: as the library writes them, with the four
// legacy extents, and as doubles. In the two built by hand the value count matches the extents, 1
// * 2 * 1 * 2 = 4 and 3.
void MeanFiles(const fs::path& dir) {
  Blob<float> mean(std::vector<int>{1, 3, 2, 2});
  for (int i = 0; i < mean.count(); ++i) mean.mutable_cpu_data()[i] = 0.25f * i;
  BlobProto proto;
  mean.ToProto(&proto);
  WriteWithVariants(dir, "mean.binaryproto", Binary(proto));
  BlobProto legacy;
  legacy.set_num(1);
  legacy.set_channels(2);
  legacy.set_height(1);
  legacy.set_width(2);
  for (int i = 0; i < 4; ++i) legacy.add_data(i);
  Write(dir / "legacy.binaryproto", Binary(legacy));
  BlobProto doubles;
  doubles.mutable_shape()->add_dim(3);
  for (int i = 0; i < 3; ++i) doubles.add_double_data(i);
  Write(dir / "double.binaryproto", Binary(doubles));
}

// ---- The data readers ------------------------------------------------------

std::string Bytes(std::initializer_list<int> bytes) {
  std::string result;
  // Keeps the low eight bits of each number, so 128 becomes the byte 0x80 whether char is signed
  // or not.
  for (int byte : bytes) result += static_cast<char>(byte);
  return result;
}

// An input is one byte of switches, two bytes for the thresholds, then the text of a window file.
// In that text 3 4 5 gives the channels, height and width of a.png, followed by the window count
// and one row per window; a count must agree with the rows after it.
void WindowFiles(const fs::path& dir) {
  const std::string file =
      "# 0 a.png 3 4 5\n3\n1 0.8 0 0 3 2\n2 0.1 1 1 4 3\n1 0.4 0 1 2 3\n"
      "# 1 b.png 1 2 3\n1\n3 0.6 0 0 2 1\n";
  // Thresholds 0.5 and 0.3.
  WriteWithVariants(dir, "two_images.txt", Bytes({0, 128, 77}) + file);
  Write(dir / "cached.txt", Bytes({1, 128, 77}) + file);
  Write(dir / "no_windows.txt", Bytes({0, 128, 128}) + "# 0 a.png 3 4 5 0\n");
  // Read and used by the layer: warped, then square with context and mirror.
  const std::string layer_file =
      "# 0 a.png 3 4 5\n3\n1 0.8 0 0 3 2\n2 0.1 1 1 4 3\n1 0.9 2 1 4 3\n";
  WriteWithVariants(dir, "layer.txt", Bytes({2, 128, 77}) + layer_file);
  Write(dir / "layer_square.txt",
        Bytes({2 | 4 | 8 | 16, 128, 77}) + layer_file);
  // Corners at the ends of the int range beside a plain window, both
  // background, which the layer's batch of 2 draws: cut as they are they
  // reach outside the image, widened or squared they warp to nothing; one
  // far right of the image lies outside even widened.
  const std::string huge_file =
      "# 0 a.png 3 4 5\n2\n"
      "1 0.1 -2147483648 -2147483648 2147483647 2147483647\n"
      "1 0.1 0 0 4 3\n";
  // The same two windows under four settings of the switches. The flags go into the file name,
  // giving 2, 6, 10 and 30, so no combination overwrites another.
  for (const int flags : {2, 2 | 4, 2 | 8, 2 | 4 | 8 | 16}) {
    WriteWithVariants(dir, "huge_corners_" + std::to_string(flags) + ".txt",
                      Bytes({flags, 128, 77}) + huge_file);
  }
  Write(dir / "huge_corners_outside.txt",
        Bytes({2 | 4, 128, 77}) +
            "# 0 a.png 3 4 5\n1\n1 0.1 2147483000 0 2147483647 3\n");
}

// One byte of options comes before the text, with a count from bit 2 upwards and switches in the
// two bits below: (2 << 2) | 2 is 10. Each image then has two counted lists, first rows of six
// numbers and then rows of four; b.png has both empty.
void DetectionWindowFiles(const fs::path& dir) {
  const std::string file =
      "# 0 a.png 3 4 5\n2\n1 0 0 0 3 2\n2 1 1 1 4 3\n1\n0 0 1 1\n"
      "# 1 b.png 1 2 3\n0\n0\n";
  // Two copies of a record with a learned box, the entry count logged.
  WriteWithVariants(dir, "two_images.txt", Bytes({(2 << 2) | 2}) + file);
  Write(dir / "cached.txt", Bytes({(1 << 2) | 1}) + file);
  Write(dir / "matching_only.txt",
        Bytes({1 << 2}) + "# 0 a.png 3 4 5 1 1 1 0 0 2 2 0\n");
}

// Joins a flag byte, the settings' length in two bytes with the low one first, the settings and
// the datum. The length is needed because a serialized protobuf message does not mark its own end.
// Settings of 10 bytes are announced as 10, 0.
std::string Transform(int flags, const TransformationParameter& param,
                      const Datum& datum) {
  const std::string settings = Binary(param);
  return Bytes({flags, static_cast<int>(settings.size() & 0xff),
                static_cast<int>(settings.size() >> 8)}) +
         settings + Binary(datum);
}

void DatumTransforms(const fs::path& dir) {
  Datum bytes;
  bytes.set_channels(3);
  bytes.set_height(4);
  bytes.set_width(4);
  std::string values;
  // 3 * 4 * 4 = 48 values, one per channel and pixel; the largest is 5 * 47 = 235, so none wraps
  // around in a byte.
  for (int i = 0; i < 48; ++i) values += static_cast<char>(5 * i);
  bytes.set_data(values);
  bytes.set_label(1);
  TransformationParameter crop;
  crop.set_crop_size(2);
  crop.set_mirror(true);
  crop.set_scale(0.5f);
  // One mean per channel of the three-channel datum.
  crop.add_mean_value(10);
  crop.add_mean_value(20);
  crop.add_mean_value(30);
  WriteWithVariants(dir, "crop_mirror", Transform(0, crop, bytes));
  // Differs from crop_mirror in the flag byte alone, so both run the same settings over the same
  // datum.
  Write(dir / "crop_test", Transform(1, crop, bytes));
  TransformationParameter mean;
  // The file name MeanFile() in reader_fixtures.cpp uses; its 1 x 3 x 4 x 4 blob has the extents
  // of this datum.
  mean.set_mean_file("mean.binaryproto");
  Write(dir / "mean_file", Transform(0, mean, bytes));
  Datum floats;
  floats.set_channels(2);
  floats.set_height(3);
  floats.set_width(2);
  // 2 * 3 * 2 = 12 values from -1 to 1.75, so negative ones occur, which the byte datum above
  // cannot hold as unsigned pixels.
  for (int i = 0; i < 12; ++i) floats.add_float_data(0.25f * i - 1);
  TransformationParameter one_mean;
  one_mean.add_mean_value(0.5f);
  // The crop fits the height of 3 but is larger than the width of 2.
  one_mean.set_crop_size(3);
  Write(dir / "floats", Transform(0, one_mean, floats));
  cv::Mat image(4, 5, CV_8UC3, cv::Scalar(10, 80, 200));
  std::vector<uchar> png;
  CHECK(cv::imencode(".png", image, png));
  Datum encoded;
  // No extents are set here: the PNG bytes carry them, and the encoded flag marks the data as an
  // image still to be decoded.
  encoded.set_data(std::string(png.begin(), png.end()));
  encoded.set_encoded(true);
  TransformationParameter scale;
  scale.set_scale(0.25f);
  scale.set_force_gray(true);
  Write(dir / "encoded", Transform(0, scale, encoded));
}

// A single byte packs the options, 2 | (1 << 2) | 64 making 70, and lines of an image name and a
// label follow. The names must be those ImageFolder() writes. The shuffled list repeats an image
// and has a label of -1.
void ImageLists(const fs::path& dir) {
  // Colour, batches of two, resized.
  WriteWithVariants(dir, "two_images.txt",
                    Bytes({2 | (1 << 2) | 64}) + "a.png 0\nb.png 1\n");
  Write(dir / "shuffled.txt",
        Bytes({1 | 2 | (2 << 2) | (1 << 4)}) + "a.png 3\nb.png -1\na.png 2\n");
  Write(dir / "grey.txt", Bytes({0}) + "b.png 4\n");
}

// The batch size sits from bit 1 upwards, so 2 << 1 is a batch of two and 3 << 1 one of three. The
// names after @ are those Hdf5Folder() writes. rows.h5 and short.h5 hold 4 + 1 = 5 rows, which
// batches of two do not divide evenly.
void Hdf5DataLists(const fs::path& dir) {
  // Batches of two.
  WriteWithVariants(dir, "two_files.txt",
                    Bytes({2 << 1}) + "@rows.h5\n@short.h5\n");
  // Rows of 3 values followed by rows of 5, so the files in one list disagree on the row width.
  Write(dir / "wider_rows.txt", Bytes({3 << 1}) + "@rows.h5\n@wide.h5\n");
  Write(dir / "shuffled.txt",
        Bytes({1 | (3 << 1)}) + "@short.h5 @rows.h5 @rows.h5\n");
  Write(dir / "data_only.txt", Bytes({16 | (2 << 1)}) + "@no_label.h5\n");
  Write(dir / "vector_rows.txt", Bytes({2 << 1}) + "@vector.h5\n");
  // The second file holds datasets with no rows at all.
  Write(dir / "empty_file.txt", Bytes({1 << 1}) + "@rows.h5\n@empty.h5\n");
}

// ---- The layer types ------------------------------------------------------

struct LayerSeed {
  // A LayerParameter in protobuf text format. Text that does not parse fails the CHECK in Layers,
  // so a mistake in a seed shows when the corpus is generated.
  const char* text;
  // Shape and kind of values per bottom. The encoded header has room for four bottoms of four
  // axes, and each extent must be at most 8 to decode unchanged.
  std::vector<std::pair<std::vector<int>, fuzz::BottomValues>> bottoms;
  // Extra flags such as NoGrad(1); Layers adds kFlagNet to them.
  int flags = 0;
  // Stored as one byte each, so a number outside -128 to 127 does not come back as itself from a
  // signed-byte bottom.
  std::vector<int> values = {};
};

constexpr fuzz::BottomValues G = fuzz::kGaussian;
constexpr fuzz::BottomValues L = fuzz::kLabels;
constexpr fuzz::BottomValues S = fuzz::kSignedBytes;
constexpr fuzz::BottomValues F = fuzz::kFractions;

// The flag that withholds the gradient from one bottom: 0 to 3 give 4, 8, 16 and 32, clear of
// kFlagNet (1) and kFlagTest (2). Combine several with |.
constexpr int NoGrad(int bottom) {
  return 1 << (fuzz::kFlagNoPropagateShift + bottom);
}

// Boxes of 4 x 5 rows (item, x1, y1, x2, y2) and ground truth of 4 x 6 rows
// (label, x1, y1, x2, y2, overlap) for predictions of two classes.
const std::vector<int> kRoisAndTruth = {
    0, 10, 10, 29, 29, 0,  5,  5,  20, 25, 1, 40, 30, 70, 50,
    1, 0,  0,  15, 15, 1,  14, 13, 35, 33, 1, 0,  0,  0,  0,
    0, 0,  1,  36, 34, 66, 57, 1,  1,  3,  4, 19, 18, 0};
// The negative entries need a bottom of kSignedBytes to be read back as negative.
const std::vector<int> kPoolingRois = {0, 0, 0, 4, 5, 1, 1,  1,  3,  3,
                                       1, 2, 0, 8, 7, 0, -3, -2, -1, -1};
// Percentages: a bottom of kFractions divides by 100 and gets 0.2 up to 0.95.
const std::vector<int> kProbabilities = {20, 35, 50, 65, 80, 95, 40, 70};
const std::vector<int> kProposals = {0,  0,  0,  9, 8, 1,  20, 20, 29, 39, 0,
                                     0,  0,  9,  3, 1, 60, 50, 69, 59, 0,  50,
                                     50, 59, 59, 1, 0, 0,  5,  5,  0,  0,  0,
                                     9,  9,  1,  0, 1, 20, 20, 39, 39, 2,  0};

// A 2 x 6 x 2 x 3 label map: per place a label, the centre, the size and
// an overlap of 1 (foreground) or 0.
std::vector<int> LabelMap() {
  // Six places for each of two items. Every place with a label has an overlap of 1, but places 2,
  // 7 and 11 have that overlap with label 0, so the two fields do not simply mirror each other.
  const int labels[] = {1, 0, 0, 2, 0, 0, 0, 0, 1, 0, 0, 0};
  const int overlaps[] = {1, 0, 1, 1, 0, 0, 0, 1, 1, 0, 0, 1};
  std::vector<int> values;
  for (int n = 0; n < 2; ++n) {
    // The field index runs outside the places, because a blob stores a whole channel before the
    // next one: all six labels of an item, then its six x centres, and so on, 72 values in all.
    for (int c = 0; c < 6; ++c) {
      for (int s = 0; s < 6; ++s) {
        const int row = s / 3, col = s % 3;
        // Place 4 is row 1, column 1, so its centre is (1 * 8 + 5, 1 * 8 + 2) = (13, 10).
        const int field[] = {
            labels[n * 6 + s],  col * 8 + 5, row * 8 + 2, 20, 12,
            overlaps[n * 6 + s]};
        values.push_back(field[c]);
      }
    }
  }
  return values;
}
// Must stay above the include that follows: objects in one source file are initialized in order of
// definition, so a seed table that copies this one finds it filled.
const std::vector<int> kLabelMap = LabelMap();

#include "layer_seeds.inc"

// The layer target's dictionary: the registered type names, so that a
// mutated name lands on another type, and the encodings of values at the
// edges of what settings may hold: varints past INT_MAX and of negative
// numbers, and floats that are not finite or not sizes.
void LayerDictionary(const fs::path& file) {
  std::string dict;
  for (const auto& entry : LayerRegistry<float>::Registry()) {
    dict += "\"" + entry.first + "\"\n";
  }
  // The doubled backslashes leave the escapes as text in the dictionary, for the fuzzing engine to
  // decode. Varints carry seven bits per byte, lowest first, so INT_MAX is four full bytes and
  // three more bits. A negative int32 is widened to 64 bits and takes ten bytes. Floats are
  // little-endian.
  const char* edges[] = {
      "\\xff\\xff\\xff\\xff\\x07",                           // INT_MAX
      "\\x80\\x80\\x80\\x80\\x08",                           // INT_MAX + 1
      "\\xff\\xff\\xff\\xff\\x0f",                           // UINT32_MAX
      "\\xff\\xff\\xff\\xff\\xff\\xff\\xff\\xff\\xff\\x01",  // -1
      "\\x80\\x80\\x80\\x80\\xf8\\xff\\xff\\xff\\xff\\x01",  // INT_MIN
      "\\x00\\x00\\xc0\\x7f",                                // NaN
      "\\x00\\x00\\x80\\x7f",                                // inf
      "\\x00\\x00\\x80\\xff",                                // -inf
      "\\xca\\xf2\\x49\\x71",                                // 1e30
      "\\x5e\\xd0\\x32\\x4f",                                // 3e9
      "\\x00\\x00\\x80\\xbf",                                // -1
  };
  for (const char* edge : edges) dict += std::string("\"") + edge + "\"\n";
  Write(file, dict);
}

void Layers(const fs::path& dir) {
  int index = 0;
  for (const LayerSeed& seed : kLayerSeeds) {
    fuzz::LayerInput input;
    // clang-format off
    CHECK(google::protobuf::TextFormat::ParseFromString(seed.text, &input.param))
        << seed.text;
    // clang-format on
    input.param.set_name("fuzzed");
    // With kFlagNet set on each seed, the layer is run inside a net as well as alone.
    input.flags = static_cast<uint8_t>(seed.flags | fuzz::kFlagNet);
    for (const auto& bottom : seed.bottoms) {
      fuzz::BottomSpec spec;
      spec.shape = bottom.first;
      spec.values = bottom.second;
      input.bottoms.push_back(spec);
    }
    for (int value : seed.values) input.value_bytes += static_cast<char>(value);
    char name[64];
    // The running number keeps seeds of the same type apart. Inserting a seed in the table renames
    // all files after it.
    std::snprintf(name, sizeof(name), "%02d_%s", index++,
                  input.param.type().c_str());
    Write(dir / name, fuzz::EncodeLayerInput(input));
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "Usage: %s corpus_dir\n", argv[0]);
    return 1;
  }
  google::InitGoogleLogging(argv[0]);
  FLAGS_minloglevel = google::GLOG_WARNING;
  Kessra::set_mode(Kessra::CPU);
  const fs::path root(argv[1]);
  // Deletes everything under the given folder, so that no seeds of an earlier run remain. It must
  // be a folder meant for the corpus alone.
  fs::remove_all(root);
  const char* targets[] = {"net_description",
                           "solver_description",
                           "weights_binary",
                           "weights_hdf5",
                           "solver_state_binary",
                           "solver_state_hdf5",
                           "mean_file",
                           "window_file",
                           "detection_window_file",
                           "datum_transform",
                           "image_list",
                           "hdf5_data_list",
                           "layer"};
  // Made before any writer runs, since none of them creates its own folder; a new target needs its
  // name in this list as well as a call below.
  for (const char* target : targets) fs::create_directories(root / target);
  NetDescriptions(root / "net_description");
  SolverDescriptions(root / "solver_description");
  Weights(root / "weights_binary", root / "weights_hdf5");
  SolverStates(root / "solver_state_binary",
               SolverParameter_SnapshotFormat_BINARYPROTO, ".solverstate");
  SolverStates(root / "solver_state_hdf5", SolverParameter_SnapshotFormat_HDF5,
               ".solverstate.h5");
  MeanFiles(root / "mean_file");
  WindowFiles(root / "window_file");
  DetectionWindowFiles(root / "detection_window_file");
  DatumTransforms(root / "datum_transform");
  ImageLists(root / "image_list");
  Hdf5DataLists(root / "hdf5_data_list");
  Layers(root / "layer");
  // Placed beside the layer folder, not in it, so that a replay of that folder does not take the
  // dictionary for an input.
  LayerDictionary(root / "layer.dict");
  std::printf("Seed corpus written under %s\n", root.c_str());
  return 0;
}

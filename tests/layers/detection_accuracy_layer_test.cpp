#include "kessra/layers/detection_accuracy_layer.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include "kessra/blob.hpp"
#include "support/blob_helpers.hpp"
#include "support/log_capture.hpp"
#include "support/test_files.hpp"

namespace kessra {
namespace {

LayerParameter AccuracyParam(const std::string& settings,
                             const std::string& extra = "") {
  return LayerFromText(
      "type: 'DetectionAccuracy' detection_accuracy_param { cls_num: 3 "
      "field_h: 16 field_w: 16 downsample_rate: 8 " +
      settings + " } " + extra);
}

// One item of 1 x 4 cells, 3 classes. Cell 0: background, scores 0.5, 0.5,
// 0.1 (class 1 wins the tie); cell 1: background at the threshold, not
// counted; cell 2: class 2, best scored, with a box the offsets reproduce;
// cell 3: class 1, scored third, with a box overlapping its prediction by
// one half.
struct Batch {
  std::vector<double> prediction = {0.5, 0.9, 0.1,  0.2,  // class 0
                                    0.5, 0.1, 0.2,  0.1,  // class 1
                                    0.1, 0.0, 0.9,  0.3,  // class 2
                                    0,   0,   0.25, 0,    // dx
                                    0,   0,   0,    0,    // dy
                                    0,   0,   0,    0,    // dw
                                    0,   0,   0,    0};   // dh
  std::vector<double> labels = {
      0,    0,   2,   1,   // class
      4,    12,  24,  28,  // centre x: cell 2 shifted by 16 / 4
      4,    4,   4,   4,   // centre y
      16,   16,  16,  16,  // width
      16,   16,  16,  8,   // height: cell 3 half as high
      0.25, 0.5, 0.9, 0.9};
};

template <typename Dtype>
std::vector<std::vector<Dtype>> Run(const LayerParameter& param,
                                    const Batch& batch) {
  Blob<Dtype> prediction(std::vector<int>{1, 7, 1, 4});
  Blob<Dtype> labels(std::vector<int>{1, 6, 1, 4});
  SetData(&prediction, batch.prediction);
  SetData(&labels, batch.labels);
  Blob<Dtype> accuracy, iou;
  std::vector<Blob<Dtype>*> bottom{&prediction, &labels}, top{&accuracy, &iou};
  DetectionAccuracyLayer<Dtype> layer(param);
  layer.SetUp(bottom, top);
  layer.Forward(bottom, top);
  return {Data(accuracy), Data(iou)};
}

template <typename Dtype>
class DetectionAccuracyLayerTest : public ::testing::Test {};
TYPED_TEST_SUITE(DetectionAccuracyLayerTest, FloatAndDouble);

TYPED_TEST(DetectionAccuracyLayerTest, Measures) {
  typedef TypeParam Dtype;
  const Batch batch;
  const struct {
    const char* what;
    std::string settings, extra;
    std::vector<double> accuracy;
    double iou;
  } cases[] = {
      // Counted: cells 0, 2, 3. Top 1: only cell 2 is right.
      {"top 1", "", "", {1.0 / 3, 1.0 / 2}, (1 + 0.5) / 2},
      // Top 2: cell 0 (classes 1 and 0 tie at 0.5) is right too.
      {"top 2", "top_k: 2", "", {2.0 / 3, 1.0 / 2}, 0.75},
      {"top 3", "top_k: 3", "", {1, 1}, 0.75},
      {"ignored class 2", "", "loss_param { ignore_label: 2 }", {0, 0}, 0.5},
      // Background cells at 0.25 and above are left out.
      {"threshold 0.25", "bg_threshold: 0.25", "", {0.5, 0.5}, 0.75},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto tops = Run<Dtype>(AccuracyParam(c.settings, c.extra), batch);
    EXPECT_TRUE(ValuesNear(c.accuracy, tops[0], 1e-6));
    EXPECT_TRUE(ValuesNear(std::vector<double>{c.iou}, tops[1], 1e-6));
  }
  // Without positives, the positive accuracy and the mean overlap are -1,
  // while the three counted background cells (all wrong) still give 0.
  Batch background = batch;
  background.labels[2] = background.labels[3] = 0;
  background.labels[22] = background.labels[23] = 0.1;
  const auto tops = Run<Dtype>(AccuracyParam(""), background);
  EXPECT_TRUE(ValuesNear(std::vector<double>{0, -1}, tops[0], 1e-6));
  EXPECT_TRUE(ValuesNear(std::vector<double>{-1}, tops[1], 0));
}

class DetectionDumpTest : public ::testing::Test {
 protected:
  void SetUp() override { SetDetectionDumpDirectory(dir_.path("")); }
  void TearDown() override { SetDetectionDumpDirectory(previous_); }
  test::TempDir dir_;
  std::string previous_ = DetectionDumpDirectory();
};

TEST_F(DetectionDumpTest, HoldsTheLastBatchColumnByColumn) {
  Blob<float> prediction(std::vector<int>{2, 6, 3, 4});
  Blob<float> labels(std::vector<int>{2, 6, 3, 4});
  FillGaussian(&prediction, 0, 1);
  Blob<float> accuracy;
  std::vector<Blob<float>*> bottom{&prediction, &labels}, top{&accuracy};
  DetectionAccuracyLayer<float> layer(LayerFromText(
      "type: 'DetectionAccuracy' detection_accuracy_param { cls_num: 2 "
      "dump_output: true }"));
  layer.SetUp(bottom, top);
  layer.Forward(bottom, top);
  FillGaussian(&prediction, 0, 1, kTestSeed + 1);
  prediction.mutable_cpu_data()[1] = 1.5e-5f;
  prediction.mutable_cpu_data()[2] = 1234567.0f;
  layer.Forward(bottom, top);
  std::ostringstream expected;
  const float* data = prediction.cpu_data();
  for (int n = 0; n < 2; ++n) {
    for (int c = 0; c < 6; ++c) {
      for (int col = 0; col < 4; ++col) {
        for (int row = 0; row < 3; ++row) {
          expected << static_cast<double>(
                          data[((n * 6 + c) * 3 + row) * 4 + col])
                   << "\n";
        }
      }
    }
  }
  const std::string contents = test::ReadWholeFile(dir_.path("12_output.txt"));
  EXPECT_EQ(expected.str(), contents);
  // 144 lines; the first three are rows 0, 1, 2 of column 0, and the
  // default notation turns to exponents for small and large values.
  std::istringstream lines(contents);
  std::vector<std::string> first(5);
  for (std::string& line : first) std::getline(lines, line);
  EXPECT_EQ(std::count(contents.begin(), contents.end(), '\n'), 144);
  std::ostringstream row0;
  row0 << static_cast<double>(data[0]);
  EXPECT_EQ(row0.str(), first[0]);
  EXPECT_EQ("1.23457e+06", [&] {
    std::ostringstream s;
    s << static_cast<double>(data[2]);
    return s.str();
  }());
  EXPECT_EQ(first[3], [&] {  // row 0 of column 1
    std::ostringstream s;
    s << static_cast<double>(data[1]);
    return s.str();
  }());
}

TEST_F(DetectionDumpTest, AFileThatCannotBeWrittenIsReportedOnce) {
  SetDetectionDumpDirectory(dir_.path("missing/"));
  Blob<float> prediction(std::vector<int>{1, 6, 1, 2});
  Blob<float> labels(std::vector<int>{1, 6, 1, 2});
  Blob<float> accuracy;
  std::vector<Blob<float>*> bottom{&prediction, &labels}, top{&accuracy};
  DetectionAccuracyLayer<float> layer(LayerFromText(
      "type: 'DetectionAccuracy' detection_accuracy_param { cls_num: 2 "
      "dump_output: true }"));
  layer.SetUp(bottom, top);
  LogCapture log;
  layer.Forward(bottom, top);
  const std::vector<float> first = Data(accuracy);
  layer.Forward(bottom, top);
  const auto warnings =
      log.Messages("DetectionAccuracy Layer cannot write the prediction dump",
                   google::GLOG_WARNING);
  EXPECT_EQ(1u, warnings.size());
  // Two counted background cells, both wrong: of the scores tied at 0 the
  // larger class index wins.
  EXPECT_TRUE(ValuesNear(std::vector<double>{0, -1}, first, 0));
  EXPECT_TRUE(ValuesNear(first, Data(accuracy), 0));
}

TEST(DetectionAccuracyLayerDeathTest, RefusesTopKAboveTheClasses) {
  Blob<float> prediction(std::vector<int>{1, 7, 1, 2});
  Blob<float> labels(std::vector<int>{1, 6, 1, 2});
  Blob<float> accuracy;
  std::vector<Blob<float>*> bottom{&prediction, &labels}, top{&accuracy};
  DetectionAccuracyLayer<float> layer(AccuracyParam("top_k: 4"));
  EXPECT_DEATH(layer.SetUp(bottom, top),
               test::Literal("DetectionAccuracy Layer takes a top_k of at "
                             "most cls_num (3)."));
  DetectionAccuracyLayer<float> objectness(AccuracyParam("objectness: true"));
  EXPECT_DEATH(objectness.SetUp(bottom, top),
               test::Literal("Check failed: 2 == cls_num_ (2 vs. 3)"));
  // Both passes write top 0.
  DetectionAccuracyLayer<float> topless(AccuracyParam(""));
  std::vector<Blob<float>*> no_top;
  EXPECT_DEATH(topless.SetUp(bottom, no_top),
               test::Literal("DetectionAccuracy Layer produces at least 1 top "
                             "blob(s) as output."));
}

}  // namespace
}  // namespace kessra

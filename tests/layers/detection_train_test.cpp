// Two small detectors described in text and trained through the solver on a
// dataset the test draws: a dense-grid detector fed by its data layer, and a
// two-stage net that samples regions around the boxes of its data layer's
// box list, pools them and learns their classes and boxes. Each must lower
// its loss within a few dozen iterations and keep every box row it writes
// well formed, in both modes and both precisions.
#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>
#include <opencv2/core/core.hpp>

#include <algorithm>
#include <cmath>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "kessra/blob.hpp"
#include "kessra/common.hpp"
#include "kessra/layer.hpp"
#include "kessra/net.hpp"
#include "kessra/solver.hpp"
#include "kessra/solver_factory.hpp"
#include "layers/data_layer_fixtures.hpp"
#include "support/blob_helpers.hpp"
#include "support/test_files.hpp"

namespace kessra {
namespace {

const int kImageSide = 64;
const int kIterations = 40;

struct DrawnBox {
  int x1, y1, x2, y2;  // inclusive corners
};

// Four images of one or two boxes, 18 to 24 pixels on a side, so that the
// fields of 24 x 24 pixels around the grid cells match them.
const std::vector<std::vector<DrawnBox>>& Boxes() {
  static const std::vector<std::vector<DrawnBox>> boxes = {
      {{8, 10, 31, 29}},
      {{30, 28, 53, 51}, {4, 40, 23, 59}},
      {{20, 6, 43, 25}},
      {{36, 8, 57, 29}, {6, 34, 29, 55}}};
  return boxes;
}

// Bright filled boxes on a dark, faintly patterned ground, and the window
// file that lists them as class 1; answers the window file's path.
std::string WriteDataset(const test::TempDir& dir) {
  std::string windows;
  for (size_t i = 0; i < Boxes().size(); ++i) {
    cv::Mat image(kImageSide, kImageSide, CV_8UC3);
    for (int h = 0; h < kImageSide; ++h) {
      for (int w = 0; w < kImageSide; ++w) {
        const unsigned char ground =
            static_cast<unsigned char>(20 + (h * 7 + w * 3 + 11 * i) % 30);
        image.at<cv::Vec3b>(h, w) = cv::Vec3b(ground, ground, ground);
      }
    }
    const std::string name = "image" + std::to_string(i) + ".png";
    windows += "# " + std::to_string(i) + " " + name + " 3 " +
               std::to_string(kImageSide) + " " + std::to_string(kImageSide) +
               "\n" + std::to_string(Boxes()[i].size()) + "\n";
    for (const DrawnBox& b : Boxes()[i]) {
      for (int h = b.y1; h <= b.y2; ++h) {
        for (int w = b.x1; w <= b.x2; ++w) {
          image.at<cv::Vec3b>(h, w) = cv::Vec3b(60, 210, 240);
        }
      }
      windows += "1 0 " + std::to_string(b.x1) + " " + std::to_string(b.y1) +
                 " " + std::to_string(b.x2) + " " + std::to_string(b.y2) + "\n";
    }
    windows += "0\n";
    test::WritePng(dir.path(name), image);
  }
  test::WriteText(dir.path("windows.txt"), windows);
  return dir.path("windows.txt");
}

// Batches of two images in template (= image) coordinates, a label map of
// 8 x 8 cells of 8 pixels.
std::string ImageGtSettings(const test::TempDir& dir) {
  return "image_gt_data_param { source: '" + dir.path("windows.txt") +
         "' root_folder: '" + dir.path("") +
         "' batch_size: 2 downsample_rate: 8 field_w: 24 field_h: 24 "
         "shuffle: true scale: 0.0078125 } "
         "transform_param { mean_value: 100 }";
}

std::string Conv(const std::string& name, const std::string& bottom,
                 int outputs, int kernel, int stride, double stddev,
                 const std::string& settings = "") {
  const int pad = kernel / 2;
  return "layer { name: '" + name + "' type: 'Convolution' bottom: '" + bottom +
         "' top: '" + name + "' " + settings +
         " convolution_param { num_output: " + std::to_string(outputs) +
         " kernel_size: " + std::to_string(kernel) +
         " pad: " + std::to_string(pad) + " stride: " + std::to_string(stride) +
         " weight_filler { type: 'gaussian' std: " + std::to_string(stddev) +
         " } } } ";
}

std::string ReLU(const std::string& blob) {
  return "layer { name: 'relu_" + blob + "' type: 'ReLU' bottom: '" + blob +
         "' top: '" + blob + "' } ";
}

std::string InnerProduct(const std::string& name, const std::string& bottom,
                         int outputs, double stddev) {
  return "layer { name: '" + name + "' type: 'InnerProduct' bottom: '" +
         bottom + "' top: '" + name +
         "' inner_product_param { num_output: " + std::to_string(outputs) +
         " weight_filler { type: 'gaussian' std: " + std::to_string(stddev) +
         " } } } ";
}

// The dense-grid detector: three strided convolutions down to the label
// map's grid, a map of two class scores and four box offsets per cell, its
// loss, its accuracy and its boxes. The boxes take every cell whose
// foreground score comes within 4 of its background score, so that there
// are decoded rows to check from the first iteration on.
std::string DenseNet(const test::TempDir& dir) {
  const std::string geometry =
      "cls_num: 2 field_h: 24 field_w: 24 downsample_rate: 8";
  return "name: 'dense' "
         "layer { name: 'data' type: 'ImageGtData' top: 'data' top: 'label' " +
         ImageGtSettings(dir) + " } " + Conv("conv1", "data", 8, 3, 2, 0.2) +
         ReLU("conv1") + Conv("conv2", "conv1", 12, 3, 2, 0.15) +
         ReLU("conv2") + Conv("conv3", "conv2", 16, 3, 2, 0.1) + ReLU("conv3") +
         Conv("pred", "conv3", 6, 1, 1, 0.01) +
         "layer { name: 'loss' type: 'Detection' bottom: 'pred' "
         "bottom: 'label' top: 'loss' detection_param { " +
         geometry +
         " sample_mode: 'random' } } "
         "layer { name: 'accuracy' type: 'DetectionAccuracy' bottom: 'pred' "
         "bottom: 'label' top: 'accuracy' top: 'mean_iou' "
         "detection_accuracy_param { " +
         geometry +
         " } } "
         "layer { name: 'boxes' type: 'BoxOutput' bottom: 'pred' "
         "top: 'boxes' top: 'scored_boxes' box_output_param { fg_thr: -4 "
         "field_h: 24 field_w: 24 downsample_rate: 8 } } ";
}

// The box-list data layer: the same images in a fixed order (no shuffle, no
// jitter), so that a batch's ground truth is known before the net reads it,
// with the box list as its third top.
std::string ImageGt2Settings(const test::TempDir& dir) {
  return "image_gt2_data_param { source: '" + dir.path("windows.txt") +
         "' root_folder: '" + dir.path("") +
         "' batch_size: 2 downsample_rate: 8 field_w: 24 field_h: 24 "
         "scale: 0.0078125 output_gt_boxes: true } "
         "transform_param { mean_value: 100 }";
}

// The two-stage net: images and ground-truth boxes from its data layer, the
// proposals of a first stage through its input; shared convolutions to a map
// of a quarter of the image's size, sampled regions pooled from it, and the
// region's class and class-specific box learnt from the pooled block. The
// pooling layer passes gradients back only on the GPU, so in CPU mode the
// convolutions are frozen (their parameters learn at rate 0, and nothing
// below the pooling layer then asks it for a gradient). The smooth L1 loss
// runs on the GPU only, so it joins the IoU loss in GPU mode.
std::string TwoStageNet(const test::TempDir& dir, Kessra::Brew mode) {
  const bool gpu = mode == Kessra::GPU;
  const std::string frozen =
      gpu ? "" : "param { lr_mult: 0 } param { lr_mult: 0 }";
  return std::string("name: 'two_stage' ") +
         "input: 'proposals' input_shape { dim: 1 dim: 5 dim: 1 dim: 1 } "
         "layer { name: 'data' type: 'ImageGt2Data' top: 'data' "
         "top: 'label' top: 'gt_boxes' " +
         ImageGt2Settings(dir) + " } " +
         Conv("conv1", "data", 8, 3, 2, 0.2, frozen) + ReLU("conv1") +
         Conv("feat", "conv1", 8, 3, 2, 0.15, frozen) + ReLU("feat") +
         "layer { name: 'targets' type: 'ProposalTarget' "
         "bottom: 'proposals' bottom: 'gt_boxes' top: 'rois' top: 'labels' "
         "top: 'bbox_targets' top: 'bbox_inside' top: 'bbox_outside' "
         "top: 'gt_records' top: 'roi_weights' proposal_target_param { "
         "cls_num: 2 batch_size: 16 fg_fraction: 0.25 num_img_per_batch: 2 "
         "fg_thr: 0.5 bg_thr_hg: 0.5 bg_thr_lw: 0.1 img_width: 64 "
         "img_height: 64 } } "
         "layer { name: 'pool' type: 'ROIPooling' bottom: 'feat' "
         "bottom: 'rois' top: 'pooled' roi_pooling_param { pooled_h: 3 "
         "pooled_w: 3 spatial_scale: 0.25 } } " +
         InnerProduct("fc", "pooled", 32, 0.1) + ReLU("fc") +
         InnerProduct("cls_score", "fc", 2, 0.05) +
         InnerProduct("bbox_pred", "fc", 8, 0.001) +
         "layer { name: 'cls_loss' type: 'SoftmaxWithWeightedLoss' "
         "bottom: 'cls_score' bottom: 'labels' bottom: 'roi_weights' "
         "top: 'cls_loss' } "
         "layer { name: 'box_loss' type: 'IOULoss' bottom: 'bbox_pred' "
         "bottom: 'rois' bottom: 'gt_records' top: 'box_loss' "
         "loss_weight: 1 } " +
         (gpu ? "layer { name: 'smooth_l1' type: 'SmoothL1Loss' "
                "bottom: 'bbox_pred' bottom: 'bbox_targets' "
                "bottom: 'bbox_inside' bottom: 'bbox_outside' "
                "top: 'smooth_l1' loss_weight: 1 } "
              : "") +
         "layer { name: 'box_accuracy' type: 'BboxAccuracy' "
         "bottom: 'bbox_pred' bottom: 'rois' bottom: 'gt_records' "
         "top: 'refined_iou' top: 'roi_iou' } ";
}

template <typename Dtype>
std::unique_ptr<Solver<Dtype>> MakeSolver(const std::string& net,
                                          double base_lr) {
  SolverParameter param;
  CHECK(google::protobuf::TextFormat::ParseFromString(
      "net_param { " + net +
          " } type: 'SGD' base_lr: " + std::to_string(base_lr) +
          " momentum: 0.9 lr_policy: 'fixed' max_iter: 1000 "
          "random_seed: 1701 snapshot_after_train: false",
      &param));
  return std::unique_ptr<Solver<Dtype>>(
      SolverRegistry<Dtype>::CreateSolver(param));
}

// Whether the loss of the last quarter of a run lies clearly below that of
// its first quarter; single iterations may rise.
::testing::AssertionResult LossFalls(const std::vector<double>& losses) {
  const size_t quarter = losses.size() / 4;
  double first = 0, last = 0;
  for (size_t i = 0; i < quarter; ++i) {
    first += losses[i];
    last += losses[losses.size() - 1 - i];
  }
  first /= quarter;
  last /= quarter;
  std::ostringstream trace;
  for (double loss : losses) trace << " " << loss;
  if (std::isfinite(last) && last < 0.8 * first) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure()
         << "mean loss " << first << " over the first " << quarter
         << " iterations, " << last << " over the last; losses:" << trace.str();
}

// Every row holds finite values, an item of the batch and a box of
// x1 <= x2, y1 <= y2 within [0, limit].
template <typename Dtype>
void ExpectBoxRows(const Blob<Dtype>& rows, int width, int items, double limit,
                   const std::string& what) {
  ASSERT_EQ(width, rows.count(1)) << what;
  ASSERT_GE(rows.num(), 1) << what;
  const Dtype* data = rows.cpu_data();
  for (int i = 0; i < rows.num(); ++i) {
    const Dtype* row = data + width * i;
    SCOPED_TRACE(::testing::Message()
                 << what << " row " << i << ": " << row[0] << " " << row[1]
                 << " " << row[2] << " " << row[3] << " " << row[4]);
    for (int j = 0; j < width; ++j) ASSERT_TRUE(std::isfinite(row[j]));
    EXPECT_EQ(row[0], std::floor(row[0]));
    EXPECT_GE(row[0], 0);
    EXPECT_LT(row[0], items);
    EXPECT_GE(row[1], 0);
    EXPECT_LE(row[1], row[3]);
    EXPECT_LE(row[3], limit);
    EXPECT_GE(row[2], 0);
    EXPECT_LE(row[2], row[4]);
    EXPECT_LE(row[4], limit);
  }
}

template <typename TypeParam>
class DetectionTrainTest : public MultiModeTest<TypeParam> {
 protected:
  DetectionTrainTest() { WriteDataset(dir_); }
  test::TempDir dir_;
};
TYPED_TEST_SUITE(DetectionTrainTest, AllModesAndTypes, ModeAndTypeNames);

TYPED_TEST(DetectionTrainTest, DenseGridDetectorLearns) {
  typedef typename TypeParam::Dtype Dtype;
  std::unique_ptr<Solver<Dtype>> solver =
      MakeSolver<Dtype>(DenseNet(this->dir_), 0.05);
  Net<Dtype>& net = *solver->net();
  std::vector<double> losses;
  int decoded = 0;  // iterations with more rows than the placeholder
  for (int iter = 0; iter < kIterations; ++iter) {
    solver->Step(1);
    SCOPED_TRACE(::testing::Message() << "iteration " << iter);
    const Blob<Dtype>& loss = *net.blob_by_name("loss");
    ASSERT_EQ(2, loss.count());
    losses.push_back(loss.cpu_data()[0]);
    // The localization part is counted in the total.
    EXPECT_LE(loss.cpu_data()[1], loss.cpu_data()[0] + 1e-6);
    const Blob<Dtype>& boxes = *net.blob_by_name("boxes");
    ExpectBoxRows(boxes, 5, 2, kImageSide, "boxes");
    if (boxes.num() > 1) ++decoded;
    const Blob<Dtype>& scored = *net.blob_by_name("scored_boxes");
    ASSERT_EQ(boxes.num(), scored.num());
    for (int i = 0; i < boxes.num(); ++i) {
      for (int j = 0; j < 5; ++j) {
        EXPECT_EQ(boxes.cpu_data()[5 * i + j], scored.cpu_data()[6 * i + j]);
      }
      EXPECT_TRUE(std::isfinite(scored.cpu_data()[6 * i + 5]));
    }
    const Blob<Dtype>& accuracy = *net.blob_by_name("accuracy");
    for (int j = 0; j < 2; ++j) {
      const double a = accuracy.cpu_data()[j];
      EXPECT_TRUE(a == -1 || (a >= 0 && a <= 1)) << a;
    }
    const double iou = net.blob_by_name("mean_iou")->cpu_data()[0];
    EXPECT_TRUE(iou == -1 || (iou >= 0 && iou <= 1)) << iou;
    if (::testing::Test::HasFatalFailure()) return;
  }
  EXPECT_TRUE(LossFalls(losses));
  EXPECT_GT(decoded, 0);
}

// The box-list rows (item, x1, y1, x2, y2, label 1, flag 0) of the batch
// that the unshuffled data layer reads at iteration `iter`: images 2 iter
// and 2 iter + 1 of the four, in the window file's corners.
std::vector<double> GroundTruthRows(int iter) {
  std::vector<double> rows;
  for (int item = 0; item < 2; ++item) {
    const size_t image = (2 * iter + item) % Boxes().size();
    for (const DrawnBox& b : Boxes()[image]) {
      const std::vector<double> row = {static_cast<double>(item),
                                       static_cast<double>(b.x1),
                                       static_cast<double>(b.y1),
                                       static_cast<double>(b.x2),
                                       static_cast<double>(b.y2),
                                       1,
                                       0};
      rows.insert(rows.end(), row.begin(), row.end());
    }
  }
  return rows;
}

// Proposals around each ground-truth box, as a first stage would give them:
// shifted and resized copies, kept inside the image.
std::vector<double> ProposalRows(const std::vector<double>& gt) {
  static const int kJitter[][4] = {{2, 1, 3, 0},
                                   {-3, -2, -1, 2},
                                   {4, 3, 4, 3},
                                   {-6, 0, -6, 0},
                                   {1, -5, 8, 2}};
  std::vector<double> rows;
  for (size_t g = 0; g < gt.size(); g += 7) {
    for (const auto& j : kJitter) {
      rows.push_back(gt[g]);
      for (int k = 0; k < 4; ++k) {
        rows.push_back(
            std::min(std::max(gt[g + 1 + k] + j[k], 0.0), kImageSide - 1.0));
      }
    }
  }
  return rows;
}

template <typename Dtype>
void SetRows(const std::vector<double>& values, int width, Blob<Dtype>* blob) {
  blob->Reshape(static_cast<int>(values.size()) / width, width, 1, 1);
  Dtype* data = blob->mutable_cpu_data();
  for (size_t i = 0; i < values.size(); ++i) {
    data[i] = static_cast<Dtype>(values[i]);
  }
}

TYPED_TEST(DetectionTrainTest, TwoStageDetectorLearns) {
  typedef typename TypeParam::Dtype Dtype;
  // The net reads its images and ground-truth boxes itself; the proposals
  // around the boxes of the batch it is about to read go in its input.
  std::unique_ptr<Solver<Dtype>> solver =
      MakeSolver<Dtype>(TwoStageNet(this->dir_, TypeParam::mode), 0.05);
  Net<Dtype>& net = *solver->net();
  const Blob<Dtype>& shared = *net.layer_by_name("conv1")->blobs()[0];
  const std::vector<Dtype> initial(shared.cpu_data(),
                                   shared.cpu_data() + shared.count());
  std::vector<double> losses;
  for (int iter = 0; iter < kIterations; ++iter) {
    SCOPED_TRACE(::testing::Message() << "iteration " << iter);
    const std::vector<double> gt = GroundTruthRows(iter);
    SetRows(ProposalRows(gt), 5, net.blob_by_name("proposals").get());
    solver->Step(1);
    // The proposals only fit the batch the data layer handed on.
    const Blob<Dtype>& gt_boxes = *net.blob_by_name("gt_boxes");
    ASSERT_EQ(gt.size(), static_cast<size_t>(gt_boxes.count()));
    for (size_t i = 0; i < gt.size(); ++i) {
      ASSERT_EQ(gt[i], gt_boxes.cpu_data()[i]) << "box list element " << i;
    }
    double loss = net.blob_by_name("cls_loss")->cpu_data()[0] +
                  net.blob_by_name("box_loss")->cpu_data()[0];
    if (TypeParam::mode == Kessra::GPU) {
      loss += net.blob_by_name("smooth_l1")->cpu_data()[0];
    }
    losses.push_back(loss);
    const Blob<Dtype>& rois = *net.blob_by_name("rois");
    ASSERT_EQ(16, rois.num());
    ExpectBoxRows(rois, 5, 2, kImageSide - 1, "rois");
    // A foreground row's record holds its label, a box of the image and an
    // overlap of at least fg_thr; a background row's record is empty.
    const Blob<Dtype>& records = *net.blob_by_name("gt_records");
    const Dtype* labels = net.blob_by_name("labels")->cpu_data();
    int foreground = 0;
    for (int i = 0; i < records.num(); ++i) {
      const Dtype* record = records.cpu_data() + 6 * i;
      EXPECT_EQ(labels[i], record[0]) << "row " << i;
      if (labels[i] == 0) {
        for (int j = 0; j < 6; ++j) EXPECT_EQ(0, record[j]) << "row " << i;
        continue;
      }
      ++foreground;
      EXPECT_EQ(1, labels[i]) << "row " << i;
      for (int j = 1; j <= 4; ++j) {
        EXPECT_GE(record[j], 0) << "row " << i;
        EXPECT_LE(record[j], kImageSide - 1) << "row " << i;
      }
      EXPECT_GE(record[5], 0.5) << "row " << i;
      EXPECT_LE(record[5], 1) << "row " << i;
    }
    EXPECT_EQ(4, foreground);  // round(16 x 0.25) of many candidates
    for (const char* name : {"refined_iou", "roi_iou"}) {
      const double iou = net.blob_by_name(name)->cpu_data()[0];
      EXPECT_TRUE(iou == -1 || (iou >= 0 && iou <= 1)) << name << " " << iou;
    }
    if (::testing::Test::HasFatalFailure()) return;
  }
  EXPECT_TRUE(LossFalls(losses));
  // On the GPU the second stage's gradient reaches the shared convolutions
  // through the pooling layer.
  const std::vector<Dtype> trained(shared.cpu_data(),
                                   shared.cpu_data() + shared.count());
  EXPECT_EQ(TypeParam::mode == Kessra::GPU, trained != initial);
}

}  // namespace
}  // namespace kessra

#include "kessra/layers/iou_loss_layer.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kessra/blob.hpp"
#include "kessra/common.hpp"
#include "support/blob_helpers.hpp"
#include "support/test_files.hpp"

namespace kessra {
namespace {

template <typename TypeParam>
class IOULossLayerTest : public MultiModeTest<TypeParam> {
 protected:
  typedef typename TypeParam::Dtype Dtype;

  // Forward and backward (loss weight 1) over rows of two classes.
  void Run(const std::string& settings, const std::vector<double>& deltas,
           const std::vector<double>& rois, const std::vector<double>& gt) {
    const int rows = static_cast<int>(rois.size() / 5);
    pred_.Reshape(std::vector<int>{rows, 8});
    rois_.Reshape(std::vector<int>{rows, 5});
    gt_.Reshape(std::vector<int>{rows, static_cast<int>(gt.size()) / rows});
    SetData(&pred_, deltas);
    SetData(&rois_, rois);
    SetData(&gt_, gt);
    std::vector<Blob<Dtype>*> bottom_vec{&pred_, &rois_, &gt_}, top_vec{&top_};
    IOULossLayer<Dtype> layer(
        LayerFromText("type: 'IOULoss' loss_weight: 1 " + settings));
    layer.SetUp(bottom_vec, top_vec);
    layer.Forward(bottom_vec, top_vec);
    layer.Backward(top_vec, {true, false, true}, bottom_vec);
  }

  Blob<Dtype> pred_, rois_, gt_, top_;
};

TYPED_TEST_SUITE(IOULossLayerTest, AllModesAndTypes, ModeAndTypeNames);

TYPED_TEST(IOULossLayerTest, ExactBackgroundAndDisjointRows) {
  // Row 0 predicts its ground truth exactly (loss 0), row 1 is background,
  // row 2 lies far from its ground truth (loss 1, no gradient).
  std::vector<double> deltas(24, 0);
  deltas[8 + 4] = 5;  // background: never read
  this->Run("", deltas, {0, 0, 0, 9, 9, 0, 0, 0, 9, 9, 0, 0, 0, 9, 9},
            {1, 0, 0, 9, 9, 0.9, 0, 0, 0, 0, 0, 0, 1, 50, 50, 60, 60, 0.1});
  EXPECT_NEAR(0.5, this->top_.cpu_data()[0], 1e-6);
  // Equal boxes: dx = dy = -2 w s / pw = -2, halved by the two positives; the
  // size entries are 0.
  std::vector<double> expected(24, 0);
  expected[4] = expected[5] = -1;
  EXPECT_TRUE(ValuesNear(expected, Diff(this->pred_), 1e-5));
  // The ground truth takes nothing, even when asked.
  EXPECT_TRUE(ValuesNear(std::vector<double>(18, 0), Diff(this->gt_), 0));
}

TYPED_TEST(IOULossLayerTest, SharedEdgeStillOverlaps) {
  // The predicted box 0 .. 9 touches the ground truth 9 .. 18 in one column:
  // I = 10, U = 190.
  this->Run("", std::vector<double>(8, 0), {0, 0, 0, 9, 9},
            {1, 9, 0, 18, 9, 0.05});
  EXPECT_NEAR(1 - 10.0 / 190, this->top_.cpu_data()[0], 1e-6);
}

TYPED_TEST(IOULossLayerTest, NoPositiveRowGivesZero) {
  this->Run("", std::vector<double>(8, 1), {0, 0, 0, 9, 9}, {0, 0, 0, 9, 9, 0});
  EXPECT_EQ(0, this->top_.cpu_data()[0]);
  EXPECT_TRUE(ValuesNear(std::vector<double>(8, 0), Diff(this->pred_), 0));
}

TYPED_TEST(IOULossLayerTest, OnlyOneNormalizationListIsIgnored) {
  // A dx of 1 moves the box a whole width off its ground truth unless the
  // deviations scaled it; with only the means given nothing is scaled.
  this->Run("iou_loss_param { bbox_mean: 0 bbox_mean: 0 bbox_mean: 0 }",
            {0, 0, 0, 0, 1, 0, 0, 0}, {0, 0, 0, 9, 9}, {1, 0, 0, 9, 9, 1});
  EXPECT_NEAR(1, this->top_.cpu_data()[0], 1e-6);
  this->Run(
      "iou_loss_param { bbox_mean: 0 bbox_mean: 0 bbox_mean: 0 "
      "bbox_mean: 0 bbox_std: 0.1 bbox_std: 1 bbox_std: 1 "
      "bbox_std: 1 }",
      {0, 0, 0, 0, 1, 0, 0, 0}, {0, 0, 0, 9, 9}, {1, 0, 0, 9, 9, 1});
  // Shifted by one pixel: I = 90, U = 110.
  EXPECT_NEAR(1 - 90.0 / 110, this->top_.cpu_data()[0], 1e-6);
}

TEST(IOULossLayerDeathTest, Refusals) {
  for (Kessra::Brew mode : {Kessra::CPU, Kessra::GPU}) {
    SCOPED_TRACE(::testing::Message() << "mode " << mode);
    Kessra::set_mode(mode);
    Blob<float> pred(std::vector<int>{1, 8}), rois(std::vector<int>{1, 5}),
        gt(std::vector<int>{1, 6}), top;
    SetData(&rois, {0, 0, 0, 9, 9});
    std::vector<Blob<float>*> bottom_vec{&pred, &rois, &gt}, top_vec{&top};
    {
      // Class 2 of two classes would read and write past the row.
      SetData(&gt, {2, 0, 0, 9, 9, 1});
      IOULossLayer<float> layer(LayerFromText("type: 'IOULoss'"));
      layer.SetUp(bottom_vec, top_vec);
      EXPECT_DEATH(layer.Forward(bottom_vec, top_vec),
                   test::Literal("IOULoss: label 2 of row 0 is outside the "
                                 "classes 0 .. 1 of the predictions."));
      SetData(&gt, {-1, 0, 0, 9, 9, 1});
      EXPECT_DEATH(layer.Forward(bottom_vec, top_vec),
                   test::Literal("IOULoss: label -1 of row 0"));
    }
    SetData(&gt, {1, 0, 0, 9, 9, 1});
    const struct {
      const char* settings;
      const char* message;
    } cases[] = {
        {"bbox_mean: 0 bbox_mean: 0 bbox_mean: 0 bbox_std: 1",
         "num_bbox_means == 4"},
        {"bbox_mean: 0 bbox_mean: 0 bbox_mean: 0 bbox_mean: 0 bbox_std: 1",
         "num_bbox_stds == 4"},
        {"bbox_mean: 0 bbox_mean: 0 bbox_mean: 0 bbox_mean: 0 bbox_std: 1 "
         "bbox_std: 0 bbox_std: 1 bbox_std: 1",
         "bbox_stds[i] > 0"},
    };
    for (const auto& c : cases) {
      IOULossLayer<float> layer(
          LayerFromText(std::string("type: 'IOULoss' iou_loss_param { ") +
                        c.settings + " }"));
      layer.SetUp(bottom_vec, top_vec);
      EXPECT_DEATH(layer.Forward(bottom_vec, top_vec),
                   test::Literal(c.message));
    }
    Blob<float> short_rois(std::vector<int>{2, 5});
    std::vector<Blob<float>*> unequal{&pred, &short_rois, &gt};
    IOULossLayer<float> layer(LayerFromText("type: 'IOULoss'"));
    EXPECT_DEATH(layer.SetUp(unequal, top_vec),
                 "The data and label should have the same number.");
    Kessra::set_mode(Kessra::CPU);
  }
}

// Every pass reads columns 1 .. 4 of each proposal and record row: rows too
// narrow for them are refused when the layer is shaped, before a pass could
// read past the blob, in either mode. An empty batch has no row to read.
TEST(IOULossLayerDeathTest, RefusesRowsTooNarrowForTheirBoxes) {
  const struct {
    std::vector<int> rois_shape, gt_shape;
    const char* message;
  } cases[] = {
      {{2, 4},
       {2, 6},
       "Check failed: proposal_width >= 5 (4 vs. 5) IOULoss needs rows of at "
       "least 5 values in bottom 1 (item index, x1, y1, x2, y2), but its rows "
       "hold 4."},
      {{2, 5},
       {2, 1},
       "Check failed: record_width >= 5 (1 vs. 5) IOULoss needs rows of at "
       "least 5 values in bottom 2 (label, x1, y1, x2, y2), but its rows "
       "hold 1."},
      {{2, 5, 0},
       {2, 6},
       "IOULoss needs rows of at least 5 values in bottom 1 (item index, x1, "
       "y1, x2, y2), but its rows hold 0."},
  };
  for (Kessra::Brew mode : {Kessra::CPU, Kessra::GPU}) {
    Kessra::set_mode(mode);
    for (const auto& c : cases) {
      SCOPED_TRACE(c.message);
      Blob<float> pred(std::vector<int>{2, 8}), rois(c.rois_shape),
          gt(c.gt_shape), top;
      std::vector<Blob<float>*> bottom_vec{&pred, &rois, &gt}, top_vec{&top};
      IOULossLayer<float> layer(LayerFromText("type: 'IOULoss'"));
      EXPECT_DEATH(layer.SetUp(bottom_vec, top_vec), test::Literal(c.message));
    }
    // Shaped well at set-up, then narrowed: the forward pass reshapes first.
    Blob<float> pred(std::vector<int>{1, 8}), rois(std::vector<int>{1, 5}),
        gt(std::vector<int>{1, 6}), top;
    std::vector<Blob<float>*> bottom_vec{&pred, &rois, &gt}, top_vec{&top};
    IOULossLayer<float> layer(LayerFromText("type: 'IOULoss'"));
    layer.SetUp(bottom_vec, top_vec);
    gt.Reshape(std::vector<int>{1, 3});
    EXPECT_DEATH(layer.Forward(bottom_vec, top_vec),
                 test::Literal("but its rows hold 3."));
    Blob<float> no_pred(std::vector<int>{0, 8}),
        no_rois(std::vector<int>{0, 1}), no_gt(std::vector<int>{0, 1});
    std::vector<Blob<float>*> empty{&no_pred, &no_rois, &no_gt};
    IOULossLayer<float> empty_layer(LayerFromText("type: 'IOULoss'"));
    empty_layer.SetUp(empty, top_vec);
    empty_layer.Forward(empty, top_vec);
    EXPECT_EQ(0, top.cpu_data()[0]);
  }
  Kessra::set_mode(Kessra::CPU);
}

// The gradient of bottom 0 is formed in the forward pass: a backward pass
// after bottom 0 grew would read past it.
TEST(IOULossLayerDeathTest, BackwardRefusesABottomReshapedSinceForward) {
  for (Kessra::Brew mode : {Kessra::CPU, Kessra::GPU}) {
    Kessra::set_mode(mode);
    Blob<float> pred(std::vector<int>{1, 8}), rois(std::vector<int>{1, 5}),
        gt(std::vector<int>{1, 6}), top;
    SetData(&rois, {0, 0, 0, 9, 9});
    SetData(&gt, {1, 0, 0, 9, 9, 1});
    std::vector<Blob<float>*> bottom_vec{&pred, &rois, &gt}, top_vec{&top};
    IOULossLayer<float> layer(LayerFromText("type: 'IOULoss' loss_weight: 1"));
    layer.SetUp(bottom_vec, top_vec);
    layer.Forward(bottom_vec, top_vec);
    pred.Reshape(std::vector<int>{1, 12});
    EXPECT_DEATH(
        layer.Backward(top_vec, {true, false, false}, bottom_vec),
        test::Literal("IOULoss backward: bottom 0 of shape 1 12 (12) does not "
                      "fit the gradient of shape 1 8 1 1 (8) its last forward "
                      "pass formed; run forward before backward."));
  }
  Kessra::set_mode(Kessra::CPU);
}

// A backward pass counts the positives again over bottom 2's rows: bottom 2
// with fewer rows than bottom 0 since the forward pass would be read past its
// end, in either mode.
TEST(IOULossLayerDeathTest, BackwardRefusesRecordsReshapedSinceForward) {
  for (Kessra::Brew mode : {Kessra::CPU, Kessra::GPU}) {
    SCOPED_TRACE(::testing::Message() << "mode " << mode);
    Kessra::set_mode(mode);
    Blob<float> pred(std::vector<int>{2, 8}), rois(std::vector<int>{2, 5}),
        gt(std::vector<int>{2, 6}), top;
    SetData(&rois, {0, 0, 0, 9, 9, 0, 0, 0, 9, 9});
    SetData(&gt, {1, 0, 0, 9, 9, 1, 1, 0, 0, 9, 9, 1});
    std::vector<Blob<float>*> bottom_vec{&pred, &rois, &gt}, top_vec{&top};
    IOULossLayer<float> layer(LayerFromText("type: 'IOULoss' loss_weight: 1"));
    layer.SetUp(bottom_vec, top_vec);
    layer.Forward(bottom_vec, top_vec);
    gt.Reshape(std::vector<int>{1, 6});
    EXPECT_DEATH(layer.Backward(top_vec, {true, false, false}, bottom_vec),
                 test::Literal("Check failed: bottom[0]->num() == "
                               "bottom[2]->num() (2 vs. 1)"));
  }
  Kessra::set_mode(Kessra::CPU);
}

}  // namespace
}  // namespace kessra

#include "kessra/layers/proposal_target_layer.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "kessra/blob.hpp"
#include "kessra/common.hpp"
#include "support/blob_helpers.hpp"
#include "support/log_capture.hpp"
#include "support/test_files.hpp"

namespace kessra {
namespace {

// Two images: ground truth 0 .. 9 on image 0 (class 1) and 20 .. 39 on
// image 1 (class 2); proposals of overlap 0.9 and 0.5 (foreground), 0.4
// (background) and three of overlap 0 (the reserve).
const std::vector<double> kProposals = {
    0, 0,   0,   9,   8,   1, 20, 20, 29, 39, 0, 0, 0, 9, 3,
    1, 100, 100, 109, 109, 0, 50, 50, 59, 59, 1, 0, 0, 5, 5};
const std::vector<double> kGroundTruth = {0, 0,  0,  9,  9,  1, 0,
                                          1, 20, 20, 39, 39, 2, 0};

struct Sample {
  std::vector<std::vector<double>> tops;
};

template <typename Dtype>
Sample Assign(const std::string& settings,
              const std::vector<double>& proposals = kProposals,
              const std::vector<double>& gt = kGroundTruth) {
  Blob<Dtype> rois(std::vector<int>{static_cast<int>(proposals.size() / 5), 5}),
      boxes(std::vector<int>{static_cast<int>(gt.size() / 7), 7});
  SetData(&rois, proposals);
  SetData(&boxes, gt);
  std::vector<std::unique_ptr<Blob<Dtype>>> tops;
  std::vector<Blob<Dtype>*> top_vec, bottom_vec{&rois, &boxes};
  for (int i = 0; i < 7; ++i) {
    tops.emplace_back(new Blob<Dtype>());
    top_vec.push_back(tops.back().get());
  }
  ProposalTargetLayer<Dtype> layer(
      LayerFromText("type: 'ProposalTarget' proposal_target_param { cls_num: 3 "
                    "num_img_per_batch: 2 " +
                    settings + " }"));
  layer.SetUp(bottom_vec, top_vec);
  layer.Forward(bottom_vec, top_vec);
  Sample sample;
  for (const auto& top : tops) {
    const auto data = Data(*top);
    sample.tops.emplace_back(data.begin(), data.end());
  }
  return sample;
}

template <typename TypeParam>
class ProposalTargetLayerTest : public MultiModeTest<TypeParam> {};
TYPED_TEST_SUITE(ProposalTargetLayerTest, AllModesAndTypes, ModeAndTypeNames);

TYPED_TEST(ProposalTargetLayerTest, DeterministicPools) {
  typedef typename TypeParam::Dtype Dtype;
  // Four foreground pairs fill the quota of 4 in candidate order, the one
  // background pair and the three reserve pairs fill the rest: no shuffle and
  // no random box.
  const Sample s = Assign<Dtype>("batch_size: 8 fg_fraction: 0.5");
  EXPECT_TRUE(
      ValuesNear(std::vector<double>{0, 0,  0,  9,  8,  1, 20,  20,  29,  39,
                                     0, 0,  0,  9,  9,  1, 20,  20,  39,  39,
                                     0, 0,  0,  9,  3,  1, 100, 100, 109, 109,
                                     0, 50, 50, 59, 59, 1, 0,   0,   5,   5},
                 s.tops[0], 0));
  EXPECT_TRUE(
      ValuesNear(std::vector<double>{1, 2, 1, 2, 0, 0, 0, 0}, s.tops[1], 0));
  std::vector<double> targets(8 * 12, 0), weights(8 * 12, 0);
  // Row 0: region (0, 0, 10 x 9) against (0, 0, 10 x 10), class 1.
  targets[4 + 1] = (5 - 4.5) / 9;
  targets[4 + 3] = std::log(10.0 / 9);
  // Row 1: region (20, 20, 10 x 20) against (20, 20, 20 x 20), class 2.
  targets[12 + 8] = (30 - 25) / 10.0;
  targets[12 + 10] = std::log(2.0);
  for (int j = 0; j < 4; ++j) {
    weights[4 + j] = weights[12 + 8 + j] = 1;
    weights[24 + 4 + j] = weights[36 + 8 + j] = 1;
  }
  EXPECT_TRUE(ValuesNear(targets, s.tops[2], 1e-6));
  EXPECT_TRUE(ValuesNear(weights, s.tops[3], 0));
  EXPECT_TRUE(ValuesNear(weights, s.tops[4], 0));
  std::vector<double> records(8 * 6, 0);
  const std::vector<double> matched = {1,  0,  0,  9,   9,  0.9, 2,  20,
                                       20, 39, 39, 0.5, 1,  0,   0,  9,
                                       9,  1,  2,  20,  20, 39,  39, 1};
  std::copy(matched.begin(), matched.end(), records.begin());
  EXPECT_TRUE(ValuesNear(records, s.tops[5], 1e-6));
  EXPECT_TRUE(ValuesNear(std::vector<double>(8, 1), s.tops[6], 1e-6));
  // Overlap weights, rescaled so that the foreground sums to 4.
  const Sample w = Assign<Dtype>(
      "batch_size: 8 fg_fraction: 0.5 "
      "iou_weighted: true");
  const double f = 4 / 3.4;
  EXPECT_TRUE(
      ValuesNear(std::vector<double>{0.9 * f, 0.5 * f, f, f, 1, 1, 1, 1},
                 w.tops[6], 1e-5));
}

TYPED_TEST(ProposalTargetLayerTest, RandomBoxesFillTheBatch) {
  typedef typename TypeParam::Dtype Dtype;
  const std::string settings =
      "batch_size: 16 fg_fraction: 0.25 img_width: 120 img_height: 80";
  const Sample s = Assign<Dtype>(settings);
  // The quota of 4 takes the four foreground pairs; four background and
  // reserve rows follow, and eight random boxes.
  for (int i = 8; i < 16; ++i) {
    SCOPED_TRACE(::testing::Message() << "row " << i);
    const double* row = &s.tops[0][5 * i];
    EXPECT_TRUE(row[0] == 0 || row[0] == 1);
    EXPECT_GE(row[1], 0);
    EXPECT_LT(row[1], 120 - 32);
    EXPECT_LT(row[2], 80 - 32);
    EXPECT_GE(row[3] - row[1] + 1, 32);
    EXPECT_GE(row[4] - row[2] + 1, 32);
    EXPECT_EQ(0, s.tops[1][i]);
    for (int j = 0; j < 6; ++j) EXPECT_EQ(0, s.tops[5][6 * i + j]);
  }
  // The draws come from the thread's generator, seeded alike.
  Kessra::set_random_seed(kTestSeed);
  const Sample a = Assign<Dtype>(settings);
  Kessra::set_random_seed(kTestSeed);
  const Sample b = Assign<Dtype>(settings);
  EXPECT_EQ(a.tops, b.tops);
}

// One image of 200 x 60 with ground truth 0 .. 39 (class 1) and 100 .. 139
// (class 2), both 40 rows high. Proposals, interleaved: six of overlap 0.86
// to 0.95 with one of the boxes (foreground with the two boxes themselves),
// five of overlap 0.23 to 0.45 (background) and two touching no box (the
// reserve).
const std::vector<double> kPoolProposals = {
    0,  1,  0,   40, 39,  0,   2,  0,   41, 39,  0,  3,  0,  42, 39,  0,  15,
    0,  54, 39,  0,  20,  0,   59, 39,  0,  25,  0,  64, 39, 0,  99,  0,  138,
    39, 0,  98,  0,  137, 39,  0,  97,  0,  136, 39, 0,  80, 0,  119, 39, 0,
    85, 0,  124, 39, 0,   160, 0,  199, 39, 0,   45, 0,  94, 39};
const std::vector<double> kPoolGroundTruth = {0, 0,   0, 39,  39, 1, 0,
                                              0, 100, 0, 139, 39, 2, 0};

typedef std::vector<double> BoxRow;  // item, x1, y1, x2, y2

BoxRow RowOf(const std::vector<double>& rows, int width, int i) {
  return BoxRow(rows.begin() + width * i, rows.begin() + width * i + 5);
}

// The foreground rows (with their class) and background rows of the pools.
std::vector<std::pair<BoxRow, int>> PoolForeground() {
  std::vector<std::pair<BoxRow, int>> rows;
  for (int i : {0, 1, 2, 6, 7, 8}) {
    rows.emplace_back(RowOf(kPoolProposals, 5, i), i < 6 ? 1 : 2);
  }
  rows.emplace_back(RowOf(kPoolGroundTruth, 7, 0), 1);
  rows.emplace_back(RowOf(kPoolGroundTruth, 7, 1), 2);
  return rows;
}

std::vector<BoxRow> PoolBackground() {
  std::vector<BoxRow> rows;
  for (int i : {3, 4, 5, 9, 10}) rows.push_back(RowOf(kPoolProposals, 5, i));
  return rows;
}

TYPED_TEST(ProposalTargetLayerTest, ShuffledPoolsKeepTheirQuotas) {
  typedef typename TypeParam::Dtype Dtype;
  const auto foreground = PoolForeground();
  const auto background = PoolBackground();
  // Eight foreground and five background pairs against quotas of 3 and 3:
  // both pools are shuffled by the layer's own generator and cut.
  const std::string settings =
      "batch_size: 6 fg_fraction: 0.5 img_width: 200 img_height: 60";
  std::set<std::vector<double>> selections;
  for (unsigned seed = 1; seed <= 6; ++seed) {
    SCOPED_TRACE(::testing::Message() << "seed " << seed);
    LogCapture log;
    Kessra::set_random_seed(seed);
    const Sample s = Assign<Dtype>(settings, kPoolProposals, kPoolGroundTruth);
    EXPECT_TRUE(log.Messages("sampled rois: ").empty());
    std::set<BoxRow> seen;
    for (int i = 0; i < 6; ++i) {
      SCOPED_TRACE(::testing::Message() << "row " << i);
      const BoxRow row = RowOf(s.tops[0], 5, i);
      EXPECT_TRUE(seen.insert(row).second) << "a pair taken twice";
      if (i < 3) {
        int label = 0;
        for (const auto& f : foreground) {
          if (f.first == row) label = f.second;
        }
        EXPECT_NE(0, label) << "not a foreground candidate";
        EXPECT_EQ(label, s.tops[1][i]);
      } else {
        EXPECT_NE(std::find(background.begin(), background.end(), row),
                  background.end())
            << "not a background candidate";
        EXPECT_EQ(0, s.tops[1][i]);
      }
    }
    // The same seed gives the same sample.
    Kessra::set_random_seed(seed);
    EXPECT_EQ(s.tops,
              Assign<Dtype>(settings, kPoolProposals, kPoolGroundTruth).tops);
    selections.insert(s.tops[0]);
  }
  EXPECT_GT(selections.size(), 1u) << "the seed never changes the sample";
}

TYPED_TEST(ProposalTargetLayerTest, ShortPoolsAreTakenInCandidateOrder) {
  typedef typename TypeParam::Dtype Dtype;
  // A foreground quota of 12 takes the eight pairs; the background quota
  // of 8 takes the five background pairs, then the two reserve pairs, and
  // one random box completes the batch, which the log line reports.
  LogCapture log;
  const Sample s = Assign<Dtype>(
      "batch_size: 16 fg_fraction: 0.75 img_width: 200 img_height: 60",
      kPoolProposals, kPoolGroundTruth);
  const auto foreground = PoolForeground();
  const auto background = PoolBackground();
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(foreground[i].first, RowOf(s.tops[0], 5, i)) << "row " << i;
    EXPECT_EQ(foreground[i].second, s.tops[1][i]) << "row " << i;
  }
  for (int i = 8; i < 13; ++i) {
    EXPECT_EQ(background[i - 8], RowOf(s.tops[0], 5, i)) << "row " << i;
  }
  EXPECT_EQ(RowOf(kPoolProposals, 5, 11), RowOf(s.tops[0], 5, 13));
  EXPECT_EQ(RowOf(kPoolProposals, 5, 12), RowOf(s.tops[0], 5, 14));
  for (int i = 8; i < 16; ++i) EXPECT_EQ(0, s.tops[1][i]) << "row " << i;
  EXPECT_EQ(std::vector<std::string>{"sampled rois: 15, random rois: 1"},
            log.Messages("sampled rois: "));
}

TEST(ProposalTargetLayerDeathTest, Refusals) {
  const struct {
    const char* what;
    std::string settings;
    std::vector<double> gt;
    const char* message;
  } cases[] = {
      {"fg_thr below bg_thr_hg", "batch_size: 8 fg_thr: 0.4", kGroundTruth,
       "fg_thr >= bg_thr_hg"},
      {"fg_thr 0", "batch_size: 8 fg_thr: 0 bg_thr_hg: 0 bg_thr_lw: 0",
       kGroundTruth, "fg_thr > 0"},
      {"label of no class",
       "batch_size: 8 fg_fraction: 0.5",
       {0, 0, 0, 9, 9, 3, 0, 1, 20, 20, 39, 39, 2, 0},
       "ProposalTarget got label 3, outside the 3 classes of cls_num."},
      {"image too narrow", "batch_size: 10 img_width: 32 img_height: 80",
       kGroundTruth, "ProposalTarget needs img_width > 32"},
      {"image too low", "batch_size: 10 img_width: 64 img_height: 20",
       kGroundTruth, "ProposalTarget needs img_height > 32"},
      // Every random box overlaps the whole-image ground truth.
      {"no box can pass",
       "batch_size: 10 img_width: 40 img_height: 40 fg_thr: 0.01 "
       "bg_thr_hg: 0.01 bg_thr_lw: 0",
       {0, 0, 0, 39, 39, 1, 0, 1, 0, 0, 39, 39, 2, 0},
       "ProposalTarget drew no background box below fg_thr in 5000 attempts"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_DEATH(Assign<float>(c.settings, kProposals, c.gt),
                 test::Literal(c.message));
  }
  // Without proposals or ground truth, every row is a random box.
  Blob<float> rois(std::vector<int>{0, 5}), gt(std::vector<int>{0, 7});
  std::vector<std::unique_ptr<Blob<float>>> tops;
  std::vector<Blob<float>*> top_vec;
  for (int i = 0; i < 6; ++i) {
    tops.emplace_back(new Blob<float>());
    top_vec.push_back(tops.back().get());
  }
  std::vector<Blob<float>*> bottom_vec{&rois, &gt}, one{&rois};
  ProposalTargetLayer<float> none(LayerFromText(
      "type: 'ProposalTarget' proposal_target_param { cls_num: 2 "
      "batch_size: 2 num_img_per_batch: 0 fg_thr: 0.6 img_width: 64 "
      "img_height: 64 }"));
  none.SetUp(bottom_vec, top_vec);
  EXPECT_DEATH(none.Forward(bottom_vec, top_vec),
               "ProposalTarget needs num_img_per_batch >= 1");
  ProposalTargetLayer<float> single(LayerFromText("type: 'ProposalTarget'"));
  EXPECT_DEATH(single.SetUp(one, top_vec),
               "ProposalTarget Layer takes at least 2 bottom");
  EXPECT_DEATH(none.Backward(top_vec, {true, false}, bottom_vec),
               "Not Implemented Yet");
}

}  // namespace
}  // namespace kessra

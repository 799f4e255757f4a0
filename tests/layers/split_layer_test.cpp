/*
 * Checks that a split hands one bottom to several tops without copying and adds the tops'
 * gradients on the way back. SetUpSplit fills the bottom, appends the tops and sets up a layer
 * made through the registry; the tests then run forward before backward on the same vectors. The
 * last test makes its own blobs, since it expects set-up itself to stop.
 */
#include "kessra/layers/split_layer.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "kessra/blob.hpp"
#include "kessra/layer_factory.hpp"
#include "support/blob_helpers.hpp"

namespace kessra {
namespace {

template <typename TypeParam>
class SplitLayerTest : public MultiModeTest<TypeParam> {
 protected:
  typedef typename TypeParam::Dtype Dtype;

  // A split of a 2 x 3 bottom into `num_tops` tops, set up.
  void SetUpSplit(int num_tops) {
    bottom_.Reshape(std::vector<int>{2, 3});
    FillGaussian(&bottom_, 0, 1);
    // Appends to whatever tops exist, so a test that calls this again must clear tops_ and
    // top_vec_ first. Each blob is allocated on its own, which keeps the pointers in top_vec_
    // valid while tops_ grows.
    for (int i = 0; i < num_tops; ++i) {
      tops_.emplace_back(new Blob<Dtype>());
      top_vec_.push_back(tops_.back().get());
    }
    LayerParameter param;
    param.set_type("Split");
    layer_ = LayerRegistry<Dtype>::CreateLayer(param);
    layer_->SetUp(bottom_vec_, top_vec_);
  }

  Blob<Dtype> bottom_;
  std::vector<Blob<Dtype>*> bottom_vec_{&bottom_};
  std::vector<std::unique_ptr<Blob<Dtype>>> tops_;
  std::vector<Blob<Dtype>*> top_vec_;
  shared_ptr<Layer<Dtype>> layer_;
};
TYPED_TEST_SUITE(SplitLayerTest, AllModesAndTypes, ModeAndTypeNames);

TYPED_TEST(SplitLayerTest, TopsShareTheBottomsValues) {
  this->SetUpSplit(3);
  EXPECT_STREQ("Split", this->layer_->type());
  this->layer_->Forward(this->bottom_vec_, this->top_vec_);
  for (auto* top : this->top_vec_) {
    EXPECT_EQ(this->bottom_.shape(), top->shape());
    // Compares addresses, not values: a top holding an equal copy would fail.
    EXPECT_EQ(this->bottom_.data().get(), top->data().get());
  }
  // The bottom reshapes, and the tops follow at the next pass.
  this->bottom_.Reshape(std::vector<int>{4});
  this->layer_->Forward(this->bottom_vec_, this->top_vec_);
  for (auto* top : this->top_vec_) {
    EXPECT_EQ(std::vector<int>{4}, top->shape());
    EXPECT_EQ(Data(this->bottom_), Data(*top));
  }
}

TYPED_TEST(SplitLayerTest, BackwardOverwritesTheBottomDiffWithTheSum) {
  typedef typename TypeParam::Dtype Dtype;
  // The sums include a negative one, 1 + 2 + 4 - 8 = -1, and the last case keeps the 99 that was
  // there before the pass.
  const struct {
    std::vector<double> top_diffs;  // one value per top, everywhere
    bool propagate_down;
    double expected;  // in every element of the bottom diff
  } cases[] = {
      {{5}, true, 5},         {{1, 2}, true, 3},
      {{1, 2, 4}, true, 7},   {{1, 2, 4, -8}, true, -1},
      {{1, 2, 4}, false, 99},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.top_diffs.size() << " tops");
    // Without the clearing, the second case would add its 2 tops to the 1 left from the first and
    // split into 3.
    this->tops_.clear();
    this->top_vec_.clear();
    this->SetUpSplit(static_cast<int>(c.top_diffs.size()));
    this->layer_->Forward(this->bottom_vec_, this->top_vec_);
    // A mark that shows what the pass did: adding to it would give 99 + 3 = 102 for the tops 1 and
    // 2, instead of 3.
    SetDiff(&this->bottom_, std::vector<double>(6, 99));
    for (size_t i = 0; i < c.top_diffs.size(); ++i) {
      SetDiff(this->top_vec_[i], std::vector<double>(6, c.top_diffs[i]));
    }
    this->layer_->Backward(this->top_vec_, {c.propagate_down},
                           this->bottom_vec_);
    // Exact comparison works because these small whole numbers have exact float and double forms.
    EXPECT_EQ(std::vector<Dtype>(6, Dtype(c.expected)), Diff(this->bottom_));
  }
}

TEST(SplitLayerTest, RejectsInPlaceTopsAndWrongCounts) {
  Blob<float> bottom(std::vector<int>{2});
  Blob<float> other;
  LayerParameter param;
  param.set_type("Split");
  shared_ptr<Layer<float>> layer = LayerRegistry<float>::CreateLayer(param);
  std::vector<Blob<float>*> bottom_vec{&bottom};
  // The shared blob is the second top, so a check of the first top alone would miss it.
  std::vector<Blob<float>*> in_place{&other, &bottom};
  // The death check runs set-up in a child process, so this one layer can serve all three
  // refusals.
  EXPECT_DEATH(layer->SetUp(bottom_vec, in_place),
               "Split Layer does not allow in-place computation.");
  std::vector<Blob<float>*> no_tops;
  EXPECT_DEATH(layer->SetUp(bottom_vec, no_tops),
               "Split Layer produces at least 1 top blob\\(s\\) as output.");
  std::vector<Blob<float>*> two_bottoms{&bottom, &other};
  std::vector<Blob<float>*> one_top{&other};
  EXPECT_DEATH(layer->SetUp(two_bottoms, one_top),
               "Split Layer takes 1 bottom blob\\(s\\) as input.");
}

}  // namespace
}  // namespace kessra

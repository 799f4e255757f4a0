/*
 * Checks a layer that turns each value into 1 above a threshold and 0 otherwise, both into a
 * separate top and in place. The step has no backward pass, so the death test expects a stop
 * whichever mode and flag it is given.
 */
#include "kessra/layers/threshold_layer.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

#include "kessra/blob.hpp"
#include "support/blob_helpers.hpp"

namespace kessra {
namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();

LayerParameter ThresholdParam(double threshold) {
  LayerParameter param;
  param.mutable_threshold_param()->set_threshold(threshold);
  return param;
}

template <typename TypeParam>
class ThresholdLayerTest : public MultiModeTest<TypeParam> {};
TYPED_TEST_SUITE(ThresholdLayerTest, AllModesAndTypes, ModeAndTypeNames);

TYPED_TEST(ThresholdLayerTest, GivesOneStrictlyAboveTheThreshold) {
  typedef typename TypeParam::Dtype Dtype;
  // A value equal to the threshold gives 0, and so does NaN, for which any greater-than comparison
  // is false. The threshold 0.5 is exact in float and double, so the equal case really is equal in
  // both.
  const struct {
    double threshold;
    std::vector<double> x, y;
  } cases[] = {{0, {-1, 0, 0.5, kNaN}, {0, 0, 1, 0}},
               {0.5, {0.5, 0.50001, -3}, {0, 1, 0}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "threshold " << c.threshold);
    Blob<Dtype> bottom(std::vector<int>{static_cast<int>(c.x.size())});
    Blob<Dtype> top;
    std::vector<Blob<Dtype>*> bottom_vec{&bottom}, top_vec{&top};
    SetData(&bottom, c.x);
    ThresholdLayer<Dtype> layer(ThresholdParam(c.threshold));
    layer.SetUp(bottom_vec, top_vec);
    layer.Forward(bottom_vec, top_vec);
    EXPECT_TRUE(ValuesNear(c.y, Data(top), 0));
  }
}

TYPED_TEST(ThresholdLayerTest, InPlaceOverwritesTheBottomWithTheSteps) {
  typedef typename TypeParam::Dtype Dtype;
  Blob<Dtype> blob(std::vector<int>{2, 2});
  std::vector<Blob<Dtype>*> vec{&blob};
  SetData(&blob, {-2, 0.2, 0.7, 3});
  ThresholdLayer<Dtype> layer(ThresholdParam(0.5));
  // The same vector serves as bottom and top, so the steps replace the inputs they were computed
  // from.
  layer.SetUp(vec, vec);
  layer.Forward(vec, vec);
  EXPECT_TRUE(ValuesNear(std::vector<double>{0, 0, 1, 1}, Data(blob), 0));
}

// Runs a backward pass of a set-up Threshold layer in `mode`.
void BackwardIn(Kessra::Brew mode, bool propagate_down) {
  // Setting the mode inside the function means that, under a death check, it changes only in the
  // child process and the caller's mode stays as it was.
  Kessra::set_mode(mode);
  Blob<float> bottom(std::vector<int>{2}), top;
  std::vector<Blob<float>*> bottom_vec{&bottom}, top_vec{&top};
  ThresholdLayer<float> layer(ThresholdParam(0));
  layer.SetUp(bottom_vec, top_vec);
  layer.Forward(bottom_vec, top_vec);
  layer.Backward(top_vec, {propagate_down}, bottom_vec);
}

TEST(ThresholdLayerDeathTest, StopsInAnyBackwardPass) {
  for (Kessra::Brew mode : {Kessra::CPU, Kessra::GPU}) {
    // A false flag must stop as well: the layer does not treat it as nothing to do.
    for (bool propagate_down : {true, false}) {
      EXPECT_DEATH(BackwardIn(mode, propagate_down), "Not Implemented Yet");
    }
  }
}

}  // namespace
}  // namespace kessra

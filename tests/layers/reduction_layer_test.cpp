/*
 * Checks the Reduction layer, which collapses the axes from a chosen one to the last into a single
 * value per remaining index and scales it by a coefficient. Layers are created through the
 * registry from text settings, then SetUp shapes the top, Forward fills it and Backward turns a
 * top diff into a bottom diff. The typed tests cover values, gradients and top shapes, and the
 * death test covers axes that the bottom does not have.
 */
#include "kessra/layers/reduction_layer.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kessra/blob.hpp"
#include "kessra/layer_factory.hpp"
#include "support/blob_helpers.hpp"

namespace kessra {
namespace {

template <typename TypeParam>
class ReductionLayerTest : public MultiModeTest<TypeParam> {};
TYPED_TEST_SUITE(ReductionLayerTest, AllModesAndTypes, ModeAndTypeNames);

// Hand-computed outputs and gradients: each case gives the bottom, the
// outputs, a top gradient and the bottom gradient it gives.
TYPED_TEST(ReductionLayerTest, ValuesAndGradients) {
  typedef typename TypeParam::Dtype Dtype;
  const struct {
    // Text placed inside `reduction_param { }`; settings left out fall back to the defaults, such
    // as axis 0.
    const char* settings;
    std::vector<int> shape;
    std::vector<double> bottom;
    // An empty shape stands for a top without axes, which still holds one value.
    std::vector<int> top_shape;
    std::vector<double> top;
    std::vector<double> top_diff;
    // Each entry is the top diff of its group times the coefficient times the operation's
    // derivative. For MEAN with coeff 2 over 4 elements that is 1 * 2 / 4 = 0.5; for SUMSQ with
    // coeff 0.5 the element 3 under a top diff of -2 gives -2 * 0.5 * 2 * 3 = -6.
    std::vector<double> bottom_diff;
  } cases[] = {
      {"operation: MEAN coeff: 2",
       {4},
       {1, 2, 3, 6},
       {},
       {6},
       {1},
       {0.5, 0.5, 0.5, 0.5}},
      {"operation: SUMSQ", {2}, {1, -2}, {}, {5}, {3}, {6, -12}},
      // The sign of an exact 0 is 0, so it gets no gradient.
      {"operation: ASUM axis: 1",
       {2, 2},
       {-1, 0, 2, -3},
       {2},
       {1, 5},
       {2, -1},
       {-2, 0, -1, 1}},
      {"operation: SUM axis: -1 coeff: -0.5",
       {2, 3},
       {1, 2, 3, 4, 5, 6},
       {2},
       {-3, -7.5},
       {2, 4},
       {-1, -1, -1, -2, -2, -2}},
      {"operation: SUM",
       {2, 3},
       {1, 2, 3, 4, 5, 6},
       {},
       {21},
       {2},
       {2, 2, 2, 2, 2, 2}},
      {"operation: SUMSQ axis: 1 coeff: 0.5",
       {2, 1, 2},
       {1, 2, 3, -1},
       {2},
       {2.5, 5},
       {1, -2},
       {1, 2, -6, 2}},
      {"operation: MEAN axis: 1",
       {2, 2},
       {1, 3, -2, 8},
       {2},
       {2, 3},
       {4, 2},
       {2, 2, 1, 1}},
      {"operation: ASUM coeff: 3",
       {3},
       {-1, 1, -2},
       {},
       {12},
       {1},
       {-3, 3, -3}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.settings);
    Blob<Dtype> bottom(c.shape), top;
    SetData(&bottom, c.bottom);
    std::vector<Blob<Dtype>*> bottom_vec{&bottom}, top_vec{&top};
    shared_ptr<Layer<Dtype>> layer = LayerRegistry<Dtype>::CreateLayer(
        LayerFromText(std::string("type: 'Reduction' reduction_param { ") +
                      c.settings + " }"));
    layer->SetUp(bottom_vec, top_vec);
    layer->Forward(bottom_vec, top_vec);
    EXPECT_EQ(c.top_shape, top.shape());
    EXPECT_TRUE(ValuesNear(c.top, Data(top), 1e-6));
    // The top diff can only be filled once SetUp has given the top its shape, and it needs one
    // value per output.
    SetDiff(&top, c.top_diff);
    layer->Backward(top_vec, {true}, bottom_vec);
    EXPECT_TRUE(ValuesNear(c.bottom_diff, Diff(bottom), 1e-6));
    // Without propagation the bottom's diff stays as it is.
    SetDiff(&bottom, std::vector<double>(bottom.count(), 9));
    layer->Backward(top_vec, {false}, bottom_vec);
    EXPECT_TRUE(
        ValuesNear(std::vector<double>(bottom.count(), 9), Diff(bottom), 0));
  }
}

// The top keeps the axes in front of the reduced one. A negative axis counts from the end, so for
// the three axes of (2, 3, 4), -1 means 2 and both leave (2, 3), while axis 0 leaves none.
TYPED_TEST(ReductionLayerTest, TopKeepsTheLeadingAxes) {
  typedef typename TypeParam::Dtype Dtype;
  const struct {
    int axis;
    std::vector<int> top;
  } cases[] = {{1, {2}}, {0, {}}, {-1, {2, 3}}, {2, {2, 3}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.axis);
    Blob<Dtype> bottom(std::vector<int>{2, 3, 4}), top;
    std::vector<Blob<Dtype>*> bottom_vec{&bottom}, top_vec{&top};
    shared_ptr<Layer<Dtype>> layer = LayerRegistry<Dtype>::CreateLayer(
        LayerFromText("type: 'Reduction' reduction_param { axis: " +
                      std::to_string(c.axis) + " }"));
    // SetUp alone settles the top shape, so no data or forward pass is needed here.
    layer->SetUp(bottom_vec, top_vec);
    EXPECT_EQ(c.top, top.shape());
  }
}

TEST(ReductionLayerDeathTest, RefusesAnAxisOutOfRange) {
  const struct {
    const char* settings;
    std::vector<int> bottom;
    // EXPECT_DEATH reads this as a regular expression, which is why the parentheses are escaped.
    // For three axes the accepted range is -3 to 2, so 3 and -4 are the nearest values outside it.
    const char* message;
  } cases[] = {
      {"axis: 3",
       {2, 3, 4},
       "Check failed: axis_index < num_axes\\(\\) \\(3 vs. 3\\) axis 3 out "
       "of range for 3-D Blob with shape 2 3 4 \\(24\\)"},
      {"axis: -4",
       {2, 3, 4},
       "Check failed: axis_index >= -num_axes\\(\\) \\(-4 vs. -3\\) axis -4 "
       "out of range for 3-D Blob with shape 2 3 4 \\(24\\)"},
      // A bottom without axes has no axis to reduce from.
      {"",
       {},
       "Check failed: axis_index < num_axes\\(\\) \\(0 vs. 0\\) axis 0 out "
       "of range for 0-D Blob with shape \\(1\\)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.settings);
    Blob<float> bottom(c.bottom), top;
    std::vector<Blob<float>*> bottom_vec{&bottom}, top_vec{&top};
    shared_ptr<Layer<float>> layer = LayerRegistry<float>::CreateLayer(
        LayerFromText(std::string("type: 'Reduction' reduction_param { ") +
                      c.settings + " }"));
    // Only SetUp is expected to abort. Creating the layer succeeds with an axis of 3 or -4, since
    // the axis can be judged only against the shape of a bottom.
    EXPECT_DEATH(layer->SetUp(bottom_vec, top_vec), c.message);
  }
}

}  // namespace
}  // namespace kessra

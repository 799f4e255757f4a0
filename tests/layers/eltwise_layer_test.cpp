/*
 * Runs EltwiseLayer on small hand-computed inputs and checks its sums, products and maxima, their
 * gradients, and the setups it refuses. The typed tests pass literal bottoms and a top diff to one
 * helper, which does set-up, forward and backward in that order and hands back copies of the top
 * and of the bottom diffs. The inputs are small integers and halves whose results are exact in
 * float and double, so the comparisons need no tolerance. The last test matches the fatal messages
 * for bad settings, shapes and tops that share a bottom's data.
 */
#include "kessra/layers/eltwise_layer.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "kessra/blob.hpp"
#include "support/blob_helpers.hpp"

namespace kessra {
namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();

// The settings go between the braces of eltwise_param, so an empty string leaves its fields at
// their defaults.
LayerParameter EltwiseParam(const std::string& settings) {
  return LayerFromText("name: 'eltwise' type: 'Eltwise' eltwise_param { " +
                       settings + " }");
}

// One forward and one backward pass over bottoms of `values.size()`
// elements each, with top diff `top_diff`.
template <typename Dtype>
struct EltwiseRun {
  std::vector<Dtype> top;
  std::vector<std::vector<Dtype>> bottom_diff;
};

template <typename Dtype>
EltwiseRun<Dtype> RunEltwise(const std::string& settings,
                             const std::vector<std::vector<double>>& values,
                             const std::vector<double>& top_diff,
                             std::vector<bool> propagate_down = {}) {
  // The first bottom's length sizes the other blobs too, so `values` needs at least one vector and
  // its vectors must be equally long.
  const int count = static_cast<int>(values[0].size());
  // `bottoms` owns the blobs and `bottom` holds the raw pointers the layer takes; the unique_ptrs
  // keep the blobs at fixed addresses while the vector grows.
  std::vector<std::unique_ptr<Blob<Dtype>>> bottoms;
  std::vector<Blob<Dtype>*> bottom;
  for (const auto& v : values) {
    bottoms.emplace_back(new Blob<Dtype>(std::vector<int>{count}));
    SetData(bottoms.back().get(), v);
    // 99 marks a diff the backward pass has not written. A skipped bottom still shows it
    // afterwards, and a pass that added to the diff instead of assigning would give 100 where 1 is
    // expected.
    SetDiff(bottoms.back().get(), std::vector<double>(count, 99));
    bottom.push_back(bottoms.back().get());
  }
  // No flags given means that every bottom asks for its gradient.
  if (propagate_down.empty()) propagate_down.assign(values.size(), true);
  Blob<Dtype> top_blob;
  std::vector<Blob<Dtype>*> top{&top_blob};
  EltwiseLayer<Dtype> layer(EltwiseParam(settings));
  layer.SetUp(bottom, top);
  layer.Forward(bottom, top);
  // The top has no shape until the layer gives it one, so its diff can only be filled after
  // set-up.
  SetDiff(&top_blob, top_diff);
  layer.Backward(top, propagate_down, bottom);
  EltwiseRun<Dtype> run;
  // The results are copied into vectors because the blobs die when this call returns.
  run.top = Data(top_blob);
  for (Blob<Dtype>* b : bottom) run.bottom_diff.push_back(Diff(*b));
  return run;
}

template <typename Dtype>
std::vector<Dtype> Values(const std::vector<double>& values) {
  return std::vector<Dtype>(values.begin(), values.end());
}

template <typename TypeParam>
class EltwiseLayerTest : public MultiModeTest<TypeParam> {};
TYPED_TEST_SUITE(EltwiseLayerTest, AllModesAndTypes, ModeAndTypeNames);

TYPED_TEST(EltwiseLayerTest, SumsWithCoefficients) {
  typedef typename TypeParam::Dtype Dtype;
  const std::vector<std::vector<double>> bottoms = {{1, 2, -3}, {4, -5, 6}};
  const std::vector<double> top_diff = {1, -2, 4};
  // With coefficients 0.5 and 2, element 0 is 0.5 * 1 + 2 * 4 = 8.5, and its top diff of 1 reaches
  // the bottoms as 0.5 and 2. A coefficient of 0 gives that bottom a zero gradient, not an
  // untouched one.
  const struct {
    std::string settings;
    std::vector<double> top;
    std::vector<double> diff_0, diff_1;
  } cases[] = {
      {"", {5, -3, 3}, {1, -2, 4}, {1, -2, 4}},
      {"operation: SUM coeff: 1 coeff: -1",
       {-3, 7, -9},
       {1, -2, 4},
       {-1, 2, -4}},
      {"coeff: 0.5 coeff: 2", {8.5, -9, 10.5}, {0.5, -1, 2}, {2, -4, 8}},
      {"coeff: 0 coeff: 1", {4, -5, 6}, {0, 0, 0}, {1, -2, 4}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.settings);
    const EltwiseRun<Dtype> run =
        RunEltwise<Dtype>(c.settings, bottoms, top_diff);
    EXPECT_EQ(Values<Dtype>(c.top), run.top);
    EXPECT_EQ(Values<Dtype>(c.diff_0), run.bottom_diff[0]);
    EXPECT_EQ(Values<Dtype>(c.diff_1), run.bottom_diff[1]);
  }
}

TYPED_TEST(EltwiseLayerTest, ProductGradientIsStableWhereABottomIsZero) {
  typedef typename TypeParam::Dtype Dtype;
  // Element 1 has the zero: its top is 0 * 4 * 5 = 0, yet bottom 0 still gets 4 * 5 * 2 = 40,
  // while the other two get 0 because the zero is among their factors.
  const std::vector<std::vector<double>> bottoms = {
      {2, 0, -1}, {3, 4, 0.5}, {-1, 5, 4}};
  const std::vector<double> top_diff = {1, 2, -1};
  // The product of the others, times the top diff.
  EltwiseRun<Dtype> run =
      RunEltwise<Dtype>("operation: PROD", bottoms, top_diff);
  EXPECT_EQ(Values<Dtype>({-6, 0, -2}), run.top);
  EXPECT_EQ(Values<Dtype>({-3, 40, -2}), run.bottom_diff[0]);
  EXPECT_EQ(Values<Dtype>({-2, 0, 4}), run.bottom_diff[1]);
  EXPECT_EQ(Values<Dtype>({6, 0, 0.5}), run.bottom_diff[2]);

  // Dividing the top by the bottom: the same away from zeros, not finite at
  // bottom 0's zero.
  run = RunEltwise<Dtype>("operation: PROD stable_prod_grad: false", bottoms,
                          top_diff);
  EXPECT_EQ(Values<Dtype>({-6, 0, -2}), run.top);
  EXPECT_EQ(Dtype(-3), run.bottom_diff[0][0]);
  // Here the division is 0 / 0, so only the lack of a finite value is checked.
  EXPECT_FALSE(std::isfinite(run.bottom_diff[0][1]));
  EXPECT_EQ(Dtype(-2), run.bottom_diff[0][2]);
  EXPECT_EQ(Values<Dtype>({-2, 0}),
            std::vector<Dtype>(run.bottom_diff[1].begin(),
                               run.bottom_diff[1].begin() + 2));
  EXPECT_EQ(Dtype(6), run.bottom_diff[2][0]);
}

TYPED_TEST(EltwiseLayerTest, MaxSendsTheGradientToTheRecordedBottom) {
  typedef typename TypeParam::Dtype Dtype;
  const bool gpu = TypeParam::mode == Kessra::GPU;
  // Element 0: a tie of bottoms 0 and 1 goes to bottom 1. Element 1: bottom
  // 2 ties the running maximum: the CPU keeps bottom 0, the GPU takes 2.
  // Element 2: a NaN in bottom 0 gives bottom 1. Element 3: a NaN in bottom
  // 1 gives NaN from bottom 1, which the GPU then replaces by bottom 2.
  // Element 4: a NaN in bottom 2 is taken only on the GPU.
  const std::vector<std::vector<double>> bottoms = {
      {3, 5, kNaN, 1, 1}, {3, 2, 4, kNaN, 2}, {1, 5, 0, 7, kNaN}};
  // The diffs differ from one another, so a gradient sent to the wrong element or bottom shows up.
  const std::vector<double> top_diff = {1, 2, 3, 4, 5};
  const EltwiseRun<Dtype> run =
      RunEltwise<Dtype>("operation: MAX", bottoms, top_diff);
  const std::vector<double> top = {3, 5, 4, gpu ? 7 : kNaN, gpu ? kNaN : 2};
  // EXPECT_EQ cannot compare this top: it holds a NaN in either mode, and NaN is unequal to
  // itself.
  EXPECT_TRUE(ValuesNear(top, run.top, 0));
  // One bottom takes the whole top diff of an element, so the three diffs add up to {1, 2, 3, 4,
  // 5} in both modes.
  EXPECT_EQ(Values<Dtype>({0, gpu ? 0 : 2, 0, 0, 0}), run.bottom_diff[0]);
  EXPECT_EQ(Values<Dtype>({1, 0, 3, gpu ? 0 : 4, gpu ? 0 : 5}),
            run.bottom_diff[1]);
  EXPECT_EQ(Values<Dtype>({0, gpu ? 2 : 0, 0, gpu ? 4 : 0, gpu ? 5 : 0}),
            run.bottom_diff[2]);
}

TYPED_TEST(EltwiseLayerTest, LeavesBottomsWithoutAFlagAlone) {
  typedef typename TypeParam::Dtype Dtype;
  for (const char* settings :
       {"operation: SUM", "operation: PROD", "operation: MAX"}) {
    SCOPED_TRACE(settings);
    const EltwiseRun<Dtype> run =
        RunEltwise<Dtype>(settings, {{1, 2}, {3, -4}}, {1, 1}, {false, true});
    EXPECT_EQ(Values<Dtype>({99, 99}), run.bottom_diff[0]);
  }
}

TEST(EltwiseLayerTest, RefusesBadSettingsShapesAndInPlaceTops) {
  Blob<float> a(std::vector<int>{2, 3}), b(std::vector<int>{2, 3});
  // c has the same six elements as a and b but one more axis, so its refusal shows that shapes are
  // compared, not counts.
  Blob<float> c(std::vector<int>{2, 3, 1}), top_blob;
  const std::vector<Blob<float>*> two{&a, &b}, top{&top_blob};
  const struct {
    std::string settings;
    std::vector<Blob<float>*> bottom;
    std::vector<Blob<float>*> top;
    const char* message;
  } cases[] = {
      {"coeff: 1 coeff: 2 coeff: 3", two, top,
       "Check failed: this->layer_param\\(\\).eltwise_param\\(\\).coeff_size"
       "\\(\\) == 0 \\|\\| this->layer_param\\(\\).eltwise_param\\(\\)."
       "coeff_size\\(\\) == bottom.size\\(\\) Eltwise Layer takes one "
       "coefficient per bottom blob."},
      {"operation: PROD coeff: 1 coeff: 2", two, top,
       "Eltwise layer only takes coefficients for summation."},
      {"operation: MAX coeff: 1 coeff: 2", two, top,
       "Eltwise layer only takes coefficients for summation."},
      {"",
       {&a, &c},
       top,
       "Check failed: bottom\\[i\\]->shape\\(\\) == "
       "bottom\\[0\\]->shape\\(\\) "},
      {"", {&a}, top, "Eltwise Layer takes at least 2 bottom blob\\(s\\)"},
      {"", two, {&a}, "Eltwise Layer does not allow in-place computation."},
      {"operation: MAX",
       two,
       {&b},
       "Eltwise Layer does not allow in-place computation."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.settings);
    EltwiseLayer<float> layer(EltwiseParam(c.settings));
    // EXPECT_DEATH runs the set-up in a child process, so the blobs shared by the cases stay
    // unchanged here. The message is a regular expression, hence the escaped brackets.
    EXPECT_DEATH(layer.SetUp(c.bottom, c.top), c.message);
  }
  // A top that only shares a bottom's data is refused too, at the next pass.
  EltwiseLayer<float> layer(EltwiseParam(""));
  layer.SetUp(two, top);
  // The top is still a different Blob object from b, so comparing blob pointers would not notice
  // the sharing.
  top_blob.ShareData(b);
  EXPECT_DEATH(layer.Forward(two, top),
               "Eltwise Layer does not allow in-place computation.");
}

}  // namespace
}  // namespace kessra

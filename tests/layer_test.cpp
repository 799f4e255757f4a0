/*
 * Exercises the layer base class with a probe layer whose blob-count rules, sharing and failure
 * are chosen by each test, then uses registered types to check computation in place. SetUp runs
 * first: it checks the counts, shapes the tops and writes nonzero loss weights into their diffs.
 * Forward reshapes again before it computes, and Backward relies on the shapes Forward left.
 * Aborts are checked in a child process, while ScopedThrowingChecks raises the same failures as
 * exceptions when the state left behind has to be examined. Typed tests repeat for each mode and
 * element type.
 */
#include "kessra/layer.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kessra/blob.hpp"
#include "kessra/layer_factory.hpp"
#include "kessra/util/check.hpp"
#include "support/blob_helpers.hpp"

namespace kessra {
namespace {

// The blob-count rules a probe layer states; -1 states no rule.
struct CountRules {
  // A default-made CountRules accepts any number of blobs, so a case sets only the rules it is
  // about.
  int exact_bottom = -1, min_bottom = -1, max_bottom = -1;
  int exact_top = -1, min_top = -1, max_top = -1;
  bool equal = false;
};

// A layer whose rules come from its constructor. Forward doubles bottom 0
// into every top (or writes 1 without bottoms); backward doubles top 0's diff
// into bottom 0. It has no GPU code, so GPU mode runs these on the host.
template <typename Dtype>
class ProbeLayer : public Layer<Dtype> {
 public:
  // The defaults give a layer without count rules that refuses sharing; tests pass rules or share
  // only where they matter.
  explicit ProbeLayer(const LayerParameter& param, CountRules rules = {},
                      bool share = false)
      : Layer<Dtype>(param), rules_(rules), share_(share) {}

  // Each top takes the shape of bottom 0, whatever other bottoms there are; without bottoms it
  // becomes a vector of two elements.
  void Reshape(const vector<Blob<Dtype>*>& bottom,
               const vector<Blob<Dtype>*>& top) override {
    for (Blob<Dtype>* t : top) {
      if (bottom.empty()) {
        t->Reshape(vector<int>{2});
      } else {
        t->ReshapeLike(*bottom[0]);
      }
    }
    // Counted per call, not per top, so tests can tell which calls of the base class reshape.
    ++reshapes;
  }
  const char* type() const override { return "Probe"; }
  int ExactNumBottomBlobs() const override { return rules_.exact_bottom; }
  int MinBottomBlobs() const override { return rules_.min_bottom; }
  int MaxBottomBlobs() const override { return rules_.max_bottom; }
  int ExactNumTopBlobs() const override { return rules_.exact_top; }
  int MinTopBlobs() const override { return rules_.min_top; }
  int MaxTopBlobs() const override { return rules_.max_top; }
  bool EqualNumBottomTopBlobs() const override { return rules_.equal; }
  bool ShareInParallel() const override { return share_; }

  int reshapes = 0;
  // Set by a test after set-up, so that the failure happens inside Forward itself.
  bool fail_in_forward = false;

 protected:
  void Forward_cpu(const vector<Blob<Dtype>*>& bottom,
                   const vector<Blob<Dtype>*>& top) override {
    // Checked before a top is written, so a failing pass leaves the tops' data as it was.
    CHECK(!fail_in_forward) << "probe failure";
    for (Blob<Dtype>* t : top) {
      Dtype* out = t->mutable_cpu_data();
      for (int i = 0; i < t->count(); ++i) {
        // When the top is also the bottom, the element is read before it is overwritten, so
        // doubling works in place too.
        out[i] = bottom.empty() ? Dtype(1) : 2 * bottom[0]->cpu_data()[i];
      }
    }
  }
  void Backward_cpu(const vector<Blob<Dtype>*>& top,
                    const vector<bool>& propagate_down,
                    const vector<Blob<Dtype>*>& bottom) override {
    // The empty test must come first, since propagate_down need not have an element 0 when there
    // are no bottoms. Only bottom 0 receives a gradient, even if there are several.
    if (bottom.empty() || !propagate_down[0]) return;
    Dtype* diff = bottom[0]->mutable_cpu_diff();
    for (int i = 0; i < bottom[0]->count(); ++i) {
      diff[i] = 2 * top[0]->cpu_diff()[i];
    }
  }

 private:
  CountRules rules_;
  bool share_;
};

// Owns `n` blobs and hands out their pointers.
template <typename Dtype>
struct Blobs {
  // With n = 0 both lists are empty, which is how a layer without bottoms or tops is given its
  // arguments.
  explicit Blobs(int n, const vector<int>& shape = {3}) {
    for (int i = 0; i < n; ++i) owned.emplace_back(new Blob<Dtype>(shape));
    for (auto& b : owned) ptrs.push_back(b.get());
  }
  // Each blob has its own heap allocation, so the raw pointers in ptrs hold even when this vector
  // grows. They are valid only as long as this object lives.
  vector<std::unique_ptr<Blob<Dtype>>> owned;
  vector<Blob<Dtype>*> ptrs;
};

TEST(LayerBlobCountTest, EachRuleStopsWithItsMessage) {
  // Starts from no rules and lets the callback change a few, which keeps each case to the fields
  // it tests.
  auto rules = [](auto set) {
    CountRules r;
    set(&r);
    return r;
  };
  // The blob counts are chosen to break just the stated rule, apart from the case that breaks two
  // to test their order.
  const struct {
    CountRules rules;
    int bottoms, tops;
    const char* message;  // a regular expression; empty when accepted
  } cases[] = {
      {{}, 0, 0, ""},
      {{}, 5, 7, ""},
      {rules([](CountRules* r) { r->exact_bottom = 2; }), 1, 1,
       "Check failed: ExactNumBottomBlobs\\(\\) == bottom.size\\(\\) \\(2 vs. "
       "1\\) Probe Layer takes 2 bottom blob\\(s\\) as input."},
      {rules([](CountRules* r) { r->min_bottom = 2; }), 1, 1,
       "Check failed: MinBottomBlobs\\(\\) <= bottom.size\\(\\) \\(2 vs. 1\\) "
       "Probe Layer takes at least 2 bottom blob\\(s\\) as input."},
      {rules([](CountRules* r) { r->max_bottom = 1; }), 2, 1,
       "Check failed: MaxBottomBlobs\\(\\) >= bottom.size\\(\\) \\(1 vs. 2\\) "
       "Probe Layer takes at most 1 bottom blob\\(s\\) as input."},
      {rules([](CountRules* r) { r->exact_top = 1; }), 1, 0,
       "Check failed: ExactNumTopBlobs\\(\\) == top.size\\(\\) \\(1 vs. 0\\) "
       "Probe Layer produces 1 top blob\\(s\\) as output."},
      {rules([](CountRules* r) { r->min_top = 2; }), 1, 1,
       "Check failed: MinTopBlobs\\(\\) <= top.size\\(\\) \\(2 vs. 1\\) Probe "
       "Layer produces at least 2 top blob\\(s\\) as output."},
      {rules([](CountRules* r) { r->max_top = 1; }), 1, 3,
       "Check failed: MaxTopBlobs\\(\\) >= top.size\\(\\) \\(1 vs. 3\\) Probe "
       "Layer produces at most 1 top blob\\(s\\) as output."},
      {rules([](CountRules* r) { r->equal = true; }), 2, 1,
       "Check failed: bottom.size\\(\\) == top.size\\(\\) \\(2 vs. 1\\) Probe "
       "Layer produces one top blob as output for each bottom blob input."},
      {rules([](CountRules* r) { r->equal = true; }), 2, 2, ""},
      // The first broken rule in order is the one reported.
      {rules([](CountRules* r) {
         // Three bottoms and three tops break both rules, yet the bottom message is expected, as
         // the bottom count is checked first.
         r->exact_bottom = 1;
         r->exact_top = 1;
       }),
       3, 3, "Probe Layer takes 1 bottom blob"},
      {rules([](CountRules* r) {
         // The bounds are inclusive: three bottoms meet the maximum and one top meets the minimum.
         r->min_bottom = 1;
         r->max_bottom = 3;
         r->min_top = 1;
         r->max_top = 3;
       }),
       3, 1, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << c.bottoms << " bottoms, " << c.tops << " tops, expecting '"
                 << c.message << "'");
    // Blobs and layer are made anew for each case, so the reshape count starts at zero.
    Blobs<float> bottom(c.bottoms), top(c.tops);
    ProbeLayer<float> layer(LayerParameter(), c.rules);
    if (std::string(c.message).empty()) {
      layer.SetUp(bottom.ptrs, top.ptrs);
      // SetUp reshapes exactly once when the counts are accepted.
      EXPECT_EQ(1, layer.reshapes);
    } else {
      EXPECT_DEATH(layer.SetUp(bottom.ptrs, top.ptrs), c.message);
    }
  }
}

template <typename TypeParam>
class LayerTest : public MultiModeTest<TypeParam> {};
TYPED_TEST_SUITE(LayerTest, AllModesAndTypes, ModeAndTypeNames);

TYPED_TEST(LayerTest, LossWeightsSeedTopDiffsAndWeightTheLoss) {
  typedef typename TypeParam::Dtype Dtype;
  // Covers no weights at all, a zero in either position, a fraction and a negative weight.
  const vector<float> cases[] = {{}, {0, 2}, {1.5, 0}, {-1, 3}};
  for (const auto& c : cases) {
    const vector<float>& weights = c;
    SCOPED_TRACE(::testing::Message() << weights.size() << " weights");
    LayerParameter param;
    for (float w : weights) param.add_loss_weight(w);
    Blobs<Dtype> bottom(1), top(2);
    SetData(bottom.ptrs[0], {1, 2, 3});
    // A marker in the top diffs shows which ones set-up leaves alone.
    for (Blob<Dtype>* t : top.ptrs) SetDiff(t, {42, 42, 42});
    ProbeLayer<Dtype> layer(param);
    layer.SetUp(bottom.ptrs, top.ptrs);
    for (int t = 0; t < 2; ++t) {
      // A top without a weight is expected to behave like one with weight 0.
      const double w = t < static_cast<int>(weights.size()) ? weights[t] : 0;
      EXPECT_EQ(Dtype(w), layer.loss(t));
      // A nonzero weight fills all three diff elements with itself, which starts the backward
      // pass; a zero weight leaves the marker 42 in place.
      EXPECT_EQ(vector<Dtype>(3, Dtype(w != 0 ? w : 42)), Diff(*top.ptrs[t]));
    }
    // Asking for the loss of a top that does not exist gives 0 and does not fail.
    EXPECT_EQ(Dtype(0), layer.loss(7));
    // Each top holds 2, 4, 6 after the pass: its sum is 12.
    double expected = 0;
    // The loss is the sum of data times weight over all tops. Weights -1 and 3 give 12 * -1 + 12 *
    // 3 = 24, and weights 1.5 and 0 give 18.
    for (float w : weights) expected += 12 * w;
    EXPECT_NEAR(expected, layer.Forward(bottom.ptrs, top.ptrs), 1e-5);
    LayerParameter written;
    layer.ToProto(&written);
    // Zero weights are written as well, so the number of entries still matches the number of tops.
    EXPECT_EQ(static_cast<int>(weights.size()), written.loss_weight_size());
  }
}

TYPED_TEST(LayerTest, ForwardReshapesAndRunsTheHostCodeWithoutGpuCode) {
  typedef typename TypeParam::Dtype Dtype;
  Blobs<Dtype> bottom(1), top(1);
  SetData(bottom.ptrs[0], {1, -2, 5});
  // The braces matter: with LayerParameter() the line would declare a function instead of a layer.
  ProbeLayer<Dtype> layer(LayerParameter{});
  layer.SetUp(bottom.ptrs, top.ptrs);
  // Shrinks the bottom from three elements to two after set-up, so the top has the right size only
  // if Forward reshapes it.
  bottom.ptrs[0]->Reshape(vector<int>{2});
  SetData(bottom.ptrs[0], {4, 0.5});
  // Without loss weights the pass returns 0, whatever the tops hold.
  EXPECT_EQ(Dtype(0), layer.Forward(bottom.ptrs, top.ptrs));
  // One reshape from SetUp and one from Forward.
  EXPECT_EQ(2, layer.reshapes);
  EXPECT_EQ((vector<Dtype>{8, 1}), Data(*top.ptrs[0]));
  SetDiff(top.ptrs[0], {1, 3});
  layer.Backward(top.ptrs, {true}, bottom.ptrs);
  EXPECT_EQ(2, layer.reshapes);  // backward does not reshape
  // The diffs 1 and 3 are doubled on their way down; that the bottom has two of them shows it kept
  // its new shape.
  EXPECT_EQ((vector<Dtype>{2, 6}), Diff(*bottom.ptrs[0]));
}

TEST(LayerTest, LossWeightsMustBeGivenOncePerTop) {
  LayerParameter param;
  // One weight for two tops is neither of the accepted counts, which are none and two.
  param.add_loss_weight(1);
  Blobs<float> bottom(1), top(2);
  ProbeLayer<float> layer(param);
  EXPECT_DEATH(layer.SetUp(bottom.ptrs, top.ptrs),
               "Check failed: top.size\\(\\) == num_loss_weights \\(2 vs. 1\\) "
               "loss_weight must be unspecified or specified once per top "
               "blob.");
}

TEST(LayerTest, ListsGrowOnDemand) {
  ProbeLayer<float> layer(LayerParameter{});
  // Writing entry 3 makes the list four long, with 0 in the gaps. Reading entry 4, past its end,
  // gives 0 as well.
  layer.set_loss(3, 0.5f);
  EXPECT_EQ(0.f, layer.loss(0));
  EXPECT_EQ(0.f, layer.loss(2));
  EXPECT_EQ(0.5f, layer.loss(3));
  EXPECT_EQ(0.f, layer.loss(4));
  // The gaps before entry 2 are filled with true, but an index past the end reads as false, so an
  // entry that was not set depends on the length of the list.
  layer.set_param_propagate_down(2, false);
  EXPECT_TRUE(layer.param_propagate_down(0));
  EXPECT_TRUE(layer.param_propagate_down(1));
  EXPECT_FALSE(layer.param_propagate_down(2));
  EXPECT_FALSE(layer.param_propagate_down(5));
}

TYPED_TEST(LayerTest, StoredBlobsBecomeParametersAndAreWrittenBack) {
  typedef typename TypeParam::Dtype Dtype;
  LayerParameter param;
  param.set_name("probe");
  param.set_phase(TEST);
  BlobProto* first = param.add_blobs();
  first->mutable_shape()->add_dim(2);
  first->mutable_shape()->add_dim(3);
  // Halves are exact in float and double, so the stored values can be compared for equality in
  // both types.
  for (int i = 0; i < 6; ++i) first->add_data(i + 0.5f);
  BlobProto* second = param.add_blobs();
  second->mutable_shape()->add_dim(1);
  second->add_data(-4);
  // The constructor alone turns the stored blobs into parameters; SetUp is not called in this
  // test.
  ProbeLayer<Dtype> layer(param);
  ASSERT_EQ(2u, layer.blobs().size());
  EXPECT_EQ((vector<int>{2, 3}), layer.blobs()[0]->shape());
  EXPECT_EQ((vector<Dtype>{0.5, 1.5, 2.5, 3.5, 4.5, 5.5}),
            Data(*layer.blobs()[0]));
  EXPECT_EQ((vector<Dtype>{-4}), Data(*layer.blobs()[1]));

  // What changed since construction is what gets written.
  layer.blobs()[1]->mutable_cpu_data()[0] = 9;
  // Given a value that the written message must hold only when diffs are asked for.
  layer.blobs()[1]->mutable_cpu_diff()[0] = 7;
  for (bool write_diff : {false, true}) {
    LayerParameter written;
    // The layer's own settings have no type, so this text survives only if ToProto adds to the
    // message instead of replacing it.
    written.set_type("left over");
    layer.ToProto(&written, write_diff);
    EXPECT_EQ("probe", written.name());
    EXPECT_FALSE(written.has_type());
    EXPECT_EQ(TEST, written.phase());
    ASSERT_EQ(2, written.blobs_size());
    EXPECT_EQ(2, written.blobs(0).shape().dim_size());
    // The values go to the float or the double field depending on Dtype; adding both sizes checks
    // for six values in either case.
    EXPECT_EQ(
        6, written.blobs(0).data_size() + written.blobs(0).double_data_size());
    const BlobProto& b = written.blobs(1);
    // Reads whichever field was filled. The 9 set after construction must appear, not the -4 the
    // layer was made from.
    const double value = b.double_data_size() ? b.double_data(0) : b.data(0);
    EXPECT_EQ(9, value);
    // The second blob has one element, so one diff is written on request and none otherwise.
    EXPECT_EQ(write_diff ? 1 : 0, b.diff_size() + b.double_diff_size());
  }
}

TEST(LayerTest, OnlyLayersThatShareInParallelCanBeShared) {
  ProbeLayer<float> plain(LayerParameter{});
  // Turning sharing off is accepted even by a layer that does not support it; only turning it on
  // is checked.
  plain.SetShared(false);
  EXPECT_FALSE(plain.IsShared());
  EXPECT_DEATH(plain.SetShared(true),
               "Check failed: ShareInParallel\\(\\) \\|\\| !is_shared "
               "ProbeLayer does not support sharing.");
  ProbeLayer<float> shareable(LayerParameter{}, CountRules{}, true);
  shareable.SetShared(true);
  EXPECT_TRUE(shareable.IsShared());
}

TEST(LayerTest, AFailedForwardReleasesTheLockOfASharedLayer) {
  Blobs<float> bottom(1), top(1);
  ProbeLayer<float> layer(LayerParameter{}, CountRules{}, true);
  layer.SetUp(bottom.ptrs, top.ptrs);
  // Sharing is switched on after set-up, so that the passes below are the ones that take the lock.
  layer.SetShared(true);
  layer.fail_in_forward = true;
  {
    // The failure has to leave Forward as an exception in this process; a death test would take
    // the lock's state away with its child.
    ScopedThrowingChecks throwing;
    EXPECT_THROW(layer.Forward(bottom.ptrs, top.ptrs), CheckError);
  }
  // A lock left held would make this pass wait forever.
  layer.fail_in_forward = false;
  SetData(bottom.ptrs[0], {1, 2, 3});
  layer.Forward(bottom.ptrs, top.ptrs);
  EXPECT_EQ((vector<float>{2, 4, 6}), Data(*top.ptrs[0]));
}

TEST(LayerTest, AnUnknownModeStopsBothPasses) {
  Blobs<float> bottom(1), top(1);
  ProbeLayer<float> layer(LayerParameter{});
  layer.SetUp(bottom.ptrs, top.ptrs);
  // Set only inside the death statements, so the mode stays in the child processes. Set-up runs
  // before that, in a valid mode, which leaves the passes themselves to stop on it.
  const auto bad_mode = static_cast<Kessra::Brew>(7);
  EXPECT_DEATH(
      {
        Kessra::set_mode(bad_mode);
        layer.Forward(bottom.ptrs, top.ptrs);
      },
      "Unknown kessra mode.");
  EXPECT_DEATH(
      {
        Kessra::set_mode(bad_mode);
        layer.Backward(top.ptrs, {true}, bottom.ptrs);
      },
      "Unknown kessra mode.");
}

// A type runs in place only where it gives the out-of-place results; any
// other type refuses an in-place top at set-up, before it reads its settings
// or reshapes anything, even where its top would keep the bottom's shape.
TYPED_TEST(LayerTest, OnlyTypesThatComputeInPlaceAlikeAcceptAnInPlaceTop) {
  using Dtype = typename TypeParam::Dtype;
  // Entries that give no bottom count get one. A kernel of 3 with stride 1 and pad 1 turns a side
  // of 4 into 4 + 2 - 3 + 1 = 4, so comparing shapes alone would not refuse such a layer.
  const struct {
    const char* type;
    const char* settings;
    int bottoms = 1;
  } refused[] = {
      {"Tile", "tile_param { axis: -1 tiles: 3 }"},
      {"Pooling", "pooling_param { kernel_size: 2 stride: 2 }"},
      // Overlapping windows and 1 x 1 windows keep the shape.
      {"Pooling", "pooling_param { kernel_size: 3 stride: 1 pad: 1 }"},
      {"Pooling",
       "pooling_param { pool: AVE kernel_size: 3 stride: 1 pad: 1 }"},
      {"Pooling", "pooling_param { kernel_size: 1 }"},
      {"Pooling", "pooling_param { pool: AVE kernel_size: 1 }"},
      {"InnerProduct", "inner_product_param { num_output: 2 }"},
      {"InnerProduct", "inner_product_param { num_output: 4 axis: -1 }"},
      {"Convolution", "convolution_param { num_output: 1 kernel_size: 3 }"},
      {"Convolution", "convolution_param { num_output: 3 kernel_size: 1 }"},
      {"Deconvolution", "convolution_param { num_output: 3 kernel_size: 1 }"},
      {"Im2col", "convolution_param { kernel_size: 1 }"},
      {"AbsVal", ""},
      {"LRN", ""},
      {"MVN", ""},
      // Refused before the checks of their own set-up, with a second bottom
      // of the same shape.
      {"EuclideanLoss", "", 2},
      {"SigmoidCrossEntropyLoss", "", 2},
      {"SmoothL1Loss", "", 2},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(std::string(c.type) + " " + c.settings);
    const LayerParameter param = LayerFromText(
        std::string("name: 'l' type: '") + c.type + "' " + c.settings);
    Blob<Dtype> blob(vector<int>{2, 3, 4, 4}), other(vector<int>{2, 3, 4, 4});
    // Bottom 0 and the top are the same blob object, which is what makes the call in place; the
    // second bottom is separate.
    vector<Blob<Dtype>*> bottom{&blob}, top{&blob};
    if (c.bottoms == 2) bottom.push_back(&other);
    shared_ptr<Layer<Dtype>> layer = LayerRegistry<Dtype>::CreateLayer(param);
    EXPECT_DEATH(
        layer->SetUp(bottom, top),
        std::string(c.type) + " Layer does not allow in-place computation.");
  }
  // A permutation of a batch, and a slice into two tops of which the first
  // is the bottom.
  {
    // With the order 2, 0, 1, row 0 is overwritten by row 2 before row 1 is filled from the old
    // row 0, so the result would be wrong in place.
    Blob<Dtype> data(vector<int>{3, 2}), permutation(vector<int>{3});
    SetData(&permutation, {2, 0, 1});
    vector<Blob<Dtype>*> bottom{&data, &permutation}, top{&data};
    shared_ptr<Layer<Dtype>> layer = LayerRegistry<Dtype>::CreateLayer(
        LayerFromText("type: 'BatchReindex'"));
    EXPECT_DEATH(layer->SetUp(bottom, top),
                 "BatchReindex Layer does not allow in-place computation.");
  }
  {
    // Only the first top is the bottom; one shared blob among several tops is enough for a
    // refusal.
    Blob<Dtype> data(vector<int>{2, 4}), other;
    vector<Blob<Dtype>*> bottom{&data}, top{&data, &other};
    shared_ptr<Layer<Dtype>> layer =
        LayerRegistry<Dtype>::CreateLayer(LayerFromText("type: 'Slice'"));
    EXPECT_DEATH(layer->SetUp(bottom, top),
                 "Slice Layer does not allow in-place computation.");
  }
  // Types that compute in place alike, and the ones that only give the blob
  // a new shape over the same elements.
  const struct {
    // The blob has 2 * 3 * 4 * 4 = 96 elements throughout. Flattening from axis 1 gives 3 * 4 * 4
    // = 48 per item, and merging axes 1 and 2 gives 3 * 4 = 12.
    const char* text;
    vector<int> shape;  // the blob's shape after the passes
  } accepted[] = {
      {"type: 'ReLU'", {2, 3, 4, 4}},
      {"type: 'Dropout'", {2, 3, 4, 4}},
      {"type: 'Tile' tile_param { tiles: 1 }", {2, 3, 4, 4}},
      {"type: 'Flatten'", {2, 48}},
      {"type: 'Flatten' flatten_param { axis: 1 end_axis: 2 }", {2, 12, 4}},
      {"type: 'Reshape' reshape_param { shape { dim: -1 } }", {96}},
      {"type: 'Reshape' reshape_param { shape { dim: -1 } axis: 1 "
       "num_axes: 2 }",
       {2, 12, 4}},
  };
  for (const auto& c : accepted) {
    SCOPED_TRACE(c.text);
    Blob<Dtype> blob(vector<int>{2, 3, 4, 4});
    vector<Blob<Dtype>*> both{&blob};
    shared_ptr<Layer<Dtype>> layer =
        LayerRegistry<Dtype>::CreateLayer(LayerFromText(c.text));
    // The same list serves as bottom and top, so the blob already has its new shape when the first
    // Forward starts.
    layer->SetUp(both, both);
    // Each pass takes the blob for the input of the last one, so a run of
    // axes is merged once however many passes run.
    for (int pass = 0; pass < 2; ++pass) {
      layer->Forward(both, both);
      layer->Backward(both, {true}, both);
      // Merging axes 1 and 2 once more would turn {2, 12, 4} into {2, 48}, which the check after
      // the second pass would show.
      EXPECT_EQ(c.shape, blob.shape());
    }
  }
}

// A probe that accepts an in-place top and whose reshape gives its top the
// shape it is told.
template <typename Dtype>
class ReshapingProbeLayer : public ProbeLayer<Dtype> {
 public:
  ReshapingProbeLayer() : ProbeLayer<Dtype>(LayerParameter()) {}
  // Accepts whatever blobs it is given, so a refusal of this layer can come only from the change
  // of shape.
  bool AllowsInPlace(const vector<Blob<Dtype>*>&,
                     const vector<Blob<Dtype>*>&) const override {
    return true;
  }
  void Reshape(const vector<Blob<Dtype>*>& bottom,
               const vector<Blob<Dtype>*>& top) override {
    // While top_shape is empty the top follows the bottom, which lets set-up in place succeed.
    if (top_shape.empty()) {
      ProbeLayer<Dtype>::Reshape(bottom, top);
    } else {
      top[0]->Reshape(top_shape);
    }
  }
  // Read at each reshape, so a value assigned after set-up takes effect in the next Forward.
  vector<int> top_shape;
};

TEST(LayerTest, AnInPlaceTopIsRefusedInForwardToo) {
  // Eighteen values fill a 1 x 2 x 3 x 3 blob; the second channel is the first one reversed.
  const vector<float> values = {1, 2, 3, 4, 5, 6, 7, 8, 9,
                                9, 8, 7, 6, 5, 4, 3, 2, 1};
  // Set up with a top of its own, then run with the bottom as its top.
  {
    Blob<float> blob(vector<int>{1, 2, 3, 3}), top;
    vector<Blob<float>*> bottom_vec{&blob}, top_vec{&top}, both{&blob};
    shared_ptr<Layer<float>> layer =
        LayerRegistry<float>::CreateLayer(LayerFromText(
            "type: 'Pooling' pooling_param { global_pooling: true }"));
    // Set-up sees two distinct blobs and accepts them, so the refusal has to come from Forward.
    layer->SetUp(bottom_vec, top_vec);
    SetData(&blob, AsDoubles(values));
    EXPECT_DEATH(layer->Forward(bottom_vec, both),
                 "Pooling Layer does not allow in-place computation.");
    {
      ScopedThrowingChecks throwing;
      // Repeats the call in this process, because the child's blob cannot be examined after its
      // death.
      EXPECT_THROW(layer->Forward(bottom_vec, both), CheckError);
    }
    // Global pooling would have shrunk each 3 x 3 channel to one value; the old shape and data
    // show that the refusal came before any of that took hold.
    EXPECT_EQ((vector<int>{1, 2, 3, 3}), blob.shape());
    EXPECT_EQ(values, Data(blob));
  }
  // A type that accepts in place but whose reshape would change the blob is
  // refused too, and the blob takes its shape back.
  {
    Blob<float> blob(vector<int>{1, 2, 3, 3});
    vector<Blob<float>*> both{&blob};
    ReshapingProbeLayer<float> layer;
    // Accepted, since top_shape is still empty and the reshape keeps the blob as it is.
    layer.SetUp(both, both);
    SetData(&blob, AsDoubles(values));
    // Asks for 2 elements where the blob has 18, so the next reshape would change the very blob
    // the pass reads from.
    layer.top_shape = {1, 2, 1, 1};
    EXPECT_DEATH(layer.Forward(both, both),
                 "Probe Layer does not allow in-place computation.");
    {
      ScopedThrowingChecks throwing;
      EXPECT_THROW(layer.Forward(both, both), CheckError);
    }
    // The reshape had run by the time of the refusal, so the old shape is here only because
    // Forward put it back.
    EXPECT_EQ((vector<int>{1, 2, 3, 3}), blob.shape());
    EXPECT_EQ(values, Data(blob));
  }
}

}  // namespace
}  // namespace kessra

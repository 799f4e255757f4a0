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
  explicit ProbeLayer(const LayerParameter& param, CountRules rules = {},
                      bool share = false)
      : Layer<Dtype>(param), rules_(rules), share_(share) {}

  void Reshape(const vector<Blob<Dtype>*>& bottom,
               const vector<Blob<Dtype>*>& top) override {
    for (Blob<Dtype>* t : top) {
      if (bottom.empty()) {
        t->Reshape(vector<int>{2});
      } else {
        t->ReshapeLike(*bottom[0]);
      }
    }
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
  bool fail_in_forward = false;

 protected:
  void Forward_cpu(const vector<Blob<Dtype>*>& bottom,
                   const vector<Blob<Dtype>*>& top) override {
    CHECK(!fail_in_forward) << "probe failure";
    for (Blob<Dtype>* t : top) {
      Dtype* out = t->mutable_cpu_data();
      for (int i = 0; i < t->count(); ++i) {
        out[i] = bottom.empty() ? Dtype(1) : 2 * bottom[0]->cpu_data()[i];
      }
    }
  }
  void Backward_cpu(const vector<Blob<Dtype>*>& top,
                    const vector<bool>& propagate_down,
                    const vector<Blob<Dtype>*>& bottom) override {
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
  explicit Blobs(int n, const vector<int>& shape = {3}) {
    for (int i = 0; i < n; ++i) owned.emplace_back(new Blob<Dtype>(shape));
    for (auto& b : owned) ptrs.push_back(b.get());
  }
  vector<std::unique_ptr<Blob<Dtype>>> owned;
  vector<Blob<Dtype>*> ptrs;
};

TEST(LayerBlobCountTest, EachRuleStopsWithItsMessage) {
  auto rules = [](auto set) {
    CountRules r;
    set(&r);
    return r;
  };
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
         r->exact_bottom = 1;
         r->exact_top = 1;
       }),
       3, 3, "Probe Layer takes 1 bottom blob"},
      {rules([](CountRules* r) {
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
    Blobs<float> bottom(c.bottoms), top(c.tops);
    ProbeLayer<float> layer(LayerParameter(), c.rules);
    if (std::string(c.message).empty()) {
      layer.SetUp(bottom.ptrs, top.ptrs);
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
      const double w = t < static_cast<int>(weights.size()) ? weights[t] : 0;
      EXPECT_EQ(Dtype(w), layer.loss(t));
      EXPECT_EQ(vector<Dtype>(3, Dtype(w != 0 ? w : 42)), Diff(*top.ptrs[t]));
    }
    EXPECT_EQ(Dtype(0), layer.loss(7));
    // Each top holds 2, 4, 6 after the pass: its sum is 12.
    double expected = 0;
    for (float w : weights) expected += 12 * w;
    EXPECT_NEAR(expected, layer.Forward(bottom.ptrs, top.ptrs), 1e-5);
    LayerParameter written;
    layer.ToProto(&written);
    EXPECT_EQ(static_cast<int>(weights.size()), written.loss_weight_size());
  }
}

TYPED_TEST(LayerTest, ForwardReshapesAndRunsTheHostCodeWithoutGpuCode) {
  typedef typename TypeParam::Dtype Dtype;
  Blobs<Dtype> bottom(1), top(1);
  SetData(bottom.ptrs[0], {1, -2, 5});
  ProbeLayer<Dtype> layer(LayerParameter{});
  layer.SetUp(bottom.ptrs, top.ptrs);
  bottom.ptrs[0]->Reshape(vector<int>{2});
  SetData(bottom.ptrs[0], {4, 0.5});
  EXPECT_EQ(Dtype(0), layer.Forward(bottom.ptrs, top.ptrs));
  EXPECT_EQ(2, layer.reshapes);
  EXPECT_EQ((vector<Dtype>{8, 1}), Data(*top.ptrs[0]));
  SetDiff(top.ptrs[0], {1, 3});
  layer.Backward(top.ptrs, {true}, bottom.ptrs);
  EXPECT_EQ(2, layer.reshapes);  // backward does not reshape
  EXPECT_EQ((vector<Dtype>{2, 6}), Diff(*bottom.ptrs[0]));
}

TEST(LayerTest, LossWeightsMustBeGivenOncePerTop) {
  LayerParameter param;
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
  layer.set_loss(3, 0.5f);
  EXPECT_EQ(0.f, layer.loss(0));
  EXPECT_EQ(0.f, layer.loss(2));
  EXPECT_EQ(0.5f, layer.loss(3));
  EXPECT_EQ(0.f, layer.loss(4));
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
  for (int i = 0; i < 6; ++i) first->add_data(i + 0.5f);
  BlobProto* second = param.add_blobs();
  second->mutable_shape()->add_dim(1);
  second->add_data(-4);
  ProbeLayer<Dtype> layer(param);
  ASSERT_EQ(2u, layer.blobs().size());
  EXPECT_EQ((vector<int>{2, 3}), layer.blobs()[0]->shape());
  EXPECT_EQ((vector<Dtype>{0.5, 1.5, 2.5, 3.5, 4.5, 5.5}),
            Data(*layer.blobs()[0]));
  EXPECT_EQ((vector<Dtype>{-4}), Data(*layer.blobs()[1]));

  // What changed since construction is what gets written.
  layer.blobs()[1]->mutable_cpu_data()[0] = 9;
  layer.blobs()[1]->mutable_cpu_diff()[0] = 7;
  for (bool write_diff : {false, true}) {
    LayerParameter written;
    written.set_type("left over");
    layer.ToProto(&written, write_diff);
    EXPECT_EQ("probe", written.name());
    EXPECT_FALSE(written.has_type());
    EXPECT_EQ(TEST, written.phase());
    ASSERT_EQ(2, written.blobs_size());
    EXPECT_EQ(2, written.blobs(0).shape().dim_size());
    EXPECT_EQ(
        6, written.blobs(0).data_size() + written.blobs(0).double_data_size());
    const BlobProto& b = written.blobs(1);
    const double value = b.double_data_size() ? b.double_data(0) : b.data(0);
    EXPECT_EQ(9, value);
    EXPECT_EQ(write_diff ? 1 : 0, b.diff_size() + b.double_diff_size());
  }
}

TEST(LayerTest, OnlyLayersThatShareInParallelCanBeShared) {
  ProbeLayer<float> plain(LayerParameter{});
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
  layer.SetShared(true);
  layer.fail_in_forward = true;
  {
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

// A layer run in place has one blob for its bottom and its top: a top shape
// other than the bottom's would reshape the bottom under the passes, which
// would then read it past its data.
TYPED_TEST(LayerTest, ALayerThatReshapesItsBottomDoesNotRunInPlace) {
  using Dtype = typename TypeParam::Dtype;
  const struct {
    const char* type;
    const char* settings;
  } refused[] = {
      {"Tile", "tile_param { axis: -1 tiles: 3 }"},
      {"Pooling", "pooling_param { kernel_size: 2 stride: 2 }"},
      {"InnerProduct", "inner_product_param { num_output: 2 }"},
      {"Convolution", "convolution_param { num_output: 1 kernel_size: 3 }"},
      // A pointwise convolution keeps the shape but reads the bottom while
      // it writes the top.
      {"Convolution", "convolution_param { num_output: 3 kernel_size: 1 }"},
      {"Deconvolution", "convolution_param { num_output: 3 kernel_size: 1 }"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.type);
    const LayerParameter param = LayerFromText(
        std::string("name: 'l' type: '") + c.type + "' " + c.settings);
    Blob<Dtype> blob(vector<int>{2, 3, 4, 4});
    vector<Blob<Dtype>*> both{&blob};
    shared_ptr<Layer<Dtype>> layer = LayerRegistry<Dtype>::CreateLayer(param);
    EXPECT_DEATH(
        layer->SetUp(both, both),
        std::string(c.type) + " Layer does not allow in-place computation.");
  }
  // Layers that keep the shape run in place as before, and so do the ones
  // that only give the blob a new shape over the same elements.
  const struct {
    const char* text;
    vector<int> shape;  // the blob's shape after the passes
  } accepted[] = {
      {"type: 'ReLU'", {2, 3, 4, 4}},
      {"type: 'Dropout'", {2, 3, 4, 4}},
      {"type: 'Tile' tile_param { tiles: 1 }", {2, 3, 4, 4}},
      {"type: 'Pooling' pooling_param { kernel_size: 1 }", {2, 3, 4, 4}},
      {"type: 'Flatten'", {2, 48}},
      {"type: 'Reshape' reshape_param { shape { dim: -1 } }", {96}},
  };
  for (const auto& c : accepted) {
    SCOPED_TRACE(c.text);
    Blob<Dtype> blob(vector<int>{2, 3, 4, 4});
    vector<Blob<Dtype>*> both{&blob};
    shared_ptr<Layer<Dtype>> layer =
        LayerRegistry<Dtype>::CreateLayer(LayerFromText(c.text));
    layer->SetUp(both, both);
    layer->Forward(both, both);
    layer->Backward(both, {true}, both);
    EXPECT_EQ(c.shape, blob.shape());
  }
}

TEST(LayerTest, AReshapeThatWouldChangeAnInPlaceTopStopsForwardToo) {
  // Global pooling of a 1 x 1 plane keeps the shape, so set-up accepts it
  // in place; a larger plane would pool to 1 x 1 over the same blob.
  Blob<float> blob(vector<int>{1, 2, 1, 1});
  vector<Blob<float>*> both{&blob};
  shared_ptr<Layer<float>> layer = LayerRegistry<float>::CreateLayer(
      LayerFromText("type: 'Pooling' pooling_param { global_pooling: true }"));
  layer->SetUp(both, both);
  blob.Reshape(vector<int>{1, 2, 3, 3});
  SetData(&blob, {1, 2, 3, 4, 5, 6, 7, 8, 9, 9, 8, 7, 6, 5, 4, 3, 2, 1});
  EXPECT_DEATH(layer->Forward(both, both),
               "Pooling Layer does not allow in-place computation.");
  // Refused in a session, the pass leaves the blob as it was.
  {
    ScopedThrowingChecks throwing;
    EXPECT_THROW(layer->Forward(both, both), CheckError);
  }
  EXPECT_EQ((vector<int>{1, 2, 3, 3}), blob.shape());
  EXPECT_EQ(
      (vector<float>{1, 2, 3, 4, 5, 6, 7, 8, 9, 9, 8, 7, 6, 5, 4, 3, 2, 1}),
      Data(blob));
}

}  // namespace
}  // namespace kessra

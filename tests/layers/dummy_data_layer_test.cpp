/*
 * Drives a layer that has no inputs and fills its own tops, built from protobuf text through the
 * layer registry. The fixture owns the top blobs and hands the layer bare pointers to them; tests
 * then read the tops, overwrite them with marker values and run more forward passes to see which
 * ones the layer writes again. Constant tops are filled once at set-up, random ones at each
 * forward pass. Tests that switch between CPU and GPU set the mode themselves and return it to CPU
 * at the end.
 */
#include "kessra/layers/dummy_data_layer.hpp"

#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "kessra/blob.hpp"
#include "kessra/layer_factory.hpp"
#include "kessra/util/math_functions.hpp"

namespace kessra {
namespace {

// Typed by precision only. The mode is global and not handled here, so tests that need both loop
// over kModes.
template <typename TypeParam>
class DummyDataLayerTest : public ::testing::Test {
 protected:
  typedef TypeParam Dtype;

  // Builds the layer from the text of its dummy_data_param with `num_top`
  // tops and sets it up.
  void SetUpLayer(const string& settings, int num_top) {
    LayerParameter param;
    // Text that doesn't parse aborts here, before any layer exists.
    CHECK(google::protobuf::TextFormat::ParseFromString(
        "name: 'dummy' type: 'DummyData' dummy_data_param { " + settings + " }",
        &param));
    for (int i = 0; i < num_top; ++i) {
      blobs_.emplace_back(new Blob<Dtype>());
      top_.push_back(blobs_.back().get());
    }
    layer_ = LayerRegistry<Dtype>::CreateLayer(param);
    layer_->SetUp(bottom_, top_);
  }

  void Forward() { layer_->Forward(bottom_, top_); }

  // Returns a copy, so a snapshot taken before a forward pass keeps its values afterwards.
  vector<Dtype> Values(int top) const {
    const Dtype* data = top_[top]->cpu_data();
    return vector<Dtype>(data, data + top_[top]->count());
  }

  void Fill(int top, Dtype value) {
    kessra_set(top_[top]->count(), value, top_[top]->mutable_cpu_data());
  }

  static bool AllEqual(const vector<Dtype>& values, Dtype value) {
    for (Dtype v : values) {
      if (v != value) return false;
    }
    // An empty vector counts as a failure, so a top without elements can't pass unnoticed.
    return !values.empty();
  }

  shared_ptr<Layer<Dtype> > layer_;
  // Owns the tops. Each blob sits behind its own pointer, so the addresses kept in top_ stay valid
  // when this vector grows.
  vector<std::unique_ptr<Blob<Dtype> > > blobs_;
  // Stays empty except in the test that offers the layer a bottom.
  vector<Blob<Dtype>*> bottom_;
  vector<Blob<Dtype>*> top_;
};

typedef ::testing::Types<float, double> Dtypes;
TYPED_TEST_SUITE(DummyDataLayerTest, Dtypes);

const Kessra::Brew kModes[] = {Kessra::CPU, Kessra::GPU};

TYPED_TEST(DummyDataLayerTest, ShapesEveryTop) {
  struct Case {
    const char* description;
    const char* settings;
    int num_top;
    vector<vector<int> > shapes;
  };
  // A field given once serves all tops and a field given once per top is taken by position. In the
  // third case num is 4 and then 5 while channels 3 is shared, which gives 4 x 3 x 1 x 1 and 5 x 3
  // x 1 x 1.
  const vector<Case> cases = {
      {"one shape for all tops",
       "shape { dim: 2 dim: 3 }",
       3,
       {{2, 3}, {2, 3}, {2, 3}}},
      {"one shape per top",
       "shape { dim: 4 } shape { dim: 1 dim: 2 dim: 5 }",
       2,
       {{4}, {1, 2, 5}}},
      {"legacy fields, each chosen separately",
       "num: 4 num: 5 channels: 3 height: 1 width: 1",
       2,
       {{4, 3, 1, 1}, {5, 3, 1, 1}}},
      {"legacy fields once per top",
       "num: 1 num: 2 channels: 3 channels: 4 height: 5 height: 6 width: 7 "
       "width: 8",
       2,
       {{1, 3, 5, 7}, {2, 4, 6, 8}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.description);
    this->top_.clear();
    this->SetUpLayer(c.settings, c.num_top);
    for (int i = 0; i < c.num_top; ++i) {
      EXPECT_EQ(this->top_[i]->shape(), c.shapes[i]) << "top " << i;
    }
    // Forward passes keep the shapes.
    this->Forward();
    for (int i = 0; i < c.num_top; ++i) {
      EXPECT_EQ(this->top_[i]->shape(), c.shapes[i]) << "top " << i;
    }
  }
}

// The value is checked before any forward pass, so it must come from set-up. The tops are then
// overwritten with -1, which no case uses as its fill value, and two passes follow so that a
// refill at either one would show.
TYPED_TEST(DummyDataLayerTest, ConstantTopsAreWrittenOnceAtSetUp) {
  typedef TypeParam Dtype;
  struct Case {
    const char* description;
    const char* settings;
    Dtype value;
  };
  const vector<Case> cases = {
      {"no filler: zeros", "shape { dim: 2 dim: 3 }", 0},
      {"constant filler",
       "shape { dim: 4 } data_filler { type: 'constant' "
       "value: 7 }",
       7},
      {"a filler without a type is constant",
       "shape { dim: 4 } data_filler { value: 3 }", 3},
  };
  for (Kessra::Brew mode : kModes) {
    Kessra::set_mode(mode);
    for (const Case& c : cases) {
      SCOPED_TRACE(c.description);
      this->top_.clear();
      this->SetUpLayer(c.settings, 2);
      for (int i = 0; i < 2; ++i) {
        EXPECT_TRUE(this->AllEqual(this->Values(i), c.value)) << "top " << i;
        // What a consumer writes stays: the layer never rewrites the top.
        this->Fill(i, Dtype(-1));
      }
      this->Forward();
      this->Forward();
      for (int i = 0; i < 2; ++i) {
        EXPECT_TRUE(this->AllEqual(this->Values(i), Dtype(-1))) << "top " << i;
      }
    }
  }
  // The mode outlives the test, so it is put back for the tests that never set one.
  Kessra::set_mode(Kessra::CPU);
}

TYPED_TEST(DummyDataLayerTest, RandomTopsAreRefilledAtEveryPassOnly) {
  typedef TypeParam Dtype;
  for (Kessra::Brew mode : kModes) {
    Kessra::set_mode(mode);
    // Set-up draws nothing from the thread's generator: the random fillers
    // run at the forward passes only.
    Kessra::set_random_seed(1701);
    // Records the first number after seeding, then seeds again. If set-up drew anything, the draw
    // after it would be a later number of the sequence and differ from this one.
    const unsigned int first_draw = kessra_rng_rand();
    Kessra::set_random_seed(1701);
    this->top_.clear();
    this->SetUpLayer(
        "shape { dim: 3 dim: 5 } data_filler { type: 'gaussian' std: 1 }", 2);
    EXPECT_EQ(kessra_rng_rand(), first_draw);

    this->Forward();
    const vector<Dtype> first_pass[] = {this->Values(0), this->Values(1)};
    // Both tops share one filler setting but must not share values: the second continues the
    // random sequence instead of repeating it.
    EXPECT_NE(first_pass[0], first_pass[1]);
    this->Forward();
    for (int i = 0; i < 2; ++i) {
      const vector<Dtype> second_pass = this->Values(i);
      EXPECT_NE(second_pass, first_pass[i]) << "top " << i;
      for (size_t k = 0; k < second_pass.size(); ++k) {
        EXPECT_FALSE(std::isnan(second_pass[k]));
      }
    }
    // The device sees the host's values.
    if (mode == Kessra::GPU) {
      // Copies from device memory straight into a host vector, so the comparison sees what the GPU
      // holds and not the host's own copy.
      vector<Dtype> from_device(this->top_[0]->count());
      CUDA_CHECK(cudaMemcpy(from_device.data(), this->top_[0]->gpu_data(),
                            from_device.size() * sizeof(Dtype),
                            cudaMemcpyDeviceToHost));
      EXPECT_EQ(from_device, this->Values(0));
    }
  }
  Kessra::set_mode(Kessra::CPU);
}

// Top 0 is constant and top 1 uniform, which shows that the choice between filling once and
// refilling is made for each top. Top 0 is set to 1 after set-up, so a refill would bring back 7.
TYPED_TEST(DummyDataLayerTest, OneFillerPerTopDecidesTopByTop) {
  typedef TypeParam Dtype;
  this->SetUpLayer(
      "shape { dim: 6 } data_filler { type: 'constant' value: 7 } "
      "data_filler { type: 'uniform' min: 2 max: 3 }",
      2);
  EXPECT_TRUE(this->AllEqual(this->Values(0), Dtype(7)));
  this->Fill(0, Dtype(1));
  // Starts with what set-up left in the random top, so the first pass must already change it;
  // later passes are each compared with the one before.
  vector<Dtype> previous = this->Values(1);
  for (int pass = 0; pass < 3; ++pass) {
    this->Forward();
    EXPECT_TRUE(this->AllEqual(this->Values(0), Dtype(1)));
    const vector<Dtype> values = this->Values(1);
    EXPECT_NE(values, previous);
    for (Dtype v : values) {
      EXPECT_GE(v, Dtype(2));
      EXPECT_LE(v, Dtype(3));
    }
    previous = values;
  }
}

TYPED_TEST(DummyDataLayerTest, IsRegisteredAndShareable) {
  this->SetUpLayer("shape { dim: 1 }", 1);
  EXPECT_STREQ(this->layer_->type(), "DummyData");
  EXPECT_TRUE(this->layer_->ShareInParallel());
  EXPECT_TRUE(this->layer_->blobs().empty());
  // Backward leaves the tops alone.
  this->Fill(0, TypeParam(4));
  kessra_set(1, TypeParam(9), this->top_[0]->mutable_cpu_diff());
  // There are no bottoms, so the list of propagate flags is empty too. The data is 4 and the diff
  // 9, and both must still be there afterwards.
  this->layer_->Backward(this->top_, vector<bool>(), this->bottom_);
  EXPECT_EQ(this->Values(0), vector<TypeParam>{4});
  EXPECT_EQ(this->top_[0]->cpu_diff()[0], TypeParam(9));
}

// The messages are regular expressions, hence the escaped bars and parentheses. The last case
// differs from a valid filler only by its capital letter: names are case-sensitive, and an unknown
// one is refused at set-up, before a forward pass would use it.
TYPED_TEST(DummyDataLayerTest, RefusesInconsistentSettings) {
  struct Case {
    const char* description;
    const char* settings;
    int num_top;
    const char* message;
  };
  const vector<Case> cases = {
      {"two fillers for three tops",
       "shape { dim: 1 } data_filler { } data_filler { }", 3,
       "Check failed: num_data_filler == 0 \\|\\| num_data_filler == 1 \\|\\| "
       "num_data_filler == num_top Number of data fillers must be 0, 1 or "
       "equal to the number of tops: 3; you specified 2 data fillers."},
      {"shape and legacy fields",
       "num: 1 channels: 1 height: 1 width: 1 "
       "shape { dim: 1 }",
       1,
       "Check failed: 0 == param.shape_size\\(\\) \\(0 vs. 1\\) Both shape "
       "and legacy fields were specified"},
      {"num alone", "num: 2", 1,
       "Check failed: param.channels_size\\(\\) == 1 \\|\\| "
       "param.channels_size\\(\\) == num_top Must specify 'channels' once, or "
       "once per top blob \\(1\\); specified 0."},
      {"num twice for three tops",
       "num: 2 num: 3 channels: 1 height: 1 width: 1", 3,
       "Check failed: param.num_size\\(\\) == 1 \\|\\| param.num_size\\(\\) == "
       "num_top Must specify 'num' once, or once per top blob \\(3\\); "
       "specified 2."},
      {"height missing", "num: 2 channels: 1 width: 1", 1,
       "Must specify 'height' once, or once per top blob \\(1\\); specified "
       "0."},
      {"width missing", "num: 2 channels: 1 height: 1", 1,
       "Must specify 'width' once, or once per top blob \\(1\\); specified "
       "0."},
      {"no shape at all", "", 1,
       "Check failed: param.shape_size\\(\\) == 1 \\|\\| "
       "param.shape_size\\(\\) == num_top Must specify 'shape' once, or once "
       "per top blob \\(1\\); specified 0."},
      {"two shapes for three tops", "shape { dim: 1 } shape { dim: 2 }", 3,
       "Must specify 'shape' once, or once per top blob \\(3\\); specified "
       "2."},
      {"no tops", "shape { dim: 1 }", 0,
       "DummyData Layer produces at least 1 top blob\\(s\\) as output."},
      {"unknown filler", "shape { dim: 1 } data_filler { type: 'Gaussian' }", 1,
       "Unknown filler name: Gaussian"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.description);
    // The statement runs in a child process, so the tops it appends never reach this fixture and
    // need no clearing between cases.
    EXPECT_DEATH(this->SetUpLayer(c.settings, c.num_top), c.message);
  }
}

TYPED_TEST(DummyDataLayerTest, TakesNoBottoms) {
  Blob<TypeParam> input(vector<int>{1});
  // The bottom must be in place before SetUpLayer, which passes bottom_ on as it stands. One top
  // and a valid shape leave the extra bottom as the only reason to die.
  this->bottom_.push_back(&input);
  EXPECT_DEATH(this->SetUpLayer("shape { dim: 1 }", 1),
               "DummyData Layer takes 0 bottom blob\\(s\\) as input.");
}

}  // namespace
}  // namespace kessra

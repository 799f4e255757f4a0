// The prefetching base: what reaches forward when the loader fails.
#include "kessra/layers/base_data_layer.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "kessra/blob.hpp"
#include "kessra/common.hpp"
#include "support/test_files.hpp"

namespace kessra {
namespace {

using test::Literal;

// Loads batches of one item whose value counts the batches, and fails a
// check on the batch numbered `fail_at`.
class CountingLayer : public BasePrefetchingDataLayer<float> {
 public:
  CountingLayer(const LayerParameter& param, int fail_at)
      : BasePrefetchingDataLayer<float>(param), fail_at_(fail_at) {}
  ~CountingLayer() override { StopInternalThread(); }
  void DataLayerSetUp(const vector<Blob<float>*>& /*bottom*/,
                      const vector<Blob<float>*>& top) override {
    top[0]->Reshape(vector<int>{1, 2});
    for (int i = 0; i < PREFETCH_COUNT; ++i) {
      batches_[i].data_.Reshape(vector<int>{1, 2});
    }
  }
  const char* type() const override { return "Counting"; }

 protected:
  void load_batch(Batch<float>* batch) override {
    ++loaded_;
    CHECK_NE(loaded_, fail_at_) << "batch " << loaded_ << " is unreadable";
    float* data = batch->data_.mutable_cpu_data();
    data[0] = static_cast<float>(loaded_);
    data[1] = static_cast<float>(-loaded_);
  }

 private:
  const int fail_at_;
  int loaded_ = 0;
};

class BasePrefetchingDataLayerTest
    : public ::testing::TestWithParam<Kessra::Brew> {
 protected:
  void SetUp() override { Kessra::set_mode(GetParam()); }
  void TearDown() override { Kessra::set_mode(Kessra::CPU); }

  static std::unique_ptr<CountingLayer> SetUpLayer(Blob<float>* top,
                                                   int fail_at) {
    LayerParameter param;
    param.set_name("counting");
    std::unique_ptr<CountingLayer> layer(new CountingLayer(param, fail_at));
    const vector<Blob<float>*> tops{top};
    layer->SetUp({}, tops);
    return layer;
  }
};

const char kLoaderFailure[] =
    "Check failed: loaded_ != fail_at_ (3 vs. 3) batch 3 is unreadable";

// The loader, started in throwing mode, fails on its third batch: the two
// batches before reach forward in order, then every forward raises the
// loader's check, and the layer goes without waiting.
TEST_P(BasePrefetchingDataLayerTest,
       ALoaderFailureReachesForwardAfterItsBatches) {
  ScopedThrowingChecks throwing;
  Blob<float> top;
  const vector<Blob<float>*> tops{&top};
  std::unique_ptr<CountingLayer> layer = SetUpLayer(&top, 3);
  for (int batch = 1; batch <= 2; ++batch) {
    layer->Forward({}, tops);
    EXPECT_EQ(top.cpu_data()[0], static_cast<float>(batch));
    EXPECT_EQ(top.cpu_data()[1], static_cast<float>(-batch));
  }
  for (int again = 0; again < 2; ++again) {
    try {
      layer->Forward({}, tops);
      ADD_FAILURE() << "forward past the failure returned";
    } catch (const CheckError& e) {
      EXPECT_STREQ(e.what(), kLoaderFailure);
    }
  }
  // The top keeps the last batch.
  EXPECT_EQ(top.cpu_data()[0], 2.0f);
  layer.reset();
  // A layer made afterwards loads as before.
  layer = SetUpLayer(&top, 0);
  layer->Forward({}, tops);
  EXPECT_EQ(top.cpu_data()[0], 1.0f);
}

// Outside throwing mode the loader's failed check ends the process with its
// text, as before.
TEST_P(BasePrefetchingDataLayerTest, ALoaderFailureOutsideThrowingModeStops) {
  EXPECT_DEATH(
      {
        Blob<float> top;
        const vector<Blob<float>*> tops{&top};
        std::unique_ptr<CountingLayer> layer = SetUpLayer(&top, 3);
        for (int batch = 0; batch < 3; ++batch) layer->Forward({}, tops);
      },
      Literal(kLoaderFailure));
}

INSTANTIATE_TEST_SUITE_P(
    Modes, BasePrefetchingDataLayerTest,
    ::testing::Values(Kessra::CPU, Kessra::GPU),
    [](const ::testing::TestParamInfo<Kessra::Brew>& info) {
      return std::string(info.param == Kessra::CPU ? "CPU" : "GPU");
    });

}  // namespace
}  // namespace kessra

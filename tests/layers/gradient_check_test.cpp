// The layer test kit's gradient checker, on a small layer whose backward pass
// can be made wrong in the ways the checker exists to catch.
#include "support/gradient_check.hpp"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "kessra/blob.hpp"
#include "kessra/layer.hpp"
#include "support/blob_helpers.hpp"

namespace kessra {
namespace {

enum Fault { kNone, kWrongScale, kCrossTalk, kWrongParameterGradient };

// y[i] = w * x[i] with one learnable scalar w; its backward pass has the
// fault it is built with.
template <typename Dtype>
class ScaleLayer : public Layer<Dtype> {
 public:
  ScaleLayer(Fault fault) : Layer<Dtype>(LayerParameter()), fault_(fault) {}
  void LayerSetUp(const std::vector<Blob<Dtype>*>& bottom,
                  const std::vector<Blob<Dtype>*>& top) override {
    this->blobs_.emplace_back(new Blob<Dtype>(std::vector<int>{1}));
    this->blobs_[0]->mutable_cpu_data()[0] = 1.5;
    this->param_propagate_down_.assign(1, true);
  }
  void Reshape(const std::vector<Blob<Dtype>*>& bottom,
               const std::vector<Blob<Dtype>*>& top) override {
    top[0]->ReshapeLike(*bottom[0]);
  }
  const char* type() const override { return "Scale"; }

 protected:
  void Forward_cpu(const std::vector<Blob<Dtype>*>& bottom,
                   const std::vector<Blob<Dtype>*>& top) override {
    const Dtype w = this->blobs_[0]->cpu_data()[0];
    for (int i = 0; i < bottom[0]->count(); ++i) {
      top[0]->mutable_cpu_data()[i] = w * bottom[0]->cpu_data()[i];
    }
  }
  void Backward_cpu(const std::vector<Blob<Dtype>*>& top,
                    const std::vector<bool>& propagate_down,
                    const std::vector<Blob<Dtype>*>& bottom) override {
    const Dtype w = this->blobs_[0]->cpu_data()[0];
    const Dtype* dy = top[0]->cpu_diff();
    const Dtype* x = bottom[0]->cpu_data();
    const int n = bottom[0]->count();
    Dtype dw = 0;
    for (int i = 0; i < n; ++i) dw += dy[i] * x[i];
    this->blobs_[0]->mutable_cpu_diff()[0] +=
        fault_ == kWrongParameterGradient ? 2 * dw : dw;
    if (!propagate_down[0]) return;
    Dtype* dx = bottom[0]->mutable_cpu_diff();
    for (int i = 0; i < n; ++i) {
      dx[i] = (fault_ == kWrongScale ? 1.1 * w : w) * dy[i];
      if (fault_ == kCrossTalk && i + 1 < n) dx[i] += dy[i + 1];
    }
  }

 private:
  Fault fault_;
};

enum Mode { kSumOfSquares, kExhaustive, kEltwise };

// Runs one check of a layer with `fault` in `mode`.
void Check(Fault fault, Mode mode) {
  Blob<double> bottom(std::vector<int>{2, 3});
  Blob<double> top;
  std::vector<Blob<double>*> bottom_vec{&bottom}, top_vec{&top};
  FillGaussian(&bottom, 0, 1);
  ScaleLayer<double> layer(fault);
  layer.SetUp(bottom_vec, top_vec);
  GradientChecker<double> checker(1e-3, 1e-4);
  switch (mode) {
    case kSumOfSquares:
      checker.CheckGradient(&layer, bottom_vec, top_vec);
      break;
    case kExhaustive:
      checker.CheckGradientExhaustive(&layer, bottom_vec, top_vec);
      break;
    case kEltwise:
      checker.CheckGradientEltwise(&layer, bottom_vec, top_vec);
      break;
  }
}

// The messages of the failures one check reports, kept from the test.
std::vector<std::string> Failures(Fault fault, Mode mode) {
  ::testing::TestPartResultArray results;
  {
    ::testing::ScopedFakeTestPartResultReporter reporter(
        ::testing::ScopedFakeTestPartResultReporter::
            INTERCEPT_ONLY_CURRENT_THREAD,
        &results);
    Check(fault, mode);
  }
  std::vector<std::string> messages;
  for (int i = 0; i < results.size(); ++i) {
    messages.push_back(results.GetTestPartResult(i).message());
  }
  return messages;
}

// Whether some message contains `text`.
bool Mentions(const std::vector<std::string>& messages,
              const std::string& text) {
  for (const std::string& message : messages) {
    if (message.find(text) != std::string::npos) return true;
  }
  return false;
}

TEST(GradientCheckerTest, PassesARightGradient) {
  for (Mode mode : {kSumOfSquares, kExhaustive, kEltwise}) {
    EXPECT_TRUE(Failures(kNone, mode).empty()) << "mode " << mode;
  }
}

TEST(GradientCheckerTest, CatchesWrongGradients) {
  const struct {
    Fault fault;
    Mode mode;
    const char* text;
  } cases[] = {
      {kWrongScale, kSumOfSquares, "bottom 0 element 0, objective every top"},
      {kWrongScale, kExhaustive,
       "bottom 0 element 0, objective top 0 element 0"},
      {kWrongScale, kEltwise, "bottom 0 element 3, objective top 0 element 3"},
      {kWrongParameterGradient, kSumOfSquares,
       "learnable blob 0 element 0, objective every top"},
      {kWrongParameterGradient, kEltwise, "learnable blob 0 element 0"},
      // Element-wise mode also sees a gradient that reaches a neighbour.
      {kCrossTalk, kEltwise,
       "bottom 0 element 0 gets a gradient from top 0 element 1, which it "
       "should not reach"},
      {kCrossTalk, kExhaustive,
       "bottom 0 element 0, objective top 0 element 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const std::vector<std::string> failures = Failures(c.fault, c.mode);
    EXPECT_TRUE(Mentions(failures, c.text)) << failures.size() << " failures";
  }
}

// Checks a layer whose bottom gradient is wrong on inputs that each lie
// within 1e-2 of -1 or 1, with the kinks 1 and, when `both`, -1; returns the
// messages of the failures.
std::vector<std::string> FailuresNearKinks(bool both) {
  ::testing::TestPartResultArray results;
  {
    ::testing::ScopedFakeTestPartResultReporter reporter(
        ::testing::ScopedFakeTestPartResultReporter::
            INTERCEPT_ONLY_CURRENT_THREAD,
        &results);
    Blob<double> bottom(std::vector<int>{2, 2});
    Blob<double> top;
    std::vector<Blob<double>*> bottom_vec{&bottom}, top_vec{&top};
    SetData(&bottom, {1.005, -0.995, 0.999, -1.001});
    ScaleLayer<double> layer(kWrongScale);
    layer.SetUp(bottom_vec, top_vec);
    GradientChecker<double> checker(1e-3, 1e-4, kTestSeed, 1, 1e-2);
    if (both) checker.AddKink(-1);
    checker.CheckGradientExhaustive(&layer, bottom_vec, top_vec);
  }
  std::vector<std::string> messages;
  for (int i = 0; i < results.size(); ++i) {
    messages.push_back(results.GetTestPartResult(i).message());
  }
  return messages;
}

TEST(GradientCheckerTest, SkipsTheInputsNearEveryKink) {
  EXPECT_TRUE(FailuresNearKinks(true).empty());
  // Without the kink at -1, elements 1 and 3 are checked.
  const std::vector<std::string> failures = FailuresNearKinks(false);
  EXPECT_TRUE(Mentions(failures, "bottom 0 element 1,"));
  EXPECT_TRUE(Mentions(failures, "bottom 0 element 3,"));
  EXPECT_FALSE(Mentions(failures, "bottom 0 element 0,"));
  EXPECT_FALSE(Mentions(failures, "bottom 0 element 2,"));
}

}  // namespace
}  // namespace kessra

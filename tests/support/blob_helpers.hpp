// What every layer test shares: the typed fixture that runs a test in each
// mode and precision, blob fills from a generator of the test's own, blob
// contents as vectors, tolerant comparisons, and one set-up, forward and
// backward run of a layer whose results two modes or two classes can be
// compared on.
//
// A layer test reads:
//
//   template <typename TypeParam>
//   class ReLULayerTest : public MultiModeTest<TypeParam> {};
//   TYPED_TEST_SUITE(ReLULayerTest, AllModesAndTypes, ModeAndTypeNames);
//
//   TYPED_TEST(ReLULayerTest, Gradient) {
//     typedef typename TypeParam::Dtype Dtype;
//     Blob<Dtype> bottom(std::vector<int>{2, 3});
//     FillGaussian(&bottom, 0, 1);
//     ...
//   }
#ifndef KESSRA_TESTS_SUPPORT_BLOB_HELPERS_HPP_
#define KESSRA_TESTS_SUPPORT_BLOB_HELPERS_HPP_

#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <functional>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "kessra/blob.hpp"
#include "kessra/common.hpp"
#include "kessra/layer.hpp"
#include "kessra/proto/kessra.pb.h"

namespace kessra {

// The seed of every generator the helpers and the fixture use, unless a test
// passes its own.
constexpr unsigned kTestSeed = 1701;

// ---- Modes and element types ---------------------------------------------

template <typename T, Kessra::Brew M>
struct ModeAndType {
  typedef T Dtype;
  static constexpr Kessra::Brew mode = M;
};

// Every layer test runs four times: CPU and GPU mode, float and double. GPU
// mode runs the GPU code on whatever device layer the build has.
typedef ::testing::Types<
    ModeAndType<float, Kessra::CPU>, ModeAndType<double, Kessra::CPU>,
    ModeAndType<float, Kessra::GPU>, ModeAndType<double, Kessra::GPU>>
    AllModesAndTypes;

// For tests that compare the modes themselves, or that do not depend on one.
typedef ::testing::Types<float, double> FloatAndDouble;

// One run of a typed suite shared by several layer classes: a mode and element
// type, and the classes `LayersT` describes.
template <typename LayersT, typename ModeAndTypeT>
struct WithLayers : ModeAndTypeT {
  typedef LayersT Layers;
};

// The four runs of AllModesAndTypes, for the classes Layers describes.
template <typename Layers>
using AllModesAndTypesOf =
    ::testing::Types<WithLayers<Layers, ModeAndType<float, Kessra::CPU>>,
                     WithLayers<Layers, ModeAndType<double, Kessra::CPU>>,
                     WithLayers<Layers, ModeAndType<float, Kessra::GPU>>,
                     WithLayers<Layers, ModeAndType<double, Kessra::GPU>>>;

// Names the four runs "CPU_float", "CPU_double", "GPU_float", "GPU_double".
struct ModeAndTypeNames {
  template <typename TypeParam>
  static std::string GetName(int) {
    const std::string mode = TypeParam::mode == Kessra::CPU ? "CPU" : "GPU";
    return mode + (sizeof(typename TypeParam::Dtype) == sizeof(float)
                       ? "_float"
                       : "_double");
  }
};

// Puts the calling thread in the test's mode with a fixed random seed, and
// back in CPU mode afterwards.
template <typename TypeParam>
class MultiModeTest : public ::testing::Test {
 protected:
  typedef typename TypeParam::Dtype Dtype;

  MultiModeTest() {
    Kessra::set_mode(TypeParam::mode);
    Kessra::set_random_seed(kTestSeed);
  }
  ~MultiModeTest() override { Kessra::set_mode(Kessra::CPU); }

  static constexpr Kessra::Brew mode() { return TypeParam::mode; }
};

// ---- Describing layers ----------------------------------------------------

// A layer description from its text form; stops on a parse error.
inline LayerParameter LayerFromText(const std::string& text) {
  LayerParameter param;
  CHECK(google::protobuf::TextFormat::ParseFromString(text, &param))
      << "cannot parse the layer description: " << text;
  return param;
}

// ---- Filling blobs -------------------------------------------------------
// The fills draw from a generator of their own, seeded by the caller, so a
// test's inputs do not change when the code under test draws numbers. An
// empty blob, which has no memory to write, is left as it is.

template <typename Dtype>
void FillGaussian(Blob<Dtype>* blob, double mean, double stddev,
                  unsigned seed = kTestSeed) {
  if (blob->count() == 0) return;
  std::mt19937 engine(seed);
  std::normal_distribution<double> normal(mean, stddev);
  Dtype* data = blob->mutable_cpu_data();
  for (int i = 0; i < blob->count(); ++i) {
    data[i] = static_cast<Dtype>(normal(engine));
  }
}

template <typename Dtype>
void FillUniform(Blob<Dtype>* blob, double min, double max,
                 unsigned seed = kTestSeed) {
  if (blob->count() == 0) return;
  std::mt19937 engine(seed);
  std::uniform_real_distribution<double> uniform(min, max);
  Dtype* data = blob->mutable_cpu_data();
  for (int i = 0; i < blob->count(); ++i) {
    data[i] = static_cast<Dtype>(uniform(engine));
  }
}

// Class labels 0 .. num_classes - 1, stored as values of the element type.
template <typename Dtype>
void FillLabels(Blob<Dtype>* blob, int num_classes, unsigned seed = kTestSeed) {
  if (blob->count() == 0) return;
  std::mt19937 engine(seed);
  std::uniform_int_distribution<int> uniform(0, num_classes - 1);
  Dtype* data = blob->mutable_cpu_data();
  for (int i = 0; i < blob->count(); ++i) {
    data[i] = static_cast<Dtype>(uniform(engine));
  }
}

// Writes `values` into the blob's data (or diff), which must have as many
// elements.
template <typename Dtype>
void SetData(Blob<Dtype>* blob, const std::vector<double>& values) {
  CHECK_EQ(blob->count(), static_cast<int>(values.size()));
  std::copy(values.begin(), values.end(), blob->mutable_cpu_data());
}

template <typename Dtype>
void SetDiff(Blob<Dtype>* blob, const std::vector<double>& values) {
  CHECK_EQ(blob->count(), static_cast<int>(values.size()));
  std::copy(values.begin(), values.end(), blob->mutable_cpu_diff());
}

// ---- Reading blobs -------------------------------------------------------

template <typename Dtype>
std::vector<Dtype> Data(const Blob<Dtype>& blob) {
  if (blob.count() == 0) return std::vector<Dtype>();
  return std::vector<Dtype>(blob.cpu_data(), blob.cpu_data() + blob.count());
}

template <typename Dtype>
std::vector<Dtype> Diff(const Blob<Dtype>& blob) {
  if (blob.count() == 0) return std::vector<Dtype>();
  return std::vector<Dtype>(blob.cpu_diff(), blob.cpu_diff() + blob.count());
}

// The values in double precision, as SetData and SetDiff take them.
template <typename Dtype>
std::vector<double> AsDoubles(const std::vector<Dtype>& values) {
  return std::vector<double>(values.begin(), values.end());
}

// ---- Comparing -----------------------------------------------------------

// Success when both lists have the same length and every pair differs by at
// most tolerance * max(1, |expected|); otherwise names the first pair that
// does not. Two NaNs match.
template <typename E, typename A>
::testing::AssertionResult ValuesNear(const std::vector<E>& expected,
                                      const std::vector<A>& actual,
                                      double tolerance) {
  if (expected.size() != actual.size()) {
    return ::testing::AssertionFailure() << "expected " << expected.size()
                                         << " values, got " << actual.size();
  }
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const double e = static_cast<double>(expected[i]);
    const double a = static_cast<double>(actual[i]);
    if (std::isnan(e) && std::isnan(a)) continue;
    const double allowed = tolerance * std::max(1.0, std::fabs(e));
    if (!(std::fabs(e - a) <= allowed)) {
      return ::testing::AssertionFailure()
             << "element " << i << ": expected " << e << ", got " << a
             << " (allowed difference " << allowed << ")";
    }
  }
  return ::testing::AssertionSuccess();
}

// ---- Running a layer -----------------------------------------------------

// What one set-up, forward and backward pass of a layer produced.
template <typename Dtype>
struct LayerRun {
  std::vector<std::vector<int>> top_shape;
  std::vector<std::vector<Dtype>> top_data;
  std::vector<std::vector<Dtype>> bottom_diff;  // empty where not propagated
  std::vector<std::vector<Dtype>> param_data;
  std::vector<std::vector<Dtype>> param_diff;
};

// One forward pass of a layer that is set up, top diffs drawn from a
// Gaussian with `top_diff_seed` (+ the top's index), the parameter diffs
// cleared, and with `run_backward` one backward pass: what RunLayer reports.
// The tops may be bottoms, as in a net's in-place layer.
template <typename Dtype>
LayerRun<Dtype> ForwardAndBackward(Layer<Dtype>* layer,
                                   const std::vector<Blob<Dtype>*>& bottom_vec,
                                   const std::vector<Blob<Dtype>*>& top_vec,
                                   const std::vector<bool>& propagate_down,
                                   unsigned top_diff_seed, bool run_backward) {
  const int num_tops = static_cast<int>(top_vec.size());
  layer->Forward(bottom_vec, top_vec);
  LayerRun<Dtype> run;
  for (int i = 0; i < num_tops; ++i) {
    run.top_shape.push_back(top_vec[i]->shape());
    run.top_data.push_back(Data(*top_vec[i]));
    Blob<Dtype> diff(top_vec[i]->shape());
    FillGaussian(&diff, 0, 1, top_diff_seed + i);
    if (diff.count() > 0) {
      std::copy(diff.cpu_data(), diff.cpu_data() + diff.count(),
                top_vec[i]->mutable_cpu_diff());
    }
  }
  for (const auto& param : layer->blobs()) {
    if (param->count() > 0) {
      std::fill(param->mutable_cpu_diff(),
                param->mutable_cpu_diff() + param->count(), Dtype(0));
    }
  }
  if (run_backward) layer->Backward(top_vec, propagate_down, bottom_vec);
  for (std::size_t i = 0; i < bottom_vec.size(); ++i) {
    run.bottom_diff.push_back(run_backward && propagate_down[i]
                                  ? Diff(*bottom_vec[i])
                                  : std::vector<Dtype>());
  }
  for (const auto& param : layer->blobs()) {
    run.param_data.push_back(Data(*param));
    run.param_diff.push_back(Diff(*param));
  }
  return run;
}

// Runs `layer` in `mode` on copies of `bottom` into `num_tops` fresh tops:
// set-up, one forward pass, top diffs drawn from a Gaussian with
// `top_diff_seed`, one backward pass with `propagate_down` (true for every
// bottom when empty). The framework's generator is seeded with kTestSeed
// before the set-up, so two runs fill their learnable blobs alike. The
// calling thread's mode is restored afterwards. A type without a backward
// pass runs with `run_backward` false and reports no bottom diffs.
// `after_setup`, when given, sees the layer between set-up and forward, for a
// type whose input is handed to it through its own interface.
template <typename Dtype>
LayerRun<Dtype> RunLayer(
    Layer<Dtype>* layer, const std::vector<Blob<Dtype>*>& bottom, int num_tops,
    Kessra::Brew mode, std::vector<bool> propagate_down = {},
    unsigned top_diff_seed = kTestSeed, bool run_backward = true,
    const std::function<void(Layer<Dtype>*)>& after_setup = nullptr) {
  const Kessra::Brew previous_mode = Kessra::mode();
  Kessra::set_mode(mode);
  std::vector<std::unique_ptr<Blob<Dtype>>> bottom_copies;
  std::vector<Blob<Dtype>*> bottom_vec;
  for (Blob<Dtype>* blob : bottom) {
    bottom_copies.emplace_back(new Blob<Dtype>(blob->shape()));
    if (blob->count() > 0) {
      std::copy(blob->cpu_data(), blob->cpu_data() + blob->count(),
                bottom_copies.back()->mutable_cpu_data());
    }
    bottom_vec.push_back(bottom_copies.back().get());
  }
  std::vector<std::unique_ptr<Blob<Dtype>>> tops;
  std::vector<Blob<Dtype>*> top_vec;
  for (int i = 0; i < num_tops; ++i) {
    tops.emplace_back(new Blob<Dtype>());
    top_vec.push_back(tops.back().get());
  }
  if (propagate_down.empty()) propagate_down.assign(bottom.size(), true);

  Kessra::set_random_seed(kTestSeed);
  layer->SetUp(bottom_vec, top_vec);
  if (after_setup) after_setup(layer);
  LayerRun<Dtype> run = ForwardAndBackward(
      layer, bottom_vec, top_vec, propagate_down, top_diff_seed, run_backward);
  Kessra::set_mode(previous_mode);
  return run;
}

// Success when two runs agree in every top shape and, up to `tolerance` (as
// in ValuesNear), in every top, bottom gradient, parameter and parameter
// gradient.
template <typename Dtype>
::testing::AssertionResult RunsNear(const LayerRun<Dtype>& expected,
                                    const LayerRun<Dtype>& actual,
                                    double tolerance) {
  if (expected.top_shape != actual.top_shape) {
    return ::testing::AssertionFailure() << "the top shapes differ";
  }
  const struct {
    const char* what;
    const std::vector<std::vector<Dtype>>& expected;
    const std::vector<std::vector<Dtype>>& actual;
  } parts[] = {{"top", expected.top_data, actual.top_data},
               {"bottom diff", expected.bottom_diff, actual.bottom_diff},
               {"param", expected.param_data, actual.param_data},
               {"param diff", expected.param_diff, actual.param_diff}};
  for (const auto& part : parts) {
    if (part.expected.size() != part.actual.size()) {
      return ::testing::AssertionFailure()
             << part.what << ": " << part.expected.size() << " blobs against "
             << part.actual.size();
    }
    for (std::size_t i = 0; i < part.expected.size(); ++i) {
      ::testing::AssertionResult near =
          ValuesNear(part.expected[i], part.actual[i], tolerance);
      if (!near) {
        return ::testing::AssertionFailure()
               << part.what << " " << i << ", " << near.message();
      }
    }
  }
  return ::testing::AssertionSuccess();
}

}  // namespace kessra

#endif  // KESSRA_TESTS_SUPPORT_BLOB_HELPERS_HPP_

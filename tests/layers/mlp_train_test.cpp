// End to end: a small net of the layers built here, described in text and
// trained by SGD, learns a separable problem in every mode and precision.
#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <random>
#include <vector>

#include "kessra/blob.hpp"
#include "kessra/net.hpp"
#include "kessra/sgd_solvers.hpp"
#include "support/blob_helpers.hpp"

namespace kessra {
namespace {

constexpr int kPoints = 150;
constexpr int kClasses = 3;

// Two inputs, one hidden layer of rectifiers, three scores; the accuracy
// reads the same scores as the loss.
const char kSolver[] =
    "base_lr: 0.1 momentum: 0.9 lr_policy: 'fixed' max_iter: 200 "
    "display: 0 snapshot_after_train: false random_seed: 1701 "
    "net_param { name: 'mlp' "
    "  input: 'data' input_shape { dim: 150 dim: 2 } "
    "  input: 'label' input_shape { dim: 150 } "
    "  layer { name: 'ip1' type: 'InnerProduct' bottom: 'data' top: 'ip1' "
    "    inner_product_param { num_output: 16 "
    "      weight_filler { type: 'gaussian' std: 0.5 } } } "
    "  layer { name: 'relu1' type: 'ReLU' bottom: 'ip1' top: 'ip1' } "
    "  layer { name: 'ip2' type: 'InnerProduct' bottom: 'ip1' top: 'ip2' "
    "    inner_product_param { num_output: 3 "
    "      weight_filler { type: 'gaussian' std: 0.5 } } } "
    "  layer { name: 'loss' type: 'SoftmaxWithLoss' bottom: 'ip2' "
    "    bottom: 'label' top: 'loss' } "
    "  layer { name: 'accuracy' type: 'Accuracy' bottom: 'ip2' "
    "    bottom: 'label' top: 'accuracy' } "
    "}";

// kPoints points around three centres two units from the origin, 120
// degrees apart, with a spread of 0.4: classes that a line separates.
template <typename Dtype>
void DrawPoints(unsigned seed, Blob<Dtype>* data, Blob<Dtype>* label) {
  std::mt19937 engine(seed);
  std::normal_distribution<double> spread(0, 0.4);
  Dtype* xy = data->mutable_cpu_data();
  Dtype* y = label->mutable_cpu_data();
  for (int i = 0; i < kPoints; ++i) {
    const int c = i % kClasses;
    const double angle = 2 * M_PI * c / kClasses;
    xy[2 * i] = static_cast<Dtype>(2 * std::cos(angle) + spread(engine));
    xy[2 * i + 1] = static_cast<Dtype>(2 * std::sin(angle) + spread(engine));
    y[i] = static_cast<Dtype>(c);
  }
}

template <typename TypeParam>
class MLPTrainTest : public MultiModeTest<TypeParam> {};
TYPED_TEST_SUITE(MLPTrainTest, AllModesAndTypes, ModeAndTypeNames);

TYPED_TEST(MLPTrainTest, LearnsASeparableProblem) {
  typedef typename TypeParam::Dtype Dtype;
  SolverParameter param;
  ASSERT_TRUE(google::protobuf::TextFormat::ParseFromString(kSolver, &param));
  SGDSolver<Dtype> solver(param);
  std::shared_ptr<Net<Dtype>> net = solver.net();
  Blob<Dtype>* data = net->blob_by_name("data").get();
  Blob<Dtype>* label = net->blob_by_name("label").get();
  DrawPoints(1, data, label);

  Dtype loss_before;
  net->ForwardPrefilled(&loss_before);
  solver.Solve();
  Dtype loss_after;
  net->ForwardPrefilled(&loss_after);
  EXPECT_LT(loss_after, loss_before / 4);
  EXPECT_GT(net->blob_by_name("accuracy")->cpu_data()[0], 0.95);

  // Points the net has not seen.
  DrawPoints(2, data, label);
  net->ForwardPrefilled();
  EXPECT_GT(net->blob_by_name("accuracy")->cpu_data()[0], 0.95);
}

}  // namespace
}  // namespace kessra

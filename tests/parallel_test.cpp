// Synchronous training on the one device every build has.
#include "kessra/parallel.hpp"

#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "kessra/blob.hpp"
#include "kessra/common.hpp"
#include "kessra/net.hpp"
#include "kessra/solver_factory.hpp"
#include "support/test_files.hpp"

namespace kessra {
namespace {

using test::Literal;

// A small classifier on generated data: four samples of five features,
// constant within a sample, labels 0 to 2.
const char kNet[] =
    "name: 'tiny' "
    "layer { name: 'data' type: 'DummyData' top: 'data' top: 'label' "
    "  dummy_data_param { "
    "    shape { dim: 4 dim: 5 } shape { dim: 4 } "
    "    data_filler { type: 'gaussian' std: 1 } "
    "    data_filler { type: 'constant' value: 1 } } } "
    "layer { name: 'ip' type: 'InnerProduct' bottom: 'data' top: 'ip' "
    "  inner_product_param { num_output: 3 "
    "    weight_filler { type: 'gaussian' std: 0.5 } "
    "    bias_filler { type: 'constant' value: 0.1 } } } "
    "layer { name: 'loss' type: 'SoftmaxWithLoss' bottom: 'ip' bottom: 'label' "
    "  top: 'loss' } ";

// A net without learnable parameters.
const char kNoParamsNet[] =
    "name: 'flat' "
    "layer { name: 'data' type: 'DummyData' top: 'data' top: 'label' "
    "  dummy_data_param { shape { dim: 2 dim: 3 } shape { dim: 2 } } } "
    "layer { name: 'loss' type: 'SoftmaxWithLoss' bottom: 'data' "
    "  bottom: 'label' top: 'loss' } ";

// Parses the solver settings and the net separately, both in protobuf text format; CHECK ends the
// test program if either text does not parse. The fixed random_seed lets two solvers built from
// equal descriptions start from the same weights and data, which OneDeviceTrainsLikeThePlainSolver
// needs for its exact comparison.
SolverParameter Description(const string& net, int max_iter) {
  SolverParameter param;
  CHECK(google::protobuf::TextFormat::ParseFromString(
      "type: 'SGD' base_lr: 0.1 lr_policy: 'fixed' momentum: 0.9 "
      "random_seed: 1701 device_id: 0 snapshot_after_train: false",
      &param));
  // This parse must come second. ParseFromString clears the message it fills, so parsing the
  // settings afterwards would erase the net, while here just the embedded net_param is cleared.
  CHECK(google::protobuf::TextFormat::ParseFromString(
      net, param.mutable_net_param()));
  param.set_max_iter(max_iter);
  return param;
}

shared_ptr<Solver<float> > MakeSolver(const SolverParameter& param) {
  return shared_ptr<Solver<float> >(SolverRegistry<float>::CreateSolver(param));
}

// Copies the values, or the gradients when diff is true, of the blobs into one host vector in list
// order. For kNet that is 3 x 5 = 15 weights followed by 3 biases, 18 floats. The result is a
// copy, so it stays usable after the blobs change or their solver is gone.
vector<float> Values(const vector<Blob<float>*>& blobs, bool diff = false) {
  vector<float> values;
  for (const Blob<float>* blob : blobs) {
    const float* p = diff ? blob->cpu_diff() : blob->cpu_data();
    values.insert(values.end(), p, p + blob->count());
  }
  return values;
}

class ParallelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Kessra::SetDevice(0);
    Kessra::set_mode(Kessra::GPU);
  }
  // The mode is set back so that a test running later in the same process does not inherit GPU
  // mode.
  void TearDown() override { Kessra::set_mode(Kessra::CPU); }
};

TEST_F(ParallelTest, OneDeviceIsTheRootAlone) {
  vector<DevicePair> pairs;
  DevicePair::compute({0}, &pairs);
  ASSERT_EQ(pairs.size(), 1u);
  // A parent of -1 marks the root, which has no device above it.
  EXPECT_EQ(pairs[0].parent(), -1);
  EXPECT_EQ(pairs[0].device(), 0);
}

// EXPECT_DEATH runs each statement in a child process, so the failed CHECK does not end the test
// program. The expected texts differ: the empty list fails on the number of devices left over, the
// repeated device on a comparison between pairs.
TEST_F(ParallelTest, PairingRefusesAnEmptyListAndARepeatedDevice) {
  EXPECT_DEATH(
      {
        vector<DevicePair> pairs;
        DevicePair::compute({}, &pairs);
      },
      Literal("Check failed: remaining.size() == 1 "));
  EXPECT_DEATH(
      {
        vector<DevicePair> pairs;
        DevicePair::compute({0, 0}, &pairs);
      },
      Literal("Check failed: (*pairs)[i].device() != (*pairs)[j].device() "));
}

TEST_F(ParallelTest, BuffersHoldTheRootWeightsAndZeroGradients) {
  shared_ptr<Solver<float> > solver = MakeSolver(Description(kNet, 1));
  const vector<Blob<float>*>& params = solver->net()->learnable_params();
  // Copied before the buffers exist, so the comparison below is against what the solver itself
  // initialised.
  const vector<float> weights = Values(params);
  GPUParams<float> buffers(solver, 0);
  ASSERT_EQ(buffers.size(), weights.size());
  // The gradient copy starts at 1, not 0, so that a transfer that wrote nothing could not pass for
  // zero gradients. The copies below count bytes, hence the factor of 4 per float.
  vector<float> data(buffers.size()), diff(buffers.size(), 1);
  CUDA_CHECK(cudaMemcpy(data.data(), buffers.data(), data.size() * 4,
                        cudaMemcpyDeviceToHost));
  CUDA_CHECK(cudaMemcpy(diff.data(), buffers.diff(), diff.size() * 4,
                        cudaMemcpyDeviceToHost));
  EXPECT_EQ(data, weights);
  EXPECT_EQ(diff, vector<float>(diff.size(), 0));

  // From then on the blobs live in the buffers, one after the other.
  buffers.configure(solver.get());
  EXPECT_EQ(params[0]->gpu_data(), buffers.data());
  // Offsets count elements: the first blob holds 15 weights, so the biases start at element 15 of
  // both the data and the gradient buffer.
  EXPECT_EQ(params[1]->gpu_data(), buffers.data() + params[0]->count());
  EXPECT_EQ(params[1]->gpu_diff(), buffers.diff() + params[0]->count());
  EXPECT_EQ(Values(params), weights);
}

TEST_F(ParallelTest, ANetWithoutParametersGetsBuffersOfOneElement) {
  shared_ptr<Solver<float> > solver = MakeSolver(Description(kNoParamsNet, 2));
  P2PSync<float> root(solver, nullptr, solver->param());
  // The parameter count sums to 0 here, yet the node reports one element. Training must still run
  // to max_iter, which is 2.
  EXPECT_EQ(root.size(), 1u);
  root.run({0});
  EXPECT_EQ(solver->iter(), 2);
}

// One device trains exactly as the solver alone does, on the caller's
// thread, with the parameters in the root node's buffers.
TEST_F(ParallelTest, OneDeviceTrainsLikeThePlainSolver) {
  // Declared outside the block so that the reference values outlive the first solver, which is
  // released before the second one is built.
  vector<float> expected;
  {
    shared_ptr<Solver<float> > solver = MakeSolver(Description(kNet, 5));
    solver->Solve();
    expected = Values(solver->net()->learnable_params());
  }
  shared_ptr<Solver<float> > solver = MakeSolver(Description(kNet, 5));
  P2PSync<float> root(solver, nullptr, solver->param());
  root.run({0});
  EXPECT_EQ(solver->iter(), 5);
  EXPECT_EQ(solver->net()->learnable_params()[0]->gpu_data(), root.data());
  // Floats compare exactly here because both runs share the seed and take the same five steps; a
  // tolerance would hide a difference in the arithmetic.
  EXPECT_EQ(Values(solver->net()->learnable_params()), expected);
}

// The root solver outlives its node: its parameters keep their values and
// gradients in memory of their own, and it trains on without the node.
TEST_F(ParallelTest, DestroyingTheRootNodeLeavesTheSolverItsParameters) {
  shared_ptr<Solver<float> > solver = MakeSolver(Description(kNet, 3));
  vector<float> weights, gradients;
  {
    // The inner scope destroys the node while the outer shared_ptr keeps the solver alive.
    P2PSync<float> root(solver, nullptr, solver->param());
    root.run({0});
    weights = Values(solver->net()->learnable_params());
    gradients = Values(solver->net()->learnable_params(), true);
    EXPECT_EQ(solver->callbacks().size(), 1u);
  }
  // The node had registered itself as the one callback. If the entry stayed, the Step below would
  // call into a destroyed object.
  EXPECT_TRUE(solver->callbacks().empty());
  const vector<Blob<float>*>& params = solver->net()->learnable_params();
  EXPECT_EQ(Values(params), weights);
  EXPECT_EQ(Values(params, true), gradients);
  // Every holder of the values follows, the layer's own blobs included.
  EXPECT_EQ(solver->net()->layer_by_name("ip")->blobs()[0]->cpu_data(),
            params[0]->cpu_data());

  // Writing on the host and reading on the device goes through the blob's
  // own memory.
  params[1]->mutable_cpu_data()[0] = 2.5f;
  float on_device = 0;
  CUDA_CHECK(cudaMemcpy(&on_device, params[1]->gpu_data(), sizeof(float),
                        cudaMemcpyDeviceToHost));
  EXPECT_EQ(on_device, 2.5f);
  // The run ended at iteration 3, its max_iter. Step counts from there and is not stopped by that
  // limit, so two more steps give 5.
  solver->Step(2);
  EXPECT_EQ(solver->iter(), 5);
  EXPECT_NE(Values(params), weights);
}

TEST_F(ParallelTest, RefusesToStartOutsideGpuMode) {
  shared_ptr<Solver<float> > solver = MakeSolver(Description(kNet, 1));
  // The solver is built in GPU mode, as SetUp left it; the switch comes afterwards so that the
  // synchronizer's constructor is what meets CPU mode.
  Kessra::set_mode(Kessra::CPU);
  EXPECT_DEATH(P2PSync<float>(solver, nullptr, solver->param()),
               Literal("Check failed: Kessra::mode() == Kessra::GPU (0 vs. 1) "
                       "Synchronous training on several GPUs runs only in GPU "
                       "mode; set the mode to GPU before making the root "
                       "synchronizer."));
}

// Exposes the operations that only the root solver may run.
class ExposedWorker : public WorkerSolver<float> {
 public:
  ExposedWorker(const SolverParameter& param, const Solver<float>* root)
      : WorkerSolver<float>(param, root) {}
  using WorkerSolver<float>::ApplyUpdate;
  using WorkerSolver<float>::RestoreSolverStateFromBinaryProto;
  using WorkerSolver<float>::RestoreSolverStateFromHDF5;
  using WorkerSolver<float>::SnapshotSolverState;
};

TEST_F(ParallelTest, AWorkerSolverLeavesUpdatesAndStateToTheRoot) {
  shared_ptr<Solver<float> > root = MakeSolver(Description(kNet, 1));
  // The flag is lowered just around the worker's construction. The root is built before that, and
  // the flag is raised again before the checks run.
  Kessra::set_root_solver(false);
  ExposedWorker worker(root->param(), root.get());
  Kessra::set_root_solver(true);
  EXPECT_STREQ(worker.type(), "");
  EXPECT_TRUE(worker.test_nets().empty());

  const vector<Blob<float>*>& params = worker.net()->learnable_params();
  // With a nonzero gradient an update that was really applied would move the weights, so unchanged
  // weights show that ApplyUpdate does nothing on a worker.
  params[1]->mutable_cpu_diff()[0] = 1;
  const vector<float> weights = Values(params);
  worker.ApplyUpdate();
  EXPECT_EQ(Values(params), weights);

  const string message = Literal("Should not be called on worker solver.");
  EXPECT_DEATH(worker.SnapshotSolverState("m"), message);
  EXPECT_DEATH(worker.RestoreSolverStateFromHDF5("s.h5"), message);
  EXPECT_DEATH(worker.RestoreSolverStateFromBinaryProto("s"), message);
}

}  // namespace
}  // namespace kessra

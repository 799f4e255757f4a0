// Synchronous training over several devices of the host device layer, with
// the boards and peer access the tests lay out.
#include "kessra/parallel.hpp"

#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "kessra/blob.hpp"
#include "kessra/common.hpp"
#include "kessra/data_reader.hpp"
#include "kessra/layer.hpp"
#include "kessra/layer_factory.hpp"
#include "kessra/net.hpp"
#include "kessra/solver_factory.hpp"
#include "kessra/util/db.hpp"
#include "kessra/util/math_functions.hpp"
#include "kessra_host/control.hpp"
#include "support/log_capture.hpp"
#include "support/test_files.hpp"

namespace kessra {
namespace {

using test::Literal;

// ---- A data layer whose records the shared reader deals ------------------

// What the layers saw, by the device of the thread that ran them.
struct Seen {
  std::mutex mutex;
  std::map<int, vector<int> > labels;
  std::map<int, unsigned int> first_draw;

  void Clear() {
    std::lock_guard<std::mutex> lock(mutex);
    labels.clear();
    first_draw.clear();
  }
};
Seen& seen() {
  static Seen instance;
  return instance;
}

// Fills its tops with batch_size records of its reader: the features from
// float_data, the label. Its reader is attached when the net is built, so
// the readers of the solvers are dealt records in the order the nets are
// built. On its thread's first pass it draws one number from the thread's
// generator, which tells the seed of that thread.
template <typename Dtype>
class DealtRecordsLayer : public Layer<Dtype> {
 public:
  explicit DealtRecordsLayer(const LayerParameter& param)
      : Layer<Dtype>(param), reader_(param) {}
  void LayerSetUp(const vector<Blob<Dtype>*>& /*bottom*/,
                  const vector<Blob<Dtype>*>& /*top*/) override {}
  void Reshape(const vector<Blob<Dtype>*>& /*bottom*/,
               const vector<Blob<Dtype>*>& top) override {
    const int batch =
        static_cast<int>(this->layer_param_.data_param().batch_size());
    top[0]->Reshape(vector<int>{batch, kFeatures});
    top[1]->Reshape(vector<int>{batch});
  }
  const char* type() const override { return "DealtRecords"; }
  int ExactNumBottomBlobs() const override { return 0; }
  int ExactNumTopBlobs() const override { return 2; }

  static constexpr int kFeatures = 5;

 protected:
  void Forward_cpu(const vector<Blob<Dtype>*>& /*bottom*/,
                   const vector<Blob<Dtype>*>& top) override {
    int device = -1;
    CUDA_CHECK(cudaGetDevice(&device));
    vector<int> labels;
    Dtype* data = top[0]->mutable_cpu_data();
    Dtype* label = top[1]->mutable_cpu_data();
    for (int n = 0; n < top[1]->count(); ++n) {
      Datum* datum = reader_.full_datums().pop();
      CHECK_EQ(datum->float_data_size(), kFeatures);
      for (int k = 0; k < kFeatures; ++k) {
        data[n * kFeatures + k] = static_cast<Dtype>(datum->float_data(k));
      }
      label[n] = static_cast<Dtype>(datum->label() % 3);
      labels.push_back(datum->label());
      reader_.free_datums().push(datum);
    }
    std::lock_guard<std::mutex> lock(seen().mutex);
    if (!seen().first_draw.count(device)) {
      seen().first_draw[device] = kessra_rng_rand();
    }
    vector<int>& all = seen().labels[device];
    all.insert(all.end(), labels.begin(), labels.end());
  }
  void Backward_cpu(const vector<Blob<Dtype>*>& /*top*/,
                    const vector<bool>& /*propagate_down*/,
                    const vector<Blob<Dtype>*>& /*bottom*/) override {}

 private:
  DataReader reader_;
};

template <typename Dtype>
shared_ptr<Layer<Dtype> > CreateDealtRecordsLayer(const LayerParameter& param) {
  return shared_ptr<Layer<Dtype> >(new DealtRecordsLayer<Dtype>(param));
}

REGISTER_LAYER_CREATOR(DealtRecords, CreateDealtRecordsLayer);

// ---- Fixture --------------------------------------------------------------

constexpr int kRecords = 64;

class ParallelHostTest : public test::TempDirTest {
 protected:
  void SetUp() override {
    test::TempDirTest::SetUp();
    Reset();
    seen().Clear();
  }
  void TearDown() override {
    Reset();
    test::TempDirTest::TearDown();
  }
  static void Reset() {
    Kessra::set_mode(Kessra::CPU);
    Kessra::set_solver_count(1);
    Kessra::SetDevice(0);
    kessra_host::set_device_count(1);
    static_cast<void>(cudaGetLastError());
  }

  // A machine of `count` devices on which no two share a board or reach
  // each other's memory.
  static void Unrelated(int count) {
    kessra_host::set_device_count(count);
    for (int d = 0; d < count; ++d) {
      for (int p = 0; p < count; ++p) {
        if (d != p) kessra_host::set_peer_access_supported(d, p, false);
      }
    }
  }

  static void OnBoard(int device, int group) {
    cudaDeviceProp prop;
    CUDA_CHECK(cudaGetDeviceProperties(&prop, device));
    prop.isMultiGpuBoard = 1;
    prop.multiGpuBoardGroupID = group;
    kessra_host::set_device_properties(device, prop);
  }

  // Records 0 to kRecords - 1: label i and features that vary with i; with
  // `short_record` at least 0, that record holds one feature too few.
  string WriteRecords(int short_record = -1) {
    const string path = Path(
        short_record < 0 ? "records" : "short" + std::to_string(short_record));
    if (std::filesystem::exists(path)) return path;
    std::filesystem::create_directories(path);
    std::unique_ptr<db::DB> store(db::GetDB(DataParameter::LMDB));
    store->Open(path, db::READ_WRITE);
    std::unique_ptr<db::Transaction> txn(store->NewTransaction());
    for (int i = 0; i < kRecords; ++i) {
      Datum datum;
      datum.set_channels(DealtRecordsLayer<float>::kFeatures);
      datum.set_height(1);
      datum.set_width(1);
      const int features =
          DealtRecordsLayer<float>::kFeatures - (i == short_record ? 1 : 0);
      for (int k = 0; k < features; ++k) {
        datum.add_float_data(static_cast<float>(std::sin(0.7 * i + 1.3 * k)));
      }
      datum.set_label(i);
      char key[16];
      snprintf(key, sizeof(key), "%05d", i);
      txn->Put(key, datum.SerializeAsString());
    }
    txn->Commit();
    return path;
  }

  // A two-layer classifier over the records, `batch` of them an iteration,
  // read by a layer of `data_type` from the records of WriteRecords(
  // short_record).
  SolverParameter Description(const string& type, int batch, int max_iter,
                              const string& data_type = "DealtRecords",
                              int short_record = -1) {
    std::ostringstream net;
    net << "name: 'dealt' "
        << "layer { name: 'data' type: '" << data_type
        << "' top: 'data' top: 'label' "
        << "  data_param { source: '" << WriteRecords(short_record)
        << "' backend: LMDB "
        << "    batch_size: " << batch << " } } "
        << "layer { name: 'hidden' type: 'InnerProduct' bottom: 'data' "
        << "  top: 'hidden' inner_product_param { num_output: 6 "
        << "    weight_filler { type: 'gaussian' std: 0.5 } "
        << "    bias_filler { type: 'constant' value: 0.1 } } } "
        << "layer { name: 'relu' type: 'ReLU' bottom: 'hidden' top: 'hidden' } "
        << "layer { name: 'out' type: 'InnerProduct' bottom: 'hidden' "
        << "  top: 'out' inner_product_param { num_output: "
        // The plain data layer gives the records' own labels.
        << (data_type == "Data" ? kRecords : 3) << " "
        << "    weight_filler { type: 'gaussian' std: 0.5 } } } "
        << "layer { name: 'loss' type: 'SoftmaxWithLoss' bottom: 'out' "
        << "  bottom: 'label' top: 'loss' } ";
    SolverParameter param;
    CHECK(google::protobuf::TextFormat::ParseFromString(
        "lr_policy: 'fixed' momentum: 0.9 weight_decay: 0.001 "
        "random_seed: 1701 device_id: 0 snapshot_after_train: false",
        &param));
    param.set_type(type);
    param.set_base_lr(type == "Adam" ? 0.01f : 0.1f);
    if (type == "Adam") param.set_momentum2(0.999f);
    CHECK(google::protobuf::TextFormat::ParseFromString(
        net.str(), param.mutable_net_param()));
    param.set_max_iter(max_iter);
    return param;
  }

  static shared_ptr<Solver<float> > MakeSolver(const SolverParameter& param) {
    return shared_ptr<Solver<float> >(
        SolverRegistry<float>::CreateSolver(param));
  }

  static vector<float> Weights(const Solver<float>& solver) {
    vector<float> values;
    for (const Blob<float>* blob : solver.net()->learnable_params()) {
      values.insert(values.end(), blob->cpu_data(),
                    blob->cpu_data() + blob->count());
    }
    return values;
  }

  // Trains on devices 0 to count - 1 with the solver count set to count and
  // gives the root's weights after training.
  vector<float> TrainOn(int count, const SolverParameter& param) {
    Kessra::set_solver_count(count);
    Kessra::SetDevice(0);
    Kessra::set_mode(Kessra::GPU);
    shared_ptr<Solver<float> > solver = MakeSolver(param);
    vector<int> devices;
    for (int d = 0; d < count; ++d) devices.push_back(d);
    P2PSync<float> root(solver, nullptr, solver->param());
    root.run(devices);
    EXPECT_EQ(solver->iter(), param.max_iter());
    return Weights(*solver);
  }
};

vector<std::pair<int, int> > AsPairs(const vector<DevicePair>& pairs) {
  vector<std::pair<int, int> > out;
  for (const DevicePair& pair : pairs) {
    out.emplace_back(pair.parent(), pair.device());
  }
  return out;
}

// ---- The reduction tree ---------------------------------------------------

TEST_F(ParallelHostTest, PairsBoardsFirstThenPeersThenNeighbours) {
  struct Case {
    const char* what;
    int device_count;
    // Device pairs that reach each other both ways (all others do not).
    vector<std::pair<int, int> > peers;
    // Board group of each device, -1 for a single-GPU card.
    vector<int> boards;
    vector<int> devices;
    vector<std::pair<int, int> > expected;
  };
  const vector<Case> cases = {
      {"three unrelated", 3, {}, {}, {0, 1, 2}, {{-1, 0}, {0, 1}, {0, 2}}},
      {"four unrelated",
       4,
       {},
       {},
       {0, 1, 2, 3},
       {{-1, 0}, {0, 1}, {2, 3}, {0, 2}}},
      {"five unrelated",
       5,
       {},
       {},
       {0, 1, 2, 3, 4},
       {{-1, 0}, {0, 1}, {2, 3}, {0, 2}, {0, 4}}},
      {"the root need not be device 0",
       3,
       {},
       {},
       {2, 0, 1},
       {{-1, 2}, {2, 0}, {2, 1}}},
      {"peers 0-2 and 1-3",
       4,
       {{0, 2}, {1, 3}},
       {},
       {0, 1, 2, 3},
       {{-1, 0}, {0, 2}, {1, 3}, {0, 1}}},
      {"boards 0+3 and 1+2",
       4,
       {},
       {1, 2, 2, 1},
       {0, 1, 2, 3},
       {{-1, 0}, {0, 3}, {1, 2}, {0, 1}}},
      {"a board before peers",
       4,
       {{0, 1}, {2, 3}},
       {-1, 5, -1, 5},
       {0, 1, 2, 3},
       {{-1, 0}, {1, 3}, {0, 1}, {0, 2}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Unrelated(c.device_count);
    for (const auto& peer : c.peers) {
      kessra_host::set_peer_access_supported(peer.first, peer.second, true);
      kessra_host::set_peer_access_supported(peer.second, peer.first, true);
    }
    for (size_t d = 0; d < c.boards.size(); ++d) {
      if (c.boards[d] >= 0) OnBoard(static_cast<int>(d), c.boards[d]);
    }
    vector<DevicePair> pairs;
    DevicePair::compute(c.devices, &pairs);
    EXPECT_EQ(AsPairs(pairs), c.expected);
  }
}

TEST_F(ParallelHostTest, PairingRefusesADeviceGivenTwice) {
  EXPECT_DEATH(
      {
        Unrelated(2);
        vector<DevicePair> pairs;
        DevicePair::compute({0, 1, 1}, &pairs);
      },
      Literal("Check failed: (*pairs)[i].device() != (*pairs)[j].device() "));
}

// ---- Training -------------------------------------------------------------

// On records dealt in turn, N solvers of batch B with the solver count N
// apply the mean gradient of the same N * B records that one solver of batch
// N * B sees, so both reach the same weights.
TEST_F(ParallelHostTest, SeveralDevicesTrainLikeOneWithTheirBatchesTogether) {
  constexpr int kBatch = 3;
  constexpr int kIters = 8;
  for (const string type : {"SGD", "Adam"}) {
    for (int count : {2, 4}) {
      SCOPED_TRACE(type + " on " + std::to_string(count) + " devices");
      kessra_host::set_device_count(count);
      Kessra::set_solver_count(1);
      Kessra::SetDevice(0);
      Kessra::set_mode(Kessra::GPU);
      vector<float> expected, initial;
      {
        shared_ptr<Solver<float> > solver =
            MakeSolver(Description(type, count * kBatch, kIters));
        initial = Weights(*solver);
        solver->Solve();
        expected = Weights(*solver);
      }
      const vector<float> actual =
          TrainOn(count, Description(type, kBatch, kIters));
      ASSERT_EQ(actual.size(), expected.size());
      float moved = 0;
      for (size_t i = 0; i < actual.size(); ++i) {
        EXPECT_NEAR(actual[i], expected[i],
                    2e-5f + 2e-5f * std::fabs(expected[i]))
            << "at " << i;
        moved = std::max(moved, std::fabs(expected[i] - initial[i]));
      }
      // The comparison means something only if training moved the weights.
      EXPECT_GT(moved, 0.01f);
      Reset();
    }
  }
}

// Each worker thread draws from a generator seeded with random_seed plus its
// device, and each solver's reader gets every solver-count-th record, the
// readers taking turns in the order the nets were built.
TEST_F(ParallelHostTest, EachSolverHasItsOwnSeedAndRecords) {
  Unrelated(4);
  constexpr int kIters = 5;
  TrainOn(4, Description("SGD", 2, kIters));

  // The tree's nodes are made for devices 1 and 2 in the first sweep and for
  // device 3 in the second, so the readers are those of 0, 1, 2, 3.
  std::map<int, vector<int> > labels = seen().labels;
  ASSERT_EQ(labels.size(), 4u);
  for (int device = 0; device < 4; ++device) {
    vector<int> expected;
    for (int j = 0; j < 2 * kIters; ++j) {
      expected.push_back((device + 4 * j) % kRecords);
    }
    EXPECT_EQ(labels[device], expected) << "device " << device;
  }
  for (int device = 1; device < 4; ++device) {
    Kessra::set_random_seed(static_cast<unsigned int>(1701 + device));
    EXPECT_EQ(seen().first_draw[device], kessra_rng_rand())
        << "device " << device;
  }
}

// The tree is built, logged, trained and taken down: every worker thread
// ends, every peer access that was enabled is disabled again, and the
// nodes' buffers are freed.
TEST_F(ParallelHostTest, TakesTheTreeDownCleanly) {
  kessra_host::set_device_count(4);
  kessra_host::set_peer_access_supported(3, 2, false);
  vector<std::size_t> before;
  for (int d = 0; d < 4; ++d) {
    before.push_back(kessra_host::live_device_allocations(d));
  }
  LogCapture log;
  Kessra::set_solver_count(4);
  Kessra::set_mode(Kessra::GPU);
  shared_ptr<Solver<float> > solver = MakeSolver(Description("SGD", 2, 3));
  {
    P2PSync<float> root(solver, nullptr, solver->param());
    root.run({0, 1, 2, 3});
    EXPECT_EQ(solver->iter(), 3);
  }
  EXPECT_EQ(log.Messages("GPUs pairs "),
            vector<string>{"GPUs pairs -1:0, 0:1, 2:3, 0:2"});
  EXPECT_EQ(log.Messages("Starting Optimization").size(), 1u);
  EXPECT_EQ(log.Messages("GPU "),
            vector<string>{"GPU 3 does not have p2p access to GPU 2"});

  // Devices 1 and 2 enabled access to device 0 and disabled it again.
  for (const auto& edge :
       vector<std::pair<int, int> >{{1, 0}, {2, 0}, {3, 2}}) {
    CUDA_CHECK(cudaSetDevice(edge.first));
    EXPECT_EQ(cudaDeviceDisablePeerAccess(edge.second),
              cudaErrorPeerAccessNotEnabled)
        << edge.first << " to " << edge.second;
    static_cast<void>(cudaGetLastError());
    EXPECT_EQ(cudaDeviceEnablePeerAccess(edge.second, 0),
              edge.first == 3 ? cudaErrorPeerAccessUnsupported : cudaSuccess);
    static_cast<void>(cudaGetLastError());
  }
  CUDA_CHECK(cudaSetDevice(0));
  // The workers' nets and buffers are gone with their nodes.
  for (int d = 1; d < 4; ++d) {
    EXPECT_EQ(kessra_host::live_device_allocations(d), before[d])
        << "device " << d;
  }
  // The root's net keeps its parameters in memory of its own.
  EXPECT_EQ(Weights(*solver).size(), 6u * 5u + 6u + 3u * 6u + 3u);
}

// A root that stops early leaves its workers waiting for weights that never
// come; taking the tree down ends them.
TEST_F(ParallelHostTest, WorkersEndWhenTheRootStopsEarly) {
  kessra_host::set_device_count(3);
  Kessra::set_solver_count(3);
  Kessra::set_mode(Kessra::GPU);
  shared_ptr<Solver<float> > solver = MakeSolver(Description("SGD", 2, 10));
  int calls = 0;
  solver->SetActionFunction([&calls]() {
    return ++calls == 2 ? SolverAction::STOP : SolverAction::NONE;
  });
  P2PSync<float> root(solver, nullptr, solver->param());
  root.run({0, 1, 2});
  EXPECT_EQ(solver->iter(), 2);
  // Device 0 got two batches of two, the others too.
  EXPECT_EQ(seen().labels[0].size(), 4u);
  EXPECT_EQ(seen().labels[1].size(), 4u);
  EXPECT_EQ(seen().labels[2].size(), 4u);
}

// ---- Taking the tree down whatever happens ------------------------------

// After run the root solver trains on alone: its reader, which dealt the
// records in turn to the workers' readers too, gives it every record once
// their nets are gone, with the root node still there and after it.
TEST_F(ParallelHostTest, TheRootSolverTrainsOnWithItsDataLayerAfterRun) {
  for (const string data_type : {"Data", "DealtRecords"}) {
    SCOPED_TRACE(data_type);
    kessra_host::set_device_count(3);
    Kessra::set_solver_count(3);
    Kessra::SetDevice(0);
    Kessra::set_mode(Kessra::GPU);
    shared_ptr<Solver<float> > solver =
        MakeSolver(Description("SGD", 2, 3, data_type));
    {
      P2PSync<float> root(solver, nullptr, solver->param());
      root.run({0, 1, 2});
      EXPECT_EQ(solver->iter(), 3);
      // More steps than the records left in the root's queues.
      solver->Step(12);
      EXPECT_EQ(solver->iter(), 15);
    }
    solver->Step(12);
    EXPECT_EQ(solver->iter(), 27);
    for (float weight : Weights(*solver)) ASSERT_TRUE(std::isfinite(weight));
    if (data_type == "DealtRecords") {
      // After the records dealt in turn, the root gets consecutive ones.
      const vector<int>& labels = seen().labels[0];
      ASSERT_EQ(labels.size(), 2u * 27u);
      for (size_t i = labels.size() - 30; i < labels.size(); ++i) {
        EXPECT_EQ(labels[i], (labels[i - 1] + 1) % kRecords) << "at " << i;
      }
    }
    solver.reset();
    Reset();
  }
}

// A failed check of the root's own training ends Solve with an exception in
// throwing mode: run stops every worker before their nodes go, passes the
// failure on, and leaves the root solver usable.
TEST_F(ParallelHostTest, AFailureOfTheRootStopsTheWorkersBeforeTheyGo) {
  kessra_host::set_device_count(3);
  vector<std::size_t> before;
  for (int d = 0; d < 3; ++d) {
    before.push_back(kessra_host::live_device_allocations(d));
  }
  Kessra::set_solver_count(3);
  Kessra::set_mode(Kessra::GPU);
  shared_ptr<Solver<float> > solver = MakeSolver(Description("SGD", 2, 10));
  int calls = 0;
  solver->SetActionFunction([&calls]() {
    ++calls;
    CHECK_NE(calls, 3) << "the root's own failure";
    return SolverAction::NONE;
  });
  {
    P2PSync<float> root(solver, nullptr, solver->param());
    ScopedThrowingChecks throwing;
    try {
      root.run({0, 1, 2});
      ADD_FAILURE() << "run returned";
    } catch (const CheckError& e) {
      EXPECT_STREQ(e.what(),
                   "Check failed: calls != 3 (3 vs. 3) the root's own failure");
    }
    for (int d = 1; d < 3; ++d) {
      EXPECT_EQ(kessra_host::live_device_allocations(d), before[d])
          << "device " << d;
    }
  }
  // The third iteration's request failed once the iteration was counted.
  EXPECT_EQ(solver->iter(), 3);
  solver->Step(2);
  EXPECT_EQ(solver->iter(), 5);
}

// In throwing mode a worker's failed check ends its thread, and the root,
// waiting for that worker's gradients, raises it from run; the tree comes
// down as after a failure of the root. Outside throwing mode it ends the
// process with the same text.
TEST_F(ParallelHostTest, AFailureOfAWorkerIsRaisedByTheRoot) {
  const string failure =
      "Check failed: datum->float_data_size() == kFeatures (4 vs. 5) ";
  // Two solvers, batch 2: records 1 and 3 go to the worker, in its first
  // iteration.
  const SolverParameter param = Description("SGD", 2, 10, "DealtRecords", 3);
  EXPECT_DEATH(
      {
        kessra_host::set_device_count(2);
        Kessra::set_solver_count(2);
        Kessra::set_mode(Kessra::GPU);
        shared_ptr<Solver<float> > solver = MakeSolver(param);
        P2PSync<float> root(solver, nullptr, solver->param());
        root.run({0, 1});
      },
      Literal(failure));
  kessra_host::set_device_count(2);
  const std::size_t before = kessra_host::live_device_allocations(1);
  Kessra::set_solver_count(2);
  Kessra::set_mode(Kessra::GPU);
  shared_ptr<Solver<float> > solver = MakeSolver(param);
  {
    P2PSync<float> root(solver, nullptr, solver->param());
    ScopedThrowingChecks throwing;
    try {
      root.run({0, 1});
      ADD_FAILURE() << "run returned";
    } catch (const CheckError& e) {
      EXPECT_EQ(string(e.what()), failure);
    }
  }
  EXPECT_EQ(kessra_host::live_device_allocations(1), before);
  EXPECT_EQ(solver->iter(), 0);
  solver->Step(1);
  EXPECT_EQ(solver->iter(), 1);
}

// The tree hangs from the root solver's device: a list that starts
// elsewhere, or no list, is refused before anything is built.
TEST_F(ParallelHostTest, RunRefusesAListThatDoesNotStartAtTheRootsDevice) {
  kessra_host::set_device_count(3);
  Kessra::set_solver_count(2);
  Kessra::set_mode(Kessra::GPU);
  shared_ptr<Solver<float> > solver = MakeSolver(Description("SGD", 2, 3));
  P2PSync<float> root(solver, nullptr, solver->param());
  auto not_first = [](int first) {
    return "Check failed: devices[0] == root_device (" + std::to_string(first) +
           " vs. 0) The first device of the list is not the root solver's "
           "device_id";
  };
  const string empty =
      "Check failed: !devices.empty() Synchronous training needs a list of "
      "devices, the root solver's device first";
  EXPECT_DEATH(root.run({1, 0}), Literal(not_first(1)));
  struct Case {
    vector<int> devices;
    string message;
  };
  for (const Case& c : {Case{{1, 0}, not_first(1)},
                        Case{{2, 1, 0}, not_first(2)}, Case{{}, empty}}) {
    ScopedThrowingChecks throwing;
    try {
      root.run(c.devices);
      ADD_FAILURE() << "run accepted the list";
    } catch (const CheckError& e) {
      EXPECT_EQ(string(e.what()), c.message);
    }
  }
  EXPECT_EQ(solver->iter(), 0);
  // The same node trains on a sound list.
  root.run({0, 1});
  EXPECT_EQ(solver->iter(), 3);
}

}  // namespace
}  // namespace kessra

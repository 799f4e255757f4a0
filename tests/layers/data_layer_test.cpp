/*
 * Checks which records the data layer delivers, in what order and shape, and which settings and
 * records it refuses. The tests write small stores into a temporary folder, build a layer, net or
 * solver from text naming the store, and run forward passes. A record's bytes follow from its
 * label, so a list of labels is enough to state an expected batch. The loader works ahead of
 * Forward, so the expectations rest on the order of records and not on timing. The death tests run
 * the refused cases in a child process and match its message.
 */
#include "kessra/layers/data_layer.hpp"

#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "kessra/blob.hpp"
#include "kessra/common.hpp"
#include "kessra/layer_factory.hpp"
#include "kessra/net.hpp"
#include "kessra/proto/kessra.pb.h"
#include "kessra/solver.hpp"
#include "kessra/solver_factory.hpp"
#include "layers/data_layer_fixtures.hpp"
#include "support/blob_helpers.hpp"
#include "support/log_capture.hpp"
#include "support/test_files.hpp"

namespace kessra {
namespace {

using test::ByteRecord;
using test::RecordByte;

const DataParameter::DB kBackends[] = {DataParameter::LMDB,
                                       DataParameter::LEVELDB};

const char* BackendName(DataParameter::DB backend) {
  return backend == DataParameter::LMDB ? "LMDB" : "LEVELDB";
}

// Record i has label i, so expected batches can be written as lists of indices. The default shape
// gives 2 x 3 x 4 = 24 bytes a record.
std::vector<Datum> Records(int count, int channels = 2, int height = 3,
                           int width = 4) {
  std::vector<Datum> records;
  for (int i = 0; i < count; ++i) {
    records.push_back(ByteRecord(channels, height, width, i));
  }
  return records;
}

// Gives the fields of a layer without the enclosing "layer { }", so that a single layer can parse
// it as it is and a net can wrap it. `more` lands after the closing brace of data_param, which
// lets it add fields of the layer itself, such as transform_param or another top.
std::string DataLayerText(const std::string& source, DataParameter::DB backend,
                          int batch_size, const std::string& more = "") {
  return "name: 'data' type: 'Data' top: 'data' top: 'label' "
         "data_param { source: '" +
         source + "' backend: " + BackendName(backend) +
         " batch_size: " + std::to_string(batch_size) + " } " + more;
}

// Exposes the loader's full queue, to see when it has filled every batch.
template <typename Dtype>
class DataLayerProbe : public DataLayer<Dtype> {
 public:
  explicit DataLayerProbe(const LayerParameter& param)
      : DataLayer<Dtype>(param) {}
  // While no forward pass takes a batch this can only grow, which is what makes it fit to poll.
  size_t full_batches() const { return this->full_batches_.size(); }
};

template <typename TypeParam>
class DataLayerTest : public MultiModeTest<TypeParam> {
 protected:
  typedef typename TypeParam::Dtype Dtype;

  // Names must differ within a test: WriteRecords opens an existing store and puts keys counted
  // from 0, so a shorter second set would leave the tail of the first behind.
  std::string Store(const std::string& name, DataParameter::DB backend,
                    const std::vector<Datum>& records) {
    const std::string path = dir_.path(name);
    test::WriteRecords(path, backend, records);
    return path;
  }

  // Expects item i of the tops to be record labels[i], scaled by `scale`.
  void ExpectBatch(const Blob<Dtype>& data, const Blob<Dtype>* label,
                   const std::vector<int>& labels, double scale) {
    // Stops here on a wrong batch size, as the loops below index the blobs by the length of
    // `labels`.
    ASSERT_EQ(data.num(), static_cast<int>(labels.size()));
    // The product of the dims after the first: 24 for a top of (3, 2, 3, 4).
    const int item = data.count(1);
    for (size_t i = 0; i < labels.size(); ++i) {
      if (label != nullptr) {
        EXPECT_EQ(label->cpu_data()[i], labels[i]);
      }
      for (int k = 0; k < item; ++k) {
        // Exact equality is sound here: samples are whole numbers up to 250 and the scales used
        // are 1 and 0.5, which float and double both hold without rounding. ASSERT ends the helper
        // at the first mismatch instead of reporting every element.
        ASSERT_EQ(data.cpu_data()[i * item + k],
                  static_cast<Dtype>(RecordByte(labels[i], k) * scale))
            << "item " << i << " element " << k;
      }
    }
  }

  test::TempDir dir_;
};

TYPED_TEST_SUITE(DataLayerTest, AllModesAndTypes, ModeAndTypeNames);

TYPED_TEST(DataLayerTest, NetGetsTheRecordsInOrderAcrossBatchesAndWraps) {
  typedef typename TypeParam::Dtype Dtype;
  for (DataParameter::DB backend : kBackends) {
    SCOPED_TRACE(BackendName(backend));
    const std::string source = this->Store(
        std::string("five_") + BackendName(backend), backend, Records(5));
    NetParameter param;
    ASSERT_TRUE(google::protobuf::TextFormat::ParseFromString(
        "name: 'reader' state { phase: TEST } layer { " +
            DataLayerText(source, backend, 3,
                          "transform_param { scale: 0.5 }") +
            " }",
        &param));
    Net<Dtype> net(param);
    // Batch n starts at record 3n mod 5, so five batches make three full passes and every record
    // opens one batch.
    const std::vector<std::vector<int>> expected = {
        {0, 1, 2}, {3, 4, 0}, {1, 2, 3}, {4, 0, 1}, {2, 3, 4}};
    for (const std::vector<int>& labels : expected) {
      net.ForwardPrefilled();
      this->ExpectBatch(*net.blob_by_name("data"),
                        net.blob_by_name("label").get(), labels, 0.5);
    }
    EXPECT_EQ(net.blob_by_name("data")->shape(),
              (std::vector<int>{3, 2, 3, 4}));
    EXPECT_EQ(net.blob_by_name("label")->shape(), (std::vector<int>{3}));
  }
}

TYPED_TEST(DataLayerTest, OneTopCarriesOnlyTheData) {
  typedef typename TypeParam::Dtype Dtype;
  const std::string source =
      this->Store("three", DataParameter::LMDB, Records(3, 1, 2, 2));
  // The text names no top. The vector given to SetUp decides, and its single blob means that no
  // labels are delivered.
  LayerParameter param =
      LayerFromText("name: 'data' type: 'Data' data_param { source: '" +
                    source + "' backend: LMDB batch_size: 2 }");
  shared_ptr<Layer<Dtype>> layer = LayerRegistry<Dtype>::CreateLayer(param);
  Blob<Dtype> data;
  const std::vector<Blob<Dtype>*> top = {&data};
  // The capture has to exist before SetUp, since that is the call whose message is compared.
  test::LogCapture log;
  layer->SetUp({}, top);
  EXPECT_EQ(log.Messages("output data size: "),
            std::vector<std::string>{"output data size: 2,1,2,2"});
  layer->Forward({}, top);
  this->ExpectBatch(data, nullptr, {0, 1}, 1);
  layer->Forward({}, top);
  this->ExpectBatch(data, nullptr, {2, 0}, 1);
}

TYPED_TEST(DataLayerTest, BatchesTakeTheShapeOfTheirFirstRecord) {
  typedef typename TypeParam::Dtype Dtype;
  // Two records of 1 x 2 x 2, then two of 1 x 3 x 1.
  std::vector<Datum> records = {ByteRecord(1, 2, 2, 0), ByteRecord(1, 2, 2, 1),
                                ByteRecord(1, 3, 1, 2), ByteRecord(1, 3, 1, 3)};
  const std::string source =
      this->Store("sizes", DataParameter::LEVELDB, records);
  LayerParameter param =
      LayerFromText(DataLayerText(source, DataParameter::LEVELDB, 2));
  shared_ptr<Layer<Dtype>> layer = LayerRegistry<Dtype>::CreateLayer(param);
  Blob<Dtype> data, label;
  const std::vector<Blob<Dtype>*> top = {&data, &label};
  layer->SetUp({}, top);
  layer->Forward({}, top);
  EXPECT_EQ(data.shape(), (std::vector<int>{2, 1, 2, 2}));
  this->ExpectBatch(data, &label, {0, 1}, 1);
  layer->Forward({}, top);
  EXPECT_EQ(data.shape(), (std::vector<int>{2, 1, 3, 1}));
  this->ExpectBatch(data, &label, {2, 3}, 1);
  // The reader is back at record 0. The shapes hold 4 and 3 values an item, so the top has to grow
  // again after having shrunk.
  layer->Forward({}, top);
  EXPECT_EQ(data.shape(), (std::vector<int>{2, 1, 2, 2}));
}

TYPED_TEST(DataLayerTest, DatasetSmallerThanABatchRepeatsWithinTheBatch) {
  typedef typename TypeParam::Dtype Dtype;
  const std::string source =
      this->Store("two", DataParameter::LMDB, Records(2));
  LayerParameter param =
      LayerFromText(DataLayerText(source, DataParameter::LMDB, 5));
  shared_ptr<Layer<Dtype>> layer = LayerRegistry<Dtype>::CreateLayer(param);
  Blob<Dtype> data, label;
  const std::vector<Blob<Dtype>*> top = {&data, &label};
  layer->SetUp({}, top);
  layer->Forward({}, top);
  this->ExpectBatch(data, &label, {0, 1, 0, 1, 0}, 1);
  // The first batch stopped after record 0, so this one opens with record 1: the position carries
  // over and a new batch does not restart the source.
  layer->Forward({}, top);
  this->ExpectBatch(data, &label, {1, 0, 1, 0, 1}, 1);
}

TYPED_TEST(DataLayerTest, DestroyedWhileItsLoaderWaitsOnAFullQueue) {
  typedef typename TypeParam::Dtype Dtype;
  const std::string source =
      this->Store("four", DataParameter::LMDB, Records(4));
  // Held by pointer so that the test picks the moment of destruction, while the tops live on for
  // the second layer.
  std::unique_ptr<DataLayerProbe<Dtype>> layer(new DataLayerProbe<Dtype>(
      LayerFromText(DataLayerText(source, DataParameter::LMDB, 2))));
  Blob<Dtype> data, label;
  const std::vector<Blob<Dtype>*> top = {&data, &label};
  layer->SetUp({}, top);
  // With no forward, the loader fills all three batches and then waits for
  // a free one.
  while (layer->full_batches() < 3) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // The loader is blocked at this point, so the destructor has to wake it before the thread can
  // end; otherwise the test would hang here.
  layer.reset();
  // A layer on the same source still reads from the first record.
  DataLayerProbe<Dtype> again(
      LayerFromText(DataLayerText(source, DataParameter::LMDB, 2)));
  again.SetUp({}, top);
  again.Forward({}, top);
  this->ExpectBatch(data, &label, {0, 1}, 1);
}

TYPED_TEST(DataLayerTest, TrainAndTestNetsOfOneSolverBothGetTheirBatches) {
  typedef typename TypeParam::Dtype Dtype;
  const std::string source =
      this->Store("solver", DataParameter::LMDB, Records(5));
  SolverParameter param;
  // The solver is built but never run; the passes below are made by hand. One test_iter entry
  // gives the single test net that the assertion after this expects.
  ASSERT_TRUE(google::protobuf::TextFormat::ParseFromString(
      "base_lr: 0.1 lr_policy: 'fixed' max_iter: 1 test_iter: 1 "
      "test_interval: 1000 test_initialization: false snapshot_after_train: "
      "false net_param { name: 'both' layer { " +
          DataLayerText(source, DataParameter::LMDB, 3) + " } }",
      &param));
  std::unique_ptr<Solver<Dtype>> solver(
      SolverRegistry<Dtype>::CreateSolver(param));
  ASSERT_EQ(solver->test_nets().size(), 1u);
  Net<Dtype>& train = *solver->net();
  Net<Dtype>& test = *solver->test_nets()[0];
  // Each net reads the whole source from its first record, whichever runs
  // first.
  test.ForwardPrefilled();
  this->ExpectBatch(*test.blob_by_name("data"),
                    test.blob_by_name("label").get(), {0, 1, 2}, 1);
  train.ForwardPrefilled();
  this->ExpectBatch(*train.blob_by_name("data"),
                    train.blob_by_name("label").get(), {0, 1, 2}, 1);
  train.ForwardPrefilled();
  this->ExpectBatch(*train.blob_by_name("data"),
                    train.blob_by_name("label").get(), {3, 4, 0}, 1);
  // The train net has taken two batches since the test net's first. Records 3, 4, 0 here show that
  // the two nets do not share a reading position.
  test.ForwardPrefilled();
  this->ExpectBatch(*test.blob_by_name("data"),
                    test.blob_by_name("label").get(), {3, 4, 0}, 1);
}

class DataLayerDeathTest : public test::TempDirTest {};

TEST_F(DataLayerDeathTest, SetUpRefusesWhatTheLoaderCouldNotRead) {
  const std::string records = Path("records");
  test::WriteRecords(records, DataParameter::LMDB, Records(2));
  const std::string flat = Path("flat");
  // A record of height 0 holds exactly the 0 bytes that its shape declares, so it agrees with
  // itself and is refused for giving an empty blob.
  test::WriteRecords(flat, DataParameter::LMDB, {ByteRecord(1, 0, 3, 0)});
  Blob<float> data, label;
  const std::vector<Blob<float>*> top = {&data, &label};
  struct Case {
    std::string text;
    std::string message;
  };
  // In the third case both settings are valid alone, but 70000 x 70000 is 4900000000, more than 32
  // bits can hold.
  const Case cases[] = {
      {DataLayerText(records, DataParameter::LMDB, 0),
       "Check failed: batch_size > 0 (0 vs. 0) Positive batch size required"},
      {"name: 'data' type: 'Data' top: 'data' data_param { source: '" +
           records + "' backend: LMDB batch_size: 2 prefetch: 0 }",
       "Check failed: prefetch > 0 (0 vs. 0) Positive prefetch required"},
      {"name: 'data' type: 'Data' top: 'data' data_param { source: '" +
           records + "' backend: LMDB batch_size: 70000 prefetch: 70000 }",
       "prefetch x batch_size records do not fit the reader"},
      {DataLayerText(flat, DataParameter::LMDB, 2),
       "Check failed: this->transformed_data_.count() "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Creation and SetUp both sit inside the statement, so a refusal in either one counts. The
    // pattern is a regular expression and the messages contain parentheses, hence the Literal
    // call.
    EXPECT_DEATH(
        {
          shared_ptr<Layer<float>> layer =
              LayerRegistry<float>::CreateLayer(LayerFromText(c.text));
          layer->SetUp({}, top);
        },
        test::Literal(c.message));
  }
}

// Lets the address space of this process grow by at most `bytes` from here
// on, so that an allocation of the size a record declares fails at once
// rather than being granted and filling memory.
void CapAddressSpaceGrowth(size_t bytes) {
  // The first field of statm is the total size of the process in pages. With 4096-byte pages,
  // 100000 of them and 1 GiB of room give a limit of 409600000 + 1073741824 = 1483341824 bytes.
  std::ifstream statm("/proc/self/statm");
  size_t pages = 0;
  statm >> pages;
  // Without a page count the limit would be `bytes` alone, and allocations would fail for reasons
  // unrelated to the test.
  CHECK(statm) << "Cannot read /proc/self/statm";
  rlimit limit;
  limit.rlim_cur = pages * static_cast<size_t>(sysconf(_SC_PAGESIZE)) + bytes;
  // Lowering the hard limit as well cannot be undone by an ordinary process, so this belongs in a
  // death test's child and not in the test process itself.
  limit.rlim_max = limit.rlim_cur;
  CHECK_EQ(setrlimit(RLIMIT_AS, &limit), 0);
}

// Sets up a layer of batch size 1 on the records, caps the address space at
// 1 GiB more than it holds then, and runs `forwards` passes.
void RunWithLittleRoom(const std::string& source, int forwards) {
  DataLayer<float> layer(
      LayerFromText(DataLayerText(source, DataParameter::LMDB, 1)));
  Blob<float> data, label;
  const std::vector<Blob<float>*> top = {&data, &label};
  // The cap comes before SetUp because SetUp is where the first record is checked; whatever it and
  // the loader allocate afterwards counts against the limit.
  CapAddressSpaceGrowth(size_t{1} << 30);
  layer.SetUp({}, top);
  for (int i = 0; i < forwards; ++i) layer.Forward({}, top);
}

// A record of a few bytes may declare a shape of gigabytes: the record that
// shapes a batch is checked against what it holds before any blob takes its
// shape, at set-up and in the loader alike. The child runs with little room
// to grow, so that an allocation of the declared size fails the test.
TEST_F(DataLayerDeathTest,
       RecordsThatDoNotHoldTheirShapeAreRefusedUnallocated) {
  // Declares 900000000 values and holds none. As floats they would take 3.6 GB, well over the 1
  // GiB of room, so allocating before checking would end with another message.
  Datum empty;
  empty.set_channels(1);
  empty.set_height(30000);
  empty.set_width(30000);
  // Its shape calls for 6 bytes and one is cut off.
  Datum short_bytes = ByteRecord(1, 2, 3, 0);
  short_bytes.mutable_data()->resize(5);
  // With the bytes cleared the values are counted from float_data, which gets 3 of the 4 that 2 x
  // 2 x 1 needs.
  Datum short_floats = ByteRecord(2, 2, 1, 0);
  short_floats.clear_data();
  for (int i = 0; i < 3; ++i) short_floats.add_float_data(1);
  // The product of the dims is formed in 64 bits: 65536 x 65536 is 0 in 32.
  Datum wraps;
  // A product wrapped to 0 would equal the 0 values held, and the record would pass the check.
  wraps.set_channels(1);
  wraps.set_height(65536);
  wraps.set_width(65536);
  struct Case {
    const char* name;
    std::vector<Datum> records;
    // Passes to run after SetUp. With 0 the refusal has to come from SetUp. In the loader case the
    // batch size is 1, so the second of the 3 passes already needs the empty record.
    int forwards;
    std::string message;
  };
  // The messages quote the path of the store, which is known only inside the loop; '@' keeps its
  // place until then.
  const std::string suffix = " must hold channels x height x width values";
  const Case cases[] = {
      {"no values at set-up",
       {empty},
       0,
       "Check failed: datum_values == datum_size (0 vs. 900000000) A 1 x 30000 "
       "x 30000 record of @" +
           suffix},
      {"short bytes at set-up",
       {short_bytes},
       0,
       "(5 vs. 6) A 1 x 2 x 3 record of @" + suffix},
      {"short floats at set-up",
       {short_floats},
       0,
       "(3 vs. 4) A 2 x 2 x 1 record of @" + suffix},
      {"wrapping dims at set-up",
       {wraps},
       0,
       "(0 vs. 4294967296) A 1 x 65536 x 65536 record of @" + suffix},
      // The first batch is record 0; the second begins with the empty one.
      {"no values in the loader",
       {ByteRecord(1, 2, 2, 0), empty},
       3,
       "Check failed: datum_values == datum_size (0 vs. 900000000) A 1 x 30000 "
       "x 30000 record of @" +
           suffix},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh store for each case, so that no record of an earlier case remains behind the new
    // ones.
    const std::string source = Path("records" + std::to_string(index++));
    test::WriteRecords(source, DataParameter::LMDB, c.records);
    std::string message = c.message;
    message.replace(message.find('@'), 1, source);
    // The mode is set outside the death statement, so the child starts in it. Both modes must
    // refuse with the same message.
    for (Kessra::Brew mode : {Kessra::CPU, Kessra::GPU}) {
      Kessra::set_mode(mode);
      EXPECT_DEATH(RunWithLittleRoom(source, c.forwards),
                   test::Literal(message));
    }
    // Goes back to CPU so that the last mode tried does not carry over into the next case or a
    // later test.
    Kessra::set_mode(Kessra::CPU);
  }
}

TEST_F(DataLayerDeathTest, AThirdTopIsRefused) {
  const std::string records = Path("records");
  test::WriteRecords(records, DataParameter::LMDB, Records(2));
  NetParameter param;
  // The text already has the tops 'data' and 'label', so the appended 'more' is the third.
  ASSERT_TRUE(google::protobuf::TextFormat::ParseFromString(
      "name: 'three' state { phase: TEST } layer { " +
          DataLayerText(records, DataParameter::LMDB, 2) + " top: 'more' }",
      &param));
  // Building the net is enough to trigger the refusal; no forward pass is needed.
  EXPECT_DEATH(Net<float> net(param),
               test::Literal("Data Layer produces at most 2 top blob(s) as "
                             "output."));
}

}  // namespace
}  // namespace kessra

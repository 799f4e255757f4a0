#include "kessra/data_reader.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "kessra/common.hpp"
#include "kessra/net.hpp"
#include "kessra/proto/kessra.pb.h"
#include "kessra/util/db.hpp"
#include "support/test_files.hpp"

namespace kessra {
namespace {

using test::Literal;

// Sets the calling thread's solver count for a test's span.
class ScopedSolverCount {
 public:
  explicit ScopedSolverCount(int count) : previous_(Kessra::solver_count()) {
    Kessra::set_solver_count(count);
  }
  ~ScopedSolverCount() { Kessra::set_solver_count(previous_); }

 private:
  int previous_;
};

std::string Key(int i) {
  char key[16];
  snprintf(key, sizeof(key), "%05d", i);
  return key;
}

// Record i: label i, and pixel bytes that hold zeros and i.
Datum Record(int i) {
  Datum datum;
  datum.set_channels(1);
  datum.set_height(1);
  datum.set_width(3);
  datum.set_data(std::string("\0\x7f", 2) + static_cast<char>(i));
  datum.set_label(i);
  return datum;
}

// Runs each case on both backends.
class DataReaderTest : public test::TempDirTest,
                       public ::testing::WithParamInterface<DataParameter::DB> {
 protected:
  // Writes the records under their keys. Writing again gives the same store,
  // so a death test's child, which re-runs the test, may do it too.
  std::string WriteStore(
      const std::string& name,
      const std::vector<std::pair<std::string, std::string>>& records) {
    const std::string path = Path(name);
    std::filesystem::create_directories(path);
    std::unique_ptr<db::DB> store(db::GetDB(GetParam()));
    store->Open(path, db::READ_WRITE);
    std::unique_ptr<db::Transaction> txn(store->NewTransaction());
    for (const auto& record : records) txn->Put(record.first, record.second);
    txn->Commit();
    return path;
  }

  // A store of records 0 to count - 1.
  std::string WriteRecords(const std::string& name, int count) {
    std::vector<std::pair<std::string, std::string>> records;
    for (int i = 0; i < count; ++i) {
      records.emplace_back(Key(i), Record(i).SerializeAsString());
    }
    return WriteStore(name, records);
  }

  LayerParameter Param(const std::string& source, Phase phase,
                       const std::string& name = "data", int batch_size = 1,
                       int prefetch = 2) {
    LayerParameter param;
    param.set_name(name);
    param.set_type("Data");
    param.set_phase(phase);
    DataParameter* data = param.mutable_data_param();
    data->set_source(source);
    data->set_backend(GetParam());
    data->set_batch_size(batch_size);
    data->set_prefetch(prefetch);
    return param;
  }

  // Takes the reader's next record, checks it whole and gives it back.
  static int Next(DataReader* reader) {
    Datum* datum = reader->full_datums().pop();
    const int label = datum->label();
    EXPECT_EQ(datum->SerializeAsString(), Record(label).SerializeAsString());
    reader->free_datums().push(datum);
    return label;
  }

  static std::vector<int> Take(DataReader* reader, int count) {
    std::vector<int> labels;
    for (int i = 0; i < count; ++i) labels.push_back(Next(reader));
    return labels;
  }
};

TEST_P(DataReaderTest, OneReaderGetsEveryRecordInOrderWithoutEnd) {
  const std::string source = WriteRecords("three", 3);
  // Eight Datums for three records: the reader fills them by wrapping round,
  // so one record stands in the full queue more than once.
  DataReader reader(Param(source, TEST, "data", 2, 4));
  std::vector<Datum*> held;
  for (int i = 0; i < 8; ++i) held.push_back(reader.full_datums().pop());
  std::vector<int> labels;
  for (Datum* datum : held) labels.push_back(datum->label());
  EXPECT_EQ(labels, (std::vector<int>{0, 1, 2, 0, 1, 2, 0, 1}));
  EXPECT_EQ(reader.full_datums().size(), 0u);
  for (Datum* datum : held) reader.free_datums().push(datum);
  EXPECT_EQ(Take(&reader, 4), (std::vector<int>{2, 0, 1, 2}));
}

TEST_P(DataReaderTest, TwoSolversAreDealtTheRecordsInTurn) {
  const std::string source = WriteRecords("five", 5);
  ScopedSolverCount solvers(2);
  DataReader first(Param(source, TRAIN));
  // Served before the second reader exists.
  EXPECT_EQ(Next(&first), 0);
  DataReader second(Param(source, TRAIN));
  // Record k of the walk goes to reader k mod 2; the walk restarts at the
  // first record after the fifth.
  std::vector<int> to_first = {0}, to_second;
  for (int k = 1; k < 20; ++k) {
    (k % 2 == 0 ? to_first : to_second)
        .push_back(Next(k % 2 == 0 ? &first : &second));
  }
  EXPECT_EQ(to_first, (std::vector<int>{0, 2, 4, 1, 3, 0, 2, 4, 1, 3}));
  EXPECT_EQ(to_second, (std::vector<int>{1, 3, 0, 2, 4, 1, 3, 0, 2, 4}));
}

// The readers of the training net, of its test net and of a second net on
// one description: each is served, whenever it comes.
TEST_P(DataReaderTest, ALateReaderReadsFromTheFirstRecordOnABodyOfItsOwn) {
  const std::string source = WriteRecords("four", 4);
  struct Case {
    const char* name;
    Phase early, late;
  };
  for (const Case& c : {Case{"second test net", TEST, TEST},
                        Case{"test beside training", TRAIN, TEST},
                        Case{"second training net", TRAIN, TRAIN}}) {
    SCOPED_TRACE(c.name);
    DataReader early(Param(source, c.early));
    EXPECT_EQ(Take(&early, 2), (std::vector<int>{0, 1}));
    DataReader late(Param(source, c.late));
    EXPECT_EQ(Take(&late, 3), (std::vector<int>{0, 1, 2}));
    EXPECT_EQ(Take(&early, 4), (std::vector<int>{2, 3, 0, 1}));
  }
}

// With two solvers, the root's test net does not take the place that the
// other solver's training net is dealt.
TEST_P(DataReaderTest, ATestReaderLeavesTheTrainingTurnToTheOtherSolver) {
  const std::string source = WriteRecords("four", 4);
  ScopedSolverCount solvers(2);
  DataReader root_train(Param(source, TRAIN));
  DataReader root_test(Param(source, TEST));
  DataReader worker_train(Param(source, TRAIN));
  EXPECT_EQ(Take(&root_test, 5), (std::vector<int>{0, 1, 2, 3, 0}));
  std::vector<int> to_root, to_worker;
  for (int k = 0; k < 4; ++k) {
    to_root.push_back(Next(&root_train));
    to_worker.push_back(Next(&worker_train));
  }
  EXPECT_EQ(to_root, (std::vector<int>{0, 2, 0, 2}));
  EXPECT_EQ(to_worker, (std::vector<int>{1, 3, 1, 3}));
}

TEST_P(DataReaderTest, LayersOfOtherNamesReadTheSourceIndependently) {
  const std::string source = WriteRecords("three", 3);
  DataReader a(Param(source, TEST, "a"));
  EXPECT_EQ(Take(&a, 2), (std::vector<int>{0, 1}));
  DataReader b(Param(source, TEST, "b"));
  EXPECT_EQ(Take(&b, 2), (std::vector<int>{0, 1}));
  EXPECT_EQ(Take(&a, 2), (std::vector<int>{2, 0}));
}

TEST_P(DataReaderTest, TheLastReaderStopsItsBodyEvenWhileItWaits) {
  const std::string source = WriteRecords("three", 3);
  const LayerParameter param = Param(source, TEST, "data", 1, 1);
  std::unique_ptr<DataReader> reader(new DataReader(param));
  // Its only Datum holds a record: the reader thread waits for it back.
  EXPECT_EQ(reader->full_datums().peek()->label(), 0);
  reader.reset();
  // A reader of the same key after that starts again at the first record.
  reader.reset(new DataReader(param));
  Datum* datum = reader->full_datums().pop();
  EXPECT_EQ(datum->label(), 0);
  reader->free_datums().push(datum);
}

// Checked on the thread that builds the net, so that a caller that survives
// failed checks gets the message instead of a stopped process.
TEST_P(DataReaderTest, AnEmptyOrMissingSourceIsRefusedByTheBuilder) {
  const std::string empty = WriteStore("empty", {});
  const std::string missing = Path("missing");
  const std::string open_failure =
      GetParam() == DataParameter::LMDB
          ? "Check failed: mdb_status == 0 (2 vs. 0) No such file or directory"
          : "Check failed: status.ok() Failed to open leveldb " + missing;
  const std::string empty_message =
      "Check failed: cursor_->valid() Database " + empty + " holds no records";
  EXPECT_DEATH(DataReader(Param(empty, TEST)), Literal(empty_message));
  {
    ScopedThrowingChecks throwing;
    for (const auto& c : {std::make_pair(empty, empty_message),
                          std::make_pair(missing, open_failure)}) {
      try {
        DataReader reader(Param(c.first, TEST));
        ADD_FAILURE() << "no refusal for " << c.first;
      } catch (const CheckError& e) {
        EXPECT_NE(std::string(e.what()).find(c.second), std::string::npos)
            << e.what();
      }
    }
  }
  // The refusals left nothing behind: the key serves a sound source later.
  WriteRecords("empty", 2);
  DataReader reader(Param(empty, TEST));
  EXPECT_EQ(Take(&reader, 3), (std::vector<int>{0, 1, 0}));
}

TEST_P(DataReaderTest, ARecordThatIsNotADatumStopsNamingItsKey) {
  // Cut short inside its pixel bytes, the record parses only in part.
  const std::string whole = Record(1).SerializeAsString();
  const std::string source =
      WriteStore("cut", {{Key(0), Record(0).SerializeAsString()},
                         {"bad\x01key", whole.substr(0, whole.size() - 1)}});
  EXPECT_DEATH(
      {
        DataReader reader(Param(source, TEST));
        Take(&reader, 3);
      },
      Literal("Check failed: datum->ParseFromString(cursor->value()) Record "
              "bad\x01key of " +
              source + " is not a Datum"));
}

// In throwing mode the reader thread's failure reaches the consumer after
// the records read before it, again at every later wait, and reaches every
// reader of the Body, so that none waits for ever. The readers then go, and
// the key serves a mended source.
TEST_P(DataReaderTest, AFailedReaderRaisesItsCheckToEveryReader) {
  const std::string whole = Record(1).SerializeAsString();
  const std::vector<std::pair<std::string, std::string>> cut = {
      {Key(0), Record(0).SerializeAsString()},
      {Key(1), whole.substr(0, whole.size() - 1)},
      {Key(2), Record(2).SerializeAsString()}};
  const std::string source = WriteStore("cut", cut);
  const std::string failure =
      "Check failed: datum->ParseFromString(cursor->value()) Record " + Key(1) +
      " of " + source + " is not a Datum";
  ScopedThrowingChecks throwing;
  auto expect_failure = [&failure](const std::function<void()>& wait) {
    try {
      wait();
      ADD_FAILURE() << "a wait past the failure returned";
    } catch (const CheckError& e) {
      EXPECT_EQ(std::string(e.what()), failure);
    }
  };
  {
    SCOPED_TRACE("one reader");
    DataReader reader(Param(source, TEST));
    EXPECT_EQ(Next(&reader), 0);
    expect_failure([&reader]() { reader.full_datums().pop(); });
    expect_failure([&reader]() { reader.full_datums().peek(); });
  }
  {
    SCOPED_TRACE("two solvers' readers, the second dealt the bad record");
    ScopedSolverCount solvers(2);
    DataReader first(Param(source, TRAIN));
    DataReader second(Param(source, TRAIN));
    expect_failure([&second]() { second.full_datums().pop(); });
    EXPECT_EQ(Next(&first), 0);
    expect_failure([&first]() { first.full_datums().pop(); });
  }
  // The bad record mended, the same key reads every record.
  WriteStore("cut", {{Key(1), whole}});
  DataReader reader(Param(source, TEST));
  EXPECT_EQ(Take(&reader, 4), (std::vector<int>{0, 1, 2, 0}));
}

// A reader that goes leaves the dealing of its Body: the readers that stay
// get every record, as the root solver's does once the other solvers' nets
// are gone.
TEST_P(DataReaderTest, AReaderThatGoesLeavesItsRecordsToTheOthers) {
  const std::string source = WriteRecords("six", 6);
  ScopedSolverCount solvers(2);
  DataReader stays(Param(source, TRAIN));
  std::unique_ptr<DataReader> goes(new DataReader(Param(source, TRAIN)));
  EXPECT_EQ(Next(&stays), 0);
  EXPECT_EQ(Next(goes.get()), 1);
  // The Body may be waiting for one of the going reader's Datums.
  goes.reset();
  // The staying reader's two Datums may hold records dealt in turn before;
  // after them it gets every record. Records dealt to the reader that went
  // are lost with it.
  std::vector<int> labels = Take(&stays, 9);
  std::vector<int> steps;
  for (size_t i = 3; i < labels.size(); ++i) {
    steps.push_back((labels[i] - labels[i - 1] + 6) % 6);
  }
  EXPECT_EQ(steps, std::vector<int>(6, 1)) << ::testing::PrintToString(labels);
}

// A "Data" layer of a net built in throwing mode: a record that is not a
// Datum, or that holds another number of values than its shape says, is
// raised by the forward that needs it, in CPU and in GPU mode; the net goes
// and a net on a sound source works.
TEST_P(DataReaderTest, ADataLayerRaisesABadRecordFromItsForward) {
  const std::string whole = Record(2).SerializeAsString();
  Datum short_record = Record(2);
  short_record.set_data(std::string("\x01\x02", 2));
  const std::string not_datum =
      WriteStore("not_datum", {{Key(0), Record(0).SerializeAsString()},
                               {Key(1), Record(1).SerializeAsString()},
                               {Key(2), whole.substr(0, whole.size() - 1)}});
  const std::string short_values =
      WriteStore("short", {{Key(0), Record(0).SerializeAsString()},
                           {Key(1), Record(1).SerializeAsString()},
                           {Key(2), short_record.SerializeAsString()}});
  const std::string sound = WriteRecords("sound", 3);
  struct Case {
    std::string source, failure;
  };
  const std::vector<Case> cases = {
      {not_datum,
       "Check failed: datum->ParseFromString(cursor->value()) "
       "Record " +
           Key(2) + " of " + not_datum + " is not a Datum"},
      {short_values,
       "Check failed: datum_values == datum_size (2 vs. 3) A 1 "
       "x 1 x 3 record of " +
           short_values + " must hold channels x height x width values"}};
  auto net_on = [this](const std::string& source) {
    NetParameter param;
    param.set_name("reads");
    param.mutable_state()->set_phase(TEST);
    LayerParameter* layer = param.add_layer();
    *layer = Param(source, TEST);
    layer->add_top("data");
    layer->add_top("label");
    return std::unique_ptr<Net<float>>(new Net<float>(param));
  };
  for (Kessra::Brew mode : {Kessra::CPU, Kessra::GPU}) {
    Kessra::set_mode(mode);
    for (const Case& c : cases) {
      SCOPED_TRACE(c.source + (mode == Kessra::CPU ? " on CPU" : " on GPU"));
      ScopedThrowingChecks throwing;
      std::unique_ptr<Net<float>> net = net_on(c.source);
      for (int label = 0; label < 2; ++label) {
        net->ForwardPrefilled();
        EXPECT_EQ(net->blob_by_name("label")->cpu_data()[0], label);
      }
      for (int again = 0; again < 2; ++again) {
        try {
          net->ForwardPrefilled();
          ADD_FAILURE() << "a forward past the bad record returned";
        } catch (const CheckError& e) {
          EXPECT_EQ(std::string(e.what()), c.failure);
        }
      }
      net.reset();
      net = net_on(sound);
      for (int label : {0, 1, 2, 0}) {
        net->ForwardPrefilled();
        EXPECT_EQ(net->blob_by_name("label")->cpu_data()[0], label);
      }
    }
  }
  Kessra::set_mode(Kessra::CPU);
}

INSTANTIATE_TEST_SUITE_P(
    Backends, DataReaderTest,
    ::testing::Values(DataParameter::LEVELDB, DataParameter::LMDB),
    [](const ::testing::TestParamInfo<DataParameter::DB>& info) {
      return std::string(DataParameter::DB_Name(info.param));
    });

}  // namespace
}  // namespace kessra

/*
 * Checks the key-value store wrapper by committing records through transactions and walking them
 * back with a cursor. DBTest runs its tests once for each backend name and uses that name to
 * choose the expected files and messages, while DBBackendTest holds cases about one backend or
 * about how the two differ. The usual order is open, begin a transaction, put, commit, then make a
 * cursor. A handle is closed or deleted before the same path is opened again. Misuse is expected
 * to end the process, so it is tried in death tests, which run their statement in a child process.
 */
#include "kessra/util/db.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "support/test_files.hpp"

namespace kessra {
namespace {

using test::Literal;
using Records = std::vector<std::pair<std::string, std::string>>;

// Runs each case on both backends, named "leveldb" and "lmdb".
class DBTest : public test::TempDirTest,
               public ::testing::WithParamInterface<std::string> {
 protected:
  // The unique_ptr takes over the raw pointer that GetDB returns. A caller that ignores the result
  // destroys the store object at the end of that statement, which some tests use to open and
  // release a store in one line.
  std::unique_ptr<db::DB> Open(const std::string& path, db::Mode mode) {
    std::unique_ptr<db::DB> store(db::GetDB(GetParam()));
    store->Open(path, mode);
    return store;
  }

  // One commit covers the whole list. Records are put in the order given, which matters for a
  // repeated key, where the later value is expected back.
  void Write(db::DB* store, const Records& records) {
    std::unique_ptr<db::Transaction> txn(store->NewTransaction());
    for (const auto& record : records) txn->Put(record.first, record.second);
    txn->Commit();
  }

  // Every record from the first on, in the cursor's order.
  static Records Walk(db::Cursor* cursor) {
    Records seen;
    // Seeking first makes the result independent of where the cursor stood. The loop leaves the
    // cursor past the end, so it is no longer valid afterwards.
    for (cursor->SeekToFirst(); cursor->valid(); cursor->Next()) {
      seen.emplace_back(cursor->key(), cursor->value());
    }
    return seen;
  }
};

// The length is passed in because a string made from a bare literal stops at the first zero byte:
// "a\0b" would become "a", while a size of 3 keeps the three characters.
std::string Bytes(const char* text, size_t size) {
  return std::string(text, size);
}

TEST_P(DBTest, CommittedRecordsReadBackWholeInKeyOrder) {
  struct Case {
    const char* name;
    Records written;
    Records read;
  };
  // Keys are ordered byte by byte with a prefix before the longer key, so the two bytes "a\0" come
  // before the three bytes "a\0b", and both before "c".
  const std::string zero_key = Bytes("a\0b", 3);
  const std::string zero_value = Bytes("\0\0x\0", 4);
  const std::vector<Case> cases = {
      {"empty", {}, {}},
      {"one", {{"k", "v"}}, {{"k", "v"}}},
      // Written out of order, with zero bytes inside keys and values, an
      // empty value, and a key put twice (the later value wins).
      {"zeros",
       {{"c", ""},
        {zero_key, "first"},
        {Bytes("a\0", 2), zero_value},
        {zero_key, zero_value}},
       {{Bytes("a\0", 2), zero_value}, {zero_key, zero_value}, {"c", ""}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = Path(c.name);
    {
      // The block deletes the writing handle before the read-only one opens the same path. LevelDB
      // locks an open database, so a second open would fail while the first lives.
      std::unique_ptr<db::DB> store = Open(path, db::CREATE_NEW);
      if (!c.written.empty()) Write(store.get(), c.written);
    }
    // Started after the writing open, so the single "Opened" line counted below belongs to the
    // read-only open.
    LogCapture log;
    std::unique_ptr<db::DB> store = Open(path, db::READ_ONLY);
    EXPECT_EQ(log.Count("Opened " + GetParam() + " " + path), 1);
    std::unique_ptr<db::Cursor> cursor(store->NewCursor());
    // A new cursor stands on the first record, or on none in an empty store.
    EXPECT_EQ(cursor->valid(), !c.read.empty());
    if (cursor->valid()) {
      EXPECT_EQ(cursor->key(), c.read[0].first);
    }
    EXPECT_EQ(Walk(cursor.get()), c.read);
    EXPECT_FALSE(cursor->valid());
    // Past the end the walk starts again at the first record.
    EXPECT_EQ(Walk(cursor.get()), c.read);
  }
}

TEST_P(DBTest, AReopenedStoreKeepsItsRecordsAndTakesMore) {
  const std::string path = Path("store");
  std::unique_ptr<db::DB> store = Open(path, db::CREATE_NEW);
  Write(store.get(), {{"1", "one"}, {"3", "three"}});
  store->Close();
  store->Open(path, db::READ_WRITE);
  // Key 3 is already stored and gets a new value, while key 2 is new and sorts between the others,
  // so the walk gives three records and not four.
  Write(store.get(), {{"2", "two"}, {"3", "THREE"}});
  std::unique_ptr<db::Cursor> cursor(store->NewCursor());
  EXPECT_EQ(Walk(cursor.get()),
            (Records{{"1", "one"}, {"2", "two"}, {"3", "THREE"}}));
}

TEST_P(DBTest, AStoreIsADirectoryOfTheBackendsFiles) {
  const std::string path = Path("store");
  Open(path, db::CREATE_NEW);
  ASSERT_TRUE(std::filesystem::is_directory(path));
  // Just these names are looked for. Other files may be present, since LevelDB also makes files
  // with numbers in their names.
  const std::vector<std::string> files =
      GetParam() == "lmdb" ? std::vector<std::string>{"data.mdb", "lock.mdb"}
                           : std::vector<std::string>{"CURRENT", "LOCK"};
  for (const std::string& file : files) {
    EXPECT_TRUE(std::filesystem::exists(path + "/" + file)) << file;
  }
}

TEST_P(DBTest, AMissingStoreIsRefusedForReading) {
  const std::string path = Path("missing");
  // The 2 is ENOENT, which LMDB hands on from the system as its own status. The LevelDB message
  // carries the path instead.
  const std::string message =
      GetParam() == "lmdb"
          ? "Check failed: mdb_status == 0 (2 vs. 0) No such file or directory"
          : "Check failed: status.ok() Failed to open leveldb " + path;
  EXPECT_DEATH(Open(path, db::READ_ONLY), Literal(message));
}

TEST_P(DBTest, CreatingOverAnExistingStoreIsRefused) {
  const std::string path = Path("store");
  // Made by the parent and again by the death test's child.
  std::filesystem::create_directories(path);
  // READ_WRITE accepts the folder made above on both backends. CREATE_NEW makes the LMDB folder
  // itself, so it would already stop here.
  Open(path, db::READ_WRITE);
  const std::string message =
      GetParam() == "lmdb"
          ? "Check failed: mkdir(source.c_str(), 0744) == 0 (-1 vs. 0) mkdir " +
                path + "failed"
          : "Check failed: status.ok() Failed to open leveldb " + path;
  EXPECT_DEATH(Open(path, db::CREATE_NEW), Literal(message));
}

// The parameter becomes the end of the test name, as in
// Backends/DBTest.AMissingStoreIsRefusedForReading/lmdb. Such names may hold letters, digits and
// underscores, so a further backend name has to keep to these.
INSTANTIATE_TEST_SUITE_P(Backends, DBTest, ::testing::Values("leveldb", "lmdb"),
                         [](const ::testing::TestParamInfo<std::string>& info) {
                           return info.param;
                         });

class DBBackendTest : public test::TempDirTest {};

TEST_F(DBBackendTest, GetDBKnowsTwoBackends) {
  EXPECT_NE(std::unique_ptr<db::DB>(db::GetDB(DataParameter::LEVELDB)),
            nullptr);
  EXPECT_NE(std::unique_ptr<db::DB>(db::GetDB(DataParameter::LMDB)), nullptr);
  // Names must match exactly: other capitals, an empty name or a trailing space stop the process
  // and do not fall back to a default.
  for (const char* name : {"LevelDB", "LMDB", "", "lmdb "}) {
    SCOPED_TRACE(name);
    EXPECT_DEATH(db::GetDB(name), "Unknown database backend");
  }
  EXPECT_DEATH(db::GetDB(static_cast<DataParameter::DB>(2)),
               "Unknown database backend");
}

TEST_F(DBBackendTest, ReadWriteCreatesAMissingLevelDBButNotAMissingLMDB) {
  {
    // Closed before the death test, whose child opens the store again.
    std::unique_ptr<db::DB> leveldb(db::GetDB("leveldb"));
    leveldb->Open(Path("new_leveldb"), db::READ_WRITE);
    std::unique_ptr<db::Cursor> cursor(leveldb->NewCursor());
    EXPECT_FALSE(cursor->valid());
  }

  std::unique_ptr<db::DB> lmdb(db::GetDB("lmdb"));
  EXPECT_DEATH(
      lmdb->Open(Path("new_lmdb"), db::READ_WRITE),
      Literal(
          "Check failed: mdb_status == 0 (2 vs. 0) No such file or directory"));
}

TEST_F(DBBackendTest, AnLMDBFolderThatCannotBeMadeIsNamed) {
  // mkdir makes one level at a time, so the absent parent folder makes it fail with -1.
  const std::string path = Path("no_parent/store");
  std::unique_ptr<db::DB> lmdb(db::GetDB("lmdb"));
  EXPECT_DEATH(lmdb->Open(path, db::CREATE_NEW),
               Literal("mkdir(source.c_str(), 0744) == 0 (-1 vs. 0) mkdir " +
                       path + "failed"));
}

TEST_F(DBBackendTest, ALevelDBTransactionNeedsAnOpenStore) {
  std::unique_ptr<db::DB> leveldb(db::GetDB("leveldb"));
  EXPECT_DEATH(leveldb->NewTransaction(), Literal("'db_' Must be non NULL"));
}

// The batch stays filled after a commit, so a second commit writes the same
// records again, here over a newer value.
TEST_F(DBBackendTest, ALevelDBCommitKeepsItsBatch) {
  std::unique_ptr<db::DB> store(db::GetDB("leveldb"));
  store->Open(Path("store"), db::CREATE_NEW);
  std::unique_ptr<db::Transaction> first(store->NewTransaction());
  first->Put("k", "old");
  first->Commit();
  // Both transactions are alive at once. Each LevelDB one collects its own batch, so the second
  // can commit while the first still holds "old".
  std::unique_ptr<db::Transaction> second(store->NewTransaction());
  second->Put("k", "new");
  second->Commit();
  first->Commit();
  std::unique_ptr<db::Cursor> cursor(store->NewCursor());
  ASSERT_TRUE(cursor->valid());
  EXPECT_EQ(cursor->value(), "old");
}

// The commit ends an LMDB transaction; one deleted uncommitted leaves the
// store as it was and lets the next transaction write.
TEST_F(DBBackendTest, AnLMDBTransactionEndsWithItsCommit) {
  std::filesystem::create_directories(Path("store"));
  std::unique_ptr<db::DB> store(db::GetDB("lmdb"));
  store->Open(Path("store"), db::READ_WRITE);
  {
    // LMDB allows one write transaction at a time, so this one has to be deleted at the end of the
    // block before the next can begin.
    std::unique_ptr<db::Transaction> dropped(store->NewTransaction());
    dropped->Put("dropped", "x");
  }
  std::unique_ptr<db::Transaction> txn(store->NewTransaction());
  txn->Put("kept", "y");
  txn->Commit();
  {
    std::unique_ptr<db::Cursor> cursor(store->NewCursor());
    ASSERT_TRUE(cursor->valid());
    EXPECT_EQ(cursor->key(), "kept");
    cursor->Next();
    EXPECT_FALSE(cursor->valid());
  }
  // The object outlives its commit but has no running transaction left, so a second commit gets
  // 22, which is EINVAL.
  EXPECT_DEATH(
      txn->Commit(),
      Literal("Check failed: mdb_status == 0 (22 vs. 0) Invalid argument"));
}

}  // namespace
}  // namespace kessra

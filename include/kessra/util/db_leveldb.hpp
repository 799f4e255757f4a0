// The LevelDB backend of the database interface.
#ifndef KESSRA_UTIL_DB_LEVELDB_HPP_
#define KESSRA_UTIL_DB_LEVELDB_HPP_

#include <leveldb/db.h>
#include <leveldb/write_batch.h>

#include <string>

#include "kessra/util/db.hpp"

namespace kessra {
namespace db {

class LevelDBCursor : public Cursor {
 public:
  // Takes ownership of the iterator and moves it to the first record.
  explicit LevelDBCursor(leveldb::Iterator* iter) : iter_(iter) {
    SeekToFirst();
  }
  ~LevelDBCursor() override { delete iter_; }
  void SeekToFirst() override { iter_->SeekToFirst(); }
  void Next() override { iter_->Next(); }
  string key() override { return iter_->key().ToString(); }
  string value() override { return iter_->value().ToString(); }
  bool valid() override { return iter_->Valid(); }

 private:
  leveldb::Iterator* iter_;
};

// The batch stays filled after a commit: committing again writes it again.
class LevelDBTransaction : public Transaction {
 public:
  explicit LevelDBTransaction(leveldb::DB* db) : db_(db) { CHECK_NOTNULL(db_); }
  void Put(const string& key, const string& value) override {
    batch_.Put(key, value);
  }
  void Commit() override;

 private:
  leveldb::DB* db_;
  leveldb::WriteBatch batch_;

  DISABLE_COPY_AND_ASSIGN(LevelDBTransaction);
};

class LevelDB : public DB {
 public:
  LevelDB() : db_(nullptr) {}
  ~LevelDB() override { Close(); }
  void Open(const string& source, Mode mode) override;
  void Close() override {
    delete db_;
    db_ = nullptr;
  }
  LevelDBCursor* NewCursor() override {
    return new LevelDBCursor(db_->NewIterator(leveldb::ReadOptions()));
  }
  LevelDBTransaction* NewTransaction() override {
    return new LevelDBTransaction(db_);
  }

 private:
  leveldb::DB* db_;
};

}  // namespace db
}  // namespace kessra

#endif  // KESSRA_UTIL_DB_LEVELDB_HPP_

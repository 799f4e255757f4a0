// The LMDB backend of the database interface.
#ifndef KESSRA_UTIL_DB_LMDB_HPP_
#define KESSRA_UTIL_DB_LMDB_HPP_

#include <lmdb.h>

#include <string>

#include "kessra/util/db.hpp"

namespace kessra {
namespace db {

// Stops the process with LMDB's text for a failed call.
inline void MDB_CHECK(int mdb_status) {
  CHECK_EQ(mdb_status, 0) << mdb_strerror(mdb_status);
}

// Holds a read-only transaction for its whole life, so it reads one
// consistent snapshot of the store. The current key and value point into
// the map and are copied only when asked for.
class LMDBCursor : public Cursor {
 public:
  // Takes ownership of both and moves to the first record.
  LMDBCursor(MDB_txn* mdb_txn, MDB_cursor* mdb_cursor)
      : mdb_txn_(mdb_txn), mdb_cursor_(mdb_cursor), valid_(false) {
    SeekToFirst();
  }
  ~LMDBCursor() override {
    mdb_cursor_close(mdb_cursor_);
    mdb_txn_abort(mdb_txn_);
  }
  void SeekToFirst() override { Seek(MDB_FIRST); }
  void Next() override { Seek(MDB_NEXT); }
  string key() override {
    return string(static_cast<const char*>(mdb_key_.mv_data), mdb_key_.mv_size);
  }
  string value() override {
    return string(static_cast<const char*>(mdb_value_.mv_data),
                  mdb_value_.mv_size);
  }
  bool valid() override { return valid_; }

 private:
  void Seek(MDB_cursor_op op);

  MDB_txn* mdb_txn_;
  MDB_cursor* mdb_cursor_;
  MDB_val mdb_key_, mdb_value_;
  bool valid_;
};

// Committed at most once: LMDB ends the transaction with its commit.
class LMDBTransaction : public Transaction {
 public:
  LMDBTransaction(MDB_dbi* mdb_dbi, MDB_txn* mdb_txn)
      : mdb_dbi_(mdb_dbi), mdb_txn_(mdb_txn) {}
  // A transaction deleted uncommitted is aborted, leaving the store as it
  // was and its write lock free.
  ~LMDBTransaction() override {
    if (mdb_txn_ != nullptr) mdb_txn_abort(mdb_txn_);
  }
  void Put(const string& key, const string& value) override;
  void Commit() override;

 private:
  MDB_dbi* mdb_dbi_;
  MDB_txn* mdb_txn_;
};

class LMDB : public DB {
 public:
  LMDB() : mdb_env_(nullptr), mdb_dbi_(0), dbi_open_(false) {}
  ~LMDB() override { Close(); }
  void Open(const string& source, Mode mode) override;
  void Close() override;
  LMDBCursor* NewCursor() override;
  LMDBTransaction* NewTransaction() override;

 private:
  // Opens the unnamed database in the transaction; a failure aborts the
  // transaction before it stops, so nothing stays locked behind it.
  void OpenDatabase(MDB_txn* mdb_txn);

  MDB_env* mdb_env_;
  MDB_dbi mdb_dbi_;
  bool dbi_open_;
};

}  // namespace db
}  // namespace kessra

#endif  // KESSRA_UTIL_DB_LMDB_HPP_

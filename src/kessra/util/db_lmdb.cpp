#include "kessra/util/db_lmdb.hpp"

#include <sys/stat.h>

#include <string>

namespace kessra {
namespace db {

// The map size bounds the store; the map is reserved address space, not
// memory or disk, so it can be far larger than any dataset.
const size_t LMDB_MAP_SIZE = 1099511627776;  // 1 TiB

void LMDB::Open(const string& source, Mode mode) {
  // The environment is kept from its creation on, so that Close releases it
  // also when a later step fails.
  MDB_CHECK(mdb_env_create(&mdb_env_));
  MDB_CHECK(mdb_env_set_mapsize(mdb_env_, LMDB_MAP_SIZE));
  if (mode == CREATE_NEW) {
    CHECK_EQ(mkdir(source.c_str(), 0744), 0) << "mkdir " << source << "failed";
  }
  int flags = 0;
  if (mode == READ_ONLY) {
    // Read transactions are then not bound to the thread that began them.
    flags = MDB_RDONLY | MDB_NOTLS;
  }
  MDB_CHECK(mdb_env_open(mdb_env_, source.c_str(), flags, 0664));
  LOG(INFO) << "Opened lmdb " << source;
}

void LMDB::Close() {
  if (mdb_env_ == nullptr) return;
  if (dbi_open_) mdb_dbi_close(mdb_env_, mdb_dbi_);
  mdb_env_close(mdb_env_);
  mdb_env_ = nullptr;
  dbi_open_ = false;
}

void LMDB::OpenDatabase(MDB_txn* mdb_txn) {
  const int mdb_status = mdb_dbi_open(mdb_txn, nullptr, 0, &mdb_dbi_);
  if (mdb_status != 0) mdb_txn_abort(mdb_txn);
  MDB_CHECK(mdb_status);
  dbi_open_ = true;
}

LMDBCursor* LMDB::NewCursor() {
  MDB_txn* mdb_txn = nullptr;
  MDB_CHECK(mdb_txn_begin(mdb_env_, nullptr, MDB_RDONLY, &mdb_txn));
  OpenDatabase(mdb_txn);
  MDB_cursor* mdb_cursor = nullptr;
  const int mdb_status = mdb_cursor_open(mdb_txn, mdb_dbi_, &mdb_cursor);
  if (mdb_status != 0) mdb_txn_abort(mdb_txn);
  MDB_CHECK(mdb_status);
  return new LMDBCursor(mdb_txn, mdb_cursor);
}

LMDBTransaction* LMDB::NewTransaction() {
  MDB_txn* mdb_txn = nullptr;
  MDB_CHECK(mdb_txn_begin(mdb_env_, nullptr, 0, &mdb_txn));
  OpenDatabase(mdb_txn);
  return new LMDBTransaction(&mdb_dbi_, mdb_txn);
}

void LMDBCursor::Seek(MDB_cursor_op op) {
  const int mdb_status =
      mdb_cursor_get(mdb_cursor_, &mdb_key_, &mdb_value_, op);
  if (mdb_status == MDB_NOTFOUND) {
    valid_ = false;
  } else {
    MDB_CHECK(mdb_status);
    valid_ = true;
  }
}

void LMDBTransaction::Put(const string& key, const string& value) {
  MDB_val mdb_key, mdb_value;
  mdb_key.mv_data = const_cast<char*>(key.data());
  mdb_key.mv_size = key.size();
  mdb_value.mv_data = const_cast<char*>(value.data());
  mdb_value.mv_size = value.size();
  MDB_CHECK(mdb_put(mdb_txn_, *mdb_dbi_, &mdb_key, &mdb_value, 0));
}

void LMDBTransaction::Commit() {
  // LMDB frees the transaction whether or not the commit succeeds.
  MDB_txn* mdb_txn = mdb_txn_;
  mdb_txn_ = nullptr;
  MDB_CHECK(mdb_txn_commit(mdb_txn));
}

}  // namespace db
}  // namespace kessra

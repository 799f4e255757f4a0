// One small interface over the key-value stores that hold datasets of
// serialized records: a database opened on a path, a cursor that walks the
// records in key order, and a write batch.
#ifndef KESSRA_UTIL_DB_HPP_
#define KESSRA_UTIL_DB_HPP_

#include <string>

#include "kessra/common.hpp"
#include "kessra/proto/kessra.pb.h"

namespace kessra {
namespace db {

enum Mode { READ_ONLY, READ_WRITE, CREATE_NEW };

// Stands on one record or on none (invalid); it never moves by itself. key()
// and value() may be called only while valid() and return copies of bytes of
// any content, zero bytes included.
class Cursor {
 public:
  Cursor() {}
  virtual ~Cursor() {}
  virtual void SeekToFirst() = 0;
  virtual void Next() = 0;
  virtual string key() = 0;
  virtual string value() = 0;
  virtual bool valid() = 0;

  DISABLE_COPY_AND_ASSIGN(Cursor);
};

// A batch of writes, committed once before it is deleted.
class Transaction {
 public:
  Transaction() {}
  virtual ~Transaction() {}
  virtual void Put(const string& key, const string& value) = 0;
  virtual void Commit() = 0;

  DISABLE_COPY_AND_ASSIGN(Transaction);
};

// Cursors and transactions borrow their database's handles: delete them
// before the database is closed or deleted.
class DB {
 public:
  DB() {}
  virtual ~DB() {}
  virtual void Open(const string& source, Mode mode) = 0;
  virtual void Close() = 0;
  // A new cursor on the first record, owned by the caller.
  virtual Cursor* NewCursor() = 0;
  // A new empty write batch, owned by the caller.
  virtual Transaction* NewTransaction() = 0;

  DISABLE_COPY_AND_ASSIGN(DB);
};

// A new, unopened database of the backend, owned by the caller.
DB* GetDB(DataParameter::DB backend);
// The same for the names "leveldb" and "lmdb".
DB* GetDB(const string& backend);

}  // namespace db
}  // namespace kessra

#endif  // KESSRA_UTIL_DB_HPP_

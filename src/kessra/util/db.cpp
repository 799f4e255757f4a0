/*
 * Maps a backend, given as an enum value or as the exact lower-case name, to a newly allocated and
 * still unopened database; an unknown backend ends in a fatal log.
 */
#include "kessra/util/db.hpp"

#include <string>

#include "kessra/util/db_leveldb.hpp"
#include "kessra/util/db_lmdb.hpp"

namespace kessra {
namespace db {

DB* GetDB(DataParameter::DB backend) {
  switch (backend) {
    case DataParameter_DB_LEVELDB: return new LevelDB();
    case DataParameter_DB_LMDB: return new LMDB();
    default: LOG(FATAL) << "Unknown database backend"; return nullptr;
  }
}

DB* GetDB(const string& backend) {
  if (backend == "leveldb") return new LevelDB();
  if (backend == "lmdb") return new LMDB();
  LOG(FATAL) << "Unknown database backend";
  return nullptr;
}

}  // namespace db
}  // namespace kessra

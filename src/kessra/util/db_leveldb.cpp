/*
 * Opens a LevelDB store under the rules of the requested mode and writes a transaction's collected
 * batch in one call; either failure is fatal.
 */
#include "kessra/util/db_leveldb.hpp"

#include <string>

namespace kessra {
namespace db {

void LevelDB::Open(const string& source, Mode mode) {
  leveldb::Options options;
  options.block_size = 65536;
  options.write_buffer_size = 268435456;
  options.max_open_files = 100;
  // CREATE_NEW refuses an existing store, READ_ONLY refuses a missing one, and another mode takes
  // both cases.
  options.error_if_exists = mode == CREATE_NEW;
  options.create_if_missing = mode != READ_ONLY;
  leveldb::Status status = leveldb::DB::Open(options, source, &db_);
  CHECK(status.ok()) << "Failed to open leveldb " << source << std::endl
                     << status.ToString();
  LOG(INFO) << "Opened leveldb " << source;
}

void LevelDBTransaction::Commit() {
  leveldb::Status status = db_->Write(leveldb::WriteOptions(), &batch_);
  CHECK(status.ok()) << "Failed to write batch to leveldb " << std::endl
                     << status.ToString();
}

}  // namespace db
}  // namespace kessra

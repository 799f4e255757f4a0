// Writes an LMDB of one Datum record for the gateway's tests, which cannot
// write one themselves:
//
//   write_datum_lmdb DIR CHANNELS HEIGHT WIDTH VALUES
//
// The record (key 00000000, label 0) declares CHANNELS x HEIGHT x WIDTH and
// holds VALUES bytes, byte k being k mod 251, whatever the dims declare: a
// record may hold fewer values than its shape needs.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "kessra/proto/kessra.pb.h"
#include "kessra/util/db.hpp"

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr,
                 "usage: write_datum_lmdb DIR CHANNELS HEIGHT WIDTH VALUES\n");
    return 2;
  }
  kessra::Datum datum;
  datum.set_channels(std::atoi(argv[2]));
  datum.set_height(std::atoi(argv[3]));
  datum.set_width(std::atoi(argv[4]));
  std::string bytes(static_cast<size_t>(std::atol(argv[5])), '\0');
  for (size_t k = 0; k < bytes.size(); ++k) {
    bytes[k] = static_cast<char>(k % 251);
  }
  datum.set_data(bytes);
  datum.set_label(0);
  std::filesystem::create_directories(argv[1]);
  std::unique_ptr<kessra::db::DB> store(
      kessra::db::GetDB(kessra::DataParameter::LMDB));
  store->Open(argv[1], kessra::db::READ_WRITE);
  std::unique_ptr<kessra::db::Transaction> txn(store->NewTransaction());
  txn->Put("00000000", datum.SerializeAsString());
  txn->Commit();
  return 0;
}

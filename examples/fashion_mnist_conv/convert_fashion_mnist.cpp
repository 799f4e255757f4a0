// Converts the Fashion-MNIST IDX files (gzip-compressed or plain) into two
// LMDBs of Datum records, one per split, through the framework's database
// layer:
//
//   convert_fashion_mnist IDX_DIR OUT_DIR [MAX_RECORDS]
//
// writes OUT_DIR/train_lmdb from train-{images,labels}-idx*-ubyte.gz and
// OUT_DIR/test_lmdb from t10k-*, keys "%08d" in file order. MAX_RECORDS keeps
// the first records of each split only. A database is written under a
// ".partial" name and renamed when its last batch is committed, so a database
// under its own name with the expected number of records is complete: it is
// kept, and anything else there is written anew.
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

#include "kessra/common.hpp"
#include "kessra/proto/kessra.pb.h"
#include "kessra/util/db.hpp"

namespace {

namespace fs = std::filesystem;

// Records per write transaction: large enough that commits cost little,
// small enough that a transaction's pages stay modest.
const int kRecordsPerCommit = 1000;
const int kRecordsPerProgress = 5000;
// Larger images than this are no Fashion-MNIST file; the bound keeps a
// corrupt header from asking for a huge buffer.
const uint32_t kMaxSide = 4096;

[[noreturn]] void fail(const std::string& message) {
  throw std::runtime_error(message);
}

// A gzip stream, or a plain file read through the same calls.
class IdxFile {
 public:
  IdxFile(const std::string& path, uint32_t magic) : path_(path) {
    file_ = gzopen(path.c_str(), "rb");
    if (file_ == nullptr) fail("cannot open " + path);
    if (Word() != magic) fail(path + " is not an IDX file of unsigned bytes");
  }
  ~IdxFile() { gzclose(file_); }
  IdxFile(const IdxFile&) = delete;
  IdxFile& operator=(const IdxFile&) = delete;

  // The next big-endian 32-bit word of the header.
  uint32_t Word() {
    unsigned char b[4];
    Read(b, sizeof(b));
    return (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) |
           (uint32_t{b[2]} << 8) | uint32_t{b[3]};
  }
  void Read(void* buffer, size_t size) {
    const int got = gzread(file_, buffer, static_cast<unsigned>(size));
    if (got < 0 || static_cast<size_t>(got) != size) {
      fail(path_ + " ends before its last record");
    }
  }

 private:
  std::string path_;
  gzFile file_;
};

// The first file of dir named name + ".gz" or name.
std::string find_file(const std::string& dir, const std::string& name) {
  const fs::path gz = fs::path(dir) / (name + ".gz");
  if (fs::exists(gz)) return gz.string();
  return (fs::path(dir) / name).string();
}

int count_records(const std::string& path) {
  std::unique_ptr<kessra::db::DB> db(kessra::db::GetDB("lmdb"));
  db->Open(path, kessra::db::READ_ONLY);
  int count = 0;
  {
    std::unique_ptr<kessra::db::Cursor> cursor(db->NewCursor());
    for (; cursor->valid(); cursor->Next()) ++count;
  }
  db->Close();
  return count;
}

void convert_split(const std::string& idx_dir, const std::string& prefix,
                   const std::string& out_dir, const std::string& name,
                   long max_records) {
  IdxFile images(find_file(idx_dir, prefix + "-images-idx3-ubyte"), 0x803);
  IdxFile labels(find_file(idx_dir, prefix + "-labels-idx1-ubyte"), 0x801);
  const uint32_t num_images = images.Word();
  const uint32_t rows = images.Word();
  const uint32_t cols = images.Word();
  const uint32_t num_labels = labels.Word();
  if (num_images != num_labels) {
    fail(prefix + ": " + std::to_string(num_images) + " images but " +
         std::to_string(num_labels) + " labels");
  }
  if (rows == 0 || cols == 0 || rows > kMaxSide || cols > kMaxSide) {
    fail(prefix + ": images of " + std::to_string(rows) + " x " +
         std::to_string(cols) + " pixels");
  }
  const int count = static_cast<int>(
      max_records >= 0 && max_records < num_images ? max_records : num_images);

  const fs::path target = fs::path(out_dir) / name;
  if (fs::exists(target / "data.mdb") &&
      count_records(target.string()) == count) {
    std::printf("%s: %d records in %s, complete\n", name.c_str(), count,
                target.c_str());
    return;
  }
  const fs::path partial = fs::path(out_dir) / (name + ".partial");
  fs::remove_all(target);
  fs::remove_all(partial);

  std::unique_ptr<kessra::db::DB> db(kessra::db::GetDB("lmdb"));
  db->Open(partial.string(), kessra::db::CREATE_NEW);
  kessra::Datum datum;
  datum.set_channels(1);
  datum.set_height(static_cast<int>(rows));
  datum.set_width(static_cast<int>(cols));
  std::string pixels(size_t{rows} * cols, '\0');
  std::string value;
  char key[16];
  std::unique_ptr<kessra::db::Transaction> txn(db->NewTransaction());
  for (int i = 0; i < count; ++i) {
    images.Read(&pixels[0], pixels.size());
    unsigned char label = 0;
    labels.Read(&label, 1);
    datum.set_data(pixels);
    datum.set_label(label);
    datum.SerializeToString(&value);
    std::snprintf(key, sizeof(key), "%08d", i);
    txn->Put(key, value);
    if ((i + 1) % kRecordsPerCommit == 0 || i + 1 == count) {
      txn->Commit();
      txn.reset(db->NewTransaction());
      if ((i + 1) % kRecordsPerProgress == 0) {
        std::printf("\r%s: %d / %d records", name.c_str(), i + 1, count);
        std::fflush(stdout);
      }
    }
  }
  txn.reset();
  db->Close();
  fs::rename(partial, target);
  std::printf("\r%s: %d records written to %s\n", name.c_str(), count,
              target.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3 || argc > 4) {
    std::fprintf(stderr, "Usage: %s IDX_DIR OUT_DIR [MAX_RECORDS]\n", argv[0]);
    return 2;
  }
  long max_records = -1;
  if (argc == 4) {
    char* end = nullptr;
    max_records = std::strtol(argv[3], &end, 10);
    if (*argv[3] == '\0' || *end != '\0' || max_records < 0) {
      std::fprintf(stderr, "MAX_RECORDS must be a count, not '%s'\n", argv[3]);
      return 2;
    }
  }
  // The database layer's INFO lines would break up the progress line.
  FLAGS_minloglevel = 1;
  FLAGS_logtostderr = true;
  google::InitGoogleLogging(argv[0]);
  try {
    fs::create_directories(argv[2]);
    convert_split(argv[1], "train", argv[2], "train_lmdb", max_records);
    convert_split(argv[1], "t10k", argv[2], "test_lmdb", max_records);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "\nconvert_fashion_mnist: %s\n", e.what());
    return 1;
  }
  return 0;
}

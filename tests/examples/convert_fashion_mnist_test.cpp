// The demo's converter, run as the demo runs it, on IDX files written here:
// records, keys and contents of the LMDBs it writes, the keeping of complete
// databases and the rewriting of others, and its refusals of bad files.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <zlib.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "kessra/proto/kessra.pb.h"
#include "kessra/util/db.hpp"
#include "support/test_files.hpp"

namespace kessra {
namespace {

const int kSide = 28;

// The pixel (row, col) of image i, distinct for neighbouring images.
unsigned char Pixel(int i, int row, int col) {
  // The sum wraps at 256 to fit a byte. One image further adds 7 and one row adds 28, so an image
  // off by one shows. Image 9, row 5, column 17 gives 63 + 140 + 17 = 220.
  return static_cast<unsigned char>((i * 7 + row * kSide + col) % 256);
}

std::string Word(uint32_t value) {
  // Most significant byte first, as IDX headers store numbers: 0x803 becomes 00 00 08 03. The
  // braces build the string from four characters, so zero bytes are kept.
  return {static_cast<char>(value >> 24), static_cast<char>(value >> 16),
          static_cast<char>(value >> 8), static_cast<char>(value)};
}

// Sixteen header bytes, then count * 784 pixels: Images(20) has 15696 bytes. Changing the magic
// leaves the rest well formed, so a refusal must come from the header.
std::string Images(int count, uint32_t magic = 0x803) {
  std::string bytes = Word(magic) + Word(count) + Word(kSide) + Word(kSide);
  for (int i = 0; i < count; ++i) {
    for (int r = 0; r < kSide; ++r) {
      for (int c = 0; c < kSide; ++c)
        bytes += static_cast<char>(Pixel(i, r, c));
    }
  }
  return bytes;
}

// Eight header bytes, then one byte per label, cycling through 0 to 9 so that a test can expect i
// % 10 for image i.
std::string Labels(int count) {
  std::string bytes = Word(0x801) + Word(count);
  for (int i = 0; i < count; ++i) bytes += static_cast<char>(i % 10);
  return bytes;
}

struct Outcome {
  // Exit code, or -1 when the pipe could not be opened or the process did not exit normally. Real
  // codes run from 0 to 255, so -1 is distinct.
  int status;
  std::string output;
};

class ConvertFashionMnistTest : public test::TempDirTest {
 protected:
  void SetUp() override {
    test::TempDirTest::SetUp();
    std::filesystem::create_directory(Path("idx"));
  }

  // The training split compressed, the test split plain: the converter reads
  // both forms.
  void WriteSplits(int num_train, int num_test) {
    WriteGzip("idx/train-images-idx3-ubyte.gz", Images(num_train));
    WriteGzip("idx/train-labels-idx1-ubyte.gz", Labels(num_train));
    WriteFile("idx/t10k-images-idx3-ubyte", Images(num_test));
    WriteFile("idx/t10k-labels-idx1-ubyte", Labels(num_test));
  }

  void WriteGzip(const std::string& name, const std::string& bytes) {
    gzFile file = gzopen(Path(name).c_str(), "wb");
    ASSERT_NE(file, nullptr);
    ASSERT_EQ(gzwrite(file, bytes.data(), static_cast<unsigned>(bytes.size())),
              static_cast<int>(bytes.size()));
    // gzclose writes out what zlib still buffers, so a write error can first appear here.
    ASSERT_EQ(gzclose(file), Z_OK);
  }

  // Runs the converter through the shell and waits for it. extra goes into the command unquoted:
  // empty adds no argument, and a caller must quote what the shell should not split or expand.
  Outcome Convert(const std::string& extra = "") {
    const std::string command = std::string(KESSRA_CONVERT_FASHION_MNIST) +
                                " " + Path("idx") + " " + Path("out") + " " +
                                extra + " 2>&1";
    Outcome run{-1, ""};
    FILE* pipe = popen(command.c_str(), "r");
    EXPECT_NE(pipe, nullptr);
    if (pipe == nullptr) return run;
    char buffer[256];
    size_t got;
    // Reads to the end before pclose, so the converter is not cut off while writing. The buffer
    // has no terminator, hence the append by length.
    while ((got = fread(buffer, 1, sizeof(buffer), pipe)) > 0)
      run.output.append(buffer, got);
    const int status = pclose(pipe);
    // WEXITSTATUS has a meaning only after a normal exit; death by a signal is reported as -1.
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
  }

  // Every record of the LMDB at out/name, in key order.
  std::vector<std::pair<std::string, Datum>> Records(const std::string& name) {
    std::unique_ptr<db::DB> store(db::GetDB("lmdb"));
    store->Open(Path("out/" + name), db::READ_ONLY);
    std::vector<std::pair<std::string, Datum>> records;
    std::unique_ptr<db::Cursor> cursor(store->NewCursor());
    for (; cursor->valid(); cursor->Next()) {
      Datum datum;
      EXPECT_TRUE(datum.ParseFromString(cursor->value()));
      records.emplace_back(cursor->key(), datum);
    }
    cursor.reset();
    return records;
  }
};

TEST_F(ConvertFashionMnistTest, WritesEveryImageWithItsLabelUnderItsIndex) {
  WriteSplits(300, 120);
  const Outcome run = Convert();
  ASSERT_EQ(run.status, 0) << run.output;
  EXPECT_NE(run.output.find("train_lmdb: 300 records written"),
            std::string::npos)
      << run.output;

  for (const auto& [name, count] :
       {std::pair<std::string, int>{"train_lmdb", 300}, {"test_lmdb", 120}}) {
    const auto records = Records(name);
    ASSERT_EQ(static_cast<int>(records.size()), count) << name;
    // 123 % count stays in range for both splits: index 123 of 300 and index 3 of 120.
    for (int i : {0, 9, 123 % count, count - 1}) {
      char key[16];
      // Padding to eight digits makes byte order equal numeric order, "00000009" before
      // "00000010", so records[i] has to be image i.
      std::snprintf(key, sizeof(key), "%08d", i);
      EXPECT_EQ(records[i].first, key);
      const Datum& datum = records[i].second;
      EXPECT_EQ(datum.channels(), 1);
      EXPECT_EQ(datum.height(), kSide);
      EXPECT_EQ(datum.width(), kSide);
      EXPECT_EQ(datum.label(), i % 10) << name << " " << i;
      EXPECT_FALSE(datum.encoded());
      EXPECT_EQ(datum.float_data_size(), 0);
      ASSERT_EQ(datum.data().size(), size_t{kSide * kSide});
      // Row-major, as in the file: byte r * 28 + c is row r, column c.
      for (int r : {0, 5, kSide - 1}) {
        for (int c : {0, 17, kSide - 1}) {
          // char may be signed, so a byte above 127 needs the cast to compare equal to Pixel.
          EXPECT_EQ(static_cast<unsigned char>(datum.data()[r * kSide + c]),
                    Pixel(i, r, c))
              << name << " image " << i << " (" << r << ", " << c << ")";
        }
      }
    }
  }
  EXPECT_FALSE(std::filesystem::exists(Path("out/train_lmdb.partial")));
}

TEST_F(ConvertFashionMnistTest, KeepsCompleteDatabasesAndRewritesOthers) {
  WriteSplits(300, 120);
  // A limited run writes the first records of each split only.
  Outcome run = Convert("50");
  ASSERT_EQ(run.status, 0) << run.output;
  EXPECT_EQ(Records("train_lmdb").size(), 50u);
  EXPECT_EQ(Records("test_lmdb").size(), 50u);

  // Databases that lack records are written anew, a leftover partial one is
  // replaced.
  std::filesystem::create_directory(Path("out/test_lmdb.partial"));
  WriteFile("out/test_lmdb.partial/data.mdb", "torn");
  // Without a limit, the 50 records on disk fall short of the 300 and 120 in the input, so both
  // databases have to be rewritten.
  run = Convert();
  ASSERT_EQ(run.status, 0) << run.output;
  EXPECT_EQ(Records("train_lmdb").size(), 300u);
  EXPECT_EQ(Records("test_lmdb").size(), 120u);
  EXPECT_FALSE(std::filesystem::exists(Path("out/test_lmdb.partial")));

  // Complete ones are kept as they are.
  const auto written =
      std::filesystem::last_write_time(Path("out/train_lmdb/data.mdb"));
  run = Convert();
  ASSERT_EQ(run.status, 0) << run.output;
  EXPECT_NE(run.output.find("train_lmdb: 300 records in "), std::string::npos)
      << run.output;
  EXPECT_NE(run.output.find("test_lmdb: 120 records in "), std::string::npos)
      << run.output;
  // A rewritten database is reported as "written", a kept one as "records in"; the unchanged file
  // time below backs up the message.
  EXPECT_EQ(run.output.find("written"), std::string::npos) << run.output;
  EXPECT_EQ(std::filesystem::last_write_time(Path("out/train_lmdb/data.mdb")),
            written);
}

TEST_F(ConvertFashionMnistTest, RefusesFilesThatAreNoMatchingSplit) {
  struct Case {
    const char* what;
    std::string images;
    std::string labels;
    const char* message;
  };
  const std::string images = Images(20);
  // The first two cases fail on the magic, 0x801 and 0x80d in place of 0x803. The truncated file
  // lacks one pixel byte while its header still promises 20 images.
  const Case cases[] = {
      {"labels as images", Labels(20), Labels(20),
       "is not an IDX file of unsigned bytes"},
      {"floats", Images(20, 0x80d), Labels(20),
       "is not an IDX file of unsigned bytes"},
      {"counts differ", images, Labels(19), "train: 20 images but 19 labels"},
      {"truncated", images.substr(0, images.size() - 1), Labels(20),
       "ends before its last record"},
      {"no pixels", Word(0x803) + Word(20) + Word(0) + Word(kSide), Labels(20),
       "train: images of 0 x 28 pixels"},
  };
  for (const Case& c : cases) {
    // Removes what an earlier case may have left, so the check for an absent train_lmdb speaks for
    // this case alone.
    std::filesystem::remove_all(Path("out"));
    WriteFile("idx/train-images-idx3-ubyte", c.images);
    WriteFile("idx/train-labels-idx1-ubyte", c.labels);
    const Outcome run = Convert();
    EXPECT_EQ(run.status, 1) << c.what << ": " << run.output;
    EXPECT_NE(run.output.find(c.message), std::string::npos)
        << c.what << ": " << run.output;
    EXPECT_FALSE(std::filesystem::exists(Path("out/train_lmdb"))) << c.what;
  }
  std::filesystem::remove_all(Path("idx"));
  const Outcome run = Convert();
  EXPECT_EQ(run.status, 1) << run.output;
  EXPECT_NE(
      run.output.find("cannot open " + Path("idx/train-images-idx3-ubyte")),
      std::string::npos)
      << run.output;
}

TEST_F(ConvertFashionMnistTest, RefusesABadRecordLimit) {
  WriteSplits(10, 10);
  // "5x" begins with a valid number, so refusing it takes a parse of the whole argument. Status 2
  // sets a bad argument apart from the 1 of bad files.
  for (const char* limit : {"-1", "ten", "5x"}) {
    const Outcome run = Convert(std::string("'") + limit + "'");
    EXPECT_EQ(run.status, 2) << limit;
    EXPECT_NE(run.output.find("MAX_RECORDS must be a count, not '" +
                              std::string(limit) + "'"),
              std::string::npos)
        << run.output;
  }
}

}  // namespace
}  // namespace kessra

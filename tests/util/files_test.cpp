#include "kessra/util/files.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/test_files.hpp"

namespace kessra {
namespace {

TEST(EndsWithTest, ComparesTheLastCharacters) {
  const struct {
    const char* text;
    const char* suffix;
    bool ends;
  } kCases[] = {
      {"net.h5", ".h5", true},
      {"net.h5.bak", ".h5", false},
      {"h5", ".h5", false},
      {".h5", ".h5", true},
      {"net.H5", ".h5", false},
      {"net", "", true},
      {"", "", true},
      {"", ".h5", false},
      {"model.kessramodel", ".h5", false},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(c.ends, EndsWith(c.text, c.suffix))
        << '"' << c.text << "\" ends with \"" << c.suffix << '"';
  }
}

class PendingFileTest : public test::TempDirTest {};

TEST_F(PendingFileTest, CommitReplacesTheTargetAndLeavesNoTemporaryFile) {
  const std::string target = WriteFile("state", "old");
  {
    PendingFile pending(target);
    EXPECT_EQ(target + ".tmp", pending.name());
    WriteFile("state.tmp", "new");
    EXPECT_EQ("old", test::ReadWholeFile(target));
    pending.Commit();
  }
  EXPECT_EQ("new", test::ReadWholeFile(target));
  EXPECT_FALSE(std::filesystem::exists(target + ".tmp"));
}

TEST_F(PendingFileTest, AnUncommittedFileIsRemovedAndTheTargetKept) {
  const std::string target = WriteFile("state", "old");
  {
    PendingFile pending(target);
    WriteFile("state.tmp", "half written");
  }
  EXPECT_EQ("old", test::ReadWholeFile(target));
  EXPECT_FALSE(std::filesystem::exists(target + ".tmp"));
}

TEST_F(PendingFileTest, AFailedRenameStopsWithBothNames) {
  const std::string target = Path("state");
  PendingFile pending(target);
  // Nothing was written under the temporary name.
  EXPECT_DEATH(pending.Commit(),
               test::Literal("Cannot move " + target + ".tmp to " + target +
                             ": No such file or directory"));
}

}  // namespace
}  // namespace kessra

#include "kessra/util/window_file.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/log_capture.hpp"
#include "support/test_files.hpp"

namespace kessra {
namespace {

class WindowFileTest : public test::TempDirTest {
 protected:
  WindowFile Read(const std::string& text) {
    WindowFileSettings settings;
    settings.source = WriteFile("windows.txt", text);
    settings.root_folder = "data/";
    return ReadWindowFile(settings);
  }
};

// The image count is the records read, whatever the last header holds: an
// index that does not read (too large for an int, or not a number) ends the
// list, and the count stays the records before it.
TEST_F(WindowFileTest, ImageCountIsTheRecordsRead) {
  const std::string two_records =
      "# 0 a.png 3 20 30\n1\n1 0.9 0 0 5 5\n# 1 b.png 3 40 50\n0\n";
  const char* const endings[] = {"", "# 99999999999999999999\n", "# x\n"};
  for (const char* ending : endings) {
    SCOPED_TRACE(ending);
    LogCapture log;
    const WindowFile file = Read(two_records + ending);
    ASSERT_EQ(file.image_database.size(), 2u);
    EXPECT_EQ(file.image_database[1].first, "data/b.png");
    EXPECT_EQ(file.foreground.size(), 1u);
    EXPECT_EQ(log.Messages("Number of images: "),
              std::vector<std::string>{"Number of images: 2"});
  }
}

}  // namespace
}  // namespace kessra

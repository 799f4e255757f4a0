/*
 * Checks the reader of window files by writing text to a temporary file, reading it into a
 * DetectionImageDatabase and comparing the entries, boxes, regions and log lines. A record is a
 * "#" and an index, a path, three sizes, then a counted list of boxes and a counted list of
 * regions. Most tests go through the Read helper, while those on caching and missing files fill in
 * the settings themselves. Faulty input is expected to end the process with a message, so it is
 * tried in death tests.
 */
#include "kessra/util/detection_window_file.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/log_capture.hpp"
#include "support/test_files.hpp"

namespace kessra {
namespace {

// Record 0 has a learned box and a region, record 5 only a flagged box,
// record 100 nothing.
const char kThreeRecords[] =
    "# 0 img/a.png 3 20 30\n2\n1 0 1 2 11 12\n3 2 4 4 8 9\n1\n0 0 5 5\n"
    "# 5 img/b.png 3 40 50\n1\n2 1 0 0 9 9\n0\n"
    "#\t100 img/c.png 3 60 70 0 0\n";

class DetectionWindowFileTest : public test::TempDirTest {
 protected:
  // The text goes to the same file name on each call, so a later call in a test replaces the
  // earlier file. The result is returned by value and does not depend on that file afterwards.
  DetectionImageDatabase Read(const std::string& text,
                              unsigned int fg_img_multiple = 1,
                              const std::string& root = "data/") {
    DetectionWindowSettings settings;
    settings.source = WriteFile("windows.txt", text);
    settings.root_folder = root;
    settings.fg_img_multiple = fg_img_multiple;
    settings.batch_size = 4;
    return ReadDetectionWindowFile(settings);
  }
};

TEST_F(DetectionWindowFileTest, RecordsWithALearnedBoxAreEnteredPerMultiple) {
  struct Case {
    unsigned int multiple;
    std::vector<std::string> paths;
  };
  // Record 0 is entered as often as the multiple says and the other two once each, so multiples of
  // 0, 1 and 3 give 0 + 2 = 2, 1 + 2 = 3 and 3 + 2 = 5 entries.
  const Case cases[] = {
      {0, {"data/img/b.png", "data/img/c.png"}},
      {1, {"data/img/a.png", "data/img/b.png", "data/img/c.png"}},
      {3,
       {"data/img/a.png", "data/img/a.png", "data/img/a.png", "data/img/b.png",
        "data/img/c.png"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.multiple);
    const DetectionImageDatabase db = Read(kThreeRecords, c.multiple);
    ASSERT_EQ(db.image_database.size(), c.paths.size());
    ASSERT_EQ(db.windows.size(), c.paths.size());
    ASSERT_EQ(db.roni_windows.size(), c.paths.size());
    for (size_t i = 0; i < c.paths.size(); ++i) {
      EXPECT_EQ(db.image_database[i].first, c.paths[i]);
      // The list holds positions among the entries, not the indices from the file: with a multiple
      // of 1, record 100 stands at 2.
      EXPECT_EQ(db.image_list[i], static_cast<int>(i));
    }
    EXPECT_TRUE(db.image_cache.empty());
    // The size of the last record, whatever was entered.
    EXPECT_EQ(db.channels, 3);
    EXPECT_EQ(db.height, 60);
    EXPECT_EQ(db.width, 70);
  }
  const DetectionImageDatabase db = Read(kThreeRecords, 3);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(db.image_database[i].second, (std::vector<int>{3, 20, 30}));
    // A box line has its label and flag before the coordinates, and the stored row has them after:
    // "3 2 4 4 8 9" becomes 4, 4, 8, 9, 3, 2. A region keeps its four numbers as they are.
    EXPECT_EQ(db.windows[i], (std::vector<std::vector<float>>{
                                 {1, 2, 11, 12, 1, 0}, {4, 4, 8, 9, 3, 2}}));
    EXPECT_EQ(db.roni_windows[i],
              (std::vector<std::vector<float>>{{0, 0, 5, 5}}));
  }
  // Record 5 follows the three copies of record 0. Its flagged box is stored although it does not
  // make the record count as learned.
  EXPECT_EQ(db.windows[3],
            (std::vector<std::vector<float>>{{0, 0, 9, 9, 2, 1}}));
  // A record without boxes or regions still gets an empty list in each, which keeps the lists
  // aligned with the entries by index.
  EXPECT_TRUE(db.windows[4].empty());
  EXPECT_TRUE(db.roni_windows[4].empty());
}

TEST_F(DetectionWindowFileTest, TheRootFolderIsPutBeforeThePathAsItIs) {
  EXPECT_EQ(Read(kThreeRecords, 1, "data/").image_database[0].first,
            "data/img/a.png");
  // Nothing is put between folder and path, so a caller has to bring the slash.
  EXPECT_EQ(Read(kThreeRecords, 1, "data").image_database[0].first,
            "dataimg/a.png");
}

TEST_F(DetectionWindowFileTest, LogsTheSettingsRecordsAndClasses) {
  LogCapture log;
  Read(kThreeRecords, 0);
  EXPECT_EQ(log.Count("Window data layer:\n  batch size: 4\n"
                      "  cache_images: 0\n  root_folder: data/"),
            1);
  // Every hundredth index, entered or not.
  EXPECT_EQ(log.Messages("num: "),
            (std::vector<std::string>{
                "num: 0 data/img/a.png 3 20 30 windows to process: 2RONI "
                "windows: 1",
                "num: 100 data/img/c.png 3 60 70 windows to process: 0RONI "
                "windows: 0"}));
  // The first figure is the last index plus one, 100 + 1 = 101, and not the number of records. The
  // second counts the entries, 2 here because a multiple of 0 leaves record 0 out.
  EXPECT_EQ(log.Count("Number of images: 101"), 1);
  EXPECT_EQ(log.Count("Number of colleting images: 2"), 1);
  // Boxes are counted by label whether or not their record is entered: classes 1 and 3 come from
  // record 0, and class 2 from the flagged box of record 5.
  EXPECT_EQ(log.Messages("class "),
            (std::vector<std::string>{
                "class 0 has 0 samples", "class 1 has 1 samples",
                "class 2 has 1 samples", "class 3 has 1 samples"}));
}

TEST_F(DetectionWindowFileTest, CachingKeepsEachEntrysFileBytes) {
  // These bytes are no decodable image, so finding them unchanged shows that the file is cached as
  // read.
  const std::string bytes("\x89PNG not really", 15);
  WriteFile("a.png", bytes);
  DetectionWindowSettings settings;
  settings.source = WriteFile("windows.txt", "# 0 a.png 3 1 1 1 1 0 0 0 1 1 0");
  settings.root_folder = Path("");
  settings.cache_images = true;
  settings.fg_img_multiple = 2;
  const DetectionImageDatabase db = ReadDetectionWindowFile(settings);
  // The multiple of 2 enters the one record twice, and the cache follows the entries, so the same
  // file is held twice.
  ASSERT_EQ(db.image_cache.size(), 2u);
  for (const auto& entry : db.image_cache) {
    EXPECT_EQ(entry.first, Path("a.png"));
    EXPECT_EQ(entry.second.data(), bytes);
    EXPECT_EQ(entry.second.label(), -1);
    EXPECT_TRUE(entry.second.encoded());
  }
}

TEST_F(DetectionWindowFileTest, FilesThatDoNotReadStopNamingTheFault) {
  struct Case {
    std::string text, message;
  };
  // Messages give the index written in the file, not the position: record 7 is the second in its
  // text. Where text runs out, the first field that cannot be read is named, so a box count of 2
  // followed by one box stops at the second box's label.
  const Case cases[] = {
      {"", "Window file is empty"},
      {" \n\t ", "Window file is empty"},
      {"$ 0 a.png 3 1 1 0 0", "Check failed: hashtag == \"#\""},
      {"# 0 a.png 3 1 1 0 0\n# 1 b.png 3 1 1 1\n0 0 1 1 2 2\n0",
       "Check failed: label > 0"},
      {"# 0 a.png 3 1 1 0 0\n# 7 b.png 3 1 x 0 0",
       "Malformed record 7 of window file " + Path("windows.txt") +
           ": cannot read the width"},
      {"# 3 a.png 3 1 1 2\n1 0 1 1 2 2\n",
       "Malformed record 3 of window file " + Path("windows.txt") +
           ": cannot read the box label"},
      {"# 3 a.png 3 1 1 0", "Malformed record 3 of window file " +
                                Path("windows.txt") +
                                ": cannot read the region count"},
      {"# 4 a.png 3 1 1 -1 0", "Malformed record 4 of window file " +
                                   Path("windows.txt") +
                                   ": negative box count"},
      {"# 4 a.png 3 1 1 0 -2", "Malformed record 4 of window file " +
                                   Path("windows.txt") +
                                   ": negative region count"},
  };
  for (const Case& c : cases) {
    EXPECT_DEATH(Read(c.text), test::Literal(c.message)) << c.text;
  }
  DetectionWindowSettings settings;
  settings.source = Path("missing.txt");
  EXPECT_DEATH(ReadDetectionWindowFile(settings),
               test::Literal("Check failed: infile.good() Failed to open "
                             "window file " +
                             Path("missing.txt")));
  // The record is well formed, and the image is opened because caching is on. Without caching a
  // missing image goes unnoticed here, as the img/ paths in the tests above show.
  settings.source = WriteFile("cached.txt", "# 0 lost.png 3 1 1 0 0");
  settings.root_folder = Path("");
  settings.cache_images = true;
  EXPECT_DEATH(
      ReadDetectionWindowFile(settings),
      test::Literal("Could not open or find file " + Path("lost.png")));
}

}  // namespace
}  // namespace kessra

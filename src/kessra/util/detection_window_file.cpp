/*
 * Parses a window file into an in-memory list of images with their labelled boxes and regions.
 * Each record starts with "#" and an index, which the main function reads itself; the record
 * reader then takes the remaining fields from the same stream, so both must consume them in exact
 * file order. A record is appended once, or several times if it has a foreground box, to vectors
 * that stay parallel by position. A malformed field is fatal, while a header that does not read
 * ends the loop.
 */
#include "kessra/util/detection_window_file.hpp"

#include <fstream>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "kessra/util/check.hpp"
#include "kessra/util/io.hpp"

namespace kessra {

namespace {

// Reads the fields of one record, stopping with a message that names the
// record and the field when a field does not read: a truncated or garbled
// record would otherwise end the file silently or shift every later field.
class RecordReader {
 public:
  // Keeps the stream and the source name by pointer and reference, so both must outlive the
  // reader.
  RecordReader(std::ifstream* in, const std::string& source)
      : in_(in), source_(source) {}

  void Start(int index) { index_ = index; }

  // Extraction stops at whitespace, so a path containing a space would spill into the next field.
  std::string Token(const char* field) {
    std::string value;
    CHECK(*in_ >> value) << Where() << "cannot read the " << field;
    return value;
  }

  int Int(const char* field) {
    int value = 0;
    CHECK(*in_ >> value) << Where() << "cannot read the " << field;
    return value;
  }

  // Zero is accepted and means that no boxes or regions follow; a negative count would otherwise
  // skip the loop unnoticed.
  int Count(const char* field) {
    const int value = Int(field);
    CHECK_GE(value, 0) << Where() << "negative " << field;
    return value;
  }

 private:
  std::string Where() const {
    return "Malformed record " + std::to_string(index_) + " of window file " +
           source_ + ": ";
  }

  std::ifstream* in_;
  const std::string& source_;
  int index_ = 0;
};

}  // namespace

DetectionImageDatabase ReadDetectionWindowFile(
    const DetectionWindowSettings& settings) {
  LOG(INFO) << "Window data layer:" << std::endl
            << "  batch size: " << settings.batch_size << std::endl
            << "  cache_images: " << settings.cache_images << std::endl
            << "  root_folder: " << settings.root_folder;

  const std::string& source = settings.source;
  CheckRegularFileIfPresent(source);
  std::ifstream infile(source.c_str());
  CHECK(infile.good()) << "Failed to open window file " << source;

  DetectionImageDatabase db;
  std::map<int, int> label_hist;
  // Labels below 1 are rejected later, so this entry makes class 0 show up in the log with 0
  // samples.
  label_hist.insert(std::make_pair(0, 0));

  std::string hashtag;
  int image_index = 0;
  // The first header is read ahead of the loop, so that a file without one is fatal, whereas a
  // missing header after a record is the normal end.
  if (!(infile >> hashtag >> image_index)) {
    LOG(FATAL) << "Window file is empty";
  }
  RecordReader reader(&infile, source);
  for (;;) {
    CHECK(hashtag == "#");
    reader.Start(image_index);
    const std::string image_path =
        settings.root_folder + reader.Token("image path");
    const int channels = reader.Int("channel count");
    const int height = reader.Int("height");
    const int width = reader.Int("width");
    // Each record overwrites these three, so they end up with the last image's shape; the shape of
    // each image is kept in image_database.
    db.channels = channels;
    db.height = height;
    db.width = width;

    const int num_windows = reader.Count("box count");
    std::vector<std::vector<float> > windows;
    bool has_foreground = false;
    for (int i = 0; i < num_windows; ++i) {
      const int label = reader.Int("box label");
      const int flag = reader.Int("box flag");
      const int x1 = reader.Int("box x1");
      const int y1 = reader.Int("box y1");
      const int x2 = reader.Int("box x2");
      const int y2 = reader.Int("box y2");
      // A single box with flag 0 makes the whole record count as foreground.
      if (flag == 0) has_foreground = true;
      CHECK(label > 0);
      windows.push_back({static_cast<float>(x1), static_cast<float>(y1),
                         static_cast<float>(x2), static_cast<float>(y2),
                         static_cast<float>(label), static_cast<float>(flag)});
      ++label_hist[label];
    }

    const int num_roni = reader.Count("region count");
    std::vector<std::vector<float> > roni_windows;
    for (int i = 0; i < num_roni; ++i) {
      const int x1 = reader.Int("region x1");
      const int y1 = reader.Int("region y1");
      const int x2 = reader.Int("region x2");
      const int y2 = reader.Int("region y2");
      roni_windows.push_back({static_cast<float>(x1), static_cast<float>(y1),
                              static_cast<float>(x2), static_cast<float>(y2)});
    }

    // With a multiple of 3, a record with a foreground box yields three entries and any other
    // record one. The copies share image_index but get their own list positions.
    const unsigned int copies = has_foreground ? settings.fg_img_multiple : 1u;
    for (unsigned int c = 0; c < copies; ++c) {
      db.image_database.emplace_back(image_path,
                                     std::vector<int>{channels, height, width});
      // The size before the push is the new entry's own position, so the list starts as 0, 1, 2
      // and so on.
      db.image_list.push_back(static_cast<int>(db.image_list.size()));
      db.image_indices.push_back(image_index);
      if (settings.cache_images) {
        Datum datum;
        // A layer without the image's bytes has nothing to hand out for it.
        if (!ReadFileToDatum(image_path, -1, &datum)) {
          LOG(FATAL) << "Could not open or find file " << image_path;
        }
        db.image_cache.emplace_back(image_path, std::move(datum));
      }
      db.windows.push_back(windows);
      db.roni_windows.push_back(roni_windows);
    }

    if (image_index % 100 == 0) {
      LOG(INFO) << "num: " << image_index << " " << image_path << " "
                << channels << " " << height << " " << width << " "
                << "windows to process: " << num_windows
                << "RONI windows: " << num_roni;
    }
    // A failed read clears the index it reads into; the last one read stays.
    int next_index = 0;
    if (!(infile >> hashtag >> next_index)) break;
    image_index = next_index;
  }

  // Copies do not count here: a last record with index 41 logs 42.
  LOG(INFO) << "Number of images: " << image_index + 1;
  if (settings.log_entry_count) {
    LOG(INFO) << "Number of colleting images: " << db.image_list.size();
  }
  const auto& windows_ = db.windows;
  const auto& image_list_ = db.image_list;
  const auto& image_database_ = db.image_database;
  const auto& roni_windows_ = db.roni_windows;
  // One position must select the same image in all four vectors, so their sizes have to agree.
  CHECK(windows_.size() == image_list_.size());
  CHECK(windows_.size() == image_database_.size());
  CHECK(windows_.size() == roni_windows_.size());
  for (const auto& entry : label_hist) {
    LOG(INFO) << "class " << entry.first << " has " << entry.second
              << " samples";
  }
  return db;
}

}  // namespace kessra

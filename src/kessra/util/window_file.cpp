/*
 * Parses a text list of images and their candidate windows into a WindowFile. A record is a "#"
 * with an index, a path, three sizes, a window count and that many lines of label, overlap and
 * corners. The stream is read strictly in that order, and a check stops the run at the first size,
 * count or window that does not read. Windows are then split by overlap into foreground and
 * background rows, which refer back to their image by its index.
 */
#include "kessra/util/window_file.hpp"

#include <fstream>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "kessra/util/check.hpp"
#include "kessra/util/io.hpp"
#include "kessra/util/param_range.hpp"

namespace kessra {

WindowFile ReadWindowFile(const WindowFileSettings& settings) {
  LOG(INFO) << "Window data layer:" << std::endl
            << "  foreground (object) overlap threshold: "
            << settings.fg_threshold << std::endl
            << "  background (non-object) overlap threshold: "
            << settings.bg_threshold << std::endl
            << "  foreground sampling fraction: " << settings.fg_fraction
            << std::endl
            << "  cache_images: " << settings.cache_images << std::endl
            << "  root_folder: " << settings.root_folder;

  const std::string& source = settings.source;
  CheckRegularFileIfPresent(source);
  std::ifstream infile(source.c_str());
  CHECK(infile.good()) << "Failed to open window file " << source << std::endl;

  WindowFile file;
  std::map<int, int> label_hist;
  // Class 0 is counted from the start, so the closing log reports background even when no window
  // fell into it.
  label_hist.insert(std::make_pair(0, 0));

  std::string hashtag;
  int image_index = 0;
  // The first header is read ahead of the loop, so a file without one is fatal, while the same
  // read failing at the bottom of the loop just ends the list.
  if (!(infile >> hashtag >> image_index)) {
    LOG(FATAL) << "Window file is empty";
  }
  do {
    CHECK_EQ(hashtag, "#");
    // Windows refer to their image by its position.
    CHECK_EQ(image_index, static_cast<int>(file.image_database.size()))
        << "Image index " << image_index << " in " << source
        << " is not the position of its record";
    std::string image_path;
    infile >> image_path;
    // The folder is joined as plain text with no separator added, so it has to bring its own
    // trailing slash.
    image_path = settings.root_folder + image_path;
    std::vector<int> image_size(3);
    infile >> image_size[0] >> image_size[1] >> image_size[2];
    CHECK(infile) << "Could not read the sizes of image " << image_path
                  << " in " << source;
    // Each record overwrites this value, so the caller gets the channel count of the last image.
    file.channels = image_size[0];
    file.image_database.push_back(std::make_pair(image_path, image_size));

    if (settings.cache_images) {
      Datum datum;
      // A missing image stops here rather than when a batch needs it.
      CHECK(ReadFileToDatum(image_path, -1, &datum))
          << "Could not open or find file " << image_path;
      file.image_cache.push_back(std::make_pair(image_path, datum));
    }

    int num_windows = 0;
    infile >> num_windows;
    CHECK(infile) << "Could not read the window count of image " << image_path
                  << " in " << source;
    for (int i = 0; i < num_windows; ++i) {
      int label, x1, y1, x2, y2;
      float overlap;
      infile >> label >> overlap >> x1 >> y1 >> x2 >> y2;
      // A truncated file would otherwise add windows of nothing.
      CHECK(infile) << "Could not read window " << i << " of image "
                    << image_path << " in " << source;
      CHECK(x1 <= x2 && y1 <= y2)
          << "Window " << i << " of image " << image_path << " in " << source
          << " has its corners swapped";

      std::vector<float> window(WINDOW_NUM_FIELDS);
      // The index was checked against the record's position, so it finds the entry in
      // image_database, and in image_cache when images are cached.
      window[WINDOW_IMAGE_INDEX] = static_cast<float>(image_index);
      window[WINDOW_LABEL] = static_cast<float>(label);
      window[WINDOW_OVERLAP] = overlap;
      window[WINDOW_X1] = static_cast<float>(x1);
      window[WINDOW_Y1] = static_cast<float>(y1);
      window[WINDOW_X2] = static_cast<float>(x2);
      window[WINDOW_Y2] = static_cast<float>(y2);

      // With thresholds 0.5 and 0.3, an overlap of 0.5 is foreground, 0.2 is background, and 0.3
      // or 0.4 lands in neither list. Foreground is tested first, so it wins if the two ranges
      // overlap.
      if (overlap >= settings.fg_threshold) {
        const int window_label = TruncatedInt(window[WINDOW_LABEL]);
        if (window_label <= 0) {
          // The settings supply the text of the failed condition; a label of -1 appends " (-1 vs.
          // 0)" to it.
          FatalMessage(__FILE__, __LINE__,
                       settings.label_check + " (" +
                           std::to_string(window_label) + " vs. 0)");
        }
        file.foreground.push_back(window);
        label_hist.insert(std::make_pair(window_label, 0));
        label_hist[window_label]++;
      } else if (overlap < settings.bg_threshold) {
        // Whatever label the file gave, a background window counts as class 0 with no overlap.
        window[WINDOW_LABEL] = 0;
        window[WINDOW_OVERLAP] = 0;
        file.background.push_back(window);
        label_hist[0]++;
      }
    }

    if (image_index % 100 == 0) {
      LOG(INFO) << "num: " << image_index << " " << image_path << " "
                << image_size[0] << " " << image_size[1] << " " << image_size[2]
                << " "
                << "windows to process: " << num_windows;
    }
  } while (infile >> hashtag >> image_index);

  // Counted from the records read: a last header whose index does not read
  // ends the list, and leaves the index at whatever the failed read gave.
  LOG(INFO) << "Number of images: " << file.image_database.size();
  for (const auto& entry : label_hist) {
    LOG(INFO) << "class " << entry.first << " has " << entry.second
              << " samples";
  }
  return file;
}

}  // namespace kessra

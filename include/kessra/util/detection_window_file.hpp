// The detection window file: the images of a detection dataset with their
// ground-truth boxes and their regions of no interest.
//
// The file is a stream of white-space separated tokens; each image record is
//   # <index> <path> <channels> <height> <width>
//   <n> then n boxes of <label> <flag> <x1> <y1> <x2> <y2>
//   <m> then m regions of <x1> <y1> <x2> <y2>
// A box of flag 0 is learned; any other flag marks it as taking part in
// matching only. A record with a flag-0 box becomes `fg_img_multiple` entries,
// any other record one entry.
#ifndef KESSRA_UTIL_DETECTION_WINDOW_FILE_HPP_
#define KESSRA_UTIL_DETECTION_WINDOW_FILE_HPP_

#include <string>
#include <utility>
#include <vector>

#include "kessra/proto/kessra.pb.h"

namespace kessra {

// What reading needs of a layer's settings.
struct DetectionWindowSettings {
  std::string source;
  std::string root_folder;  // put before every path as it is, no separator
  bool cache_images = false;
  unsigned int fg_img_multiple = 1;
  unsigned int batch_size = 0;  // only logged
  // Whether the number of entries is logged after the number of images.
  bool log_entry_count = true;
};

// The entries read, position i of every list belonging to entry i.
struct DetectionImageDatabase {
  // Full path and channels, height, width.
  std::vector<std::pair<std::string, std::vector<int> > > image_database;
  // Per entry its boxes, each x1, y1, x2, y2, label, flag.
  std::vector<std::vector<std::vector<float> > > windows;
  // Per entry its no-interest regions, each x1, y1, x2, y2.
  std::vector<std::vector<std::vector<float> > > roni_windows;
  // 0 ... N - 1: the order in which entries are used.
  std::vector<int> image_list;
  // Per entry the image index its record gives.
  std::vector<int> image_indices;
  // With cache_images: per entry the full path and its file's bytes.
  std::vector<std::pair<std::string, Datum> > image_cache;
  // The size of the last record read, entered or not.
  int channels = 0;
  int height = 0;
  int width = 0;
};

// Reads the whole file and logs what it read. A file that cannot be opened,
// holds no record, or holds a record that does not read is fatal, naming the
// record; so is an image that cannot be read while caching.
DetectionImageDatabase ReadDetectionWindowFile(
    const DetectionWindowSettings& settings);

}  // namespace kessra

#endif  // KESSRA_UTIL_DETECTION_WINDOW_FILE_HPP_

// The classic window file: images with candidate windows, each labelled with
// its class and its overlap with an object.
//
// The file is a stream of white-space separated tokens. Each image record is
//   # <index> <path> <channels> <height> <width>
//   <n> then n windows of <label> <overlap> <x1> <y1> <x2> <y2>
// where the index is the record's position in the file (from 0), the path is
// relative to the root folder and the corners are inclusive pixel positions.
#ifndef KESSRA_UTIL_WINDOW_FILE_HPP_
#define KESSRA_UTIL_WINDOW_FILE_HPP_

#include <string>
#include <utility>
#include <vector>

#include "kessra/proto/kessra.pb.h"

namespace kessra {

// What reading needs of a layer's settings.
struct WindowFileSettings {
  std::string source;
  std::string root_folder;  // put before every path as it is, no separator
  bool cache_images = false;
  float fg_threshold = 0.5f;  // overlap from which a window is foreground
  float bg_threshold = 0.5f;  // overlap below which one is background
  float fg_fraction = 0.25f;  // only logged
  // The condition a foreground window's label fails with when it is not
  // positive; each layer keeps the text its messages always had.
  std::string label_check = "label > 0";
};

// The fields of a window, in their order.
enum WindowField {
  WINDOW_IMAGE_INDEX,
  WINDOW_LABEL,
  WINDOW_OVERLAP,
  WINDOW_X1,
  WINDOW_Y1,
  WINDOW_X2,
  WINDOW_Y2,
  WINDOW_NUM_FIELDS
};

struct WindowFile {
  // Per record its full path and channels, height, width.
  std::vector<std::pair<std::string, std::vector<int> > > image_database;
  // With cache_images: per record its full path and its file's bytes.
  std::vector<std::pair<std::string, Datum> > image_cache;
  // Windows of an overlap of at least fg_threshold, with their labels.
  std::vector<std::vector<float> > foreground;
  // Windows of an overlap below bg_threshold (and not foreground), with
  // label and overlap 0. Windows in between are dropped.
  std::vector<std::vector<float> > background;
  // The channel count of the last record.
  int channels = 0;
};

// Reads the whole file and logs the settings, the records and the class
// histogram. A file that cannot be opened or holds no record is fatal; so is
// a record that does not read, whose index is not its position, with a
// window whose corners are swapped or a foreground window of a label below
// 1, and, while caching, an image that cannot be read, each naming what
// failed.
WindowFile ReadWindowFile(const WindowFileSettings& settings);

}  // namespace kessra

#endif  // KESSRA_UTIL_WINDOW_FILE_HPP_

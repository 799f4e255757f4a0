// A detection window file, read as the detection data layers read theirs.
// The first byte holds the settings (bit 0: cache the images, bit 1: log
// the entry count, bits 2 ... 3: the copies of a record with a learned box),
// the rest is the file. Paths are taken relative to a folder that holds one
// image, a.png.
#include <string>

#include "fuzz_support.hpp"
#include "kessra/util/detection_window_file.hpp"
#include "reader_fixtures.hpp"

volatile float detection_sum;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kessra;
  if (size < 1) return 0;
  DetectionWindowSettings settings;
  settings.root_folder = fuzz::ImageFolder() + "/";
  settings.cache_images = (data[0] & 1) != 0;
  settings.log_entry_count = (data[0] & 2) != 0;
  settings.fg_img_multiple = (data[0] >> 2) & 3;
  settings.batch_size = 2;
  settings.source = fuzz::WriteInput(data + 1, size - 1, ".txt");
  fuzz::RunAsSession([&settings] {
    const DetectionImageDatabase db = ReadDetectionWindowFile(settings);
    float sum = static_cast<float>(db.channels + db.height + db.width);
    for (size_t i = 0; i < db.image_list.size(); ++i) {
      const int entry = db.image_list[i];
      for (const auto& box : db.windows.at(entry)) sum += box.at(5);
      for (const auto& region : db.roni_windows.at(entry)) sum += region.at(3);
      sum += static_cast<float>(db.image_database.at(entry).second.at(2));
    }
    detection_sum = sum;
  });
  return 0;
}

// A window file, read as the window data layers read theirs. The first byte
// holds the settings (bit 0: cache the images), the next two the foreground
// and background overlap thresholds in 255ths, the rest is the file. Paths
// are taken relative to a folder that holds one image, a.png.
#include <string>

#include "fuzz_support.hpp"
#include "kessra/util/window_file.hpp"
#include "reader_fixtures.hpp"

volatile float window_sum;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kessra;
  if (size < 3) return 0;
  WindowFileSettings settings;
  settings.root_folder = fuzz::ImageFolder() + "/";
  settings.cache_images = (data[0] & 1) != 0;
  settings.fg_threshold = data[1] / 255.0f;
  settings.bg_threshold = data[2] / 255.0f;
  settings.source = fuzz::WriteInput(data + 3, size - 3, ".txt");
  fuzz::RunAsSession([&settings] {
    const WindowFile file = ReadWindowFile(settings);
    float sum = static_cast<float>(file.channels);
    for (const auto& window : file.foreground) sum += window.at(WINDOW_X2);
    for (const auto& window : file.background) sum += window.at(WINDOW_Y2);
    window_sum = sum;
  });
  return 0;
}

// A window file, read as the window data layers read theirs and, with bit 1
// of the first byte, used by the window data layer as a net's data layer.
// The first byte holds the settings (bit 0: cache the images, bit 1: run the
// layer, bit 2: context padding of 1, bit 3: square crops, bit 4: mirror),
// the next two the foreground and background overlap thresholds in 255ths,
// the rest is the file. Paths are taken relative to a folder that holds the
// images a.png (5 wide, 4 high, colour) and b.png (3 x 2, grey).
#include <string>
#include <vector>

#include "fuzz_support.hpp"
#include "kessra/blob.hpp"
#include "kessra/layer_factory.hpp"
#include "kessra/util/window_file.hpp"
#include "reader_fixtures.hpp"

volatile float window_sum;

namespace {

void RunLayer(const kessra::WindowFileSettings& settings, uint8_t flags) {
  using namespace kessra;
  LayerParameter param;
  param.set_name("windows");
  param.set_type("WindowData");
  param.add_top("data");
  param.add_top("label");
  WindowDataParameter* window = param.mutable_window_data_param();
  window->set_source(settings.source);
  window->set_root_folder(settings.root_folder);
  window->set_cache_images(settings.cache_images);
  window->set_fg_threshold(settings.fg_threshold);
  window->set_bg_threshold(settings.bg_threshold);
  window->set_batch_size(2);
  window->set_context_pad((flags >> 2) & 1);
  if (flags & 8) window->set_crop_mode("square");
  param.mutable_transform_param()->set_crop_size(4);
  param.mutable_transform_param()->set_mirror((flags & 16) != 0);
  fuzz::RunAsSession([&param] {
    Kessra::set_mode(Kessra::CPU);
    Blob<float> data, labels;
    const std::vector<Blob<float>*> bottom, top = {&data, &labels};
    shared_ptr<Layer<float>> layer = LayerRegistry<float>::CreateLayer(param);
    layer->SetUp(bottom, top);
    for (int pass = 0; pass < 2; ++pass) layer->Forward(bottom, top);
  });
}

}  // namespace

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
  if (data[0] & 2) RunLayer(settings, data[0]);
  return 0;
}

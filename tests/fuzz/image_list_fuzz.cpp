// An image list, read and used by the image data layer as a net's data
// layer is. The first byte holds the settings (bit 0: shuffle, bit 1: colour,
// bits 2 ... 3: the batch size less one, bits 4 ... 5: the entries skipped at
// random at most, bit 6: resize to 3 x 2), the rest is the list. Paths are
// taken relative to a folder that holds the images a.png (5 x 4, colour) and
// b.png (2 x 3, grey).
#include <string>
#include <vector>

#include "fuzz_support.hpp"
#include "kessra/blob.hpp"
#include "kessra/layer_factory.hpp"
#include "reader_fixtures.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kessra;
  if (size < 1) return 0;
  LayerParameter param;
  param.set_name("images");
  param.set_type("ImageData");
  param.add_top("data");
  param.add_top("label");
  ImageDataParameter* image = param.mutable_image_data_param();
  image->set_source(fuzz::WriteInput(data + 1, size - 1, ".txt"));
  image->set_root_folder(fuzz::ImageFolder() + "/");
  image->set_shuffle((data[0] & 1) != 0);
  image->set_is_color((data[0] & 2) != 0);
  image->set_batch_size(((data[0] >> 2) & 3) + 1);
  image->set_rand_skip((data[0] >> 4) & 3);
  if (data[0] & 64) {
    image->set_new_height(3);
    image->set_new_width(2);
  }
  fuzz::RunAsSession([&param] {
    Kessra::set_mode(Kessra::CPU);
    Blob<float> images, labels;
    const std::vector<Blob<float>*> bottom, top = {&images, &labels};
    shared_ptr<Layer<float>> layer = LayerRegistry<float>::CreateLayer(param);
    layer->SetUp(bottom, top);
    // Past the end of a short list, so that the layer starts it again.
    for (int pass = 0; pass < 3; ++pass) layer->Forward(bottom, top);
  });
  return 0;
}

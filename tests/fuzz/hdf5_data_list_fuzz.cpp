// A list of HDF5 files, read and used by the HDF5 data layer. The first byte
// holds the settings (bit 0: shuffle, bits 1 ... 3: the batch size, bit 4: a
// single top), the rest is the list, in which '@' stands for a folder of
// stored files (reader_fixtures.hpp): rows.h5, wide.h5, short.h5, empty.h5,
// no_label.h5 and vector.h5.
#include <string>
#include <vector>

#include "fuzz_support.hpp"
#include "kessra/blob.hpp"
#include "kessra/layer_factory.hpp"
#include "reader_fixtures.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kessra;
  if (size < 1) return 0;
  std::string list;
  for (size_t i = 1; i < size; ++i) {
    if (data[i] == '@') {
      list += fuzz::Hdf5Folder() + "/";
    } else {
      list += static_cast<char>(data[i]);
    }
  }
  LayerParameter param;
  param.set_name("rows");
  param.set_type("HDF5Data");
  param.add_top("data");
  const bool single = (data[0] & 16) != 0;
  if (!single) param.add_top("label");
  HDF5DataParameter* hdf5 = param.mutable_hdf5_data_param();
  hdf5->set_source(fuzz::WriteInput(
      reinterpret_cast<const uint8_t*>(list.data()), list.size(), ".txt"));
  hdf5->set_shuffle((data[0] & 1) != 0);
  hdf5->set_batch_size((data[0] >> 1) & 7);
  fuzz::RunAsSession([&param, single] {
    Blob<float> rows, labels;
    std::vector<Blob<float>*> top = {&rows};
    if (!single) top.push_back(&labels);
    const std::vector<Blob<float>*> bottom;
    shared_ptr<Layer<float>> layer = LayerRegistry<float>::CreateLayer(param);
    layer->SetUp(bottom, top);
    // Enough batches to move through every file of a short list, in both
    // modes.
    for (int pass = 0; pass < 6; ++pass) {
      Kessra::set_mode(pass % 2 ? Kessra::GPU : Kessra::CPU);
      layer->Forward(bottom, top);
    }
    Kessra::set_mode(Kessra::CPU);
  });
  Kessra::set_mode(Kessra::CPU);
  return 0;
}

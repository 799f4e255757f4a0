/*
 * Converts between fuzz bytes and a LayerInput through one fixed header of 1 + 4 * 6 + 2 = 27
 * bytes. Decoding folds axis counts, extents and value kinds into range by modulo, so a mutated
 * header still gives a usable input. Encoding stores them as they are, so only values already in
 * range come back unchanged.
 */
#include "layer_input.hpp"

namespace kessra {
namespace fuzz {
namespace {

constexpr size_t kBottomBytes = 2 + kMaxAxes;
constexpr size_t kHeaderBytes = 1 + kMaxBottoms * kBottomBytes + 2;

}  // namespace

bool DecodeLayerInput(const uint8_t* data, size_t size, LayerInput* input) {
  if (size < kHeaderBytes) return false;
  input->flags = data[0];
  input->bottoms.assign(kMaxBottoms, BottomSpec());
  for (int i = 0; i < kMaxBottoms; ++i) {
    const uint8_t* spec = data + 1 + i * kBottomBytes;
    const int axes = spec[0] % (kMaxAxes + 1);
    for (int a = 0; a < axes; ++a) {
      input->bottoms[i].shape.push_back(spec[1 + a] % (kMaxExtent + 1));
    }
    input->bottoms[i].values =
        static_cast<BottomValues>(spec[1 + kMaxAxes] % kNumBottomValues);
  }
  const size_t length =
      data[kHeaderBytes - 2] | (size_t{data[kHeaderBytes - 1]} << 8);
  // Cannot wrap, since size is at least kHeaderBytes here. On this return flags and bottoms are
  // already overwritten, so a caller must not use input after false.
  if (size - kHeaderBytes < length) return false;
  input->param.Clear();
  if (!input->param.ParseFromArray(data + kHeaderBytes,
                                   static_cast<int>(length)))
    return false;
  input->value_bytes.assign(
      reinterpret_cast<const char*>(data + kHeaderBytes + length),
      size - kHeaderBytes - length);
  return true;
}

std::string EncodeLayerInput(const LayerInput& input) {
  std::string bytes(kHeaderBytes, '\0');
  bytes[0] = static_cast<char>(input.flags);
  for (int i = 0; i < kMaxBottoms && i < static_cast<int>(input.bottoms.size());
       ++i) {
    const BottomSpec& bottom = input.bottoms[i];
    char* spec = &bytes[1 + i * kBottomBytes];
    spec[0] = static_cast<char>(bottom.shape.size());
    for (size_t a = 0; a < bottom.shape.size() && a < kMaxAxes; ++a) {
      spec[1 + a] = static_cast<char>(bottom.shape[a]);
    }
    spec[1 + kMaxAxes] = static_cast<char>(bottom.values);
  }
  std::string param;
  input.param.SerializeToString(&param);
  // Two bytes hold the length, so a description must stay below 65536 bytes to decode again; 300
  // is stored as 44, 1.
  bytes[kHeaderBytes - 2] = static_cast<char>(param.size() & 0xff);
  bytes[kHeaderBytes - 1] = static_cast<char>((param.size() >> 8) & 0xff);
  return bytes + param + input.value_bytes;
}

}  // namespace fuzz
}  // namespace kessra

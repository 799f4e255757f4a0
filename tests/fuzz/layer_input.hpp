// The input of the layer target: a layer description with the bottoms it
// runs over. Bytes, in order:
//   1 byte   flags: kFlagNet runs the layer inside a net as well, kFlagTest
//            builds it for the TEST phase, and kFlagNoPropagate << i passes
//            no gradient to bottom i (labels, indices)
//   4 x 6    per bottom: the axis count (0 ... 4), four extents (0 ... 8)
//            and how its values are made (BottomValues)
//   2 bytes  the length of the description, little-endian
//   ...      the LayerParameter in the binary wire format
//   ...      the rest: bytes the bottoms of kFromBytes kinds take values from
// The layer gets as many bottoms as its description names (at most four).
#ifndef KESSRA_TESTS_FUZZ_LAYER_INPUT_HPP_
#define KESSRA_TESTS_FUZZ_LAYER_INPUT_HPP_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "kessra/proto/kessra.pb.h"

namespace kessra {
namespace fuzz {

enum BottomValues {
  kGaussian = 0,     // about N(0, 1), drawn from the input's own seed
  kLabels = 1,       // integers 0 ... c - 1, c the first bottom's axis-1 extent
  kSignedBytes = 2,  // one input byte each, as a signed integer
  kFractions = 3,    // one input byte each, divided by 100
  kRawFloats = 4,    // four input bytes each, as a float: NaN and inf too
  kNumBottomValues = 5
};

constexpr int kMaxBottoms = 4;
constexpr int kMaxAxes = 4;
constexpr int kMaxExtent = 8;

constexpr uint8_t kFlagNet = 1;
constexpr uint8_t kFlagTest = 2;
constexpr int kFlagNoPropagateShift = 2;  // bits 2 ... 5

struct BottomSpec {
  std::vector<int> shape;
  BottomValues values = kGaussian;
};

struct LayerInput {
  uint8_t flags = 0;
  std::vector<BottomSpec> bottoms;  // as many as the header holds: four
  LayerParameter param;
  std::string value_bytes;
};

// False for bytes too short for the header or a description that does not
// parse.
bool DecodeLayerInput(const uint8_t* data, size_t size, LayerInput* input);

std::string EncodeLayerInput(const LayerInput& input);

}  // namespace fuzz
}  // namespace kessra

#endif  // KESSRA_TESTS_FUZZ_LAYER_INPUT_HPP_

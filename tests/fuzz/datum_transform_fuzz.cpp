// A serialized datum through the data transformer, as a data layer hands it
// a record of its database. Bytes: one of flags (bit 0: the TEST phase), two
// of the length of a TransformationParameter in the binary wire format, the
// parameter, then the Datum. A mean file the parameter names is replaced by
// a stored 1 x 3 x 4 x 4 mean.
#include <string>
#include <vector>

#include "fuzz_support.hpp"
#include "kessra/blob.hpp"
#include "kessra/data_transformer.hpp"
#include "reader_fixtures.hpp"

volatile float transform_sum;

namespace {

// A legitimate record can be large; this bounds the work of one input.
constexpr double kMaxValues = 1 << 22;

// In floating point: a datum's extents may multiply past 64 bits.
double Count(const std::vector<int>& shape) {
  double count = 1;
  for (int extent : shape) count *= extent;
  return count;
}

float Sum(const kessra::Blob<float>& blob) {
  float sum = 0;
  for (int i = 0; i < blob.count(); ++i) sum += blob.cpu_data()[i];
  return sum;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kessra;
  if (size < 3) return 0;
  const Phase phase = (data[0] & 1) ? TEST : TRAIN;
  const size_t length = data[1] | (size_t{data[2]} << 8);
  if (size - 3 < length) return 0;
  TransformationParameter param;
  Datum datum;
  if (!param.ParseFromArray(data + 3, static_cast<int>(length)) ||
      !datum.ParseFromArray(data + 3 + length,
                            static_cast<int>(size - 3 - length))) {
    return 0;
  }
  if (param.has_mean_file()) param.set_mean_file(fuzz::MeanFile());
  if (param.crop_size() > (1u << 12)) return 0;
  fuzz::RunAsSession([&] {
    DataTransformer<float> transformer(param, phase);
    transformer.InitRand();
    const std::vector<int> shape = transformer.InferBlobShape(datum);
    if (Count(shape) > kMaxValues) return;
    Blob<float> one(shape);
    transformer.Transform(datum, &one);
    // A batch of two: the second item gets its own draws.
    const std::vector<Datum> batch = {datum, datum};
    const std::vector<int> batch_shape = transformer.InferBlobShape(batch);
    Blob<float> two(batch_shape);
    transformer.Transform(batch, &two);
    transform_sum = Sum(one) + Sum(two);
  });
  return 0;
}

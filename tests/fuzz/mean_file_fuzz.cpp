// A mean file, read as the module's read_mean reads it.
#include <string>

#include "fuzz_support.hpp"
#include "kessra/blob.hpp"
#include "kessra/util/io.hpp"

// Every value is read, as the module copies them all out; the sum keeps the
// reads from being dropped.
volatile float mean_sum;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kessra;
  const std::string file = fuzz::WriteInput(data, size, ".binaryproto");
  fuzz::RunAsSession([&file] {
    BlobProto proto;
    if (!ReadProtoFromBinaryFile(file, &proto)) return;
    Blob<float> mean;
    mean.FromProto(proto, true);
    const float* values = mean.cpu_data();
    float sum = 0;
    for (int i = 0; i < mean.count(); ++i) sum += values[i];
    mean_sum = sum;
  });
  return 0;
}

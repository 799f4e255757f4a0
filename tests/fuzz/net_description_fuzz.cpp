// A net description as text, read and built as a user's description file is.
#include <google/protobuf/text_format.h>

#include <string>

#include "fuzz_support.hpp"
#include "kessra/net.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kessra;
  NetParameter parsed;
  const std::string text(reinterpret_cast<const char*>(data), size);
  if (google::protobuf::TextFormat::ParseFromString(text, &parsed) &&
      !fuzz::ModestDescription(parsed)) {
    return 0;
  }
  const std::string file = fuzz::WriteInput(data, size, ".prototxt");
  fuzz::RunAsSession([&file] {
    Kessra::set_mode(Kessra::CPU);
    Net<float> net(file, TRAIN);
  });
  return 0;
}

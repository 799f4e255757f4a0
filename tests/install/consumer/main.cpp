#include <cstdio>

#include "kessra/common.hpp"
#include "kessra/proto/kessra.pb.h"

int main() {
  kessra::NetParameter net;
  net.set_name("installed");
  kessra::Kessra::set_mode(kessra::Kessra::GPU);
  std::printf("%s %d\n", net.name().c_str(),
              static_cast<int>(kessra::Kessra::mode()));
  return net.name() == "installed" && kessra::Kessra::mode() == kessra::Kessra::GPU
             ? 0
             : 1;
}

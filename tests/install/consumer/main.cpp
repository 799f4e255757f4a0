#include <cstdio>

#include "kessra/common.hpp"
#include "kessra/proto/kessra.pb.h"
#include "kessra/util/math_functions.hpp"

// A single-precision product with B as it is and with B transposed, which
// run on the libraries the installed framework carries.
bool ProductsRun() {
  const float A[6] = {1, 2, 3, 4, 5, 6};  // 2 x 3
  const float B[6] = {1, 0, 0, 1, 1, 1};  // 3 x 2, or 2 x 3 transposed
  float C[4] = {0, 0, 0, 0};
  kessra::kessra_cpu_gemm<float>(CblasNoTrans, CblasNoTrans, 2, 2, 3, 1.f, A, B,
                                 0.f, C);
  const bool plain = C[0] == 4 && C[1] == 5 && C[2] == 10 && C[3] == 11;
  kessra::kessra_cpu_gemm<float>(CblasNoTrans, CblasTrans, 2, 2, 3, 1.f, A, B,
                                 0.f, C);
  const bool transposed = C[0] == 1 && C[1] == 6 && C[2] == 4 && C[3] == 15;
  std::printf("products %d %d\n", plain, transposed);
  return plain && transposed;
}

int main() {
  kessra::NetParameter net;
  net.set_name("installed");
  const bool products = ProductsRun();
  kessra::Kessra::set_mode(kessra::Kessra::GPU);
  std::printf("%s %d\n", net.name().c_str(),
              static_cast<int>(kessra::Kessra::mode()));
  return products && net.name() == "installed" &&
                 kessra::Kessra::mode() == kessra::Kessra::GPU
             ? 0
             : 1;
}

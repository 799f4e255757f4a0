#include "kessra/util/cpu_features.hpp"

#include <cstdlib>
#include <cstring>

namespace kessra {

bool CpuPortableRequested(const char* value) {
  return value != nullptr && value[0] != '\0' && std::strcmp(value, "0") != 0;
}

bool CpuLoopsUseAvx2() {
  static const bool use = [] {
    if (CpuPortableRequested(std::getenv("KESSRA_CPU_PORTABLE"))) return false;
#if defined(KESSRA_CPU_X86)
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
#else
    return false;
#endif
  }();
  return use;
}

}  // namespace kessra

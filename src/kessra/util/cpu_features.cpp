/*
 * Chooses whether CPU loops use AVX2; the first call settles it for the process, and the portable
 * setting overrides what the processor supports.
 */
#include "kessra/util/cpu_features.hpp"

#include "kessra_threads/settings.hpp"

namespace kessra {

bool CpuPortableRequested() {
  return kessra_threads::FlagSetting("KESSRA_CPU_PORTABLE", false);
}

bool CpuLoopsUseAvx2() {
  static const bool use = [] {
    if (CpuPortableRequested()) return false;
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

#include "kessra/util/cpu_features.hpp"

#include <cstdlib>

#include <gtest/gtest.h>

namespace kessra {
namespace {

bool ProcessorHasAvx2() {
#if defined(KESSRA_CPU_X86)
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") != 0;
#else
  return false;
#endif
}

TEST(CpuFeaturesTest, PortableSettingValues) {
  struct Case {
    const char* value;
    bool portable;
  };
  const Case cases[] = {
      {nullptr, false}, {"", false},   {"0", false},
      {"1", true},      {"yes", true}, {"00", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value == nullptr ? "(unset)" : c.value);
    EXPECT_EQ(c.portable, CpuPortableRequested(c.value));
  }
}

// The probe of this process: the suite also runs with KESSRA_CPU_PORTABLE
// set, and then the AVX2 loops must be off.
TEST(CpuFeaturesTest, ProbeFollowsTheProcessorAndTheSetting) {
  const bool portable =
      CpuPortableRequested(std::getenv("KESSRA_CPU_PORTABLE"));
  EXPECT_EQ(!portable && ProcessorHasAvx2(), CpuLoopsUseAvx2());
}

// Fresh processes (death tests re-execute the binary), so that the probe
// reads the environment each sets.
TEST(CpuFeaturesTest, SettingTakesEffectInANewProcess) {
  EXPECT_EXIT(
      {
        setenv("KESSRA_CPU_PORTABLE", "1", 1);
        std::exit(CpuLoopsUseAvx2() ? 1 : 0);
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_EXIT(
      {
        unsetenv("KESSRA_CPU_PORTABLE");
        std::exit(CpuLoopsUseAvx2() == ProcessorHasAvx2() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace kessra

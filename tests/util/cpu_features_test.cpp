#include "kessra/util/cpu_features.hpp"

#include <cstdlib>

#include <gtest/gtest.h>

#include "support/log_capture.hpp"
#include "support/scoped_setting.hpp"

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

// KESSRA_CPU_PORTABLE is a switch: the true words ask for the portable
// loops, the false words, an empty value and any other value do not.
TEST(CpuFeaturesTest, PortableSettingValues) {
  struct Case {
    const char* value;
    bool portable;
  };
  const Case cases[] = {
      {nullptr, false}, {"", false},      {"0", false},  {"false", false},
      {"No", false},    {" off ", false}, {"1", true},   {"yes", true},
      {"TRUE", true},   {" on\n", true},  {"00", false}, {"maybe", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value == nullptr ? "(unset)" : c.value);
    ScopedSetting setting("KESSRA_CPU_PORTABLE", c.value);
    EXPECT_EQ(c.portable, CpuPortableRequested());
  }
}

// The probe of this process: the suite also runs with KESSRA_CPU_PORTABLE
// set, and then the AVX2 loops must be off.
TEST(CpuFeaturesTest, ProbeFollowsTheProcessorAndTheSetting) {
  EXPECT_EQ(!CpuPortableRequested() && ProcessorHasAvx2(), CpuLoopsUseAvx2());
}

// Fresh processes (death tests re-execute the binary), so that the probe
// reads the environment each sets: only a true word turns the AVX2 loops
// off, and a value that is no switch is logged once with its setting.
TEST(CpuFeaturesTest, SettingTakesEffectInANewProcess) {
  const struct {
    const char* value;
    bool portable;
  } cases[] = {{"1", true},    {"On", true},     {nullptr, false},
               {"0", false},   {"false", false}, {"no", false},
               {"OFF", false}, {"maybe", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value == nullptr ? "(unset)" : c.value);
    const bool avx2 = !c.portable && ProcessorHasAvx2();
    EXPECT_EXIT(
        {
          if (c.value == nullptr) {
            unsetenv("KESSRA_CPU_PORTABLE");
          } else {
            setenv("KESSRA_CPU_PORTABLE", c.value, 1);
          }
          std::exit(CpuLoopsUseAvx2() == avx2 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
  }
  EXPECT_EXIT(
      {
        setenv("KESSRA_CPU_PORTABLE", "maybe", 1);
        LogCapture log;
        const bool avx2 = CpuLoopsUseAvx2();
        CpuPortableRequested();
        const int warnings = log.Count(
            "Ignoring KESSRA_CPU_PORTABLE=\"maybe\", which is not a "
            "switch (1, true, yes or on; 0, false, no or off)",
            google::GLOG_WARNING);
        std::exit(avx2 == ProcessorHasAvx2() && warnings == 1 &&
                          log.Messages("", google::GLOG_WARNING).size() == 1
                      ? 0
                      : 1);
      },
      ::testing::ExitedWithCode(0), "KESSRA_CPU_PORTABLE=\"maybe\"");
}

}  // namespace
}  // namespace kessra

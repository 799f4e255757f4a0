// The reader of the settings taken from the environment.
#include "kessra_threads/settings.hpp"

#include <gtest/gtest.h>

#include <string>

#include "kessra_threads/thread_pool.hpp"
#include "support/log_capture.hpp"
#include "support/scoped_setting.hpp"

namespace kessra_threads {
namespace {

using kessra::LogCapture;
using kessra::ScopedSetting;

// Puts values in the environment, reads them through FlagSetting, CountSetting and
// ThreadCountSetting, and checks both the results and the warnings. In the two table tests a row
// sets its variable, opens a log capture and then reads the same name twice, so a repeated warning
// would be seen. A setting warns once a process, so a name shared by two rows would hide the
// second row's warning; the tables number their names for that reason. These two phrases close the
// expected warning text.
const char kSwitch[] = "a switch (1, true, yes or on; 0, false, no or off)";
const char kCount[] = "a count (a whole number from 1 to 2147483647)";

// The value is passed as the log shows it, not as it was set. For the count "-1" in row 10 this
// gives: Ignoring KESSRA_TEST_COUNT_10="-1", which is not a count and so on.
std::string Warning(const std::string& name, const std::string& shown,
                    const char* kind) {
  return "Ignoring " + name + "=\"" + shown + "\", which is not " + kind;
}

// The warnings so far that name `name`.
int WarningsNaming(const LogCapture& log, const std::string& name) {
  int n = 0;
  for (const std::string& line : log.Messages("", google::GLOG_WARNING)) {
    // The leading space and the "=" make the name match whole: a search for KESSRA_TEST_SWITCH_1
    // skips a line about KESSRA_TEST_SWITCH_10. The comparison adds 0 or 1, so a line counts once.
    n += line.find(" " + name + "=") != std::string::npos;
  }
  return n;
}

// What a switch's value reads as.
enum Reading { kOn, kOff, kDefault, kRefused };

// Each row reads a setting of its own, so that a refused value is that
// setting's first: it is read twice, and warned of once.
TEST(SettingsTest, SwitchesReadTheTrueAndFalseWordsAndRefuseTheRest) {
  const struct {
    const char* value;  // nullptr: unset
    Reading reading;
    const char* shown;  // the value as a warning shows it
  } cases[] = {
      {"1", kOn, ""},
      {"true", kOn, ""},
      {"TRUE", kOn, ""},
      {"Yes", kOn, ""},
      {"on", kOn, ""},
      {" on\t", kOn, ""},
      {"\nYES ", kOn, ""},
      {"0", kOff, ""},
      {"false", kOff, ""},
      {"False", kOff, ""},
      {"NO", kOff, ""},
      {"off", kOff, ""},
      {"  oFf ", kOff, ""},
      {nullptr, kDefault, ""},
      {"", kDefault, ""},
      {" \t ", kDefault, ""},
      {"maybe", kRefused, "maybe"},
      {"00", kRefused, "00"},
      {"2", kRefused, "2"},
      {"-1", kRefused, "-1"},
      {"1.0", kRefused, "1.0"},
      {"o n", kRefused, "o n"},
      {"yes please", kRefused, "yes please"},
      {" tru ", kRefused, " tru "},
      {"on\x01", kRefused, "on\\x01"},
      {"\"y\"", kRefused, "\\x22y\\x22"},
  };
  int row = 0;
  for (const auto& c : cases) {
    // Both fallbacks are needed to tell an "off" word from a defaulted value: with a fallback of
    // true, only a real reading of "off" gives false.
    for (bool fallback : {false, true}) {
      // The number advances in the inner loop, so the second fallback also gets a name that has
      // not warned yet.
      const std::string name = "KESSRA_TEST_SWITCH_" + std::to_string(row++);
      SCOPED_TRACE(name + " " + (c.value == nullptr ? "(unset)" : c.value));
      ScopedSetting setting(name, c.value);
      LogCapture log;
      // An unset, blank or refused value gives the caller's fallback.
      const bool expected = c.reading == kOn    ? true
                            : c.reading == kOff ? false
                                                : fallback;
      EXPECT_EQ(expected, FlagSetting(name.c_str(), fallback));
      EXPECT_EQ(expected, FlagSetting(name.c_str(), fallback));
      if (c.reading == kRefused) {
        // The shown text differs from the value where a character is escaped: a quote appears as
        // \x22, while the blanks around " tru " stay.
        EXPECT_EQ(1, log.Count(Warning(name, c.shown, kSwitch),
                               google::GLOG_WARNING));
        // Counting by name as well catches a second warning with other wording.
        EXPECT_EQ(1, WarningsNaming(log, name));
      } else {
        EXPECT_EQ(0, WarningsNaming(log, name));
      }
    }
  }
}

TEST(SettingsTest, CountsReadWholePositiveNumbersAndRefuseTheRest) {
  const struct {
    const char* value;  // nullptr: unset
    // Since 0 is no valid count, it can stand for "no count"; only the warning separates a refusal
    // from an unset value.
    int count;          // 0: unset, empty or refused
    bool refused;
  } cases[] = {
      {"8", 8, false},
      {" 8 ", 8, false},
      {"\t16\n", 16, false},
      {"08", 8, false},
      {"1", 1, false},
      {"2147483647", 2147483647, false},
      {nullptr, 0, false},
      {"", 0, false},
      {"   ", 0, false},
      {"0", 0, true},
      {"-1", 0, true},
      {"+8", 0, true},
      {"1e9", 0, true},
      {"8abc", 0, true},
      {"8 8", 0, true},
      {"0x10", 0, true},
      {"8.0", 0, true},
      {"eight", 0, true},
      {"2147483648", 0, true},
      {"99999999999", 0, true},
      {"99999999999999999999999", 0, true},
  };
  int row = 0;
  for (const auto& c : cases) {
    const std::string name = "KESSRA_TEST_COUNT_" + std::to_string(row++);
    SCOPED_TRACE(name + " " + (c.value == nullptr ? "(unset)" : c.value));
    ScopedSetting setting(name, c.value);
    LogCapture log;
    // The limit is the largest 32-bit int: 2147483647 is read, 2147483648 is refused rather than
    // wrapped. "08" reads as decimal 8.
    EXPECT_EQ(c.count, CountSetting(name.c_str()));
    EXPECT_EQ(c.count, CountSetting(name.c_str()));
    if (c.refused) {
      EXPECT_EQ(
          1, log.Count(Warning(name, c.value, kCount), google::GLOG_WARNING));
      EXPECT_EQ(1, WarningsNaming(log, name));
    } else {
      EXPECT_EQ(0, WarningsNaming(log, name));
    }
  }
}

// One warning a process for each setting: another refused value later, or a
// good one between, adds none; another setting has its own.
TEST(SettingsTest, EachSettingWarnsOnceAProcess) {
  // One capture spans the four blocks, so the counts at the end cover them together.
  LogCapture log;
  {
    ScopedSetting setting("KESSRA_TEST_ONCE_A", "many");
    EXPECT_EQ(0, CountSetting("KESSRA_TEST_ONCE_A"));
  }
  {
    ScopedSetting setting("KESSRA_TEST_ONCE_A", "4");
    EXPECT_EQ(4, CountSetting("KESSRA_TEST_ONCE_A"));
  }
  {
    ScopedSetting setting("KESSRA_TEST_ONCE_A", "lots");
    EXPECT_EQ(0, CountSetting("KESSRA_TEST_ONCE_A"));
  }
  {
    ScopedSetting setting("KESSRA_TEST_ONCE_B", "many");
    EXPECT_EQ(0, CountSetting("KESSRA_TEST_ONCE_B"));
  }
  EXPECT_EQ(1, WarningsNaming(log, "KESSRA_TEST_ONCE_A"));
  // The one warning quotes "many", the first refused value, not the later "lots".
  EXPECT_EQ(1, log.Count(Warning("KESSRA_TEST_ONCE_A", "many", kCount),
                         google::GLOG_WARNING));
  EXPECT_EQ(1, WarningsNaming(log, "KESSRA_TEST_ONCE_B"));
}

// Both pools take OMP_NUM_THREADS through the one count rule.
TEST(SettingsTest, TheThreadCountSettingIsACount) {
  {
    ScopedSetting setting("OMP_NUM_THREADS", " 8 ");
    EXPECT_EQ(8, ThreadCountSetting());
  }
  // Only results are checked here: the three values share one name, which warns at most once.
  for (const char* junk : {"1e9", "8abc", "99999999999"}) {
    SCOPED_TRACE(junk);
    ScopedSetting setting("OMP_NUM_THREADS", junk);
    EXPECT_EQ(0, ThreadCountSetting());
  }
}

}  // namespace
}  // namespace kessra_threads

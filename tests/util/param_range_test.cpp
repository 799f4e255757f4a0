/*
 * Pins down the edges of the helpers that turn sizes and settings into an int or a 64-bit product.
 * Two policies meet here: SettingAsInt, SizeAsInt and SizeProduct end the process with a message
 * that carries the caller's name for the value, while TruncatedInt clamps and carries on. The
 * accepting tests stop exactly at a bound and the death tests start one step beyond it, so a
 * shifted comparison fails on one side or the other.
 */
#include "kessra/util/param_range.hpp"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include "support/test_files.hpp"

namespace kessra {
namespace {

TEST(ParamRangeTest, KeepsWhatFitsAnInt) {
  EXPECT_EQ(0, SettingAsInt(0, "f"));
  EXPECT_EQ(2147483647, SettingAsInt(2147483647u, "f"));
  // INT_MIN is spelled as a subtraction because the literal 2147483648 does not fit an int, so
  // negating it would give a wider type.
  EXPECT_EQ(-2147483647 - 1, SizeAsInt(INT64_C(-2147483648), "s"));
  EXPECT_EQ(-3, SizeAsInt(-3, "s"));
  EXPECT_EQ(2147483647, SizeAsInt(INT64_C(2147483647), "s"));
}

// GoogleTest runs suites whose names end in DeathTest before the others, so that their child
// processes start before other tests can create threads.
TEST(ParamRangeDeathTest, RefusesWhatDoesNot) {
  EXPECT_DEATH(SettingAsInt(2147483648u, "pooling_param.pad"),
               test::Literal("Check failed: value <= static_cast<uint64_t>"
                             "(kIntMax) (2147483648 vs. 2147483647) "
                             "pooling_param.pad must not exceed 2147483647"));
  EXPECT_DEATH(SettingAsInt(4294967295u, "lrn_param.local_size"),
               test::Literal("lrn_param.local_size must not exceed "
                             "2147483647"));
  EXPECT_DEATH(SizeAsInt(INT64_C(2147483648), "the pooled height"),
               test::Literal("the pooled height does not fit in an int "
                             "(2147483648)"));
  EXPECT_DEATH(SizeAsInt(INT64_C(-2147483649), "the output size"),
               test::Literal("the output size does not fit in an int "
                             "(-2147483649)"));
}

// Products of sizes up to the ends of the 64-bit range; a zero factor gives
// 0 wherever it stands, even after factors that overflow together.
TEST(ParamRangeTest, MultipliesSizesInSixtyFourBits) {
  const int64_t int_max = 2147483647;
  const int64_t max64 = std::numeric_limits<int64_t>::max();
  const int64_t min64 = std::numeric_limits<int64_t>::min();
  EXPECT_EQ(1, SizeProduct({}, "p"));
  EXPECT_EQ(24, SizeProduct({2, 3, 4}, "p"));
  EXPECT_EQ(-24, SizeProduct({2, -3, 4}, "p"));
  // About 2^62, so two of the largest int sizes still fit.
  EXPECT_EQ(int_max * int_max, SizeProduct({int_max, int_max}, "p"));
  EXPECT_EQ(max64, SizeProduct({max64, 1}, "p"));
  // Exactly -2^63: the negative side reaches one further than the positive one.
  EXPECT_EQ(min64, SizeProduct({INT64_C(1) << 62, -2}, "p"));
  EXPECT_EQ(0, SizeProduct({int_max, int_max, int_max, 0}, "p"));
  EXPECT_EQ(0, SizeProduct({0, int_max, int_max, int_max}, "p"));
}

TEST(ParamRangeDeathTest, RefusesProductsBeyondSixtyFourBits) {
  const int64_t int_max = 2147483647;
  const int64_t min64 = std::numeric_limits<int64_t>::min();
  const std::string message = test::Literal(
      "Check failed: !overflows the item size does not fit in 64 bits");
  EXPECT_DEATH(SizeProduct({int_max, int_max, int_max}, "the item size"),
               message);
  // The smallest third factor that overflows: twice int_max squared is still 2^63 - 2^33 + 2.
  EXPECT_DEATH(SizeProduct({int_max, int_max, 3}, "the item size"), message);
  EXPECT_DEATH(SizeProduct({INT64_C(1) << 62, 2}, "the item size"), message);
  EXPECT_DEATH(SizeProduct({INT64_C(1) << 62, -3}, "the item size"), message);
  // The result would be 2^63, one above the maximum, although neither factor grows in magnitude.
  EXPECT_DEATH(SizeProduct({min64, -1}, "the item size"), message);
}

// Truncation toward zero where the value has an int; beyond the range the
// nearest bound, and INT_MIN for a NaN, which no index check lets pass.
TEST(ParamRangeTest, TruncatesStoredValuesWithoutLeavingTheIntRange) {
  const double inf = std::numeric_limits<double>::infinity();
  const struct {
    double value;
    int expected;
  } cases[] = {{2.7, 2},
               {-0.5, 0},
               {-2.7, -2},
               {2147483647.9, INT_MAX},
               {2147483648.0, INT_MAX},
               {1e30, INT_MAX},
               {inf, INT_MAX},
               {-2147483648.9, INT_MIN},
               {-1e30, INT_MIN},
               {-inf, INT_MIN},
               {std::nan(""), INT_MIN}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(c.expected, TruncatedInt(c.value));
    // In single precision the value rounds first; the bounds stay.
    const float single = static_cast<float>(c.value);
    // Only values at or beyond 2^31 as floats, and NaN, are repeated. For example, 2147483647.9
    // becomes 2147483648.0f and must still give INT_MAX.
    if (std::isnan(single) || std::fabs(single) >= 2147483648.0f) {
      EXPECT_EQ(c.expected, TruncatedInt(single));
    }
  }
  // The largest float below 2^31, where neighbours are 128 apart, must convert unclamped.
  EXPECT_EQ(2147483520, TruncatedInt(2147483520.0f));
  EXPECT_EQ(INT_MIN, TruncatedInt(-2147483648.0f));
}

}  // namespace
}  // namespace kessra

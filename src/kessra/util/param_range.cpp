/*
 * Range-checked conversions to int and an overflow-checked product of sizes, where a failed CHECK
 * names the offending setting or size instead of letting a wrapped value through.
 */
#include "kessra/util/param_range.hpp"

#include "kessra/util/check.hpp"

namespace kessra {

namespace {

constexpr int64_t kIntMax = 2147483647;
constexpr int64_t kIntMin = -kIntMax - 1;

}  // namespace

int SettingAsInt(const uint64_t value, const char* field) {
  CHECK_LE(value, static_cast<uint64_t>(kIntMax))
      << field << " must not exceed 2147483647";
  return static_cast<int>(value);
}

int SizeAsInt(const int64_t value, const char* what) {
  CHECK(value >= kIntMin && value <= kIntMax)
      << what << " does not fit in an int (" << value << ")";
  return static_cast<int>(value);
}

int64_t SizeProduct(const std::initializer_list<int64_t> factors,
                    const char* what) {
  // Zeros are sought first, so 2^40 * 2^40 * 0 gives 0 rather than failing on the first two
  // factors.
  for (const int64_t factor : factors) {
    if (factor == 0) return 0;
  }
  int64_t product = 1;
  for (const int64_t factor : factors) {
    const bool overflows = __builtin_mul_overflow(product, factor, &product);
    CHECK(!overflows) << what << " does not fit in 64 bits";
  }
  return product;
}

}  // namespace kessra

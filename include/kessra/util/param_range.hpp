// Settings that a description gives as unsigned, and sizes formed from them,
// as the int the layers compute with.
//
// A description may hold any 32-bit unsigned value where a layer keeps an
// int: narrowed, 4294967295 would pass as -1 and slip past every "positive"
// or "smaller than" check. Sizes formed from settings and shapes (padded
// extents, output sizes, window spans, draw counts) are formed in 64 bits and
// must fit an int before a layer keeps them; a product of three or more such
// values may pass even 64 bits and is formed with SizeProduct.
#ifndef KESSRA_UTIL_PARAM_RANGE_HPP_
#define KESSRA_UTIL_PARAM_RANGE_HPP_

#include <climits>
#include <cmath>
#include <cstdint>
#include <initializer_list>

namespace kessra {

// The unsigned setting `value` as an int; above 2147483647 it is refused with
// "<field> must not exceed 2147483647".
int SettingAsInt(uint64_t value, const char* field);

// The size `value`, formed in 64 bits, as an int; outside the int range it is
// refused with "<what> does not fit in an int". Negative sizes that fit are
// returned as they are: the checks that refuse them have their own messages.
int SizeAsInt(int64_t value, const char* what);

// The product of the sizes `factors`, multiplied in order in 64 bits; a
// product that leaves the 64-bit range on the way is refused with "<what>
// does not fit in 64 bits". Any factor of 0 makes the product 0 whatever the
// others, so that a missing setting reaches the check that names it.
int64_t SizeProduct(std::initializer_list<int64_t> factors, const char* what);

// A stored value read as an int index by truncation toward zero. A value
// beyond the int range reads as INT_MAX or INT_MIN and a NaN as INT_MIN,
// indices that the range checks after it refuse: converting such a value as
// it is would be undefined.
template <typename Dtype>
inline int TruncatedInt(const Dtype value) {
  if (!(value > Dtype(-2147483649.0))) return INT_MIN;
  if (!(value < Dtype(2147483648.0))) return INT_MAX;
  return static_cast<int>(value);
}

// The nearest int to `value`, halves away from zero, saturating as
// TruncatedInt does.
template <typename Dtype>
inline int RoundedInt(const Dtype value) {
  return TruncatedInt(std::round(value));
}

}  // namespace kessra

#endif  // KESSRA_UTIL_PARAM_RANGE_HPP_

/*
 * Checks decimal text for 128-bit integers and the shortest text for doubles. Integers are tested
 * at zero, across the 64-bit boundary and at both limits of each type. Doubles are written without
 * an exponent: signed zero keeps its sign, infinities are "inf" and "-inf", and NaN is "NaN". A
 * second loop confirms that strtod reads each text back as the same double.
 */
#include "base/number_text.hpp"

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include <gtest/gtest.h>

namespace quorl::base {
namespace {

TEST(NumberText, Integers128) {
  const u128 u64_max = std::numeric_limits<std::uint64_t>::max();
  EXPECT_EQ(u128_to_string(0), "0");
  EXPECT_EQ(u128_to_string(u64_max), "18446744073709551615");
  EXPECT_EQ(u128_to_string(u64_max + 1), "18446744073709551616");
  EXPECT_EQ(u128_to_string(~u128{0}), "340282366920938463463374607431768211455");
  // Shifting the all-ones unsigned value right by one clears the top bit, giving 2^127 - 1.
  const i128 i128_max = static_cast<i128>(~u128{0} >> 1);
  EXPECT_EQ(i128_to_string(-1), "-1");
  // This is -(2^64 - 1) - 1 = -2^64, a magnitude that needs more than 64 bits.
  EXPECT_EQ(i128_to_string(-static_cast<i128>(u64_max) - 1), "-18446744073709551616");
  EXPECT_EQ(i128_to_string(i128_max), "170141183460469231731687303715884105727");
  // Forming the minimum as -max - 1 avoids negating a value with no positive counterpart.
  EXPECT_EQ(i128_to_string(-i128_max - 1), "-170141183460469231731687303715884105728");
}

TEST(NumberText, ShortestFloatWithoutExponent) {
  struct Case {
    double v;
    std::string want;
  };
  // 5e-324 is the smallest subnormal double, so it is written as 323 zeros after the point, then a
  // 5.
  const Case cases[] = {
      {0.0, "0"},
      {-0.0, "-0"},
      {1.0, "1"},
      {1.5, "1.5"},
      {-2.25, "-2.25"},
      {0.1, "0.1"},
      {100.0, "100"},
      {123.456, "123.456"},
      {1e-7, "0.0000001"},
      {1.5e-10, "0.00000000015"},
      {65504.0, "65504"},
      {1e21, "1000000000000000000000"},
      {1e300, "1" + std::string(300, '0')},
      {0.30000000000000004, "0.30000000000000004"},
      {5e-324, "0." + std::string(323, '0') + "5"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
      {std::nan(""), "NaN"},
  };
  for (const auto& c : cases) {
    // A failing case is labelled with its expected text.
    SCOPED_TRACE(c.want);
    EXPECT_EQ(shortest_float_text(c.v), c.want);
  }
  // Every text reads back as the same double.
  for (double v : {0.1, 1.0 / 3, 2.0 / 3e10, 6.02214076e23, 1.7976931348623157e308, 2.2250738585072014e-308})
    EXPECT_EQ(std::strtod(shortest_float_text(v).c_str(), nullptr), v);
}

}  // namespace
}  // namespace quorl::base

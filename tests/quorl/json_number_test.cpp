/*
 * Checks that whole_int64_from_json_number decides from the JSON text itself whether the number is
 * exactly a whole int64, returning nullopt otherwise, so inputs a double would round to a whole
 * value are refused.
 */
#include "quorl/json_number.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>

namespace quorl::quorl_cli {
namespace {

struct Case {
  std::string_view text;
  std::optional<std::int64_t> want;
};

TEST(WholeInt64FromJsonNumber, DecidesFromTheTextNotFromADouble) {
  constexpr auto max = std::numeric_limits<std::int64_t>::max();
  constexpr auto min = std::numeric_limits<std::int64_t>::min();
  // Fractions of zeros and exponents that leave a whole value are accepted, as are 8.08e3 and
  // 80800e-1, both 8080. Exponents too long for any integer still decide correctly: zero with any
  // exponent is 0, while 123 with a huge negative exponent is rejected. Both int64 limits are
  // accepted exactly.
  const Case cases[] = {
      {"8080", 8080},
      {"0", 0},
      {"-0", 0},
      {"-5", -5},
      {"8080.0", 8080},
      {"8080.000", 8080},
      {"8.08e3", 8080},
      {"8.08E+3", 8080},
      {"80800e-1", 8080},
      {"100000000000000000000e-2", 1'000'000'000'000'000'000},
      {"0.000", 0},
      {"0e999999999999999999999", 0},
      {"1e18", 1'000'000'000'000'000'000},
      {"9223372036854775807", max},
      {"9.223372036854775807e18", max},
      {"-9223372036854775808", min},
      // A double rounds each of these to a whole value that the text does not hold.
      {"8080.5", std::nullopt},
      {"8080.0000000000000001", std::nullopt},
      {"-9223372036854775809", std::nullopt},
      {"9223372036854775808", std::nullopt},
      {"1e19", std::nullopt},
      {"1e400", std::nullopt},
      {"1e-400", std::nullopt},
      {"5e-1", std::nullopt},
      {"123e-99999999999999999999", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(whole_int64_from_json_number(c.text), c.want);
  }
}

}  // namespace
}  // namespace quorl::quorl_cli

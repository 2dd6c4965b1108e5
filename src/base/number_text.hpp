// Decimal texts of numbers that std::to_string does not cover: 128-bit integers,
// and doubles in the fewest digits that read back as the same value, written
// out positionally (1e300 is a 1 and 300 zeros), never with an exponent.
#pragma once

#include <string>

namespace quorl::base {

// GCC's 128-bit integers; nothing in the standard library prints them.
using u128 = unsigned __int128;
using i128 = __int128;

std::string u128_to_string(u128 v);
std::string i128_to_string(i128 v);

// The shortest round-trip digits of `v` without exponent: "1", "-0", "0.1",
// "1000000" (for 1e6), "0.0000001"; "inf", "-inf" and "NaN" when not finite.
// No ".0" is added to integral values.
std::string shortest_float_text(double v);

}  // namespace quorl::base

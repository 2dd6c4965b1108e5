/*
 * Turns numbers into decimal text: 128-bit integers by repeated division by ten, and doubles by
 * taking the shortest scientific form from std::to_chars and moving its decimal point into place.
 */
#include "base/number_text.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string_view>
#include <system_error>

namespace quorl::base {

std::string u128_to_string(u128 v) {
  char buf[40];  // 2^128 has 39 digits
  char* p = buf + sizeof buf;
  // Digits come out least significant first and fill the buffer backwards from its end; the
  // do-while still writes one "0" for zero.
  do {
    *--p = static_cast<char>('0' + static_cast<int>(v % 10));
    v /= 10;
  } while (v != 0);
  return std::string(p, buf + sizeof buf);
}

std::string i128_to_string(i128 v) {
  if (v >= 0) return u128_to_string(static_cast<u128>(v));
  // Negating in unsigned arithmetic keeps the minimum value exact.
  return "-" + u128_to_string(u128{0} - static_cast<u128>(v));
}

std::string shortest_float_text(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  // Scientific form without precision is the shortest round-trip digit string
  // ("-1.2345e-07"); only its layout changes below.
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  const std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  const std::size_t e_pos = sci.find('e');
  std::string_view mantissa = sci.substr(0, e_pos);
  // The exponent text after 'e' carries a sign, as in "-07" or "+300", which atoi reads as -7 or
  // 300.
  const int exponent = std::atoi(std::string(sci.substr(e_pos + 1)).c_str());

  std::string out;
  if (!mantissa.empty() && mantissa[0] == '-') {
    out += '-';
    mantissa.remove_prefix(1);
  }
  std::string digits;
  for (char c : mantissa)
    if (c != '.') digits += c;

  // value = 0.d1d2d3... * 10^(exponent + 1)
  const long point = static_cast<long>(exponent) + 1;
  // For 1.2345e-07 the digits are "12345" and point is -6, giving "0.00000012345".
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else if (static_cast<std::size_t>(point) >= digits.size()) {
    out += digits;
    out.append(static_cast<std::size_t>(point) - digits.size(), '0');
  } else {
    out.append(digits, 0, static_cast<std::size_t>(point));
    out += '.';
    out.append(digits, static_cast<std::size_t>(point));
  }
  return out;
}

}  // namespace quorl::base

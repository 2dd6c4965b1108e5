#include "quorl/json_number.hpp"

#include <string>

namespace quorl::quorl_cli {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Exponents beyond this decide the answer by themselves (zero digits or overflow),
// so larger ones saturate instead of overflowing.
constexpr std::int64_t exponent_cap = 100'000;
constexpr std::size_t int64_max_digits = 19;

}  // namespace

std::optional<std::int64_t> whole_int64_from_json_number(std::string_view text) {
  std::size_t i = 0;
  const bool negative = i < text.size() && text[i] == '-';
  if (negative) ++i;

  std::string digits;  // integer and fraction digits, the decimal point removed
  std::int64_t scale = 0;  // value = digits * 10^scale
  for (; i < text.size() && is_digit(text[i]); ++i) digits += text[i];
  if (i < text.size() && text[i] == '.') {
    for (++i; i < text.size() && is_digit(text[i]); ++i) {
      digits += text[i];
      --scale;
    }
  }
  if (digits.empty()) return std::nullopt;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    bool exp_negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) exp_negative = text[i++] == '-';
    std::int64_t exponent = 0;
    bool any = false;
    for (; i < text.size() && is_digit(text[i]); ++i) {
      any = true;
      if (exponent < exponent_cap) exponent = exponent * 10 + (text[i] - '0');
    }
    if (!any) return std::nullopt;
    scale += exp_negative ? -exponent : exponent;
  }
  if (i != text.size()) return std::nullopt;

  const std::size_t first = digits.find_first_not_of('0');
  if (first == std::string::npos) return 0;  // every zero, "-0" and "0e99" included
  digits.erase(0, first);
  const std::size_t last = digits.find_last_not_of('0');
  scale += static_cast<std::int64_t>(digits.size() - 1 - last);
  digits.erase(last + 1);

  // The last digit is not zero, so any negative scale leaves a fraction.
  if (scale < 0) return std::nullopt;
  if (digits.size() + static_cast<std::uint64_t>(scale) > int64_max_digits) return std::nullopt;

  std::uint64_t magnitude = 0;  // at most 19 digits: fits without overflow
  for (char c : digits) magnitude = magnitude * 10 + static_cast<std::uint64_t>(c - '0');
  for (std::int64_t k = 0; k < scale; ++k) magnitude *= 10;

  constexpr std::uint64_t int64_max = 9'223'372'036'854'775'807ULL;
  if (!negative) {
    if (magnitude > int64_max) return std::nullopt;
    return static_cast<std::int64_t>(magnitude);
  }
  if (magnitude > int64_max + 1) return std::nullopt;
  // Negating in unsigned arithmetic reaches -2^63 without signed overflow.
  return static_cast<std::int64_t>(0 - magnitude);
}

}  // namespace quorl::quorl_cli

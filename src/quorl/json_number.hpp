// Exact reading of a JSON number's text as a signed 64-bit integer. A double cannot
// decide this: "8080.0000000000000001" and "-9223372036854775809" both round to
// whole values that the text does not hold.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace quorl::quorl_cli {

// The value of `text` (a well-formed JSON number: -?int(.frac)?([eE][+-]?exp)?) when
// it is a whole number in [-2^63, 2^63); nullopt when it has a fractional part or
// lies outside that range.
std::optional<std::int64_t> whole_int64_from_json_number(std::string_view text);

}  // namespace quorl::quorl_cli

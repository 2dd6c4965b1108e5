// The "args" of one browser command: what the parser fills and the request carries.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace quorl::quorl_cli {

// A text goes as a JSON string, an integer option as a JSON integer.
using ArgValue = std::variant<std::string, std::int64_t>;
// Members of the request's "args" object by wire name, in the order they are written.
using Args = std::vector<std::pair<std::string, ArgValue>>;

}  // namespace quorl::quorl_cli

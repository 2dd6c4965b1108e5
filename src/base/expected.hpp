// The result type used across quorl: tl::expected has the interface of C++23's
// std::expected, which g++ 12 lacks.
#pragma once

#include <tl/expected.hpp>

namespace quorl {
using tl::expected;
using tl::unexpected;
}  // namespace quorl

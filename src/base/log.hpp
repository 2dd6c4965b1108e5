// One diagnostic line on standard error, written with a single write(2) so lines
// from different threads never interleave.
#pragma once

#include <string_view>

namespace quorl::base {

// Appends the newline itself; never fails visibly (a lost log line is not an error).
void log_line(std::string_view line) noexcept;

}  // namespace quorl::base

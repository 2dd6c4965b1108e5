// One diagnostic line on standard error, written with a single write(2) so lines
// from different threads never interleave.
#pragma once

#include <string_view>

namespace quorl::base {

// Appends the newline itself; never fails visibly (a lost log line is not an error).
void log_line(std::string_view line) noexcept;

}  // namespace quorl::base

namespace quorl::base {

// For a thread's top-level catch block: logs "{context}: out of memory" for
// std::bad_alloc, "{context}: {what}" for another exception, or
// "{context}: unknown exception". Allocates nothing; never throws.
void log_current_exception(std::string_view context) noexcept;

}  // namespace quorl::base

// One diagnostic line on standard error, written with a single write(2) so lines
// from different threads never interleave.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <string_view>

#include "base/expected.hpp"
#include "base/io_error.hpp"

namespace quorl::base {

// Appends the newline itself; never fails visibly (a lost log line is not an error).
void log_line(std::string_view line) noexcept;

// Points descriptors 1 and 2 at `dir`/`name`, appended to, and keeps it under
// about `limit_bytes`. Only in a private directory (check_private_dir), only a
// regular file reached without a link, and with `mode` even when an earlier
// run left it otherwise. Once the file is past the limit, the next log line
// renames it to `name`.1 (replacing the one before) and puts a fresh `name`,
// opened the same way, on descriptors 1 and 2; bytes others write to them
// count too. A rotation that fails (the directory no longer private, say) is
// logged into the current file and tried again only a quarter of the limit
// later. Call once, while the process has a single thread.
expected<void, IoError> log_to_bounded_file(const std::filesystem::path& dir, std::string_view name, mode_t mode,
                                            std::uint64_t limit_bytes);

}  // namespace quorl::base

namespace quorl::base {

// For a thread's top-level catch block: logs "{context}: out of memory" for
// std::bad_alloc, "{context}: {what}" for another exception, or
// "{context}: unknown exception", the context given in parts (a session's id
// among them) so that the caller allocates nothing either. Never throws.
void log_current_exception(std::initializer_list<std::string_view> context) noexcept;
inline void log_current_exception(std::string_view context) noexcept { log_current_exception({context}); }

}  // namespace quorl::base

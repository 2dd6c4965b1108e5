// The one way the lock files (`sessiond.lock`, `state.lock`) are opened, by the
// daemon and by the client alike.
// Mode 0600: another user who could open the file could hold the lock and so
// silently stop every background start.
#pragma once

#include <filesystem>
#include <string_view>

#include "base/expected.hpp"
#include "base/io_error.hpp"
#include "base/unique_fd.hpp"
#include "daemon/config.hpp"

namespace quorl::daemon {

// <dir>/<name> (<runtime_dir>/sessiond.lock unless named otherwise), opened
// write-only and close-on-exec, created with mode 0600 when missing (never
// truncated; its content is never used). Only a regular file: never through a
// link, never a FIFO.
expected<base::UniqueFd, base::IoError> open_lock_file(const std::filesystem::path& dir,
                                                       std::string_view name = lock_file_name);

}  // namespace quorl::daemon
